/*
 * Turns what the user enters in the wizard or settings sheet into profile fields and writes the
 * profile to disk. Host text goes through parseHostText into storeHostPage, which fills the
 * profile in memory only; one of the two save methods writes it later. Both save methods run their
 * refusals first, then ask about replacing, then write through the shared save helper. Apart from
 * the table of server types, which is built once, no state is kept between calls.
 */
#include "VTSiteWizardRules.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "VTErrorHandler.h"
#include "VTSiteParams.h"
#include "VTSystemParams.h"
#include "VTUtil.h"

namespace {

bool isWebDavType(int type) {
    return type == VTServerTypeDAV || type == VTServerTypeDAVS || type == VTServerTypeOrvalen;
}

bool isCloudType(int type) {
    return type == VTServerTypeGDrive || type == VTServerTypeDropBox || type == VTServerTypeSkyDrive ||
           type == VTServerTypeSkyDrivePro || type == VTServerTypeBox;
}

// The types whose sign-in keeps the two tokens as password and certificate password.
bool keepsTokensAsPasswords(int type) {
    // Google Drive and Dropbox are left out: storeHostPage keeps their whole sign-in text as the
    // user name.
    return type == VTServerTypeSkyDrive || type == VTServerTypeSkyDrivePro || type == VTServerTypeBox;
}

std::string lower(std::string text) {
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which
    // bytes of UTF-8 text can be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool sameNoCase(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

// A setting of the program's bundle information, else the built-in value.
std::string setting(const char* key, const char* builtIn) {
    return VTSystemParams::GetBundleObject(key, platform::Value(std::string(builtIn))).stringValue();
}

// True when a volume is mounted at the mount point of the site name.
bool isNameMounted(const std::string& name) {
    // A throwaway profile carrying nothing but the name is enough to ask, so the stored profile
    // need not load.
    VTSiteParams probe;
    probe.strSiteName = name;
    return probe.isMounted();
}

bool profileFileExists(const std::string& name) {
    std::error_code ec;
    const std::string path = VTSiteParams::siteProfilePath(name);
    // symlink_status does not follow links, so a dangling link under this name still counts as an
    // existing file. An empty path counts as no file.
    return !path.empty() && std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

void refuseMounted(const std::string& name) {
    VTUTIL_DisplayMessage(VTUTIL_LoadString("VTSTR_MSG_DISCONNECTFIRST").c_str(), name);
}

// Returns true when the name was refused, and the user has then been told already; callers just
// return Refused.
bool refuseBadName(const std::string& name) {
    if (VTSiteParams::isValidSiteName(name)) return false;
    VTUTIL_DisplayMessage(VTUTIL_LoadString("VTSTR_MSG_BADSITENAME").c_str(), name);
    return true;
}

VTSiteWizardRules::SaveOutcome save(VTSiteParams& site) {
    if (site.saveParams() != 0) {
        VTLogMsgError("Saving the site profile %@ failed: %@", site.strSiteName, site.m_strQLLastSubErrorStr());
        VTUTIL_DisplayMessage(VTUTIL_LoadString("VTSTR_ERRSAVINGPROFILE").c_str());
        return VTSiteWizardRules::SaveOutcome::Failed;
    }
    return VTSiteWizardRules::SaveOutcome::Saved;
}

}  // namespace

const std::vector<VTSiteWizardRules::ServerTypeRow>& VTSiteWizardRules::serverTypeRows() {
    // rowsForProfile hands out positions in this table, so reordering rows changes what those
    // numbers mean.
    static const std::vector<ServerTypeRow> rows = {
        {"orvalen0.icns", "Orvalen", VTServerTypeOrvalen, std::nullopt},
        {"vantora0.icns", "Amazon S3 Server", VTServerTypeS3, true},
        {"gdrive0.icns", "Google Drive", VTServerTypeGDrive, true},
        {"ftp0.icns", "FTP Server", VTServerTypeFTP, false},
        {"ftps0.icns", "Secure FTP Server", VTServerTypeFTPS, true},
        {"sftp0.icns", "SFTP Server", VTServerTypeSFTP, true},
        {"dav0.icns", "WebDAV Server", VTServerTypeDAV, std::nullopt},
        {"dav1.icns", "Secure WebDAV Server", VTServerTypeDAVS, true},
        {"dropbox0.icns", "Dropbox", VTServerTypeDropBox, true},
        {"box0.icns", "Box", VTServerTypeBox, true},
        {"skydrive0.icns", "OneDrive", VTServerTypeSkyDrive, true},
        {"skydrive0.icns", "OneDrive Business", VTServerTypeSkyDrivePro, true},
    };
    return rows;
}

std::vector<int> VTSiteWizardRules::rowsForProfile(const VTSiteParams& site) {
    const int type = site.GetServerType();
    const bool secure = site.isServerFTPS() || site.isServerDAVS();
    // Only these types are matched by security. The S3 row, for instance, is marked secure while
    // `secure` looks at FTPS and WebDAV alone, so testing it would drop the right row.
    const bool bySecurity = type == VTServerTypeFTP || type == VTServerTypeDAV || type == VTServerTypeDAVS;
    const std::vector<ServerTypeRow>& rows = serverTypeRows();
    std::vector<int> found, ofType;
    for (int i = 0; i < int(rows.size()); ++i) {
        if (rows[size_t(i)].servertype != type) continue;
        ofType.push_back(i);
        if (!bySecurity || rows[size_t(i)].issecure.value_or(false) == secure) found.push_back(i);
    }
    // A plain WebDAV type with TLS on matches no row by security, since its row has no value and
    // counts as false; the result is then {6}, its row by type. A type without a row gives an
    // empty list.
    return found.empty() ? ofType : found;
}

VTSiteWizardRules::Filter VTSiteWizardRules::hostFilter(const VTSiteParams& site) {
    return {132, false, site.isServerDAV() || site.isServerDAVS()};
}
VTSiteWizardRules::Filter VTSiteWizardRules::userFilter() { return {512, false, true}; }
VTSiteWizardRules::Filter VTSiteWizardRules::passwordFilter() { return {64, false, true}; }
VTSiteWizardRules::Filter VTSiteWizardRules::nameFilter() { return {40, true, false}; }

VTSiteWizardRules::HostProblem VTSiteWizardRules::parseHostText(const std::string& text, HostText* out) {
    HostText h;
    std::string rest = text;
    if (size_t sep = rest.find("://"); sep != std::string::npos) {
        h.scheme = lower(rest.substr(0, sep));
        rest.erase(0, sep + 3);
    }
    std::string authority = rest;
    if (size_t slash = rest.find('/'); slash != std::string::npos) {
        authority = rest.substr(0, slash);
        h.remoteDir = rest.substr(slash);
    }
    // Only the part before the first "/" is searched, so an "@" inside a folder name is accepted.
    if (authority.find('@') != std::string::npos) return HostProblem::UserInfo;

    std::optional<std::string> portText;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close != std::string::npos && close + 1 < authority.size()) {
            // In "[::1]:8080" the bracket closes at index 4, the port is read from index 6 and the
            // host stays "[::1]". Anything but a colon after the bracket is a bad port.
            if (authority[close + 1] != ':') return HostProblem::BadPort;
            portText = authority.substr(close + 2);
            authority.erase(close + 1);
        }
    } else if (std::count(authority.begin(), authority.end(), ':') == 1) {
        // Exactly one colon marks a port. An IPv6 address without brackets has several and is kept
        // whole as the host.
        const size_t colon = authority.find(':');
        portText = authority.substr(colon + 1);
        authority.erase(colon);
    }
    if (portText) {
        // The limit of five digits keeps std::stol from overflowing. A colon with nothing after it
        // fails here too, and "0080" is stored as "80".
        const bool digits = !portText->empty() && portText->size() <= 5 &&
                            std::all_of(portText->begin(), portText->end(),
                                        [](unsigned char c) { return c >= '0' && c <= '9'; });
        const long port = digits ? std::stol(*portText) : 0;
        if (port < 1 || port > 65535) return HostProblem::BadPort;
        h.port = std::to_string(port);
    }
    h.host = authority;
    *out = std::move(h);
    return HostProblem::None;
}

