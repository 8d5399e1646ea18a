/*
 * Carries out file operations through a REST API below /_api/v1.0/me/ on the site's host,
 * addressing items by identifiers from the path map. JSON requests go through engine_, file
 * contents through transfer_, which prepareTransfer sets up anew for each upload and download.
 * Deletions and item changes pass through requestIfMatch, which lends the engine one more header
 * for a single request. Create, remove, delete, upload and rename alter their map entries only
 * after their requests have succeeded, so an exception on the way leaves those entries as they
 * were.
 */
#include "VTInetSkyDrivePro.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <random>

#include "VTInetMoveAside.h"
#include "VTInetOAuth2.h"
#include "VTResultCodes.h"
#include "VTSiteParams.h"
#include "platform/foundation/Path.h"
#include "platform/foundation/Text.h"
#include "platform/netkit/FormEncoding.h"
#include "platform/netkit/NetkitError.h"

namespace nk = platform::netkit;
using platform::path::lastComponentOf;
using platform::path::parentOf;

namespace {


// Clears a flag when the scope ends.
struct Done {
    // Only lowers the flag: the caller raises it first and then creates this object, which clears
    // it on return and on an exception alike.
    bool& flag;
    ~Done() { flag = false; }
};

}  // namespace

VTInetSkyDrivePro::VTInetSkyDrivePro(std::shared_ptr<VTSiteParams> params)
    : VTInetCloud(std::move(params),
                  [] {
                      VTCloudService s;
                      s.backendClass = "VTInetSkyDrivePro";
                      s.tokenLayout = VTCloudTokenLayout::PasswordFields;
                      s.userNamePlaceholder = "OneDriveBusinessUser";
                      // The same literal that rootFolderId answers; the two have to stay equal for
                      // the root to be addressed alike everywhere.
                      s.rootId = "root";
                      s.missingDateIsNow = true;
                      return s;
                  }()),
      engine_(this),
      transfer_(this) {}

// The shutdown has to happen while engine_ and transfer_ still exist, which is no longer so in the
// base destructor.
VTInetSkyDrivePro::~VTInetSkyDrivePro() { shutdown(); }

// ---- Addresses ----

std::string VTInetSkyDrivePro::getBaseUrl() const {
    std::string host = siteParams->strSiteHostNameOrIP;
    // The profile's host may be a whole address. Everything up to and including "://" is dropped,
    // repeatedly if need be, and then all from the first slash on, so "h/docs" leaves "h".
    for (size_t scheme; (scheme = host.find("://")) != std::string::npos;) host.erase(0, scheme + 3);
    host = host.substr(0, host.find('/'));
    const std::string& port = siteParams->strSitePort;
    // The bearer token goes with every request: never over plain HTTP.
    std::string base = "https://" + host;
    // The default port is left out: "h" with port "8443" gives "h:8443", with "443" just "h".
    // isApiAddress treats both ways of writing the default as equal.
    if (!port.empty() && port != "443") base += ":" + port;
    return base;
}

// The endpoint is appended unchanged, so names and identifiers in it must be encoded already;
// "drive" gives the path /_api/v1.0/me/drive.
std::string VTInetSkyDrivePro::getRequestUrlWithEndpoint(const std::string& endpoint) const {
    return getBaseUrl() + "/_api/v1.0/me/" + endpoint;
}

std::string VTInetSkyDrivePro::itemEndpoint(const std::string& files, const std::string& id) {
    // The identifier is encoded as one segment, so a slash inside it cannot split the path. The
    // collection name is used in the spelling the caller passes.
    return files + "/" + nk::percentEncode(id);
}

// ---- Records ----

VTCloudItemKeys VTInetSkyDrivePro::itemKeys() const {
    return {"id", "name", "size", "dateTimeCreated", "dateTimeLastModified", "trashed_at"};
}

std::optional<std::string> VTInetSkyDrivePro::inetItemParentId(const std::string& jsonXPath) {
    // A record without a parent reference yields an optional holding an empty string, not an empty
    // optional; callers have to tell the two apart.
    return inetGetElementValue(jsonXPath + "/parentReference/id", "");
}

bool VTInetSkyDrivePro::inetItemIsFolder(const std::string& jsonXPath) {
    // These type names are capitalised and compared exactly; a record without a type falls back to
    // a file.
    const std::string type = inetGetElementValue(jsonXPath + "/type", "File");
    return type == "Folder" || type == "Album";
}

