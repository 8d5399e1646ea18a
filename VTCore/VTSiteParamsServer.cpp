// Server types, their ports and protocol names, the server addresses of volume paths,
// and the engine that serves a profile.
#include <algorithm>
#include <cctype>
#include <exception>
#include <string>
#include <vector>

#include "VTInetFactory.h"
#include "VTSiteParams.h"
#include "VTUtil.h"
#include "platform/foundation/Text.h"

namespace {

using platform::text::equalsIgnoringCase;

// Picks the branch that GetProtocolName, GetRootURI and GetResourceURI take in their default case.
// A type missing here, and without a case of its own there, gets an empty protocol name and an
// empty root.
bool isCloudType(int type) {
    return type == VTServerTypeS3 || type == VTServerTypeGDrive || type == VTServerTypeDropBox ||
           type == VTServerTypeSkyDrive || type == VTServerTypeSkyDrivePro || type == VTServerTypeBox;
}

bool isDavType(int type) { return type == VTServerTypeDAV || type == VTServerTypeDAVS || type == VTServerTypeOrvalen; }

// Types whose base address is scheme, host and port.
bool hasHttpBase(int type) {
    // S3 is a cloud type but has no base address, so GetBaseURI returns an empty string for it.
    return isDavType(type) || (isCloudType(type) && type != VTServerTypeS3);
}

// Empty pieces are kept, so n separators give n + 1 pieces: "a,,b" gives "a", "" and "b". Even an
// empty text gives one empty piece, which is why callers may take front() without a check.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> components;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        components.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return components;
}

std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
    // The search resumes after the inserted text, so one pass does not shrink longer runs fully:
    // "a///b" with "//" replaced by "/" becomes "a//b". The text to look for must not be empty,
    // since an empty one is found at every position.
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
        text.replace(pos, what.size(), with);
    return text;
}

// Joining as a file path: one "/" between the parts, every run of "/" collapsed, no
// trailing "/" (a lone "/" stays).
std::string joinPath(const std::string& a, const std::string& b) {
    // No separator is added when one side is empty, so a relative path stays relative: "" and
    // "pub" give "pub", not "/pub".
    std::string joined = a.empty() ? b : (b.empty() ? a : a + "/" + b);
    std::string out;
    out.reserve(joined.size());
    for (char c : joined)
        if (c != '/' || out.empty() || out.back() != '/') out += c;
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// Joining collapses the "//" after an address's scheme; this puts it back. Only a
// scheme at the start counts: a path segment ending in ":" is left alone.
std::string repairScheme(std::string address) {
    size_t colon = address.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(address[0])))
        return address;
    // Text before the first colon counts as a scheme only if it starts with a letter and holds
    // just letters, digits, "+", "-" and "."; a "/" before the colon means the colon belongs to a
    // path.
    for (size_t i = 1; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(address[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return address;
    }
    // Only a single slash after the colon is doubled. An intact "://" and a colon followed by a
    // port number stay as they are.
    if (address.compare(colon, 2, ":/") == 0 && address.compare(colon, 3, "://") != 0) address.insert(colon + 1, "/");
    return address;
}

// The scheme typed into the host field is dropped because GetBaseURI chooses it from iHttpSslMode
// instead.
std::string withoutSchemes(const std::string& host) {
    return replaceAll(replaceAll(host, "http://", ""), "https://", "");
}

std::string encodedIf(const std::string& text, bool encode) { return encode ? VTUTIL_URLEncode(text) : text; }

bool endsWithSlash(const std::string& text) { return !text.empty() && text.back() == '/'; }


// An entry is switched off by the suffix "_junk" and stays in the stored list; the others keep
// their order. "a,b_junk,c" leaves "a" and "c".
std::string activeEntries(const std::string& list) {
    std::vector<std::string> kept;
    for (const std::string& entry : split(list, ','))
        if (!entry.ends_with("_junk")) kept.push_back(entry);
    return VTUTIL_StrArrayToString(kept);
}

}  // namespace

// The type is stored as text and converted on each call, so a changed strSiteServerType takes
// effect at once in all the tests below.
int VTSiteParams::GetServerType() const { return platform::Value(strSiteServerType).intValue(); }

