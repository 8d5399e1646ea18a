/*
 * Carries out file operations on raw paths as requests by item identifier, with the path map
 * translating between the two. JSON requests go through engine_, whose last reply is read under
 * /json, so a value has to be taken before the next request replaces it; file contents go through
 * transfer_. Create, remove, delete, upload and rename touch their map entries only after the
 * service has answered. strBaseURI_ ties connecting together: the probe sets it, disconnect clears
 * it, and connect returns early only while it is set.
 */
#include "VTInetSkyDrive.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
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
namespace ppath = platform::path;

namespace {


// Keeps a single slash at the seam: "/" and "a.txt" give "/a.txt", "/docs" and "a.txt" give
// "/docs/a.txt".
std::string joined(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// The name with a random suffix that no other item of a folder has.
std::string uniqueName(const std::string& name, const char* tag) {
    std::random_device random;
    // With the tag "vtaside" the suffix takes 1 + 7 + 1 + 16 = 25 characters and the terminator. A
    // tag longer than 21 characters would make snprintf cut the random digits.
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".%s-%08x%08x", tag, random(), random());
    return name + suffix;
}

// Clears a flag when the scope ends.
struct Raised {
    // The constructor raises the flag and the destructor lowers it, also when an exception leaves
    // the scope. It is set to false rather than to its earlier value, so two of these on one flag
    // must not be nested.
    bool& flag;
    explicit Raised(bool& f) : flag(f) { flag = true; }
    ~Raised() { flag = false; }
};

}  // namespace

// The base class is built before engine_ and transfer_, so the lambda that fills the service
// description may not touch either of them.
VTInetSkyDrive::VTInetSkyDrive(std::shared_ptr<VTSiteParams> params)
    : VTInetCloud(std::move(params),
                  [] {
                      VTCloudService s;
                      s.backendClass = "VTInetSkyDrive";
                      s.tokenLayout = VTCloudTokenLayout::PasswordFields;
                      s.userNamePlaceholder = "user";
                      s.rootId = kRootAlias;
                      s.missingDateIsNow = true;
                      return s;
                  }()),
      engine_(this),
      transfer_(this) {}

// The shutdown runs here because engine_, transfer_ and this class's overrides still exist at this
// point; by the time the base destructor runs they are gone.
VTInetSkyDrive::~VTInetSkyDrive() { shutdown(); }

// ---- Records ----

VTCloudItemKeys VTInetSkyDrive::itemKeys() const {
    // The names are matched by position, so their order must stay that of VTCloudItemKeys.
    return {"id", "name", "size", "created_time", "updated_time", "trashed_at"};
}

bool VTInetSkyDrive::inetItemIsFolder(const std::string& jsonXPath) {
    // A record without a type falls back to "file". The comparison is exact, so only the
    // lower-case spellings count as folders.
    const std::string type = inetGetElementValue(jsonXPath + "/type", "file");
    return type == "folder" || type == "album";
}

std::string VTInetSkyDrive::inetItemName(const std::string& jsonXPath) {
    std::string name = VTInetCloud::inetItemName(jsonXPath);
    // The root folder is named "SkyDrive" and has no parent; a folder of that name
    // elsewhere keeps it.
    if (platform::text::equalsIgnoringCase(name, "SkyDrive") && inetGetElementValue(jsonXPath + "/parent_id", "").empty())
        name.clear();
    return name;
}

// ---- Connecting ----

std::string VTInetSkyDrive::apiOrigin() const {
    std::string origin = "https://" + siteParams->strSiteHostNameOrIP;
    // The port is written only when the profile asks for its own and it differs from the https
    // default: host "h" with port "8443" gives "h:8443" after the scheme, with "443" or an empty
    // port just "h".
    if (!siteParams->bSiteUseDefPort && !siteParams->strSitePort.empty() && siteParams->strSitePort != "443")
        origin += ":" + siteParams->strSitePort;
    return origin;
}

std::string VTInetSkyDrive::itemUrl(const std::string& id, const std::string& rest) const {
    std::string url = apiOrigin() + "/v5.0";
    // The root alias "me/skydrive" contains a slash that has to stay a path separator; encoding
    // the identifier in one piece would turn it into %2F. The rest is appended as it stands, so
    // callers encode any name they put into it.
    for (const std::string& segment : ppath::componentsOf(id)) url += "/" + nk::percentEncode(segment);
    return url + rest;
}

