/*
 * Turns file operations into HTTPS requests to version 1 of Dropbox's API: metadata and file
 * operations go to one host, file contents to another. Each hook takes its paths from the strInet
 * members and runs its requests in a lambda handed to cloudHook or inetListFolder, which a failed
 * request leaves by exception. JSON requests share engine_, and lastStatus_ tells of the latest
 * one, so both must be read before the next request. Whole-file transfers build a component of
 * their own. inetProbe sets the TLS versions of engine_, and the hooks rely on that.
 */
#include "VTInetDropBox.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <random>

#include "VTClock.h"
#include "VTDate.h"
#include "VTInetEngineHTTPS.h"
#include "VTInetMoveAside.h"
#include "VTInetOAuth2.h"
#include "VTResultCodes.h"
#include "VTSiteParams.h"
#include "platform/foundation/Text.h"
#include "platform/netkit/FormEncoding.h"
#include "platform/netkit/NetkitError.h"

namespace nk = platform::netkit;

namespace {

// TLS 1.2 (3072) and TLS 1.3 (12288).
constexpr unsigned kTlsVersions = 3072 | 12288;

// Process-wide, so a changed limit reaches every instance. Zero or less selects the class
// constant. The two are stored one after the other, so a reader on another thread can see one new
// value beside one old one.
std::atomic<int64_t> g_singleUploadLimit{0};
std::atomic<int64_t> g_pieceSize{0};

int64_t singleUploadLimit() {
    const int64_t v = g_singleUploadLimit.load();
    return v > 0 ? v : VTInetDropBox::kSingleUploadLimit;
}

// Always positive, which uploadInPieces needs: with a piece of 0 bytes its loop would read nothing
// and give up.
int64_t pieceSize() {
    const int64_t v = g_pieceSize.load();
    return v > 0 ? v : VTInetDropBox::kPieceSize;
}

// An empty service setting counts as absent and yields the fallback.
std::string setting(const std::string& key, const std::string& fallback) {
    std::string value = VTInetCloud::serviceSetting(key);
    return value.empty() ? fallback : value;
}

std::string trimmedSlash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// The whole text must be one decimal number that fits: "4096000" is read, while "", "12x", " 12"
// and an overflowing value give the fallback.
int64_t numberOr(const std::string& text, int64_t fallback) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() ? value : fallback;
}

}  // namespace

VTInetDropBox::VTInetDropBox(std::shared_ptr<VTSiteParams> params)
    : VTInetCloud(std::move(params),
                  [] {
                      VTCloudService s;
                      s.backendClass = "VTInetDropBox";
                      s.tokenLayout = VTCloudTokenLayout::UserNamePair;
                      s.hasItemIds = false;
                      s.creationFromModification = true;
                      return s;
                  }()),
      engine_(this) {}

// shutdown runs here because engine_ and this class's overrides still exist; once the base
// destructor runs, both are gone.
VTInetDropBox::~VTInetDropBox() { shutdown(); }

void VTInetDropBox::setUploadLimitsForTesting(int64_t singleUploadLimit, int64_t pieceSize) {
    g_singleUploadLimit = singleUploadLimit;
    g_pieceSize = pieceSize;
}

// ---- Addresses ----

std::string VTInetDropBox::apiUrl(const std::string& path) const {
    return trimmedSlash(setting("DropboxAPIURL", "https://api.dropbox.com")) + path;
}

std::string VTInetDropBox::contentUrl(const std::string& path) const {
    return trimmedSlash(setting("DropboxContentURL", "https://api-content.dropbox.com")) + path;
}

// Empty components vanish, so doubled and trailing slashes do no harm: "/a//b/" becomes "/a/b",
// and "" or "/" becomes "/". Encoding goes component by component, which keeps the separators out
// of percentEncode.
std::string VTInetDropBox::encodedPath(const std::string& rawPath) {
    std::string out;
    size_t start = 0;
    while (start <= rawPath.size()) {
        size_t slash = rawPath.find('/', start);
        if (slash == std::string::npos) slash = rawPath.size();
        if (slash > start) out += "/" + nk::percentEncode(std::string_view(rawPath).substr(start, slash - start));
        start = slash + 1;
    }
    return out.empty() ? "/" : out;
}

