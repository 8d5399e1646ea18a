/*
 * Carries out the file operations of a Box account over its web API. The service addresses items
 * by identifier, so the hooks turn a path into an identifier through the path map, send the
 * request, and change the map only after it has succeeded. JSON requests go through engine_, and
 * later lookups read its last parsed reply; replies to uploads are parsed into it as well, so the
 * same lookups work there. File contents travel through download_ and upload_, and activeTransfer_
 * records which of them is busy, for interruption and the status line.
 */
#include "VTInetBox.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "VTInetMoveAside.h"
#include "VTResultCodes.h"
#include "VTSiteParams.h"
#include "VTInetOAuth2.h"
#include "platform/foundation/Path.h"
#include "platform/netkit/FormEncoding.h"
#include "platform/netkit/NetkitError.h"

namespace nk = platform::netkit;

namespace {

// Requested wherever an item's details are read. Without trashed_at and item_status, the defaults
// used in inetCompleteRecord and inetUploadEx would make a trashed item look active.
constexpr const char* kFields = "type,id,name,size,created_at,modified_at,trashed_at,item_status";
constexpr int64_t kPageSize = 1000;


// Accepts only text that is a number from start to end; empty text, "12a" or a value too large for
// 64 bits gives -1. As a total, -1 ends a listing after the current page.
int64_t number(const std::string& text) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() ? value : -1;
}

// Marks a transfer as running for as long as the object lives: 1 for download_, 2 for upload_. The
// destructor also runs when the transfer throws, so the slot cannot stay set. It goes back to 0,
// not to the earlier value, so these must not be nested.
struct Active {
    int& slot;
    Active(int& s, int value) : slot(s) { slot = value; }
    ~Active() { slot = 0; }
};

}  // namespace

VTInetBox::VTInetBox(std::shared_ptr<VTSiteParams> params)
    : VTInetCloud(std::move(params),
                  [] {
                      VTCloudService s;
                      s.backendClass = "VTInetBox";
                      s.tokenLayout = VTCloudTokenLayout::PasswordFields;
                      s.userNamePlaceholder = "Box";
                      s.rootId = "0";
                      s.missingDateIsNow = true;
                      return s;
                  }()),
      engine_(this),
      download_(this),
      upload_(this) {}

// Called here while engine_, download_ and upload_ still exist; when the base class's destructor
// runs they are already destroyed, and virtual calls no longer reach this class.
VTInetBox::~VTInetBox() { shutdown(); }

// ---- Records ----

VTCloudItemKeys VTInetBox::itemKeys() const { return {"id", "name", "size", "created_at", "modified_at", ""}; }

std::optional<std::string> VTInetBox::inetItemParentId(const std::string& jsonXPath) {
    return inetGetElementValue(jsonXPath + "/parent/id", "");
}

bool VTInetBox::inetItemIsFolder(const std::string& jsonXPath) {
    // An item without a type counts as a file.
    return inetGetElementValue(jsonXPath + "/type", "file") == "folder";
}

void VTInetBox::inetCompleteRecord(const std::string& jsonXPath, VTFileSystemObject& record) {
    // An item in the trash has a date in trashed_at, or a status other than active.
    const std::string trashedAt = inetGetElementValue(jsonXPath + "/trashed_at", "");
    const std::string status = inetGetElementValue(jsonXPath + "/item_status", "active");
    record.dictAttributes[NSFileDeleted] = (!trashedAt.empty() || status != "active") ? "true" : "false";
}

// ---- Connecting ----

std::string VTInetBox::apiOrigin() const {
    std::string origin = "https://" + siteParams->strSiteHostNameOrIP;
    if (!siteParams->bSiteUseDefPort && !siteParams->strSitePort.empty() && siteParams->strSitePort != "443")
        origin += ":" + siteParams->strSitePort;
    return origin;
}

std::string VTInetBox::uploadOrigin() const {
    // Uploads go to a host of their own, not to apiOrigin; the setting replaces the built-in
    // address.
    const std::string configured = serviceSetting("BoxUploadURL");
    return configured.empty() ? std::string("https://upload.box.com") : configured;
}