void VTInetSkyDrive::inetConfigureOAuth(VTInetOAuth2& oauth) {
    oauth.setClientId(serviceSetting("OneDriveClientID"));
    oauth.setClientSecret(serviceSetting("OneDriveClientSecret"));
    oauth.setServerTokenURL(serviceSetting("OneDriveTokenURL"));
    // The service wants the client's registered redirect address with a refresh too: the
    // loopback address of the sign-in, known when its port is fixed.
    const int port = std::atoi(serviceSetting("OneDriveRedirectPort").c_str());
    // atoi gives 0 for an empty or non-numeric setting, so the range check also covers a port that
    // is not configured, and no redirect address is set then.
    if (port > 0 && port < 65536) oauth.setRefreshRedirectURI(nk::OAuth2Component::loopbackRedirectURI(port));
}

// The identifier is checked before any state changes, so a reply without one leaves the map's root
// and the connected mark alone. The mark is set last because inetConnectEx takes it as proof that
// the probe ran to its end.
void VTInetSkyDrive::inetProbe() {
    engine_.jsonRequest("GET", itemUrl(kRootAlias));
    const std::string id = inetGetElementValue("/json/id", "");
    if (id.empty()) throw nk::NetkitError(nk::kErrBadReply, "The reply names no root folder");
    strRootFolderID_ = id;
    pathMap()->setRoot(id);
    strBaseURI_ = kConnectedMark;
}

uint64_t VTInetSkyDrive::inetConnectEx() {
    // Both conditions are needed: the mark says that a probe succeeded, and the authorization
    // value is what the requests send.
    if (!strBaseURI_.empty() && !authorization().empty()) {
        VTLogMsgInfo("%@ Already connected to %@ server!", strInetLogPrefix, siteParams->GetSiteProtocolName());
        return 0;
    }
    // Not probed yet (or the probe failed): the connect runs again, probe included.
    strBaseURI_.clear();
    authorization_.clear();
    const uint64_t result = VTInetCloud::inetConnectEx();
    // A failed connect must not leave the mark behind, or the next call could take the early
    // return above and skip the probe.
    if (result != 0) strBaseURI_.clear();
    return result;
}

uint64_t VTInetSkyDrive::inetDisconnectEx() {
    // Cleared before the base class runs, so the next connect probes again whatever the disconnect
    // answers.
    strBaseURI_.clear();
    return VTInetCloud::inetDisconnectEx();
}

bool VTInetSkyDrive::componentConnected() const { return engine_.connected(); }

// The engine is interrupted in either case; the transfer component only while an upload or
// download has raised transferActive_.
void VTInetSkyDrive::componentInterrupt() {
    engine_.interrupt();
    if (transferActive_) transfer_.interrupt();
}

std::string VTInetSkyDrive::componentStatusLine() const {
    return transferActive_ ? transfer_.statusLine() : engine_.statusLine();
}

// The base class decides first and this override can only turn its answer into an acceptance.
// Outside a download the base class's decision stands, and a null accept is left alone.
void VTInetSkyDrive::onRedirect(const std::string& location, bool* accept) {
    VTInetCloud::onRedirect(location, accept);
    // The kit sends the Authorization header only to the first address's origin.
    if (accept && followRedirects_) *accept = true;
}

// ---- Identifiers and requests ----

std::string VTInetSkyDrive::changeItem(const std::string& method, const std::string& id, const std::string& member,
                                       const std::string& value) {
    // The body is an object with one member: "name" and "b.txt" give {"name":"b.txt"}.
    engine_.jsonRequest(method, itemUrl(id), nlohmann::json({{member, value}}).dump(), "application/json");
    // The identifier is taken from the reply and not assumed to equal the one sent; inetRenameEx
    // files the returned one in the map.
    const std::string newId = inetGetElementValue("/json/id", "");
    if (newId.empty()) throw nk::NetkitError(nk::kErrBadReply, "The reply names no item");
    return newId;
}

bool VTInetSkyDrive::nameTaken() {
    // Judges the last reply, so it has to be asked right after the refused request, before another
    // one replaces the status and the error code.
    return lastStatus_ == 400 && inetGetElementValue("/json/error/code", "") == "resource_already_exists";
}

