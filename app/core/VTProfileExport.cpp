/*
 * Turns a saved site into a file that can be carried elsewhere, and holds the password rules the
 * panel applies beforehand. The export loads the profile, blanks the credentials for a template,
 * serialises to JSON, encodes that and writes the result atomically. Each step that fails ends in
 * the same helper, which logs, tells the user and yields false. exportSite does not apply the
 * password rules itself, so its caller must have run checkExportPanel.
 */
#include "VTProfileExport.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "VTErrorHandler.h"
#include "VTProfileFile.h"
#include "VTSiteParams.h"
#include "VTUtil.h"
#include "platform/crypto/Crypto.h"
#include "platform/foundation/Alerts.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Text.h"

namespace {

constexpr size_t kMinPasswordLength = 8;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isAlnum(char c) { return isUpper(c) || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Returns false in every case, so a caller can report and leave in one statement.
bool fail(const std::string& siteName, const std::string& path, const std::string& reason) {
    VTLogMsgError("Export of %@ to %@ failed: %@", siteName, path, reason);
    platform::alertPresenter()->showMessage(
        VTUTIL_LoadString("Export Failed"),
        platform::format(VTUTIL_LoadString("The site profile %@ could not be exported to %@: %@"), siteName, path,
                         reason));
    return false;
}

}  // namespace

std::optional<std::string> VTProfileExport::checkExportPanel(const std::string& password,
                                                            const std::string& confirmation, bool asTemplate) {
    if (password != confirmation) return "Passwords do not match";
    if (asTemplate) return std::nullopt;
    if (password.empty()) return "Password Required";
    if (!platform::text::isAscii(password)) return "Password must use only 7-bit ASCII characters";
    // size() counts bytes, which equal characters here only because the ASCII test came first.
    if (password.size() < kMinPasswordLength) return "Password must be at least 8 characters";
    bool upper = false, special = false;
    for (char c : password) {
        upper = upper || isUpper(c);
        // "Secret12" has the length and the capital but is refused for lack of a special
        // character; "Secret-1" passes. A space does not count as special.
        special = special || (!isSpace(c) && !isAlnum(c));
    }
    if (!upper) return "Password must contain at least one uppercase letter";
    if (!special) return "Password must contain at least one special character";
    return std::nullopt;
}

std::string VTProfileExport::fileNameForSite(const std::string& siteName) { return siteName + ".vtsp"; }

bool VTProfileExport::exportSite(const std::string& siteName, const std::string& path, const std::string& password,
                                 bool asTemplate) {
    std::shared_ptr<VTSiteParams> site = VTSiteParams::initFromFile(siteName);
    if (!site) return fail(siteName, path, VTUTIL_LoadString("the site profile cannot be loaded"));
    // Has to happen before the JSON is made, since the file's content is taken from these fields.
    if (asTemplate) {
        site->setStrSiteUsername("");
        site->SetSitePassword("");
        site->SetSiteCertPassword("");
        site->bSiteSavePassword = false;
        site->bSiteSaveCertPassword = false;
    }
    std::optional<std::string> json = site->siteParamsToJSON(asTemplate ? std::string() : password);
    if (!json) return fail(siteName, path, site->m_strQLLastSubErrorStr());
    std::optional<std::string> text = VTProfileFile::encode(*json, password, asTemplate);
    // Wipes the plain JSON before the result is tested, so the failure path below does not leave
    // it in memory either.
    platform::crypto::cleanse(json->data(), json->size());
    if (!text) return fail(siteName, path, VTUTIL_LoadString("the profile cannot be encrypted"));
    // errno is read at once, before logging or the alert can change it.
    if (!platform::writeFileAtomically(path, *text, 0600)) return fail(siteName, path, std::strerror(errno));
    VTLogMsgSuccess("Exported site profile %@ to %@", siteName, path);
    return true;
}