std::string VTSiteWizardRules::storeHostPage(VTSiteParams& site, const HostPage& page) {
    HostText h;
    // Parsing comes before the first write, so a rejected address leaves the profile untouched.
    switch (parseHostText(page.host, &h)) {
        case HostProblem::None: break;
        case HostProblem::UserInfo: return VTUTIL_LoadString("VTSTR_MSG_HOSTUSERINFO");
        case HostProblem::BadPort: return VTUTIL_LoadString("VTSTR_MSG_BADPORT");
    }
    const int type = site.GetServerType();
    site.strSiteHostNameOrIP = h.host;
    // An address without a folder keeps the remote folder the profile already had.
    if (h.remoteDir) site.setStrSiteRemoteDir(*h.remoteDir);
    if (h.port) {
        site.strSitePort = *h.port;
        // Nothing here sets this flag back to true: without a typed port, a profile with its own
        // port keeps it.
        site.bSiteUseDefPort = false;
    }
    // An https address asks for TLS; a plain http one never turns TLS off.
    if (isWebDavType(type) && h.scheme == "https") site.iHttpSslMode = 2;

    if (keepsTokensAsPasswords(type)) {
        // The fixed name only fills the field, and being non-empty it keeps awaitsSignIn from
        // reporting the site as waiting. For "abc|xyz" the site password becomes "abc" and the
        // certificate password "xyz". Both are marked for saving whatever the page's save choice
        // was.
        site.setStrSiteUsername("user");
        site.SetSiteCertPassword(getRefreshToken(page.user));
        site.SetSitePassword(getAccessToken(page.user));
        site.bSiteSavePassword = true;
        site.bSiteSaveCertPassword = true;
    } else {
        site.setStrSiteUsername(page.user);
        site.SetSitePassword(page.password);
        site.bSiteSavePassword = page.savePassword;
    }

    if (type == VTServerTypeFTPS) {
        // Combo items 0 to 3 become modes 1 to 4, because 0 is what the other server types get.
        // With no item chosen the stored mode stays.
        if (page.securityIndex >= 0 && page.securityIndex <= 3) site.iSiteFtpSslMode = page.securityIndex + 1;
    } else {
        site.iSiteFtpSslMode = 0;
    }
    // For S3 the bucket is the remote folder; it is set after the address, so it wins over a
    // folder typed there.
    if (type == VTServerTypeS3) site.setStrSiteRemoteDir(page.bucket);
    // A site on its default port follows its TLS mode (https on 443, implicit FTPS on 990).
    if (site.bSiteUseDefPort) site.strSitePort = std::to_string(site.GetDefPortForServerType());
    return {};
}