void VTInetSkyDrive::replacingDestination(const std::string& destination, const std::string& movingId,
                                          bool movingFolder, const std::function<void()>& step) {
    std::exception_ptr refused;
    try {
        // The step is tried as it is first, so a destination name that is free costs no extra
        // request.
        step();
        return;
    } catch (const nk::NetkitError&) {
        if (!nameTaken() || movingFolder) throw;
        // The refusal is kept because the search for the holder happens outside this handler. If
        // no replaceable file turns up, the caller still gets the original exception.
        refused = std::current_exception();
    }
    // Only a file of the name is replaced, as rename does on a file system.
    auto holder = pathMap()->lookup(destination);
    // The lookup uses the plain path, under which files are filed, while folders stand under their
    // folderKey. A folder that holds the name is therefore not found as a holder. When the map
    // knows nothing yet, listing the parent folder may supply the entry.
    if (!holder) {
        inetListParentOf(destination);
        holder = pathMap()->lookup(destination);
    }
    // An item cannot be moved out of its own way, so a holder that is the moving item counts as no
    // holder.
    if (!holder || *holder == movingId) std::rethrow_exception(refused);

    // For "/docs/a.txt" the name is "a.txt" and the name aside has the form "a.txt.vtaside-"
    // followed by 16 hex digits.
    const std::string name = ppath::lastComponentOf(destination), aside = uniqueName(name, "vtaside");
    VTLogMsgInfo("%@ %@ exists: it is moved aside while another item takes its place", strInetLogPrefix, destination);
    // The callbacks capture this function's locals by reference, which holds because run() is
    // called before they go out of scope.
    VTInetMoveAside steps;
    steps.moveAside = [&] { changeItem("PUT", *holder, "name", aside); };
    steps.rename = step;
    steps.moveBack = [&] { changeItem("PUT", *holder, "name", name); };
    steps.removeAside = [&] { engine_.jsonRequest("DELETE", itemUrl(*holder)); };
    steps.moveBackFailed = [&](const std::exception& e) {
        VTLogMsgError("%@ %@ could not be given its name back from %@: %@", strInetLogPrefix, destination, aside,
                      VTLogMaskSecrets(e.what()));
    };
    steps.removalFailed = [&](const std::exception& e) {
        VTLogMsgWarning("%@ The replaced file %@ could not be deleted: %@", strInetLogPrefix, aside,
                        VTLogMaskSecrets(e.what()));
        return true;
    };
    steps.run();
    // The entry still names the replaced file. It goes here, and the caller then files the moved
    // item under the destination's key; an exception from run() skips both.
    pathMap()->remove(destination);
}

// ---- Hooks ----

uint64_t VTInetSkyDrive::inetDirectoryEx() {
    return inetListFolder([&](const std::string& id) {
        // The lambda sends the request for the identifier it is given and answers where the array
        // of items stands in the reply.
        engine_.jsonRequest("GET", itemUrl(id, "/files"));
        return std::string("/json/data");
    });
}

uint64_t VTInetSkyDrive::inetGetPropertiesEx(VTFileSystemObjectPtr* fileSystemObject) {
    const std::string raw = strInetRemotePathAndNameRAW;
    // A raw path does not tell a file from a folder, so both forms of the key are tried.
    auto known = [&] { return pathMap()->lookup(raw) || pathMap()->lookup(VTInetPathMap::folderKey(raw)); };
    if (!isRootPath(raw) && !known()) {
        // An item its folder's listing does not hold does not exist: 0 without a record.
        const uint64_t listed = inetListParentOf(raw);
        // The map is asked again because the listing may have added the item. Absence is concluded
        // only from a listing that succeeded or a folder that is itself missing; after another
        // failure control goes on to inetPropertiesOfItem.
        if (!known() && (listed == 0 || inetFolderMissing(ppath::parentOf(raw)))) {
            VTLogMsgDebug("%@ inetGetPropertiesEx(%@) NotFound!", strInetLogPrefix, raw);
            if (fileSystemObject) *fileSystemObject = nullptr;
            return 0;
        }
    }
    VTFileSystemObjectPtr record;
    const uint64_t result = inetPropertiesOfItem(&record, [&](const std::string& id) {
        engine_.jsonRequest("GET", itemUrl(id));
        return std::string("/json");
    });
    // An item that carries a deletion mark is reported like one that does not exist: a null
    // record, with the result left as it is.
    if (record && record->isDeleted()) {
        VTLogMsgDebug("%@ inetGetPropertiesEx(%@) NotFound!", strInetLogPrefix, raw);
        record = nullptr;
    }
    if (fileSystemObject) *fileSystemObject = record;
    return result;
}