void VTInetBox::inetConfigureOAuth(VTInetOAuth2& oauth) {
    oauth.setClientId(serviceSetting("BoxClientID"));
    oauth.setClientSecret(serviceSetting("BoxClientSecret"));
    oauth.setServerTokenURL(serviceSetting("BoxTokenURL"));
}

// Folder 0 is the root, so this request tests the connection and the authorisation without
// depending on what the user has stored.
void VTInetBox::inetProbe() { engine_.jsonRequest("GET", api("/2.0/folders/0?fields=modified_at,created_at,size,name")); }

bool VTInetBox::componentConnected() const { return engine_.connected(); }

// engine_ is interrupted in every case, the transfer components only while activeTransfer_ names
// them.
void VTInetBox::componentInterrupt() {
    engine_.interrupt();
    if (activeTransfer_ == 1) download_.interrupt();
    if (activeTransfer_ == 2) upload_.interrupt();
}

std::string VTInetBox::componentStatusLine() const {
    if (activeTransfer_ == 1) return download_.statusLine();
    if (activeTransfer_ == 2) return upload_.statusLine();
    return engine_.statusLine();
}

void VTInetBox::onRedirect(const std::string& location, bool* accept) {
    VTInetCloud::onRedirect(location, accept);
    // The kit sends the Authorization header only to the first address's origin.
    if (accept && followRedirects_) *accept = true;
}

// ---- Identifiers ----

std::optional<std::string> VTInetBox::rootFolderId() { return std::string("0"); }

std::optional<std::string> VTInetBox::conflictId() {
    // The conflict may be a single object or a list, so both shapes are tried; list positions in
    // these paths count from 1. It reads the last parsed reply, so call it before sending another
    // request.
    for (const char* path : {"/json/context_info/conflicts/id", "/json/context_info/conflicts/[1]/id"}) {
        const std::string id = inetGetElementValue(path, "");
        if (!id.empty()) return id;
    }
    return std::nullopt;
}

// Serves renames and moves alike: the body holds only what is to change. Files and folders have
// separate addresses, so the caller must say which kind the identifier belongs to.
void VTInetBox::putItem(bool folder, const std::string& id, const std::string& body) {
    engine_.jsonRequest("PUT", api(std::string(folder ? "/2.0/folders/" : "/2.0/files/") + nk::percentEncode(id)),
                        body, "application/json");
}

// Sends the local cache file as a form. With attributes (name and parent folder) it creates a new
// file; with a null pointer the identifier in the url selects the file that gets a new version.
void VTInetBox::sendUpload(const std::string& url, const std::string* attributes, const std::string& fileName) {
    // inetUploadEx may call this twice in a row, first for a new file and then for a new version.
    // The reset and clearForm keep the first form's fields out of the second.
    upload_.reset();
    inetConfigHttp(upload_);
    upload_.setUseTls(true);
    upload_.setOtherHeaders("Authorization: " + authorization());
    upload_.clearForm();
    // The attributes go first: the service refuses a form whose file comes before them.
    if (attributes) upload_.addFormVar("attributes", *attributes);
    upload_.addFileVar("file", strInetLocalCachePathAndName, fileName);
    Active active(activeTransfer_, 2);
    try {
        upload_.upload(url);
    } catch (const nk::NetkitError&) {
        // The reply to a refused upload is parsed too, since inetUploadEx looks in it for the
        // error code and the conflicting file's identifier. Whether it parses does not matter
        // here: the original error is passed on.
        engine_.parse(upload_.transferredData());
        throw;
    }
    // After a successful upload the caller reads the file's identifier from the reply, so one that
    // is not JSON is an error.
    if (!engine_.parse(upload_.transferredData()))
        throw nk::NetkitError(nk::kErrBadReply, "The upload's reply is not JSON");
}

// ---- Hooks ----