bool VTSiteParams::isServerFTP() const { return GetServerType() == VTServerTypeFTP; }
bool VTSiteParams::isServerFTPS() const { return GetServerType() == VTServerTypeFTPS; }
// Modes 3 and 4 move the default port from 21 to 990, see GetDefPortForServerType.
bool VTSiteParams::isServerFTPS990() const {
    return isServerFTPS() && (iSiteFtpSslMode == 3 || iSiteFtpSslMode == 4);
}
bool VTSiteParams::isServerSFTP() const { return GetServerType() == VTServerTypeSFTP; }
// The DAVS type is not included here, while Orvalen is.
bool VTSiteParams::isServerDAV() const {
    int type = GetServerType();
    return type == VTServerTypeDAV || type == VTServerTypeOrvalen;
}
bool VTSiteParams::isServerOrvalen() const { return GetServerType() == VTServerTypeOrvalen; }
// Overlaps with isServerDAV: a DAV or Orvalen site with a nonzero iHttpSslMode answers true to
// both, so the two tests are not alternatives.
bool VTSiteParams::isServerDAVS() const {
    return (isServerDAV() || GetServerType() == VTServerTypeDAVS) && iHttpSslMode != 0;
}
bool VTSiteParams::isServerHTTPX() const { return isServerDAV() || isServerDAVS(); }
bool VTSiteParams::isServerS3() const { return GetServerType() == VTServerTypeS3; }
bool VTSiteParams::isServerGDrive() const { return GetServerType() == VTServerTypeGDrive; }
bool VTSiteParams::isServerDropBox() const { return GetServerType() == VTServerTypeDropBox; }
bool VTSiteParams::isServerSkyDrive() const { return GetServerType() == VTServerTypeSkyDrive; }
bool VTSiteParams::isServerSkyDrivePro() const { return GetServerType() == VTServerTypeSkyDrivePro; }
bool VTSiteParams::isServerBox() const { return GetServerType() == VTServerTypeBox; }
bool VTSiteParams::isServerFTPOrSFTP() const {
    const int type = GetServerType();
    return type == VTServerTypeFTP || type == VTServerTypeFTPS || type == VTServerTypeSFTP;
}
// Goes by the type alone, so iHttpSslMode has no influence, unlike in isServerHTTPX.
bool VTSiteParams::serverPathsAreAddresses() const {
    const int type = GetServerType();
    return type == VTServerTypeDAV || type == VTServerTypeDAVS || type == VTServerTypeOrvalen;
}
// S3 and SkyDrivePro are left out although they are cloud types, so isCloudType cannot replace
// this list. FTP and FTPS are left out too.
bool VTSiteParams::emptyVolumePathIsRoot() const {
    const int type = GetServerType();
    return serverPathsAreAddresses() || type == VTServerTypeSFTP || type == VTServerTypeGDrive ||
           type == VTServerTypeDropBox || type == VTServerTypeBox || type == VTServerTypeSkyDrive;
}

int VTSiteParams::GetDefPortForServerType() const {
    switch (GetServerType()) {
        case VTServerTypeFTP: return 21;
        case VTServerTypeDAV:
        case VTServerTypeOrvalen: return iHttpSslMode != 0 ? 443 : 80;
        case VTServerTypeFTPS: return isServerFTPS990() ? 990 : 21;
        case VTServerTypeSFTP: return 22;
        case VTServerTypeDAVS: return iHttpSslMode != 0 ? 443 : 80;
        case VTServerTypeS3:
        case VTServerTypeGDrive:
        case VTServerTypeDropBox:
        case VTServerTypeSkyDrive:
        case VTServerTypeSkyDrivePro:
        case VTServerTypeBox: return 443;
        default: return 0;  // the local-folder type and unknown types
    }
}

// Text for messages and logs, such as those of testConnection. It is not the inverse of
// SiteTypeFromProtocolName, which does not know "DAV" or "DAVS" and would turn them into "0".
std::string VTSiteParams::GetSiteProtocolName() const {
    switch (GetServerType()) {
        case VTServerTypeFTP: return "ftp";
        case VTServerTypeDAV:
        case VTServerTypeDAVS: return iHttpSslMode != 0 ? "DAVS" : "DAV";
        case VTServerTypeFTPS: return "ftps";
        case VTServerTypeSFTP: return "sftp";
        case VTServerTypeS3: return "Amazon S3";
        case VTServerTypeGDrive: return "GoogleDrive";
        case VTServerTypeDropBox: return "Dropbox";
        case VTServerTypeSkyDrive: return "OneDrive";
        case VTServerTypeSkyDrivePro: return "OneDrive for Business";
        case VTServerTypeBox: return "Box";
        case VTServerTypeOrvalen: return "Orvalen";
        case VTServerTypeLBFS: return "LBFS";
        default: return "";
    }
}

