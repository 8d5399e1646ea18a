// What the five cloud back ends (Google Drive, OneDrive, OneDrive for Business, Box,
// Dropbox) have in common: reading values of a JSON reply, the per-site map from paths
// to item identifiers, the OAuth tokens in the site profile and their refresh, the shape
// of connecting, records made from JSON items, the listing and property skeletons, and
// the retry rule. Each back end subclasses it, drives one JSON engine (jsonEngine, a
// VTInetEngine of the kit's JsonComponent) whose events reach this class, and fills in
// the service's own requests and keys.
//
// Tokens. The access token held in the profile is "no valid token known" when the
// profile's password is empty; a connect then refreshes it first. A reply of 401 to any
// request empties it (only when it still holds the token that was refused), so the
// retry's connect refreshes. Refreshes are serialised per site: the engine that takes
// the site's refresh lock first asks the token address, the others then use what it
// stored. A refresh reply without a refresh token keeps the stored one; only the
// service's "invalid_grant" answer means that the refresh token is dead, and even then
// it stays stored (the user signs in again in the application). Token values never
// reach the log.
//
// Locks: the site's refresh lock is held across the token request (that is its purpose)
// and nothing else is taken inside it but the profile's field lock and the log. The path
// map's lock is taken for single lookups and changes only, never across a request.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VTInet.h"
#include "VTInetPathMap.h"
#include "platform/netkit/JsonComponent.h"

class VTInetOAuth2;

// Where a service keeps its tokens in the site profile.
enum class VTCloudTokenLayout {
    // Google Drive, Dropbox: user name "<access>|<refresh>", password "Bearer <access>".
    UserNamePair,
    // OneDrive, OneDrive for Business, Box: user name a fixed text, password the access
    // token, certificate password the refresh token.
    PasswordFields,
};

// The fixed facts of one service.
struct VTCloudService {
    std::string backendClass;             // names the class's path maps ("VTInetBox", ...)
    VTCloudTokenLayout tokenLayout = VTCloudTokenLayout::PasswordFields;
    std::string userNamePlaceholder;      // PasswordFields: the fixed user name
    std::string rootId;                   // both root entries of the path map; empty: no map
    bool missingDateIsNow = false;        // else time 0
    bool setsAccessDate = true;           // NSFileAccessDate = the modification date
    bool hasItemIds = true;               // NSFileGUID
    bool creationFromModification = false;  // the creation date is read from the modification key
};

// The keys of one item in a service's replies.
struct VTCloudItemKeys {
    std::string id;
    std::string name;
    std::string size;
    std::string created;
    std::string modified;
    std::string trashed;  // empty: the service has no trash flag
};

class VTInetCloud : public VTInet {
public:
    VTInetCloud(std::shared_ptr<VTSiteParams> params, VTCloudService service);
    ~VTInetCloud() override;

    // ---- Settings of the services (hosts, client ids and secrets, authorisation and
    // token addresses): the bundle's Info.plist, unless a test set the key.
    static std::string serviceSetting(const std::string& key);
    static void setServiceSettingForTesting(const std::string& key, const std::string& value);
    static void clearServiceSettingsForTesting();

    // ---- The JSON engine and reading values
    virtual platform::netkit::JsonComponent& jsonEngine() = 0;
    // The value at the path of the engine's parsed reply, or the default when it is
    // missing, null or there is no parsed reply. Strings come back as the parser decoded
    // them (quotes that belong to a value stay); numbers as exact decimal text.
    std::string inetGetElementValue(const std::string& path, const std::string& defaultValue);

    // ---- Tokens in the site profile
    std::string getAccessToken();
    std::string getRefreshToken();
    // Writes both tokens in the service's layout and saves the profile at once; a failed
    // save is an error line.
    void setAccessToken(const std::string& accessToken, const std::string& refreshToken);