std::string VTInetSkyDrivePro::inetItemName(const std::string& jsonXPath) {
    std::string name = VTInetCloud::inetItemName(jsonXPath);
    // The service's own name of the root folder.
    if (platform::text::equalsIgnoringCase(name, "SkyDrive")) name.clear();
    return name;
}

// ---- Connecting ----

void VTInetSkyDrivePro::inetConfigureOAuth(VTInetOAuth2& oauth) {
    // A public client: the refresh carries the client id and no secret.
    oauth.setClientId(serviceSetting("OneDriveBusinessClientID"));
    oauth.setServerTokenURL(serviceSetting("OneDriveBusinessTokenURL"));
}

// Nothing is read from the reply. The probe only has to get through, and an exception from the
// request is what tells of a failure.
void VTInetSkyDrivePro::inetProbe() { engine_.jsonRequest("GET", getRequestUrlWithEndpoint("drive")); }

uint64_t VTInetSkyDrivePro::inetConnectEx() {
    // Every connect asks the service again.
    authorization_.clear();
    return VTInetCloud::inetConnectEx();
}

bool VTInetSkyDrivePro::componentConnected() const { return engine_.connected(); }

void VTInetSkyDrivePro::componentInterrupt() {
    engine_.interrupt();
    // transfer_ is interrupted only between the raising and the lowering of transferActive_, the
    // same span in which the status line comes from it.
    if (transferActive_) transfer_.interrupt();
}

std::string VTInetSkyDrivePro::componentStatusLine() const {
    return transferActive_ ? transfer_.statusLine() : engine_.statusLine();
}

void VTInetSkyDrivePro::onRedirect(const std::string& location, bool* accept) {
    // The base class runs first, so the acceptance below has the last word. It holds for JSON
    // requests as well as for transfers, and a null accept is left alone.
    VTInetCloud::onRedirect(location, accept);
    // The kit sends the Authorization header only to the first address's origin, and
    // never follows from https to http.
    if (accept) *accept = true;
}

// Has to run before each transfer: the reset comes first so that the settings after it last, and
// the authorization value is read at this moment, so one renewed since the last transfer is picked
// up.
void VTInetSkyDrivePro::prepareTransfer() {
    transfer_.reset();
    inetConfigHttp(transfer_);
    transfer_.setUseTls(true);
    transfer_.setOtherHeaders("Authorization: " + authorization());
}

// ---- Identifiers and requests ----

std::optional<std::string> VTInetSkyDrivePro::rootFolderId() { return std::string("root"); }

void VTInetSkyDrivePro::requestIfMatch(const std::string& method, const std::string& url, const std::string& body,
                                       const std::string& contentType) {
    // The extra headers are a lasting setting of the engine. The old value is kept and put back on
    // both ways out, or later requests would carry If-Match as well.
    const std::string previous = engine_.otherHeaders();
    std::string headers = previous;
    // Header lines need a line end between them: "A: b" becomes "A: b", a line break, then
    // "If-Match: *". Nothing is added when the text is empty or already ends with a line feed.
    if (!headers.empty() && headers.back() != '\n') headers += "\r\n";
    // In HTTP the asterisk matches any current version of a resource, so the request does not
    // depend on a version tag read earlier.
    engine_.setOtherHeaders(headers + "If-Match: *\r\n");
    try {
        engine_.jsonRequest(method, url, body, contentType);
    } catch (...) {
        // Restored before the exception goes on, so a caller that catches it, as the rename does,
        // can use the engine at once.
        engine_.setOtherHeaders(previous);
        throw;
    }
    engine_.setOtherHeaders(previous);
}

// The body is finished JSON text and names only what is to change: {"name":"b.txt"} gives a new
// name and says nothing about the folder.
void VTInetSkyDrivePro::patchItem(const std::string& id, const std::string& body) {
    requestIfMatch("PATCH", getRequestUrlWithEndpoint(itemEndpoint("files", id)), body, "application/json");
}

// ---- Hooks ----