// Plain FTP and the WebDAV types need only a host, so a site can be made without credentials. S3
// also needs a bucket, either picked from the list or typed.
bool VTSiteWizardRules::hostPageComplete(const VTSiteParams& site, const HostPage& page, bool bucketSelected) {
    const bool signIn = !page.host.empty() && !page.user.empty() && !page.password.empty();
    const int type = site.GetServerType();
    if (type == VTServerTypeS3) return signIn && (bucketSelected || !page.bucket.empty());
    if (type == VTServerTypeSFTP || type == VTServerTypeFTPS || isCloudType(type)) return signIn;
    return !page.host.empty();
}

bool VTSiteWizardRules::bucketControlsEnabled(const HostPage& page) {
    // The bucket itself is not required here, since these controls are how the user gets one.
    return !page.host.empty() && !page.user.empty() && !page.password.empty();
}

std::string VTSiteWizardRules::getAccessToken(const std::string& text) {
    const size_t bar = text.find('|');
    return bar == std::string::npos ? text : text.substr(0, bar);
}

// Splits at the first "|" only: "a|b|c" gives access token "a" and refresh token "b|c".
std::string VTSiteWizardRules::getRefreshToken(const std::string& text) {
    const size_t bar = text.find('|');
    return bar == std::string::npos ? text : text.substr(bar + 1);
}

std::string VTSiteWizardRules::hostPlaceholder(const VTSiteParams& site) {
    switch (site.GetServerType()) {
        case VTServerTypeFTPS: return setting("WizardExampleHostFTPS", "ftps.example.com");
        case VTServerTypeSFTP: return setting("WizardExampleHostSFTP", "sftp.example.com");
        case VTServerTypeDAV:
        case VTServerTypeDAVS:
        case VTServerTypeOrvalen: return setting("WizardExampleHostWebDAV", "https://webdav.example.com/files");
        case VTServerTypeSkyDrivePro: return setting("WizardExampleHostOneDriveBusiness", "yourcompany-my.sharepoint.com");
        // Types without a case of their own, S3 and most cloud services among them, get the FTP
        // example.
        default: return setting("WizardExampleHostFTP", "ftp.example.com");
    }
}

std::string VTSiteWizardRules::fixedCloudHost(int serverType) {
    switch (serverType) {
        case VTServerTypeGDrive: return setting("GoogleDriveHost", "www.googleapis.com");
        case VTServerTypeDropBox: return setting("DropboxHost", "api.dropbox.com");
        case VTServerTypeBox: return setting("BoxHost", "api.box.com");
        case VTServerTypeSkyDrive: return setting("OneDriveHost", "apis.live.net");
        // OneDrive Business ends up here as well: it has no fixed host, and hostPlaceholder gives
        // an example to type instead.
        default: return {};
    }
}

