/*
 * Compares a listed name with its two Unicode forms and, when only the precomposed one matches,
 * marks the record and maps its path.
 */
#include "VTUnicodeForms.h"

#include "VTSiteParams.h"
#include "platform/foundation/Text.h"

void VTRecordUnicodeForms(VTSiteParams& siteParams, VTFileSystemObject& record, const std::string& name) {
    // ASCII text is identical in both forms, so no conversion is needed.
    if (platform::text::isAscii(name)) return;
    const std::string decomposed = platform::text::nfd(name);
    if (decomposed == name || platform::text::nfc(name) != name) return;
    record.bPrecomposed = true;
    const std::string& volumePath = record.strVolumePathAndName;
    siteParams.setPrecomposeMapValue(platform::text::nfd(volumePath), volumePath);
}