    // ---- The path map (null for a service without one)
    VTInetPathMap* pathMap() const { return pathMap_.get(); }
    // True for the root of the site ("" or "/").
    static bool isRootPath(const std::string& rawPath) { return rawPath.empty() || rawPath == "/"; }
    // The identifier the service gives its root folder (none when not known yet).
    virtual std::optional<std::string> rootFolderId() { return pathMap()->lookup("/"); }
    // The identifier of the folder at the raw path: the root's, the map's, or the map's
    // after a listing of its parent; none when it is still unknown.
    std::optional<std::string> folderId(const std::string& rawPath);
    // The map keys and identifiers of a rename of an item (folder or file) from source to
    // destination; throws when the item or a parent folder has no known identifier.
    struct RenameIds {
        std::string sourceKey, destKey, id, sourceParent, destParent;
    };
    RenameIds inetRenameIds(const std::string& source, const std::string& destination, bool folder);
    // The record of a rename's source (the raw remote path): 0 with the record, the
    // lookup's failure, or VT_E_INET_RENAME (logged) when the item does not exist.
    uint64_t inetRenameSourceRecord(VTFileSystemObjectPtr* record);
    // Enters the item that an upload's reply ("/json/id") names under the raw remote path;
    // throws when the reply is not JSON or names no item.
    void inetRememberUploadedItem(const platform::netkit::HttpComponent& transfer, const std::string& rawPath);

    // ---- Records
    // Makes the record of the item at the path of the engine's reply: with getProp the
    // engine's current item, else a child of the current folder. Always answers 0; out
    // receives the record, or null for an item whose name cannot be a path component.
    uint64_t inetFSOFromJSON(const std::string& jsonXPath, VTFileSystemObjectPtr* out, bool getProp);
    // Lists the parent folder of the current path (to learn identifiers), leaving the
    // engine's paths and listing caches as they were before.
    uint64_t inetCacheParentDir();

    // The retry rule: the base decision, never for a failed delete (1208); before a
    // retry after 429 or 503 it waits for Retry-After, after other server failures for a
    // growing delay (both capped).
    bool inetShouldRetryEx(uint64_t result) override;
    int GetLastReplyCode() override { return lastStatus_; }
    // Tests: the wait before a retry (none: sleep).
    static void setRetryWaitForTesting(std::function<void(std::chrono::milliseconds)> wait);
    static constexpr std::chrono::seconds kMaxRetryWait{120};

    // Events from the engines: statuses and headers are noted for the rules above.
    void onStatus(const std::string& httpVersion, int statusCode, const std::string& description) override;
    void onHeader(const std::string& field, const std::string& value) override;

protected:
    // ---- What each service fills in
    virtual VTCloudItemKeys itemKeys() const = 0;
    // Whether the item at the path of the engine's reply is a folder.
    virtual bool inetItemIsFolder(const std::string& jsonXPath) = 0;
    // The name of the item at the path of the engine's reply; by default the name key.
    virtual std::string inetItemName(const std::string& jsonXPath);
    // The identifier of the folder that holds the item at the path of the engine's reply,
    // as the reply gives it; none where the reply does not say.
    virtual std::optional<std::string> inetItemParentId(const std::string& jsonXPath) {
        (void)jsonXPath;
        return std::nullopt;
    }
    // Whether a listed item lies directly in the listed folder (folderId: its identifier,
    // "" where the service addresses items by path). By default its parent's identifier
    // must be the folder's, where both are known (the root's alias "root" is not).
    virtual bool inetItemIsInListedFolder(const std::string& jsonXPath, const std::string& folderId);
    // The service's own name for its root folder, replaced by the empty name.
    virtual std::string rootFolderName() const { return {}; }
    // The name a listed child gets from the item at the path (by default its name key).
    virtual std::string inetChildName(const std::string& jsonXPath, const std::string& name) {
        (void)jsonXPath;
        return name;
    }
    // Adds the service's own attributes to a record made from the item at the path.
    virtual void inetCompleteRecord(const std::string& jsonXPath, VTFileSystemObject& record) {
        (void)jsonXPath, (void)record;
    }
    // Reads one of the service's date texts.
    virtual std::optional<platform::Date> readServiceDate(const std::string& text);
    // Sets up the OAuth component for a refresh (client id and secret, token address).
    virtual void inetConfigureOAuth(VTInetOAuth2& oauth) = 0;
    // Sends the connect probe with the authorization set; throws NetkitError on failure.
    virtual void inetProbe() = 0;
    // What a failed probe does: true fails the connect (Google Drive always); false
    // leaves it to the operation (the others, unless the reply was 401).
    virtual bool failsConnectOnProbeFailure() const { return false; }
    virtual std::string probeFailureLine() const { return "Failed to retrieve account information from server, Error: %@"; }