uint64_t VTInetSkyDrivePro::inetDirectoryEx() {
    // The service answers a large folder a page at a time; each page but the last names
    // the address of the next one.
    std::string nextLink;  // of this listing (a listing of the parent may run inside it)
    return inetListFolder(
        [&](const std::string& id) {
            // The identifier matters for the first page only; a next link is a complete address
            // and is used as it came.
            engine_.jsonRequest("GET", nextLink.empty()
                                           ? getRequestUrlWithEndpoint(itemEndpoint("Files", id) + "/children")
                                           : nextLink);
            // Traced page by page, because the next request replaces the exchange the engine
            // holds.
            inetDumpProtocolSpecifics(engine_);
            return std::string("/json/value");
        },
        [&] {
            // Decides whether another page follows. The link has to be read from the page just
            // received, and a page without one ends the listing. A link outside the API raises an
            // error, so the listing does not end quietly with pages left out.
            nextLink = inetGetElementValue("/json/@odata.nextLink", "");
            if (nextLink.empty()) return false;
            // The request carries the access token: it goes to the site's own API only.
            if (!isApiAddress(nextLink))
                throw nk::NetkitError(nk::kErrBadReply, "The next page of the listing lies outside the site's API");
            return true;
        });
}

bool VTInetSkyDrivePro::isApiAddress(const std::string& url) const {
    // https://HOST[:PORT]/_api/..., with the site's host (in any letter case) and port.
    auto origin = [](const std::string& address) -> std::optional<std::pair<std::string, std::string>> {
        static const std::string scheme = "https://";
        // substr stops at the end of a short string, so an address shorter than the scheme simply
        // fails the comparison.
        if (!platform::text::equalsIgnoringCase(address.substr(0, scheme.size()), scheme)) return std::nullopt;
        const size_t end = address.find('/', scheme.size());
        std::string host = address.substr(scheme.size(), end == std::string::npos ? end : end - scheme.size());
        // Text before an @ is user information and not the host: in "h@other" the request would go
        // to "other". Such an address is refused outright.
        if (host.find('@') != std::string::npos) return std::nullopt;
        std::string port = "443";
        // A colon with a closing bracket after it belongs to an IPv6 address and starts no port:
        // "[::1]" keeps 443, while "[::1]:8443" is split into "[::1]" and "8443".
        if (const size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']', colon) == std::string::npos) {
            port = host.substr(colon + 1);
            host.erase(colon);
        }
        return std::make_pair(host, port);
    };
    // Both addresses pass through the same function, so a port that is left out equals a written
    // 443. An address that cannot be taken apart on either side counts as foreign.
    const auto mine = origin(getBaseUrl()), theirs = origin(url);
    if (!mine || !theirs || !platform::text::equalsIgnoringCase(mine->first, theirs->first) ||
        mine->second != theirs->second)
        return false;
    // The search starts behind the scheme, whose length is the same in any letter case. All six
    // characters of "/_api/" must match exactly, so "/_api" without the closing slash and
    // "/_apix/" both fail.
    const size_t path = url.find('/', std::string("https://").size());
    return path != std::string::npos && url.compare(path, 6, "/_api/") == 0;
}

uint64_t VTInetSkyDrivePro::inetGetPropertiesEx(VTFileSystemObjectPtr* fileSystemObject) {
    const std::string raw = strInetRemotePathAndNameRAW;
    // The path may be filed as a file or as a folder, so both keys are tried, before and after the
    // parent is listed.
    auto known = [&] { return pathMap()->lookup(raw) || pathMap()->lookup(VTInetPathMap::folderKey(raw)); };
    if (!isRootPath(raw) && !known()) {
        // An item its folder's listing does not hold does not exist: 0 without a record.
        const uint64_t listed = inetListParentOf(raw);
        // A listing that failed proves nothing about the item unless the folder itself is missing.
        // In the remaining case the request below is left to give the result.
        if (!known() && (listed == 0 || inetFolderMissing(parentOf(raw)))) {
            VTLogMsgDebug("%@ inetGetPropertiesEx(%@) NotFound!", strInetLogPrefix, raw);
            if (fileSystemObject) *fileSystemObject = nullptr;
            return 0;
        }
    }
    VTFileSystemObjectPtr record;
    const uint64_t result = inetPropertiesOfItem(&record, [&](const std::string& id) {
        engine_.jsonRequest("GET", getRequestUrlWithEndpoint(itemEndpoint("Files", id)));
        inetDumpProtocolSpecifics(engine_);
        return std::string("/json");
    });
    // A record with a deletion mark is handed out as null, while the result of the request stays
    // unchanged.
    if (record && record->isDeleted()) {
        VTLogMsgDebug("%@ inetGetPropertiesEx(%@) NotFound!", strInetLogPrefix, raw);
        record = nullptr;
    }
    if (fileSystemObject) *fileSystemObject = record;
    return result;
}