uint64_t VTInetBox::inetDirectoryEx() {
    int64_t offset = 0;  // of this listing (a listing of the parent may run inside it)
    return inetListFolder(
        [&](const std::string& id) {
            engine_.jsonRequest("GET", api("/2.0/folders/" + nk::percentEncode(id) + "/items?limit=" +
                                           std::to_string(kPageSize) + "&offset=" + std::to_string(offset) +
                                           "&fields=" + kFields));
            return std::string("/json/entries");
        },
        [&] {
            const int64_t count = static_cast<int64_t>(engine_.elementCount("/json/entries").value_or(0));
            const int64_t total = number(inetGetElementValue("/json/total_count", "0"));
            // Advances by the number of entries received, not by the page size, so shorter pages
            // skip nothing. With a total of 2300 and full pages, the requests start at 0, 1000 and
            // 2000; then 2300 < 2300 is false and the listing ends.
            offset += count;
            // The test for an empty page stops the loop when the stated total is larger than what
            // the service delivers.
            return count > 0 && offset < total;
        });
}

uint64_t VTInetBox::inetGetPropertiesEx(VTFileSystemObjectPtr* fileSystemObject) {
    const std::string raw = strInetRemotePathAndNameRAW;
    // The map keeps files under the plain path and folders under their folder key, and the kind is
    // not known yet, so both are looked up.
    auto known = [&] { return pathMap()->lookup(raw) || pathMap()->lookup(VTInetPathMap::folderKey(raw)); };
    if (!isRootPath(raw) && !known()) {
        // An item its folder's listing does not hold does not exist: 0 without a record.
        const uint64_t listed = inetListParentOf(raw);
        // The item is reported as absent only if the parent's listing succeeded or the parent
        // itself is missing. After any other listing error the code goes on, so that a failed
        // request is not mistaken for a missing item.
        if (!known() && (listed == 0 || inetFolderMissing(platform::path::parentOf(raw)))) {
            VTLogMsgDebug("%@ inetGetPropertiesEx(%@) NotFound!", strInetLogPrefix, raw);
            if (fileSystemObject) *fileSystemObject = nullptr;
            return 0;
        }
    }
    VTFileSystemObjectPtr record;
    const uint64_t result = inetPropertiesOfItem(&record, [&](const std::string& id) {
        // The item is a file when the map holds this identifier under the plain path; otherwise,
        // and for the root, it is asked for as a folder.
        const bool file = !isRootPath(raw) && pathMap()->lookup(raw) == id;
        engine_.jsonRequest("GET", api(std::string(file ? "/2.0/files/" : "/2.0/folders/") + nk::percentEncode(id) +
                                       "?fields=" + kFields));
        return std::string("/json");
    });
    // An item in the trash yields no record, though the result stays that of the request.
    if (record && record->isDeleted()) record = nullptr;
    if (fileSystemObject) *fileSystemObject = record;
    return result;
}

uint64_t VTInetBox::inetDownloadEx() {
    return cloudHook("inetDownloadEx", VT_E_INET_DOWNLOAD, [&]() -> uint64_t {
        inetRequestById(strInetRemotePathAndNameRAW, [&](const std::string& id) {
            download_.reset();
            inetConfigHttp(download_);
            download_.setUseTls(true);
            download_.setOtherHeaders("Authorization: " + authorization());
            Active active(activeTransfer_, 1);
            // Redirects are accepted for this one request. The flag must be cleared on failure
            // too, or later requests would follow redirects as well, hence the catch of
            // everything.
            followRedirects_ = true;
            try {
                download_.get(api("/2.0/files/" + nk::percentEncode(id) + "/content"), strInetLocalCachePathAndName);
            } catch (...) {
                followRedirects_ = false;
                throw;
            }
            followRedirects_ = false;
            // 202 is a success status in HTTP but means the content is not available yet; without
            // this check the download would be reported as done.
            if (download_.statusCode() == 202)
                throw nk::NetkitError(nk::kErrHttpStatus, "The file is not ready to be downloaded yet");
        });
        return 0;
    });
}