// With forURL the result is a URL scheme, otherwise a name. The names "WebDAV" and "WebDAVS" are
// the ones SiteTypeFromProtocolName understands.
std::string VTSiteParams::GetProtocolName(bool forURL) const {
    int type = GetServerType();
    switch (type) {
        case VTServerTypeFTP: return "ftp";
        case VTServerTypeFTPS: return "ftps";
        case VTServerTypeSFTP: return "sftp";
        case VTServerTypeDAV:
        case VTServerTypeOrvalen:
            if (!forURL) return "WebDAV";
            // isServerDAVS is true here exactly when iHttpSslMode is not 0, because both types in
            // this branch pass isServerDAV.
            return isServerDAVS() ? "https" : "http";
        case VTServerTypeDAVS: return forURL ? "https" : "WebDAVS";
        default: return isCloudType(type) ? (forURL ? "https" : "http") : "";
    }
}

// Compares without regard to case and returns the type number as text. An unlisted name gives "0",
// the same answer as "ftp", so callers cannot tell the two apart.
std::string VTSiteParams::SiteTypeFromProtocolName(const std::string& name) {
    static const std::pair<const char*, int> kNames[] = {
        {"ftp", 0},       {"ftps", 2},         {"sftp", 4},   {"WebDAV", 1},
        {"WebDAVS", 6},   {"Amazon S3", 5},    {"GoogleDrive", 7}, {"Dropbox", 9},
        {"OneDrive", 10}, {"OneDrive for Business", 11}, {"Box", 12}, {"Orvalen", 13},
    };
    for (const auto& [text, type] : kNames)
        if (equalsIgnoringCase(name, text)) return std::to_string(type);
    return "0";
}

std::string VTSiteParams::GetBaseURI() const {
    int type = GetServerType();
    if (type == VTServerTypeSFTP) return "/";
    if (!hasHttpBase(type)) return "";
    const bool tls = iHttpSslMode != 0;
    // Only the host name is kept; a path behind it is added later by GetRootURI. The host field
    // "nas/dav" yields "nas".
    const std::string host = split(withoutSchemes(strSiteHostNameOrIP), '/').front();
    const int usualPort = tls ? 443 : 80;
    // The port is shown only when it differs from the scheme's usual one: with TLS on, 8443 is
    // appended as ":8443" and 443 is left out.
    const bool showPort = platform::Value(strSitePort).intValue() != usualPort;
    return platform::format("%@://%@%@%@", tls ? "https" : "http", host, showPort ? ":" : "",
                            showPort ? strSitePort : std::string());
}

std::string VTSiteParams::GetRootURI(bool encoded) const {
    const int type = GetServerType();
    const std::string remoteDir = strSiteRemoteDir();
    switch (type) {
        case VTServerTypeFTP:
        case VTServerTypeFTPS:
        case VTServerTypeSFTP:
            // The base is empty for FTP and FTPS but "/" for SFTP. A remote folder "pub" therefore
            // stays relative for the first two and becomes "/pub" for SFTP.
            return VTUTIL_AddSlash(joinPath(GetBaseURI(), encodedIf(remoteDir, encoded)));
        case VTServerTypeDAV:
        case VTServerTypeDAVS:
        case VTServerTypeOrvalen: {
            // The host field may carry a path after the host name ("host/dav").
            const std::string host = withoutSchemes(strSiteHostNameOrIP);
            const std::string hostName = split(VTUTIL_DelSlash(host), '/').front();
            // For "host/dav" the name has 4 characters, so the rest is "/dav". The min keeps the
            // start inside the string, because substr throws when it lies past the end.
            const std::string hostPath = host.substr(std::min(hostName.size(), host.size()));
            // Host path and remote folder are joined and encoded before the base is put in front,
            // so that the scheme, host and port are never encoded. "/dav" and "docs" give
            // "/dav/docs".
            const std::string path = encodedIf(joinPath(hostPath, remoteDir), encoded);
            return VTUTIL_AddSlash(repairScheme(joinPath(GetBaseURI(), path)));
        }
        case VTServerTypeLBFS: return VTUTIL_AddSlash(remoteDir);
        default:
            if (!isCloudType(type)) return "";
            // Trimming first gives exactly one slash at each end: "/a/b/" becomes "/a/b/" again,
            // and an empty remote folder gives "//", which the replacement turns into "/".
            return replaceAll(platform::format("/%@/", encodedIf(VTUTIL_Trim(remoteDir, "/"), encoded)), "//", "/");
    }
}