uint64_t VTInetSkyDrivePro::inetDownloadEx() {
    return cloudHook("inetDownloadEx", VT_E_INET_DOWNLOAD, [&]() -> uint64_t {
        inetRequestById(strInetRemotePathAndNameRAW, [&](const std::string& id) {
            // Done inside the lambda, so every call of it works with a freshly prepared component
            // and not with the remains of an earlier attempt.
            prepareTransfer();
            transferActive_ = true;
            // Declared right after the flag is raised, with nothing between that could throw, so
            // the flag cannot stay up after a failed download.
            Done done{transferActive_};
            inetTracedExchange(transfer_, [&] {
                transfer_.get(getRequestUrlWithEndpoint(itemEndpoint("Files", id) + "/content"),
                              strInetLocalCachePathAndName);
            });
        });
        return 0;
    });
}

uint64_t VTInetSkyDrivePro::inetUploadEx() {
    return cloudHook("inetUploadEx", VT_E_INET_UPLOAD, [&]() -> uint64_t {
        const std::string raw = strInetRemotePathAndNameRAW;
        auto parent = folderId(parentOf(raw));
        if (!parent) throw std::runtime_error("No identifier is known for the folder of " + raw);
        // The file goes from disk as the request's body, whatever its size.
        prepareTransfer();
        transferActive_ = true;
        Done done{transferActive_};
        inetTracedExchange(transfer_, [&] {
            // The new file is addressed by its folder and name, since it may have no identifier
            // yet: "a b.txt" in folder P gives Files/P/children/a%20b.txt/content. The query asks
            // the service to overwrite an item of that name.
            transfer_.put(
                getRequestUrlWithEndpoint(itemEndpoint("Files", *parent) + "/children/" +
                                          nk::percentEncode(lastComponentOf(raw)) + "/content?nameConflict=overwrite"),
                strInetLocalCachePathAndName);
        });
        // The reply came through transfer_, so the new item's record is read from there and not
        // from engine_.
        inetRememberUploadedItem(transfer_, raw);
        return 0;
    });
}

uint64_t VTInetSkyDrivePro::inetCreateDirectoryEx() {
    return cloudHook("inetCreateDirectoryEx", VT_E_INET_CREATEDIR, [&]() -> uint64_t {
        const std::string raw = strInetRemotePathAndNameRAW;
        auto parent = folderId(parentOf(raw));
        if (!parent) throw std::runtime_error("No identifier is known for the folder of " + raw);
        // The request has no body: the folder's name is the last segment of the address, which is
        // why it is encoded.
        engine_.jsonRequest("PUT", getRequestUrlWithEndpoint(itemEndpoint("Files", *parent) + "/children/" +
                                                             nk::percentEncode(lastComponentOf(raw))));
        inetDumpProtocolSpecifics(engine_);
        const std::string id = inetGetElementValue("/json/id", "");
        // Thrown before the map changes, so that no folder is filed under an empty identifier.
        if (id.empty()) throw nk::NetkitError(nk::kErrBadReply, "The reply names no new folder");
        // The new folder replaces whatever an earlier folder of this name left in the map.
        pathMap()->removeFolder(VTInetPathMap::folderKey(raw));
        pathMap()->set(VTInetPathMap::folderKey(raw), id);
        return 0;
    });
}

uint64_t VTInetSkyDrivePro::inetRemoveDirectoryEx() {
    return cloudHook("inetRemoveDirectoryEx", VT_E_INET_RMDIR, [&]() -> uint64_t {
        const std::string key = VTInetPathMap::folderKey(strInetRemotePathAndNameRAW);
        // The root's folder key is "/", and the check stands before the first request so that no
        // deletion is sent for it.
        if (key == "/") throw std::runtime_error("The root folder cannot be removed");
        inetRequestById(key, [&](const std::string& id) {
            requestIfMatch("DELETE", getRequestUrlWithEndpoint(itemEndpoint("Files", id)));
        });
        inetDumpProtocolSpecifics(engine_);
        // Forgets the entries below the folder together with its own, as those items went with it;
        // an exception above skips this.
        pathMap()->removeFolder(key);
        return 0;
    });
}

uint64_t VTInetSkyDrivePro::inetDeleteFileEx() {
    return cloudHook("inetDeleteFileEx", VT_E_INET_DELETEFILE, [&]() -> uint64_t {
        const std::string raw = strInetRemotePathAndNameRAW;
        inetRequestById(raw, [&](const std::string& id) {
            requestIfMatch("DELETE", getRequestUrlWithEndpoint(itemEndpoint("files", id)));
        });
        inetDumpProtocolSpecifics(engine_);
        // Runs only after the deletion went through, so a refused one leaves the file reachable by
        // its identifier.
        pathMap()->remove(raw);
        return 0;
    });
}