// Uploads a new version when the file's identifier is known and the file is not in the trash;
// otherwise creates a file in the parent folder. If that is refused because the name is taken, the
// identifier in the refusal is used for a new version instead.
uint64_t VTInetBox::inetUploadEx() {
    return cloudHook("inetUploadEx", VT_E_INET_UPLOAD, [&]() -> uint64_t {
        const std::string raw = strInetRemotePathAndNameRAW;
        const std::string name = platform::path::lastComponentOf(raw);
        auto requestItem = [&](const std::string& id) {
            engine_.jsonRequest("GET", api("/2.0/files/" + nk::percentEncode(id) + "?fields=" + kFields));
            if (!inetGetElementValue("/json/trashed_at", "").empty() ||
                inetGetElementValue("/json/item_status", "active") != "active")
                throw nk::NetkitError(nk::kErrHttpStatus, "The file is in the trash");
            return std::string("/json");
        };
        std::optional<std::string> target;
        try {
            target = inetUploadTarget(raw, requestItem);
        } catch (const nk::NetkitError& e) {
            // The text is the only mark that tells this case from other errors, so it must match
            // the one thrown in requestItem exactly. Removing the path from the map drops the
            // trashed file's identifier, and target stays empty, which leads to a new file.
            if (std::string(e.what()) != "The file is in the trash") throw;
            pathMap()->remove(raw);
        }
        if (!target) {
            auto parent = folderId(platform::path::parentOf(raw));
            if (!parent) throw std::runtime_error("No identifier is known for the folder of " + raw);
            const std::string attributes = nlohmann::json({{"name", name}, {"parent", {{"id", *parent}}}}).dump();
            try {
                sendUpload(uploadOrigin() + "/api/2.0/files/content", &attributes, name);
            } catch (const nk::NetkitError& e) {
                // The name is taken (by an item this engine did not know): a new version of it.
                if (lastStatus_ != 409 || inetGetElementValue("/json/code", "") != "item_name_in_use") throw;
                target = conflictId();
                if (!target) throw;
            }
        }
        // Reached with a target in two ways: the identifier was known beforehand, or the conflict
        // above supplied it.
        if (target) sendUpload(uploadOrigin() + "/api/2.0/files/" + nk::percentEncode(*target) + "/content", nullptr, name);
        // Read in the same way after a new file and after a new version. Storing the identifier
        // lets the next upload to this path address the file directly.
        const std::string id = inetGetElementValue("/json/entries/[1]/id", "");
        if (id.empty()) throw nk::NetkitError(nk::kErrBadReply, "The upload's reply names no file");
        pathMap()->set(raw, id);
        return 0;
    });
}

uint64_t VTInetBox::inetCreateDirectoryEx() {
    return cloudHook("inetCreateDirectoryEx", VT_E_INET_CREATEDIR, [&]() -> uint64_t {
        const std::string raw = strInetRemotePathAndNameRAW;
        auto parent = folderId(platform::path::parentOf(raw));
        if (!parent) throw std::runtime_error("No identifier is known for the folder of " + raw);
        const std::string body =
            nlohmann::json({{"name", platform::path::lastComponentOf(raw)}, {"parent", {{"id", *parent}}}}).dump();
        engine_.jsonRequest("POST", api("/2.0/folders"), body, "application/json");
        const std::string id = inetGetElementValue("/json/id", "");
        if (id.empty()) throw nk::NetkitError(nk::kErrBadReply, "The reply names no new folder");
        // Entries left from an earlier folder at this path hold identifiers of other items, so
        // they are dropped before the new identifier is set.
        pathMap()->removeFolder(VTInetPathMap::folderKey(raw));
        pathMap()->set(VTInetPathMap::folderKey(raw), id);
        return 0;
    });
}

uint64_t VTInetBox::inetRemoveDirectoryEx() {
    return cloudHook("inetRemoveDirectoryEx", VT_E_INET_RMDIR, [&]() -> uint64_t {
        const std::string key = VTInetPathMap::folderKey(strInetRemotePathAndNameRAW);
        // Refused before any request is sent.
        if (key == "/") throw std::runtime_error("The root folder cannot be removed");
        // Only an empty folder is removed: the service refuses one that is not.
        inetRequestById(key, [&](const std::string& id) {
            engine_.jsonRequest("DELETE", api("/2.0/folders/" + nk::percentEncode(id) + "?recursive=false"));
        });
        // Comes after the request, so that a refused removal, which throws, leaves the map as it
        // was.
        pathMap()->removeFolder(key);
        return 0;
    });
}