// Appends a volume path to the root. GetRootURI has already encoded its part, so each branch
// encodes only the volume path; encoding the whole would encode the root twice. An empty volume
// path returns the root itself.
std::string VTSiteParams::GetResourceURI(const std::string& volumePath, bool encoded) const {
    const int type = GetServerType();
    std::string uri = GetRootURI(encoded);
    if (!volumePath.empty()) {
        // Has to be read from the volume path, because joinPath removes the trailing slash that
        // marks a folder.
        const bool folder = endsWithSlash(volumePath);
        switch (type) {
            case VTServerTypeFTP:
            case VTServerTypeFTPS: {
                std::string path = volumePath[0] == '/' ? volumePath.substr(1) : volumePath;
                // The folder mark is not restored for FTP and FTPS: root "pub/" and volume path
                // "/a/b/" give "pub/a/b".
                uri = joinPath(uri, encodedIf(path, encoded));
                break;
            }
            case VTServerTypeDAV:
            case VTServerTypeDAVS:
            case VTServerTypeOrvalen: {
                std::string path = volumePath;
                // Whether the name is precomposed before encoding depends on the last component of
                // the path alone, but the choice is passed on for the whole path.
                if (encoded)
                    path = VTUTIL_PrecomposeURLEncode(volumePath,
                                                      precomposeObjectsContains(VTUTIL_LastPathComponent(volumePath)));
                uri = repairScheme(joinPath(uri, path));
                if (folder) uri += "/";
                break;
            }
            case VTServerTypeSFTP:
                uri = joinPath(uri, encodedIf(volumePath, encoded));
                // The check matters at the root: "/" joined with "/" stays "/", and adding a slash
                // unconditionally would make it "//".
                if (folder && !endsWithSlash(uri)) uri += "/";
                break;
            // Local paths are never encoded, whatever the caller asked for, and end without a
            // slash even for a folder.
            case VTServerTypeLBFS: uri = joinPath(uri, volumePath); break;
            default:
                if (!isCloudType(type)) break;
                uri = repairScheme(joinPath(uri, encodedIf(volumePath, encoded)));
                if (folder && !endsWithSlash(uri)) uri += "/";
                break;
        }
    }
    return replaceAll(uri, "/./", "/");
}

std::string VTSiteParams::GetInitialRemoteDirectory() const {
    std::vector<std::string> components = split(strSiteHostNameOrIP, '/');
    std::string path;
    // Component 0 is the host name, so the path starts at 1. Host field "host/dav" with remote
    // folder "docs" gives "/dav/docs/".
    for (size_t i = 1; i < components.size(); ++i) path = joinPath(path, components[i]);
    return platform::format("/%@/", VTUTIL_Trim(joinPath(path, strSiteRemoteDir()), "/"));
}

std::string VTSiteParams::activeCiphers() const { return activeEntries(strSiteSftpCiphers); }
std::string VTSiteParams::activeMacs() const { return activeEntries(strSiteSftpMacs); }

// Returns null on failure instead of throwing, and testConnection relies on this to report an
// unsupported server type. The profile must be owned by a shared_ptr, since shared_from_this
// throws otherwise; that exception also ends up as null here.
std::shared_ptr<VTInet> VTSiteParams::createInetEngine() {
    try {
        return VTInetFactory::create(GetServerType(), shared_from_this());
    } catch (const std::exception& e) {
        VTLogException("VTSiteParams", "createInetEngine", __LINE__, e);
    } catch (...) {
        VTLogUnknownException("VTSiteParams", "createInetEngine", __LINE__);
    }
    return nullptr;
}
