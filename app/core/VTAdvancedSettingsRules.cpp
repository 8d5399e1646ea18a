/*
 * Answers the settings sheet's questions from a profile or from typed text and keeps no state
 * between calls. Host text leaves the profile through hostFieldText and returns through
 * storeHostText, which writes only after the parser shared with the site wizard has accepted it.
 * Numbers are read by readNumber, and numberProblem words the refusal from the same field's range.
 * The algorithm lists are plain names whose ending carries the on/off state, so one list holds
 * both order and switches.
 */
#include "VTAdvancedSettingsRules.h"

#include <algorithm>
#include <cctype>

#include "VTSiteParams.h"
#include "VTSiteWizardRules.h"
#include "VTUtil.h"

namespace {

// The connection page comes first for each type. The plain and the TLS variant of a protocol share
// one case and so the same pages.
std::vector<std::string> generalPages(int type) {
    switch (type) {
        case VTServerTypeFTP:
        case VTServerTypeFTPS: return {"Connection Settings", "FTP Settings"};
        case VTServerTypeDAV:
        case VTServerTypeDAVS: return {"Connection Settings", "HTTP Settings", "WebDAV Settings"};
        case VTServerTypeOrvalen: return {"Connection Settings", "HTTP Settings", "Orvalen Settings"};
        case VTServerTypeSFTP: return {"Connection Settings", "SFTP Settings"};
        case VTServerTypeS3: return {"Connection Settings", "Amazon S3 Settings"};
        case VTServerTypeGDrive: return {"Connection Settings", "Google Drive Settings"};
        case VTServerTypeDropBox: return {"Connection Settings", "Dropbox Settings"};
        case VTServerTypeSkyDrive: return {"Connection Settings", "OneDrive Settings"};
        case VTServerTypeSkyDrivePro: return {"Connection Settings", "OneDrive Business Settings"};
        case VTServerTypeBox: return {"Connection Settings", "Box Settings"};
        default: return {"Connection Settings"};  // the local folder, and types without a back end
    }
}

// Only the ends are stripped, blanks within stay: "  80 " gives "80", while "8 0" is left for
// readNumber to refuse.
std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// Both ends of a range are accepted. Retries and the two cache timeouts may be 0; the other fields
// start at 1.
const VTAdvancedSettingsRules::NumberField VTAdvancedSettingsRules::kPort{"VTSTR_LBL_ADV_PORT", 1, 65535};
const VTAdvancedSettingsRules::NumberField VTAdvancedSettingsRules::kCommandTimeout{"VTSTR_LBL_ADV_CMDTIMEOUT", 1, 86400};
const VTAdvancedSettingsRules::NumberField VTAdvancedSettingsRules::kRetryCount{"VTSTR_LBL_ADV_RETRYCOUNT", 0, 100};
const VTAdvancedSettingsRules::NumberField VTAdvancedSettingsRules::kConnectionCount{"VTSTR_LBL_ADV_CXNCOUNT", 1, 100};
const VTAdvancedSettingsRules::NumberField VTAdvancedSettingsRules::kCacheFolderTimeout{"VTSTR_LBL_ADV_FOLDERTIMEOUT", 0,
                                                                                      86400};
const VTAdvancedSettingsRules::NumberField VTAdvancedSettingsRules::kCacheFileTimeout{"VTSTR_LBL_ADV_FILETIMEOUT", 0, 86400};
const VTAdvancedSettingsRules::NumberField VTAdvancedSettingsRules::kFuseTimeout{"VTSTR_LBL_ADV_FUSETIMEOUT", 1, 86400};

std::vector<VTAdvancedSettingsRules::Group> VTAdvancedSettingsRules::pageTree(Mode mode, const VTSiteParams& site) {
    std::vector<Group> tree;
    // The wizard has no host group, which shifts the others up by one: General Settings is group 1
    // here but group 0 in the wizard.
    if (mode == Mode::Edit) tree.push_back({"Host Settings", {"Basic Host Settings"}});
    tree.push_back({"General Settings", generalPages(site.GetServerType())});
    tree.push_back({"Cache Settings", {"Basic Cache Settings"}});
    tree.push_back({"Other Settings", {"FUSE Settings"}});
    return tree;
}

bool VTAdvancedSettingsRules::hostShowsAddress(const VTSiteParams& site) {
    return site.isServerDAV() || site.isServerDAVS();
}

std::string VTAdvancedSettingsRules::hostFieldText(const VTSiteParams& site) {
    if (!hostShowsAddress(site)) return site.strSiteHostNameOrIP;
    std::string host = site.strSiteHostNameOrIP;
    while (!host.empty() && host.back() == '/') host.pop_back();
    // Slashes are stripped from the end of the host and from both ends of the folder, so "host/"
    // with "/docs/" shows "host/docs", and a folder of "/" alone shows just the host.
    std::string folder = site.strSiteRemoteDir();
    const size_t first = folder.find_first_not_of('/');
    folder = first == std::string::npos ? std::string() : folder.substr(first);
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    if (folder.empty()) return host;
    return host + "/" + folder;
}

std::string VTAdvancedSettingsRules::storeHostText(VTSiteParams& site, const std::string& text) {
    VTSiteWizardRules::HostText parsed;
    // Each kind of site passes this test first, and a refusal returns before the profile is
    // touched.
    switch (VTSiteWizardRules::parseHostText(text, &parsed)) {
        case VTSiteWizardRules::HostProblem::None: break;
        case VTSiteWizardRules::HostProblem::UserInfo: return VTUTIL_LoadString("VTSTR_MSG_HOSTUSERINFO");
        case VTSiteWizardRules::HostProblem::BadPort: return VTUTIL_LoadString("VTSTR_MSG_BADPORT");
    }
    if (!hostShowsAddress(site)) {
        // Stored exactly as typed; the parsed parts serve only the judgement above.
        site.strSiteHostNameOrIP = text;
        return {};
    }
    std::string rest = text;
    if (size_t scheme = rest.find("://"); scheme != std::string::npos) rest.erase(0, scheme + 3);
    const size_t slash = rest.find('/');
    site.strSiteHostNameOrIP = rest.substr(0, slash);
    site.setStrSiteRemoteDir(slash == std::string::npos ? std::string() : rest.substr(slash));
    return {};
}

std::optional<int> VTAdvancedSettingsRules::readNumber(const std::string& text, const NumberField& field) {
    const std::string digits = trimmed(text);
    // Nine digits at most keep the value below 1,000,000,000, so neither stol nor the cast to int
    // can overflow. Leading zeros count towards the nine; signs and decimal points are refused.
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    const long value = std::stol(digits);
    if (value < field.min || value > field.max) return std::nullopt;
    return int(value);
}

std::string VTAdvancedSettingsRules::numberProblem(const NumberField& field) {
    // The label is worded for the page; its closing colon and blanks are dropped to fit into a
    // sentence.
    std::string label = VTUTIL_LoadString(field.label);
    while (!label.empty() && (label.back() == ':' || label.back() == ' ')) label.pop_back();
    return platform::format(VTUTIL_LoadString("VTSTR_MSG_NUMBERRANGE"), label, std::to_string(field.min),
                            std::to_string(field.max));
}

bool VTAdvancedSettingsRules::isSwitchedOn(const std::string& name) {
    static const std::string mark = "_junk";
    // The length is tested first, since the subtraction would wrap around for a name shorter than
    // the mark.
    return !(name.size() >= mark.size() && name.compare(name.size() - mark.size(), mark.size(), mark) == 0);
}

std::string VTAdvancedSettingsRules::shownName(const std::string& name) {
    // 5 is the length of the "_junk" mark in isSwitchedOn; the two must change together.
    return isSwitchedOn(name) ? name : name.substr(0, name.size() - 5);
}

std::string VTAdvancedSettingsRules::switched(const std::string& name, bool on) {
    if (on) return shownName(name);
    return isSwitchedOn(name) ? name + "_junk" : name;
}

void VTAdvancedSettingsRules::moveRow(std::vector<std::string>& names, int from, int to) {
    const int count = int(names.size());
    if (from < 0 || from >= count || to < 0 || to > count) return;
    // Copied, because the insert or erase below would invalidate a reference into the list.
    const std::string name = names[size_t(from)];
    // Moving down, the row is inserted first, while the gap index still fits the list: A B C D
    // with from 0 and to 2 becomes A B A C D, then B A C D. Moving up, erasing first leaves the
    // gap index unshifted: from 3 to 1 gives A D B C.
    if (from < to) {
        names.insert(names.begin() + to, name);
        names.erase(names.begin() + from);
    } else {
        names.erase(names.begin() + from);
        names.insert(names.begin() + to, name);
    }
}

std::vector<std::string> VTAdvancedSettingsRules::defaultList(bool macs) {
    return splitList(macs ? VTSiteParams::kDefaultSftpMacs : VTSiteParams::kDefaultSftpCiphers);
}

// Pieces are neither trimmed nor dropped, so joining them with commas gives the same text back:
// "a,,b" makes three rows, the middle one empty.
std::vector<std::string> VTAdvancedSettingsRules::splitList(const std::string& text) {
    std::vector<std::string> names;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        names.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return names;
        start = comma + 1;
    }
}

int VTAdvancedSettingsRules::ftpsModeItem(int iSiteFtpSslMode) {
    // Modes 1 to 4 become items 0 to 3; a value outside that range gets item 2, for which
    // portForFtpsModeItem answers "990".
    return iSiteFtpSslMode >= 1 && iSiteFtpSslMode <= 4 ? iSiteFtpSslMode - 1 : 2;
}

std::optional<std::string> VTAdvancedSettingsRules::portForFtpsModeItem(bool useDefaultPort, int item) {
    if (!useDefaultPort || item < 0 || item > 3) return std::nullopt;
    return item <= 1 ? "21" : "990";
}

int VTAdvancedSettingsRules::httpsModeItem(int iHttpSslMode) {
    return iHttpSslMode >= 1 && iHttpSslMode <= 4 ? iHttpSslMode - 1 : 1;
}