uint64_t VTInetBox::inetDeleteFileEx() {
    return cloudHook("inetDeleteFileEx", VT_E_INET_DELETEFILE, [&]() -> uint64_t {
        const std::string raw = strInetRemotePathAndNameRAW;
        inetRequestById(raw, [&](const std::string& id) {
            engine_.jsonRequest("DELETE", api("/2.0/files/" + nk::percentEncode(id)));
        });
        pathMap()->remove(raw);
        return 0;
    });
}

uint64_t VTInetBox::inetRenameEx() {
    const std::string source = strInetRemotePathAndNameRAW, destination = strInetDestRemotePathAndNameRAW;
    VTFileSystemObjectPtr record;
    // Without a source record there is nothing to rename: the lookup's error is returned as it is
    // and no request to rename is sent.
    if (uint64_t found = inetRenameSourceRecord(&record); found != 0) return found;
    return cloudHook("inetRenameEx", VT_E_INET_RENAME, [&]() -> uint64_t {
        const bool folder = record->isFolder();
        const RenameIds ids = inetRenameIds(source, destination, folder);
        const std::string &sourceKey = ids.sourceKey, &destKey = ids.destKey, &id = ids.id;
        const std::string &sourceParent = ids.sourceParent, &destParent = ids.destParent;
        // The new name and the new folder in one request.
        nlohmann::json body = {{"name", platform::path::lastComponentOf(destination)}};
        // The parent is sent only when it changes. Renaming /a/x.txt to /a/y.txt sends just the
        // name; moving it to /b/y.txt also sends the identifier of /b.
        if (sourceParent != destParent) body["parent"] = {{"id", destParent}};
        try {
            putItem(folder, id, body.dump());
        } catch (const nk::NetkitError&) {
            // Only a file may replace an item that holds the name; for a folder the service's
            // refusal is passed on.
            if (folder || lastStatus_ != 409 || inetGetElementValue("/json/code", "") != "item_name_in_use") throw;
            auto other = conflictId();
            // Without an identifier there is nothing to move aside, and an item that conflicts
            // with itself must not be replaced, as the steps below would delete it.
            if (!other || *other == id) throw;
            // A file holds the name: moved aside, replaced, then removed (or moved back).
            const std::string otherName = platform::path::lastComponentOf(destination);
            VTInetMoveAside steps;
            steps.moveAside = [&] {
                // The identifier keeps the temporary name distinct: a.txt with identifier 42 gets
                // a name ending in "-42". The parent is not sent, so the file stays in its folder.
                putItem(false, *other, nlohmann::json({{"name", otherName + ".vantora-replaced-" + *other}}).dump());
            };
            steps.rename = [&] { putItem(folder, id, body.dump()); };
            steps.moveBack = [&] { putItem(false, *other, nlohmann::json({{"name", otherName}}).dump()); };
            steps.removeAside = [&] { engine_.jsonRequest("DELETE", api("/2.0/files/" + nk::percentEncode(*other))); };
            steps.moveBackFailed = [&](const std::exception& e) {
                VTLogMsgError("%@ The file that %@ was to replace could not be given its name back: %@",
                              strInetLogPrefix, destination, VTLogMaskSecrets(e.what()));
            };
            steps.removalFailed = [&](const std::exception& e) {
                VTLogMsgError("%@ The file that %@ replaced could not be removed: %@", strInetLogPrefix, destination,
                              VTLogMaskSecrets(e.what()));
                return true;
            };
            // The steps refer to local variables here, so they must run before this block ends.
            steps.run();
        }
        // The identifier outlives a rename, so only the keys change. A folder's entries are
        // rekeyed together; a file's new key takes over from any replaced file's entry.
        if (folder) pathMap()->rekeyFolder(sourceKey, destKey);
        else {
            pathMap()->remove(sourceKey);
            pathMap()->set(destKey, id);
        }
        return 0;
    });
}