    // ---- The connect shape: already connected when an authorization is set; else the
    // tokens (refreshed when no access token is known), the probe, and the refused-probe
    // rule; a probe answered 401 while a refresh token is stored refreshes and probes
    // once more. Answers 0 or VT_E_INET_CONNECT.
    uint64_t inetConnectEx() override;
    uint64_t inetDisconnectEx() override;
    // Properties are not stored on the services: logged and answered 0.
    uint64_t inetSetPropertiesEx(const platform::Dict& attributes) override;
    // The "Authorization" value of the connection ("" when not connected).
    const std::string& authorization() const { return authorization_; }

    // ---- Skeletons
    // Listing: the folder's identifier (learnt from the parent when missing), then
    // request(folderId) sends the request and answers the path of the reply's list; the
    // children become records, listing caches and, together, the folder's complete map
    // entries. A reply that is not JSON or has no list fails the listing (1203); items
    // without an identifier or with names that cannot be path components are skipped.
    // With nextPage, the listing goes on while nextPage() answers true after a page:
    // request is then called again for the next page (the back end keeps its cursor).
    uint64_t inetListFolder(const std::function<std::string(const std::string& folderId)>& request,
                            const std::function<bool()>& nextPage = nullptr);
    // Properties: the item's identifier (file key, then folder key; learnt from the
    // parent when missing), request(id) sends the request and answers the path of the
    // item in the reply. A 404 drops the key and learns the identifier again once.
    uint64_t inetPropertiesOfItem(VTFileSystemObjectPtr* out,
                                  const std::function<std::string(const std::string& id)>& request);
    // Lists the parent folder of the raw path (learning identifiers) and answers 0 or the
    // listing's failure; no link or cache file is written for that listing.
    uint64_t inetListParentOf(const std::string& rawPath);
    // Whether the folder at the raw path is known not to exist: the listing of a folder
    // above it succeeded without it.
    bool inetFolderMissing(const std::string& rawPath);
    // The identifier under the key, learnt from the parent listing when missing.
    std::optional<std::string> inetItemId(const std::string& key);
    // Runs request(id) for the item under the key; a 404 drops the key, lists the parent
    // again and tries once more with what it finds. Throws when there is no identifier.
    void inetRequestById(const std::string& key, const std::function<void(const std::string& id)>& request);

    // The identifier of the file to write new contents into, or none when a new item
    // must be made: an item that requestItem(id) finds gone (404) or in the trash is
    // never an upload target, and its key is dropped. requestItem answers the path of the
    // item in the reply.
    std::optional<std::string> inetUploadTarget(const std::string& key,
                                                const std::function<std::string(const std::string& id)>& requestItem);

    // The name is safe as one path component: not empty, ".", "..", no "/" or NUL.
    static bool isSafeName(const std::string& name);

    // Runs a hook's body in the shared frame (runHook) with the usual lines for the raw
    // remote path; a failure's text is written with its credentials masked.
    uint64_t cloudHook(const char* hook, uint64_t failureCode, const std::function<uint64_t()>& body);

    // Obtains a new access token with the refresh token under the site's refresh lock
    // (or takes the one another engine just stored). 0 or VT_E_INET_CONNECT.
    uint64_t inetRefreshTokens();
    // Forgets the access token in the profile (memory only) when it is still the given one.
    void inetForgetAccessToken(const std::string& refused);

    VTCloudService service_;
    std::shared_ptr<VTInetPathMap> pathMap_;
    std::string authorization_;      // "Bearer <access>" while connected
    std::string usedAccessToken_;    // the access token of the connection
    int lastStatus_ = 0;
    std::string lastRetryAfter_;
    int retryRound_ = 0;

private:
    std::optional<std::chrono::milliseconds> retryWait();
    // One connect of the shape above; *refused (when given) tells whether the probe was
    // answered 401.
    uint64_t connectOnce(bool* refused);
};