uint64_t VTInetSkyDrivePro::inetRenameEx() {
    const std::string source = strInetRemotePathAndNameRAW, destination = strInetDestRemotePathAndNameRAW;
    VTFileSystemObjectPtr record;
    // A nonzero answer ends the rename here, before anything has been changed; otherwise record is
    // there to tell a file from a folder.
    if (uint64_t found = inetRenameSourceRecord(&record); found != 0) return found;
    return cloudHook("inetRenameEx", VT_E_INET_RENAME, [&]() -> uint64_t {
        const bool folder = record->isFolder();
        const RenameIds ids = inetRenameIds(source, destination, folder);
        const std::string &sourceKey = ids.sourceKey, &destKey = ids.destKey, &id = ids.id;
        const std::string &sourceParent = ids.sourceParent, &destParent = ids.destParent;
        // The new name and the new folder in one request.
        nlohmann::json body = {{"name", lastComponentOf(destination)}};
        // The parent is named only when it changes. From /a/x.txt to /b/y.txt the body holds the
        // name "y.txt" and the identifier of /b; from /a/x.txt to /a/y.txt just the name.
        if (sourceParent != destParent) body["parentReference"] = {{"id", destParent}};
        try {
            patchItem(id, body.dump());
        } catch (const nk::NetkitError& e) {
            // The name is taken: a file that holds it is replaced, as on a file system.
            if (folder || e.code() != nk::kErrHttpStatus || lastStatus_ != 409) throw;
            // Files are filed under the plain path, so a folder holding the name is not found
            // here. The parent is listed only when the map has no entry yet.
            std::optional<std::string> other = pathMap()->lookup(destination);
            if (!other) {
                inetListParentOf(destination);
                other = pathMap()->lookup(destination);
            }
            // Without another file to replace, the original refusal is passed on; the moving item
            // itself does not count as one.
            if (!other || *other == id) throw;
            std::random_device random;
            char suffix[32];
            // The suffix is 9 + 16 = 25 characters long and fits the buffer with its terminator.
            std::snprintf(suffix, sizeof suffix, ".vtaside-%08x%08x", random(), random());
            const std::string otherName = lastComponentOf(destination);
            VTLogMsgInfo("%@ %@ exists: it is moved aside while %@ takes its place", strInetLogPrefix, destination,
                         source);
            VTInetMoveAside steps;
            // These callbacks refer to locals of this handler, so run() has to be called before it
            // ends. Both changes of the old file's name go by its identifier and leave its folder
            // alone.
            steps.moveAside = [&] { patchItem(*other, nlohmann::json({{"name", otherName + suffix}}).dump()); };
            // Sends the very body that was refused before; with the old file out of the way the
            // name is free.
            steps.rename = [&] { patchItem(id, body.dump()); };
            steps.moveBack = [&] { patchItem(*other, nlohmann::json({{"name", otherName}}).dump()); };
            steps.removeAside = [&] {
                requestIfMatch("DELETE", getRequestUrlWithEndpoint(itemEndpoint("files", *other)));
            };
            steps.moveBackFailed = [&](const std::exception& back) {
                VTLogMsgError("%@ The file that %@ was to replace could not be given its name back: %@",
                              strInetLogPrefix, destination, VTLogMaskSecrets(back.what()));
            };
            steps.removalFailed = [&](const std::exception& removal) {
                VTLogMsgError("%@ The file that %@ replaced could not be removed: %@", strInetLogPrefix, destination,
                              VTLogMaskSecrets(removal.what()));
                return true;
            };
            // An exception from here leaves the handler and skips the map update below, so the
            // source keeps its entry when the rename did not succeed.
            steps.run();
        }
        inetDumpProtocolSpecifics(engine_);
        // The item keeps its identifier, so only the keys change, for a folder also those of
        // everything beneath it.
        if (folder) pathMap()->rekeyFolder(sourceKey, destKey);
        else {
            // The order matters when both keys are equal: the entry is removed and then set again.
            // Setting the destination also overwrites an entry that still named the replaced file.
            pathMap()->remove(sourceKey);
            pathMap()->set(destKey, id);
        }
        return 0;
    });
}
