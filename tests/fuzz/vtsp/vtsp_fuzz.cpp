// Exported profile files as a user may be handed them: any text is read or refused
// without a crash, and a payload that reads goes through the profile's JSON reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "VTProfileFile.h"
#include "VTSiteParams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = VTProfileFile::decode(text);
    if (!record || record->header.version != VTProfileFile::kFormatVersion) return 0;
    // A template's payload, and an encrypted one under a fixed password.
    auto payload = VTProfileFile::payloadText(*record, "Fuzz#Pass1");
    if (!payload) return 0;
    VTSiteParams site;
    site.siteParamsFromJSON(payload, "Fuzz#Pass1");
    return 0;
}