uint64_t VTInetSkyDrive::inetUploadEx() {
    return cloudHook("inetUploadEx", VT_E_INET_UPLOAD, [&]() -> uint64_t {
        const std::string raw = strInetRemotePathAndNameRAW, local = strInetLocalCachePathAndName;
        auto parent = folderId(ppath::parentOf(raw));
        // An empty identifier is refused like a missing one, since itemUrl would build an address
        // from it that names no folder.
        if (!parent || parent->empty()) throw std::runtime_error("No identifier is known for the folder of " + raw);
        // The name is encoded here because itemUrl does not encode its second argument: "a b.txt"
        // becomes "/files/a%20b.txt?overwrite=true".
        const std::string url =
            itemUrl(*parent, "/files/" + nk::percentEncode(ppath::lastComponentOf(raw)) + "?overwrite=true");
        // The reset comes first, as the settings that follow have to outlast it.
        transfer_.reset();
        inetConfigHttp(transfer_);
        transfer_.setUseTls(true);
        transfer_.setOtherHeaders("Authorization: " + authorization());
        {
            Raised active(transferActive_);
            // The body is read from the cache file while it is sent.
            inetTracedExchange(transfer_, [&] { transfer_.put(url, local); });
        }
        // The reply describing the new item belongs to transfer_, not to engine_, so that
        // component is handed over. The flag is already down here, and status and interrupts refer
        // to the engine again.
        inetRememberUploadedItem(transfer_, raw);
        return 0;
    });
}

uint64_t VTInetSkyDrive::inetDownloadEx() {
    return cloudHook("inetDownloadEx", VT_E_INET_DOWNLOAD, [&]() -> uint64_t {
        inetRequestById(strInetRemotePathAndNameRAW, [&](const std::string& id) {
            // The setup stands inside the lambda, so each call of it starts from a reset component
            // with the current authorization value.
            transfer_.reset();
            inetConfigHttp(transfer_);
            transfer_.setUseTls(true);
            transfer_.setOtherHeaders("Authorization: " + authorization());
            Raised active(transferActive_);
            // This flag is what lets onRedirect accept the move to the content host; it falls with
            // the scope, also when the download throws.
            Raised redirects(followRedirects_);
            inetTracedExchange(transfer_, [&] { transfer_.get(itemUrl(id, "/content"), strInetLocalCachePathAndName); });
        });
        return 0;
    });
}

uint64_t VTInetSkyDrive::inetCreateDirectoryEx() {
    return cloudHook("inetCreateDirectoryEx", VT_E_INET_CREATEDIR, [&]() -> uint64_t {
        const std::string raw = strInetRemotePathAndNameRAW;
        auto parent = folderId(ppath::parentOf(raw));
        if (!parent || parent->empty()) throw std::runtime_error("No identifier is known for the folder of " + raw);
        const std::string id = [&] {
            engine_.jsonRequest("POST", itemUrl(*parent),
                                nlohmann::json({{"name", ppath::lastComponentOf(raw)}}).dump(), "application/json");
            return inetGetElementValue("/json/id", "");
        }();
        // Checked before the map is touched, so a reply without an identifier leaves the earlier
        // entries in place.
        if (id.empty()) throw nk::NetkitError(nk::kErrBadReply, "The reply names no new folder");
        // The new folder replaces whatever an earlier folder of this name left in the map.
        pathMap()->removeFolder(VTInetPathMap::folderKey(raw));
        pathMap()->set(VTInetPathMap::folderKey(raw), id);
        return 0;
    });
}

uint64_t VTInetSkyDrive::inetRemoveDirectoryEx() {
    return cloudHook("inetRemoveDirectoryEx", VT_E_INET_RMDIR, [&]() -> uint64_t {
        const std::string key = VTInetPathMap::folderKey(strInetRemotePathAndNameRAW);
        if (key == "/") throw std::runtime_error("The root folder cannot be removed");
        inetRequestById(key, [&](const std::string& id) {
            // The service deletes a folder with everything in it: one that is not empty stays.
            engine_.jsonRequest("GET", itemUrl(id, "/files?limit=1"));
            // One entry is enough to prove the folder is not empty, hence the limit of 1. A reply
            // without a countable array is taken as 1, so the folder is not deleted when its
            // contents are unclear.
            if (engine_.elementCount("/json/data").value_or(1) != 0) throw std::runtime_error("The folder is not empty");
            engine_.jsonRequest("DELETE", itemUrl(id));
        });
        pathMap()->removeFolder(key);
        return 0;
    });
}