std::string VTSiteWizardRules::s3DefaultHost() { return setting("S3DefaultHost", "s3.amazonaws.com"); }

std::string VTSiteWizardRules::s3AccessKeyPage() {
    return setting("S3AccessKeyURL", "https://console.aws.amazon.com/iam/home#/security_credentials");
}

VTSiteWizardRules::SaveOutcome VTSiteWizardRules::saveNewSiteProfile(VTSiteParams& site) {
    const std::string name = site.strSiteName;
    if (refuseBadName(name)) return SaveOutcome::Refused;
    // A free name goes straight to the save. For a taken one the mount check precedes the
    // question, so the user is never asked to approve a replacement that would then be refused.
    if (profileFileExists(name)) {
        // The helper of a connected site keeps its volume under this name.
        if (isNameMounted(name)) {
            refuseMounted(name);
            return SaveOutcome::Refused;
        }
        if (!VTUTIL_Question(VTUTIL_LoadString("A site profile with this name already exists, would you like to "
                                               "replace the existing site profile with this new site profile?")
                                 .c_str()))
            return SaveOutcome::Declined;
    }
    return save(site);
}

VTSiteWizardRules::SaveOutcome VTSiteWizardRules::saveExistingSiteProfile(VTSiteParams& edited) {
    const std::string name = edited.strSiteName;
    if (refuseBadName(name)) return SaveOutcome::Refused;
    // The stored profile is looked up by id because the name may be what was edited. An empty id
    // in the result means none was found, and the save then cannot count as a rename.
    std::shared_ptr<VTSiteParams> stored = VTSiteParams::initFromGUID(edited.strSiteGUID);
    const bool found = !stored->strSiteGUID.empty();
    const bool renamed = found && stored->strSiteName != name;

    bool replaces = false;
    if (profileFileExists(name)) {
        std::shared_ptr<VTSiteParams> other = VTSiteParams::initFromFile(name);
        // A file under the new name is the site's own when the ids match, ignoring letter case.
        // One that does not load counts as another profile, so it is not overwritten without
        // asking.
        replaces = !other || !sameNoCase(other->strSiteGUID, stored->strSiteGUID);
    }
    // A mounted site can still be saved under its unchanged name; only the rename is refused.
    if (renamed && stored->isMounted()) {
        refuseMounted(stored->strSiteName);
        return SaveOutcome::Refused;
    }
    if (replaces && isNameMounted(name)) {
        refuseMounted(name);
        return SaveOutcome::Refused;
    }
    if (replaces && !VTUTIL_Question(VTUTIL_LoadString("VTSTR_SAVEPROFILEQUESTION").c_str()))
        return SaveOutcome::Declined;

    // The new file first: a failed save leaves the old one as it was.
    if (SaveOutcome outcome = save(edited); outcome != SaveOutcome::Saved) return outcome;
    if (renamed) {
        const std::string oldPath = VTSiteParams::siteProfilePath(stored->strSiteName);
        const std::string newPath = VTSiteParams::siteProfilePath(name);
        std::error_code ec;
        // Renaming "Site" to "site" on a volume that ignores case leaves both paths naming one
        // file; equivalent() detects that, and without it the profile just saved would be deleted.
        // A failed removal is only logged, since the new file is already in place.
        if (std::filesystem::exists(oldPath, ec) && !std::filesystem::equivalent(oldPath, newPath, ec) &&
            !VTSiteParams::deleteSiteProfile(stored->strSiteName))
            VTLogMsgError("The profile file of the old name %@ stays", stored->strSiteName);
    }
    return SaveOutcome::Saved;
}

std::shared_ptr<VTSiteParams> VTSiteWizardRules::copyProfile(VTSiteParams& site) {
    auto copy = std::make_shared<VTSiteParams>();
    // Goes through the same dictionary form that holds the stored values; the setters below run
    // afterwards so that the live values win. The source is read without a lock, so call this on
    // the thread that edits it and hand only the copy to another.
    copy->siteParamsFromDictionary(site.dictionaryWithSiteParams());
    // The file leaves out passwords that are not to be kept; a copy has them all.
    copy->setStrSiteUsername(site.strSiteUsername());
    copy->setPSitePassword(site.pSitePassword());
    copy->setPSiteCertPassword(site.pSiteCertPassword());
    copy->setStrSiteRemoteDir(site.strSiteRemoteDir());
    copy->setStrInitialRemoteDir(site.strInitialRemoteDir());
    return copy;
}