// Needed for each component separately: the OAuth client, engine_ and every transfer component.
// The value set is both version bits together, 15360; the log line shows what the component
// reports back.
void VTInetDropBox::configureTls(nk::HttpComponent& component) {
    component.config("SSLEnabledProtocols=" + std::to_string(kTlsVersions));
    VTLogMsgDebug("%@ DropBox enabled security protocols to be %@ (TLS13=12288/0x3000,TLS12=3072/0xC00)",
                  strInetLogPrefix, component.config("SSLEnabledProtocols"));
}

// ---- Records ----

VTCloudItemKeys VTInetDropBox::itemKeys() const { return {"", "path", "bytes", "modified", "modified", "is_deleted"}; }

// A record without is_dir counts as a file.
bool VTInetDropBox::inetItemIsFolder(const std::string& jsonXPath) {
    return inetGetElementValue(jsonXPath + "/is_dir", "false") == "true";
}

// The last component of the record's path: "/Photos/2011/" gives "2011", a path without a slash is
// returned whole, and "/" gives an empty name.
std::string VTInetDropBox::inetItemName(const std::string& jsonXPath) {
    std::string path = inetGetElementValue(jsonXPath + "/path", "");
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder identifier is ignored, since items here are known by path; the listed folder comes
// from strInetRemotePathAndNameRAW. For the item "/Photos/a.jpg" and the listed folder "/photos/",
// both sides reduce to "/photos" and match.
bool VTInetDropBox::inetItemIsInListedFolder(const std::string& jsonXPath, const std::string&) {
    auto folderOf = [](std::string path) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        const size_t slash = path.rfind('/');
        // An item directly below the root has its only slash at 0; cutting there would give ""
        // rather than the "/" that the listed root is written as.
        path = slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
        // The lambda takes unsigned char because tolower is undefined for negative values, which
        // the bytes of non-ASCII names would be where char is signed.
        std::transform(path.begin(), path.end(), path.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return path;
    };
    std::string listed = strInetRemotePathAndNameRAW.empty() ? std::string("/") : strInetRemotePathAndNameRAW;
    while (listed.size() > 1 && listed.back() == '/') listed.pop_back();
    std::transform(listed.begin(), listed.end(), listed.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return folderOf(inetGetElementValue(jsonXPath + "/path", "")) == listed;
}

std::optional<platform::Date> VTInetDropBox::readServiceDate(const std::string& text) {
    // "Tue, 19 Jul 2011 21:55:38 +0000": the HTTP form with a numeric zone.
    const size_t n = text.size();
    // A numeric zone fills the last five characters after a space. Text without one goes unchanged
    // to VTDate::readMoment at the end.
    if (n > 6 && text[n - 6] == ' ' && (text[n - 5] == '+' || text[n - 5] == '-')) {
        int hours = 0, minutes = 0;
        bool digits = true;
        for (size_t i = n - 4; i < n; ++i) digits = digits && text[i] >= '0' && text[i] <= '9';
        if (!digits) return std::nullopt;
        hours = (text[n - 4] - '0') * 10 + (text[n - 3] - '0');
        minutes = (text[n - 2] - '0') * 10 + (text[n - 1] - '0');
        // Out-of-range zones are refused as unreadable instead of shifting the date by an
        // impossible amount.
        if (hours > 23 || minutes > 59) return std::nullopt;
        // The cut keeps the space before the zone, so "21:55:38 +0200" is read as "21:55:38 GMT".
        // A zone ahead of GMT is then subtracted: 120 minutes less gives 19:55:38 GMT; a "-" zone
        // is added.
        auto moment = VTDate::readMoment(text.substr(0, n - 5) + "GMT");
        if (!moment) return std::nullopt;
        const std::chrono::minutes offset(hours * 60 + minutes);
        return text[n - 5] == '+' ? *moment - offset : *moment + offset;
    }
    return VTDate::readMoment(text);
}

// ---- Connecting ----

void VTInetDropBox::inetConfigureOAuth(VTInetOAuth2& oauth) {
    configureTls(oauth);
    oauth.setClientId(serviceSetting("DropboxClientID"));
    oauth.setClientSecret(serviceSetting("DropboxClientSecret"));
    oauth.setServerTokenURL(setting("DropboxTokenURL", "https://api.dropbox.com/1/oauth2/token"));
}

// A refused request throws before the account fields are touched. A missing or unreadable quota is
// stored as 0.
void VTInetDropBox::inetProbe() {
    configureTls(engine_);
    engine_.jsonRequest("GET", apiUrl("/1/account/info"));
    inetDumpProtocolSpecifics(engine_);
    strInetAccountName = inetGetElementValue("/json/display_name", "");
    ullInetDiskQuota = numberOr(inetGetElementValue("/json/quota_info/quota", "0"), 0);
}

// ---- Hooks ----

uint64_t VTInetDropBox::inetDirectoryEx() {
    // One request covers the folder, so the lambda has no use for its argument; it returns where
    // in the reply the array of items stands.
    return inetListFolder([&](const std::string&) {
        engine_.jsonRequest("GET", apiUrl("/1/metadata/dropbox" + encodedPath(strInetRemotePathAndNameRAW) +
                                          "?list=true&hash&file_limit=" + std::to_string(kListLimit)));
        inetDumpProtocolSpecifics(engine_);
        return std::string("/json/contents");
    });
}

// Returning 0 does not mean the item exists: a 404 or a record marked deleted also ends with 0 and
// *out null, so callers must test the pointer. Other failures leave the lambda as exceptions. The
// out pointer itself may be null.
uint64_t VTInetDropBox::inetGetPropertiesEx(VTFileSystemObjectPtr* out) {
    if (out) *out = nullptr;
    return cloudHook("inetGetPropertiesEx", VT_E_INET_GETPROP, [&]() -> uint64_t {
        try {
            engine_.jsonRequest("GET", apiUrl("/1/metadata/dropbox" + encodedPath(strInetRemotePathAndNameRAW) +
                                              "?list=false"));
        } catch (const nk::NetkitError& e) {
            if (e.code() != nk::kErrHttpStatus || lastStatus_ != 404) throw;
            return 0;  // no such item
        }
        inetDumpProtocolSpecifics(engine_);
        VTFileSystemObjectPtr record;
        inetFSOFromJSON("/json", &record, true);
        if (!record || record->isDeleted()) return 0;
        VTLogMsgDebug("pFSO=%@", record->description());
        // Name and record are pushed together, so the two caches grow in step.
        filesysNamesCache.push_back(record->strDisplayName);
        filesysObjectsCache.push_back(record);
        if (out) *out = record;
        return 0;
    });
}

uint64_t VTInetDropBox::inetDownloadEx() {
    return cloudHook("inetDownloadEx", VT_E_INET_DOWNLOAD, [&]() -> uint64_t {
        // A component of its own writes the body straight to the local cache path. It shares no
        // headers with engine_, hence the Authorization header set here.
        VTInetEngineHTTPS download(this);
        inetConfigHttp(download);
        configureTls(download);
        download.setOtherHeaders("Authorization: " + authorization());
        inetTracedExchange(download, [&] {
            download.get(contentUrl("/1/files/dropbox" + encodedPath(strInetRemotePathAndNameRAW)),
                         strInetLocalCachePathAndName);
        });
        return 0;
    });
}

void VTInetDropBox::uploadInOneRequest() {
    VTInetEngineHTTPS upload(this);
    inetConfigHttp(upload);
    configureTls(upload);
    upload.setOtherHeaders("Authorization: " + authorization() + "\r\nContent-Type: application/octet-stream");
    // The longer limits end with this local component, so nothing needs restoring. A negative
    // command time-out counts as 0.
    upload.setTimeout(std::max(0, siteParams->iInetCmdTimeout) * 4);
    upload.setTimeLimit(std::max(0, siteParams->iInetCmdTimeout) * 8);
    inetTracedExchange(upload, [&] {
        upload.put(contentUrl("/1/files_put/dropbox" + encodedPath(strInetRemotePathAndNameRAW)),
                   strInetLocalCachePathAndName);
    });
}

// Sends the file piece by piece under an upload_id, then commits it to the remote path. The size
// must be above 0, or the commit would carry no upload_id; inetUploadEx ensures this by coming
// here only above a positive limit. With the real limits, 152043521 bytes make 38 pieces, the last
// of 491521 bytes.
void VTInetDropBox::uploadInPieces(int64_t size) {
    std::ifstream in(strInetLocalCachePathAndName, std::ios::binary);
    if (!in) throw std::runtime_error("The local file cannot be opened for reading");
    const int64_t piece = pieceSize();
    std::string uploadId;
    std::string buffer;
    int64_t offset = 0;
    while (offset < size) {
        buffer.resize(static_cast<size_t>(std::min(piece, size - offset)));
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // A file that shrank meanwhile gives a short or empty read. An empty one ends the loop,
        // and the size check after it throws before the commit, so a cut-off file is not
        // committed.
        buffer.resize(static_cast<size_t>(in.gcount()));
        if (buffer.empty()) break;
        const std::string url =
            uploadId.empty() ? contentUrl("/1/chunked_upload")
                             : contentUrl("/1/chunked_upload?upload_id=" + nk::percentEncode(uploadId) +
                                          "&offset=" + std::to_string(offset));
        engine_.jsonRequest("PUT", url, buffer, "application/octet-stream");
        // The first request carries no identifier; the reply to it supplies the one that later
        // pieces and the commit must name.
        if (uploadId.empty()) {
            uploadId = inetGetElementValue("/json/upload_id", "");
            if (uploadId.empty()) throw std::runtime_error("The service started no upload (no upload_id in its reply)");
        }
        const int64_t next = offset + static_cast<int64_t>(buffer.size());
        // The service must confirm exactly the bytes sent so far: 4096000 after a first full
        // piece, 8192000 after the second. A missing or unreadable offset becomes -1 and so fails
        // the comparison.
        const int64_t acknowledged = numberOr(inetGetElementValue("/json/offset", ""), -1);
        if (acknowledged != next)
            throw std::runtime_error("The service holds " + std::to_string(acknowledged) + " bytes of the upload, not " +
                                     std::to_string(next));
        offset = next;
    }
    if (offset != size) throw std::runtime_error("The local file ended before its size was read");
    // Releases the piece before the commit, which may wait long and needs no file data.
    buffer.clear();
    buffer.shrink_to_fit();
    engine_.setTimeout(std::max(0, siteParams->iInetCmdTimeout) * 4);
    engine_.setTimeLimit(std::max(0, siteParams->iInetCmdTimeout) * 8);
    engine_.jsonRequest("POST", contentUrl("/1/commit_chunked_upload/dropbox" +
                                           encodedPath(strInetRemotePathAndNameRAW) +
                                           "?upload_id=" + nk::percentEncode(uploadId)),
                        "", "application/octet-stream");
}

uint64_t VTInetDropBox::inetUploadEx() {
    const auto start = VTClock::now();
    // The commit raises the limits of the shared engine_. This puts them back when the lambda is
    // left, by return or by exception, so later requests do not inherit them: with a time-out of
    // 30, 120 and 240 return to 30 and 60.
    struct Restore {
        VTInetDropBox& self;
        ~Restore() {
            self.engine_.setTimeout(std::max(0, self.siteParams->iInetCmdTimeout));
            self.engine_.setTimeLimit(std::max(0, self.siteParams->iInetCmdTimeout) * 2);
        }
    };
    const uint64_t result = cloudHook("inetUploadEx", VT_E_INET_UPLOAD, [&]() -> uint64_t {
        Restore restore{*this};
        int64_t size = 0;
        std::error_code error;
        size = static_cast<int64_t>(std::filesystem::file_size(strInetLocalCachePathAndName, error));
        if (error) throw std::runtime_error("The local file cannot be read: " + error.message());
        // A file of exactly the limit still goes in one request.
        if (size > singleUploadLimit()) uploadInPieces(size);
        else uploadInOneRequest();
        inetDumpProtocolSpecifics(engine_);
        return 0;
    });
    VTLogMsgInfo("Execution Time: %lu s",
                 static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::seconds>(VTClock::now() - start).count()));
    return result;
}

// The query is appended as it stands, so callers must percent-encode its values first.
void VTInetDropBox::fileOp(const std::string& op, const std::string& query) {
    engine_.jsonRequest("POST", apiUrl("/1/fileops/" + op + "?root=dropbox&" + query));
    inetDumpProtocolSpecifics(engine_);
}

uint64_t VTInetDropBox::inetCreateDirectoryEx() {
    return cloudHook("inetCreateDirectoryEx", VT_E_INET_CREATEDIR, [&]() -> uint64_t {
        fileOp("create_folder", "path=" + nk::percentEncode(strInetRemotePathAndNameRAW));
        return 0;
    });
}

// The service's delete operation takes folders and files alike; only the hook name and failure
// code differ from inetDeleteFileEx.
uint64_t VTInetDropBox::inetRemoveDirectoryEx() {
    return cloudHook("inetRemoveDirectoryEx", VT_E_INET_RMDIR, [&]() -> uint64_t {
        fileOp("delete", "path=" + nk::percentEncode(strInetRemotePathAndNameRAW));
        return 0;
    });
}

uint64_t VTInetDropBox::inetDeleteFileEx() {
    return cloudHook("inetDeleteFileEx", VT_E_INET_DELETEFILE, [&]() -> uint64_t {
        fileOp("delete", "path=" + nk::percentEncode(strInetRemotePathAndNameRAW));
        return 0;
    });
}

// A folder or a record marked deleted gives false, as does a 404. Any other failure is thrown on,
// so an unanswered question is never taken for "no file".
bool VTInetDropBox::fileExists(const std::string& rawPath) {
    try {
        engine_.jsonRequest("GET", apiUrl("/1/metadata/dropbox" + encodedPath(rawPath) + "?list=false"));
    } catch (const nk::NetkitError& e) {
        if (e.code() == nk::kErrHttpStatus && lastStatus_ == 404) return false;
        throw;
    }
    return inetGetElementValue("/json/is_dir", "false") != "true" &&
           inetGetElementValue("/json/is_deleted", "false") != "true";
}

// Tries a plain move first, and only when a file occupies the destination replaces it through
// VTInetMoveAside. A folder there is left alone and the refusal is reported.
uint64_t VTInetDropBox::inetRenameEx() {
    return cloudHook("inetRenameEx", VT_E_INET_RENAME, [&]() -> uint64_t {
        const std::string from = strInetRemotePathAndNameRAW, to = strInetDestRemotePathAndNameRAW;
        auto move = [&](const std::string& a, const std::string& b) {
            const std::string query = "from_path=" + nk::percentEncode(a) + "&to_path=" + nk::percentEncode(b);
            VTLogMsgDebug("%@ /1/fileops/move?root=dropbox&%@", strInetLogPrefix, query);
            fileOp("move", query);
        };
        try {
            move(from, to);
            // The order of the tests matters: fileExists sends a request of its own and overwrites
            // lastStatus_, so the 403 must be checked before it. The bare throw still passes on
            // the move's own error, because fileExists has finished with any 404 it caught.
            return 0;
        } catch (const nk::NetkitError& e) {
            // The service refuses a destination that exists: a file there is replaced.
            // (Names differing only in case are one item to the service: never moved aside.)
            if (e.code() != nk::kErrHttpStatus || lastStatus_ != 403 || platform::text::equalsIgnoringCase(from, to) ||
                !fileExists(to))
                throw;
        }
        // Two random 32-bit numbers make a collision with an existing name unlikely. The suffix
        // has 9 characters and 16 hex digits, 25 in all, and fits the buffer with its NUL. It
        // follows the full destination path, so the file stays in the same folder.
        std::random_device random;
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".vtaside-%08x%08x", random(), random());
        const std::string aside = to + suffix;
        VTLogMsgInfo("%@ %@ exists: it is moved aside while %@ takes its place", strInetLogPrefix, to, from);
        VTInetMoveAside steps = VTInetMoveAside::byPath(from, to, aside, move, [&](const std::string& path) {
            fileOp("delete", "path=" + nk::percentEncode(path));
        });
        // Logs the aside path, the name under which the user's former file can still be found.
        steps.moveBackFailed = [&](const std::exception& e) {
            VTLogMsgError("%@ %@ could not be moved back from %@: %@", strInetLogPrefix, to, aside,
                          VTLogMaskSecrets(e.what()));
        };
        steps.removalFailed = [&](const std::exception& e) {
            VTLogMsgWarning("%@ The replaced file %@ could not be deleted: %@", strInetLogPrefix, aside,
                            VTLogMaskSecrets(e.what()));
            return true;
        };
        steps.run();
        return 0;
    });
}