uint64_t VTInetSkyDrive::inetDeleteFileEx() {
    return cloudHook("inetDeleteFileEx", VT_E_INET_DELETEFILE, [&]() -> uint64_t {
        const std::string raw = strInetRemotePathAndNameRAW;
        inetRequestById(raw, [&](const std::string& id) { engine_.jsonRequest("DELETE", itemUrl(id)); });
        // Reached only when the request did not throw; after a failure the map still leads to the
        // file.
        pathMap()->remove(raw);
        return 0;
    });
}

uint64_t VTInetSkyDrive::inetRenameEx() {
    const std::string source = strInetRemotePathAndNameRAW, destination = strInetDestRemotePathAndNameRAW;
    VTFileSystemObjectPtr record;
    // Any nonzero answer from the search for the source ends the rename before a request that
    // changes something is sent.
    if (uint64_t found = inetRenameSourceRecord(&record); found != 0) return found;
    return cloudHook("inetRenameEx", VT_E_INET_RENAME, [&]() -> uint64_t {
        const bool folder = record->isFolder();
        auto keyOf = [&](const std::string& path) { return folder ? VTInetPathMap::folderKey(path) : path; };
        const RenameIds ids = inetRenameIds(source, destination, folder);
        const std::string &sourceKey = ids.sourceKey, &destKey = ids.destKey, &id = ids.id;
        const std::string &sourceParent = ids.sourceParent, &destParent = ids.destParent;
        // Where the item is now, under which identifier: the map follows it.
        auto keyTo = [&](const std::string& toKey, const std::string& newId) {
            // For a folder the entries beneath it have to follow to the new key, while a file has
            // just one entry to drop. The set that follows then files the identifier the service
            // named last.
            if (folder) pathMap()->rekeyFolder(sourceKey, toKey);
            else pathMap()->remove(sourceKey);
            pathMap()->set(toKey, newId);
        };
        const std::string oldName = ppath::lastComponentOf(source), newName = ppath::lastComponentOf(destination);
        // Holds the identifier from the latest successful change; the lambdas below update it, and
        // the map gets its final value.
        std::string current = id;
        auto rename = [&] { current = changeItem("PUT", id, "name", newName); };
        if (sourceParent == destParent) {
            replacingDestination(destination, id, folder, rename);
            keyTo(destKey, current);
            return 0;
        }
        // MOVE takes only the folder: the new name is a second request.
        auto move = [&] { current = changeItem("MOVE", id, "destination", destParent); };
        // From /a/x.txt to /b/x.txt the MOVE alone is enough, and a file x.txt already in /b is
        // what replacingDestination deals with.
        if (oldName == newName) {
            replacingDestination(destination, id, folder, move);
            keyTo(destKey, current);
            return 0;
        }
        std::string movedName = oldName;
        bool taken = false;
        try {
            move();
        } catch (const nk::NetkitError&) {
            if (!nameTaken()) throw;
            taken = true;
        }
        if (taken) {
            // Another item of the new folder has the old name: the item travels under a
            // name of its own.
            movedName = uniqueName(oldName, "vtmove");
            changeItem("PUT", id, "name", movedName);
            try {
                move();
            } catch (...) {
                try {
                    // The item is still in its old folder, so it gets its old name back. A failure
                    // of that is only logged, and the throw below passes on the error of the MOVE.
                    changeItem("PUT", id, "name", oldName);
                } catch (const std::exception& e) {
                    VTLogMsgError("%@ %@ could not be given its name back from %@: %@", strInetLogPrefix, source,
                                  movedName, VTLogMaskSecrets(e.what()));
                }
                throw;
            }
        }
        // A copy of its own, because the handler below needs the identifier the item had after the
        // MOVE, whatever happens to current.
        const std::string moved = current;
        try {
            replacingDestination(destination, moved, folder, [&] { current = changeItem("PUT", moved, "name", newName); });
        } catch (...) {
            // The item is already in the new folder, so the map must point there: /b/x.txt, or
            // /b/x.txt.vtmove- with its digits when it travelled under a unique name. Leaving the
            // source key would send later operations to a path that no longer holds it.
            keyTo(keyOf(joined(ppath::parentOf(destination), movedName)), moved);
            VTLogMsgError("%@ %@ was moved into the folder of %@ but keeps the name %@", strInetLogPrefix, source,
                          destination, movedName);
            throw;
        }
        keyTo(destKey, current);
        return 0;
    });
}
