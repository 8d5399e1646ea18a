/*
 * Maps the file operations of the cloud back end onto the Google Drive v2 REST interface, where
 * items are addressed by identifier and not by path. Hooks take their paths from the inet members,
 * find the identifier through the base class and the path map, send the request, and adjust the
 * map after success. JSON requests go through engine_, whose latest reply is what
 * inetGetElementValue reads, so values must be taken before the next request. File content and the
 * start of a new upload go through transfer_, which prepareTransfer sets up anew for each request.
 * Google documents have no content of their own here: a small JSON link text stands for them in
 * listings and downloads.
 */
#include "VTInetGDRIVE.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "VTInetOAuth2.h"
#include "VTResultCodes.h"
#include "VTSiteParams.h"
#include "VTUtil.h"
#include "platform/foundation/Path.h"
#include "platform/foundation/Text.h"
#include "platform/netkit/FormEncoding.h"
#include "platform/netkit/NetkitError.h"

namespace nk = platform::netkit;

namespace {

constexpr const char* kFolderType = "application/vnd.google-apps.folder";
// A reply holds just the fields named here. A key that itemKeys, inetChildName or
// inetCompleteRecord reads must therefore be in this list and in kListFields, or it reads as
// absent.
constexpr const char* kItemFields =
    "fields=id,etag,title,mimeType,createdDate,modifiedDate,fileSize,labels(trashed),alternateLink";
constexpr const char* kListFields =
    "fields=nextPageToken,items(id,etag,title,mimeType,createdDate,modifiedDate,fileSize,labels(trashed),"
    "alternateLink)";

struct GoogleType {
    const char* mimeType;
    const char* extension;
};
// Types and extensions are not one to one: two types give "gdoc", so an extension alone does not
// tell the type. Types without an entry, folders among them, get no extension.
constexpr GoogleType kGoogleTypes[] = {
    {"application/vnd.google-apps.document", "gdoc"},   {"application/vnd.google-apps.presentation", "gslides"},
    {"application/vnd.google-apps.spreadsheet", "gsheet"}, {"application/vnd.google-apps.form", "gform"},
    {"application/vnd.google-apps.drawing", "gdraw"},   {"application/vnd.google-apps.script", "gscript"},
    {"application/vnd.google-apps.kix", "gdoc"},        {"application/vnd.google-apps.fusiontable", "gtable"},
};


// The scheme, host and port of an address ("https://host:port").
std::string originOf(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    size_t end = url.find_first_of("/?#", scheme + 3);
    return url.substr(0, end);
}

// An error from creating the folder is ignored here because opening the file then fails and gives
// false. The stream is closed before it is tested, so a failure to flush the last bytes is
// reported too.
bool writeText(const std::string& path, const std::string& text) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

VTInetGDRIVE::VTInetGDRIVE(std::shared_ptr<VTSiteParams> params)
    : VTInetCloud(std::move(params),
                  [] {
                      VTCloudService s;
                      s.backendClass = "VTInetGDRIVE";
                      s.tokenLayout = VTCloudTokenLayout::UserNamePair;
                      s.rootId = "root";
                      s.setsAccessDate = false;
                      return s;
                  }()),
      engine_(this),
      transfer_(this) {}

// shutdown() has to run here, while engine_ and transfer_ still exist and virtual calls still
// reach this class. In the base destructor both would already be gone.
VTInetGDRIVE::~VTInetGDRIVE() { shutdown(); }

// ---- Google documents ----

std::string VTInetGDRIVE::googleExtension(const std::string& mimeType) {
    // Gives "" for ordinary types and also for Google types missing from the table; callers take
    // "" to mean that the name stays as it is.
    if (mimeType.find("application/vnd.google-apps") == std::string::npos) return {};
    for (const GoogleType& t : kGoogleTypes)
        if (mimeType.find(t.mimeType) != std::string::npos) return t.extension;
    return {};
}

bool VTInetGDRIVE::isGoogleDoc(const std::string& name) {
    for (const GoogleType& t : kGoogleTypes) {
        const std::string suffix = std::string(".") + t.extension;
        // The name must be longer than the suffix: "Plan.gdoc" matches, a bare ".gdoc" does not.
        // The comparison is case-sensitive.
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    }
    return false;
}

// dump() adds the quotes and escapes the values, so a quote or backslash in a link cannot break
// the text. It throws on text that is not valid UTF-8. Listings and downloads both build their
// text here, so the size recorded for a document fits the file written for it.
std::string VTInetGDRIVE::linkText(const std::string& alternateLink, const std::string& id) {
    return "{\"url\": " + nlohmann::json(alternateLink).dump() +
           ", \"resource_id\": " + nlohmann::json("spreadsheet:" + id).dump() + "}";
}

// ---- Records ----

VTCloudItemKeys VTInetGDRIVE::itemKeys() const {
    // The values are positional and must follow the member order of VTCloudItemKeys.
    // "labels/trashed" is a path into a nested object.
    return {"id", "title", "fileSize", "createdDate", "modifiedDate", "labels/trashed"};
}

// Errs towards accepting an item. "root" is an alias that would not equal the real identifier in a
// parents entry, and the listing request here does not ask for parents at all. When parents are
// given, one match is enough, since an item may have several.
bool VTInetGDRIVE::inetItemIsInListedFolder(const std::string& jsonXPath, const std::string& folderId) {
    if (folderId.empty() || folderId == "root") return true;
    const std::optional<size_t> count = jsonEngine().elementCount(jsonXPath + "/parents");
    if (!count || *count == 0) return true;
    // Elements in these paths count from 1.
    for (size_t i = 1; i <= *count; ++i)
        if (inetGetElementValue(jsonXPath + "/parents/[" + std::to_string(i) + "]/id", "") == folderId) return true;
    return false;
}

bool VTInetGDRIVE::inetItemIsFolder(const std::string& jsonXPath) {
    return inetGetElementValue(jsonXPath + "/mimeType", "").find("google-apps.folder") != std::string::npos;
}

// A document titled "Plan" becomes "Plan.gdoc". inetRenameEx takes the extension off again before
// it sends a title, so the two must agree on googleExtension.
std::string VTInetGDRIVE::inetChildName(const std::string& jsonXPath, const std::string& name) {
    if (inetItemIsFolder(jsonXPath)) return name;
    const std::string extension = googleExtension(inetGetElementValue(jsonXPath + "/mimeType", ""));
    return extension.empty() || name.empty() ? name : name + "." + extension;
}

void VTInetGDRIVE::inetCompleteRecord(const std::string& jsonXPath, VTFileSystemObject& record) {
    std::string etag = inetGetElementValue(jsonXPath + "/etag", "");
    // Backslash-quote pairs go first, as pairs, so that their quotes go too; then the remaining
    // backslashes. An etag read as \"abc\" becomes abc.
    for (size_t at; (at = etag.find("\\\"")) != std::string::npos;) etag.erase(at, 2);
    std::erase(etag, '\\');
    if (!etag.empty()) record.dictAttributes[NSFileETAG] = etag;
    const std::string link = inetGetElementValue(jsonXPath + "/alternateLink", "");
    record.dictAttributes[Vantora_altLlink] = link;
    const std::string mimeType = inetGetElementValue(jsonXPath + "/mimeType", "");
    // Items with real content or without a web address keep their size. For the others the size
    // becomes the length of the link text, so the record agrees with the file that a listing or
    // download puts in the cache.
    if (mimeType.find("application/vnd.google-apps") == std::string::npos || link.empty() ||
        record.fileSize().value_or(0) != 0)
        return;
    const std::string text = linkText(link, inetGetElementValue(jsonXPath + "/id", ""));
    record.dictAttributes[Vantora_altLinkData] = text;
    record.setFileSize(text.size());
}

// ---- Connecting ----

std::string VTInetGDRIVE::apiOrigin() const {
    std::string origin = "https://" + siteParams->strSiteHostNameOrIP;
    if (!siteParams->bSiteUseDefPort && !siteParams->strSitePort.empty() && siteParams->strSitePort != "443")
        origin += ":" + siteParams->strSitePort;
    return origin;
}

void VTInetGDRIVE::inetConfigureOAuth(VTInetOAuth2& oauth) {
    oauth.setClientId(serviceSetting("GDriveClientID"));
    oauth.setClientSecret(serviceSetting("GDriveClientSecret"));
    oauth.setServerTokenURL(serviceSetting("GDriveTokenURL"));
}

void VTInetGDRIVE::inetProbe() {
    // Asks for the identifier of at most one child of the root, which keeps the reply small while
    // still needing valid authorization.
    engine_.jsonRequest("GET", api("/drive/v2/files/root/children?maxResults=1&fields=items(id)"));
}

bool VTInetGDRIVE::componentConnected() const { return engine_.connected(); }

void VTInetGDRIVE::componentInterrupt() {
    engine_.interrupt();
    // transferActive_ is set by inetDownloadEx and inetUploadEx while transfer_ is in use;
    // componentStatusLine chooses its component by the same flag.
    if (transferActive_) transfer_.interrupt();
}

std::string VTInetGDRIVE::componentStatusLine() const {
    return transferActive_ ? transfer_.statusLine() : engine_.statusLine();
}

// To be called before each request on transfer_: the reset drops the headers of the previous one,
// and the authorization is added again. Each line in headers must end with CR LF; "" adds none.
void VTInetGDRIVE::prepareTransfer(const std::string& headers) {
    transfer_.reset();
    inetConfigHttp(transfer_);
    transfer_.setUseTls(true);
    transfer_.setOtherHeaders("Authorization: " + authorization() + "\r\n" + headers);
}

// ---- Identifiers ----

std::optional<std::string> VTInetGDRIVE::rootFolderId() { return std::string("root"); }

// The service deletes permanently, without using the trash, and a folder goes with its contents;
// callers must do their checks first. The document is cleared so that an earlier reply cannot be
// read as the answer to this request, and request() is used because a delete need not answer with
// JSON.
void VTInetGDRIVE::deleteItem(const std::string& id) {
    engine_.clearDocument();
    engine_.request("DELETE", api("/drive/v2/files/" + nk::percentEncode(id)));
    // A status of 2xx is success (the body of a successful delete may be "{}").
}

// ---- Hooks ----

uint64_t VTInetGDRIVE::inetDirectoryEx() {
    std::string pageToken;  // of this listing (a listing of the parent may run inside it)
    // Taken before the listing starts, so that the path check below uses this folder even if a
    // nested listing changes the member.
    const std::string cacheFolder = strInetLocalCachePathAndName;
    uint64_t result = inetListFolder(
        [&](const std::string& id) {
            // The query does not leave out trashed items; they are recognised by labels(trashed),
            // which the field list requests. The condition holds quotes and blanks and so is
            // encoded as a whole.
            std::string url = api("/drive/v2/files?maxResults=1000&" + std::string(kListFields) + "&q=" +
                                  nk::percentEncode("'" + id + "' in parents"));
            if (!pageToken.empty()) url += "&pageToken=" + nk::percentEncode(pageToken);
            engine_.jsonRequest("GET", url);
            return std::string("/json/items");
        },
        [&] {
            // Read from the page just received, before the next request replaces it. The first
            // page is requested with an empty token, and an empty token here ends the listing.
            pageToken = inetGetElementValue("/json/nextPageToken", "");
            return !pageToken.empty();
        });
    if (result != 0) {
        VTLogMsgError("%@ Error retrieving directory listing", strInetLogPrefix);
        return result;
    }
    // Link texts of Google documents: written where the site cache has no file yet, so a
    // listing never replaces a copy the user has (open or with unsaved changes).
    for (const VTFileSystemObjectPtr& record : filesysObjectsCache) {
        // Folders can carry link data as well, because their type has the same Google prefix, but
        // they get no file.
        if (!record || record->isFolder()) continue;
        auto it = record->dictAttributes.find(Vantora_altLinkData);
        if (it == record->dictAttributes.end()) continue;
        const std::string& path = record->strCachePathAndName;
        // Writes only to paths that begin with the cache folder of this listing; without a cache
        // folder nothing is written.
        if (path.empty() || cacheFolder.empty() || path.rfind(cacheFolder, 0) != 0) continue;
        std::error_code ec;
        // An error from the check counts as "may exist", so an unreadable path is left alone.
        if (std::filesystem::exists(path, ec) || ec) continue;
        // A failed write does not fail the listing. inetDownloadEx writes the same kind of text on
        // demand and does report failure.
        writeText(path, it->second.stringValue());
    }
    return 0;
}

uint64_t VTInetGDRIVE::inetGetPropertiesEx(VTFileSystemObjectPtr* fileSystemObject) {
    const std::string raw = strInetRemotePathAndNameRAW;
    // The map keeps files and folders under different keys, and the kind is not known yet, so both
    // are tried. It is a lambda because the answer can change once the parent has been listed.
    auto known = [&] { return pathMap()->lookup(raw) || pathMap()->lookup(VTInetPathMap::folderKey(raw)); };
    if (!isRootPath(raw) && !known()) {
        // An item its folder's listing does not hold does not exist: 0 without a record.
        const uint64_t listed = inetListParentOf(raw);
        // Absence is concluded only when the listing succeeded or the parent itself is missing.
        // After any other failure control goes on to inetPropertiesOfItem, so a network error is
        // not reported as "no such item".
        if (!known() && (listed == 0 || inetFolderMissing(platform::path::parentOf(raw)))) {
            VTLogMsgDebug("%@ inetGetPropertiesEx(%@) NotFound!", strInetLogPrefix, raw);
            if (fileSystemObject) *fileSystemObject = nullptr;
            return 0;
        }
    }
    return inetPropertiesOfItem(fileSystemObject, [&](const std::string& id) {
        engine_.jsonRequest("GET", api("/drive/v2/files/" + nk::percentEncode(id) + "?" + kItemFields));
        return std::string("/json");
    });
}

uint64_t VTInetGDRIVE::inetDownloadEx() {
    return cloudHook("inetDownloadEx", VT_E_INET_DOWNLOAD, [&]() -> uint64_t {
        const std::string raw = strInetRemotePathAndNameRAW, local = strInetLocalCachePathAndName;
        std::string downloadUrl, id;
        inetRequestById(raw, [&](const std::string& itemId) {
            engine_.jsonRequest("GET", api("/drive/v2/files/" + nk::percentEncode(itemId) + "?fields=id,mimeType," +
                                           "fileSize,alternateLink,downloadUrl"));
            // Set after the request, so id belongs to an item the server has answered for.
            id = itemId;
        });
        const std::string mimeType = inetGetElementValue("/json/mimeType", "");
        const std::string link = inetGetElementValue("/json/alternateLink", "");
        if (mimeType.find("application/vnd.google-apps") != std::string::npos) {
            if (link.empty()) throw std::runtime_error("The Google document has no web address");
            if (!writeText(local, linkText(link, id))) throw std::runtime_error("Cannot write " + local);
            return 0;
        }
        // An empty or foreign address is replaced by the API's own alt=media form, which delivers
        // the same content.
        downloadUrl = inetGetElementValue("/json/downloadUrl", "");
        // The token goes only to the API's own origin: an address elsewhere is not used.
        if (downloadUrl.empty() || originOf(downloadUrl) != apiOrigin())
            downloadUrl = api("/drive/v2/files/" + nk::percentEncode(id) + "?alt=media");
        VTLogMsgDebug("Downloading %@ to %@", raw, local);
        prepareTransfer("");
        transferActive_ = true;
        // Clears the flag on return and on exceptions alike; otherwise interrupts and status lines
        // would keep going to an idle transfer_.
        struct Done {
            bool& flag;
            ~Done() { flag = false; }
        } done{transferActive_};
        transfer_.get(downloadUrl, local);
        return 0;
    });
}

// An existing item gets its content replaced with one PUT, keeping its identifier. A new item
// takes two steps: a POST with the metadata opens an upload session, then a PUT sends the content
// to the session's address.
uint64_t VTInetGDRIVE::inetUploadEx() {
    return cloudHook("inetUploadEx", VT_E_INET_UPLOAD, [&]() -> uint64_t {
        const std::string raw = strInetRemotePathAndNameRAW, local = strInetLocalCachePathAndName;
        std::string mimeType;
        // Besides fetching the item, this leaves its type in mimeType for the PUT below.
        auto requestItem = [&](const std::string& id) {
            engine_.jsonRequest("GET", api("/drive/v2/files/" + nk::percentEncode(id) + "?" + kItemFields));
            mimeType = inetGetElementValue("/json/mimeType", "");
            return std::string("/json");
        };
        auto target = inetUploadTarget(raw, requestItem);
        // Titles are not unique in this service, so creating an item while an existing one is
        // merely unknown to the map would make a duplicate. The parent is therefore listed once
        // and the lookup repeated.
        if (!target && !pathMap()->lookup(raw)) {
            inetCacheParentDir();
            target = inetUploadTarget(raw, requestItem);
        }
        transferActive_ = true;
        struct Done {
            bool& flag;
            ~Done() { flag = false; }
        } done{transferActive_};
        if (target) {
            // The content keeps the item's own type; JSON is never claimed for it.
            if (mimeType.empty() || mimeType.find("application/vnd.google-apps") != std::string::npos)
                mimeType = "application/octet-stream";
            prepareTransfer("Content-Type: " + mimeType + "\r\n");
            VTLogMsgDebug("URI=%@", "/upload/drive/v2/files/" + *target + "?uploadType=media");
            transfer_.put(api("/upload/drive/v2/files/" + nk::percentEncode(*target) + "?uploadType=media"), local);
        } else {
            auto parent = folderId(platform::path::parentOf(raw));
            if (!parent) throw std::runtime_error("No identifier is known for the folder of " + raw);
            // The nested braces yield an array of objects: for parent "A1", "parents" is [{"id":
            // "A1"}].
            nlohmann::json meta = {{"title", platform::path::lastComponentOf(raw)},
                                   {"mimeType", "application/octet-stream"},
                                   {"parents", nlohmann::json::array({{{"id", *parent}}})}};
            const std::string body = meta.dump() + "\r\n";
            VTLogMsgDebug("BODY=%@", body);
            // This header announces the type of the content to come, while the Content-Type of the
            // POST describes the JSON metadata.
            prepareTransfer("X-Upload-Content-Type: application/octet-stream\r\n");
            transfer_.request("POST", api("/upload/drive/v2/files?uploadType=resumable"), body,
                              "application/json; charset=UTF-8");
            // Copied out before the next prepareTransfer resets transfer_.
            const std::string session = transfer_.replyHeader("Location");
            if (session.empty()) throw std::runtime_error("The server started the upload without a session address");
            // The PUT carries the access token, so another origin is refused. Unlike a download,
            // there is no other address to fall back on.
            if (originOf(session) != apiOrigin())
                throw std::runtime_error("The upload session is on another server: " + originOf(session));
            prepareTransfer("Content-Type: application/octet-stream\r\n");
            transfer_.put(session, local);
        }
        // Must follow the last PUT directly, while transfer_ still holds the reply to the upload.
        inetRememberUploadedItem(transfer_, raw);
        return 0;
    });
}

uint64_t VTInetGDRIVE::inetCreateDirectoryEx() {
    return cloudHook("inetCreateDirectoryEx", VT_E_INET_CREATEDIR, [&]() -> uint64_t {
        const std::string raw = strInetRemotePathAndNameRAW;
        auto parent = folderId(platform::path::parentOf(raw));
        if (!parent) throw std::runtime_error("No identifier is known for the folder of " + raw);
        nlohmann::json body = {{"title", platform::path::lastComponentOf(raw)}, {"mimeType", kFolderType}};
        // Without parents the service places the new folder in the root.
        if (*parent != "root") body["parents"] = nlohmann::json::array({{{"id", *parent}}});
        engine_.jsonRequest("POST", api("/drive/v2/files?fields=id,etag,title,createdDate,modifiedDate,fileSize,"
                                        "labels(trashed)"),
                            body.dump(), "application/json; charset=UTF-8");
        const std::string id = inetGetElementValue("/json/id", "");
        // Without this check an empty identifier would enter the map.
        if (id.empty()) throw nk::NetkitError(nk::kErrBadReply, "The reply names no new folder");
        // The new folder replaces whatever an earlier folder of this name left in the map.
        pathMap()->removeFolder(VTInetPathMap::folderKey(raw));
        // Must come after removeFolder, which would otherwise drop the new entry as well.
        pathMap()->set(VTInetPathMap::folderKey(raw), id);
        return 0;
    });
}

uint64_t VTInetGDRIVE::inetRemoveDirectoryEx() {
    return cloudHook("inetRemoveDirectoryEx", VT_E_INET_RMDIR, [&]() -> uint64_t {
        const std::string key = VTInetPathMap::folderKey(strInetRemotePathAndNameRAW);
        // folderKey gives "/" for the root; the test comes before any request is sent.
        if (key == "/") throw std::runtime_error("The root folder cannot be removed");
        inetRequestById(key, [&](const std::string& id) {
            // A folder with children stays: its removal would take them with it.
            engine_.jsonRequest("GET", api("/drive/v2/files?maxResults=1&fields=items(id)&q=" +
                                           nk::percentEncode("'" + id + "' in parents and trashed=false")));
            // A reply without an items array counts as one child, so in doubt the folder stays.
            // Trashed children do not count, as the query excludes them.
            if (engine_.elementCount("/json/items").value_or(1) != 0) {
                throw std::runtime_error("The folder is not empty");
            }
            deleteItem(id);
        });
        // Reached only after a successful delete; when an exception is thrown, the map keeps its
        // entries.
        pathMap()->removeFolder(key);
        return 0;
    });
}

uint64_t VTInetGDRIVE::inetDeleteFileEx() {
    return cloudHook("inetDeleteFileEx", VT_E_INET_DELETEFILE, [&]() -> uint64_t {
        const std::string raw = strInetRemotePathAndNameRAW;
        inetRequestById(raw, [&](const std::string& id) { deleteItem(id); });
        pathMap()->remove(raw);
        return 0;
    });
}

uint64_t VTInetGDRIVE::inetRenameEx() {
    const std::string source = strInetRemotePathAndNameRAW, destination = strInetDestRemotePathAndNameRAW;
    VTFileSystemObjectPtr record;
    if (uint64_t found = inetRenameSourceRecord(&record); found != 0) return found;
    // Read at once, because later requests replace the engine's document.
    const std::string sourceType = inetGetElementValue("/json/mimeType", "");
    return cloudHook("inetRenameEx", VT_E_INET_RENAME, [&]() -> uint64_t {
        const bool folder = record->isFolder();
        const RenameIds ids = inetRenameIds(source, destination, folder);
        const std::string &sourceKey = ids.sourceKey, &destKey = ids.destKey, &id = ids.id;
        const std::string &sourceParent = ids.sourceParent, &destParent = ids.destParent;
        // What the destination names now: replaced by the rename, as on a file system.
        std::optional<std::string> replaced;
        // Looked up before the map changes, since set(destKey) below overwrites this entry. For
        // folders no replacement is looked up.
        if (!folder) replaced = pathMap()->lookup(destKey);
        // When both names lead to the same item there is nothing to replace; without this the item
        // would be deleted right after its rename.
        if (replaced && *replaced == id) replaced.reset();

        std::string title = platform::path::lastComponentOf(destination);
        // A Google document keeps its type: its title goes without its own extension.
        const std::string extension = folder ? std::string() : googleExtension(sourceType);
        // "Notes.gdoc" on a document is sent as "Notes", and inetChildName adds the extension
        // again on the next listing. A title that is nothing but ".gdoc" stays, as it would become
        // empty.
        if (!extension.empty() && title.size() > extension.size() + 1 &&
            title.compare(title.size() - extension.size() - 1, std::string::npos, "." + extension) == 0)
            title.erase(title.size() - extension.size() - 1);
        nlohmann::json body = {{"title", title}};
        if (folder) body["mimeType"] = kFolderType;
        // PATCH leaves fields that are not named unchanged, so parents is sent just for a move to
        // another folder.
        if (!platform::text::equalsIgnoringCase(sourceParent, destParent))
            body["parents"] = nlohmann::json::array({{{"id", destParent}}});
        // setOtherHeaders takes the full header text, so the authorization is repeated. "If-Match:
        // *" accepts whatever version the item has now. Both ways out restore the plain header, or
        // later requests would carry the condition too.
        engine_.setOtherHeaders("Authorization: " + authorization() + "\r\nIf-Match: *\r\n");
        try {
            engine_.jsonRequest("PATCH", api("/drive/v2/files/" + nk::percentEncode(id) + "?fields=id,etag,title," +
                                             "labels(trashed)"),
                                body.dump(), "application/json; charset=UTF-8");
        } catch (...) {
            engine_.setOtherHeaders("Authorization: " + authorization());
            throw;
        }
        engine_.setOtherHeaders("Authorization: " + authorization());
        if (folder) pathMap()->rekeyFolder(sourceKey, destKey);
        else {
            // Remove comes before set: if both keys were equal, the other order would lose the
            // entry.
            pathMap()->remove(sourceKey);
            pathMap()->set(destKey, id);
        }
        // The old item goes last, so a failed rename leaves both items in place. If its removal
        // fails with a NetkitError, that is logged and the rename still counts as done, because
        // the item already has its new name.
        if (replaced) {
            try {
                deleteItem(*replaced);
            } catch (const nk::NetkitError& e) {
                VTLogMsgError("%@ The item that %@ replaced could not be removed: %@", strInetLogPrefix, destination,
                              VTLogMaskSecrets(e.what()));
            }
        }
        return 0;
    });
}
