/*
 * Gives cloud-storage back ends their common ground: bearer-token sign-in, lookup of items by
 * identifier, records built from JSON replies, and waits between retries. Connecting puts the
 * access token into the JSON component's headers. Later requests turn a path into an identifier
 * through the path map, listing the parent folder when the map has no entry, and the parsed reply
 * fills the listing caches. The status and header events leave the last status and Retry-After
 * behind for the retry rule and the 404 handling. Tokens live in the site profile that engines
 * share, so changes go through per-site locks, refresh before fields.
 */
#include "VTInetCloud.h"

#include <charconv>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "VTClock.h"
#include "VTDate.h"
#include "VTInetOAuth2.h"
#include "VTResultCodes.h"
#include "VTSiteParams.h"
#include "VTUnicodeForms.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileAttributes.h"
#include "platform/foundation/Path.h"
#include "platform/foundation/Text.h"
#include "platform/netkit/NetkitError.h"

namespace nk = platform::netkit;

namespace {

// The locks of one site's tokens, shared by every engine of the site in the process.
struct SiteTokenLocks {
    std::mutex refresh;  // held across one token request
    std::mutex fields;   // held for one compare-and-change of the token fields
};

// Answers the same pair of locks for each call with the same site, creating it on the first one.
// Entries are not removed, so an engine that connects much later still meets the locks that
// earlier engines used.
std::shared_ptr<SiteTokenLocks> tokenLocksFor(const std::string& siteUID) {
    static std::mutex registryLock;
    static std::map<std::string, std::shared_ptr<SiteTokenLocks>> registry;
    std::lock_guard<std::mutex> g(registryLock);
    auto& slot = registry[siteUID];
    if (!slot) slot = std::make_shared<SiteTokenLocks>();
    return slot;
}

std::mutex g_settingsLock;
std::map<std::string, std::string> g_testSettings;  // guarded by g_settingsLock

std::mutex g_waitLock;
std::function<void(std::chrono::milliseconds)> g_retryWait;  // guarded by g_waitLock

// Adds exactly one separator: "/" and "a" give "/a", "/docs" and "a" give "/docs/a".
std::string joined(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

}  // namespace

VTInetCloud::VTInetCloud(std::shared_ptr<VTSiteParams> params, VTCloudService service)
    : VTInet(std::move(params)), service_(std::move(service)) {
    // params was moved into the base and is empty by now, so the site is read through siteParams.
    // A service without a root identifier gets no map, which the helpers below take as "requests
    // go by path" when they test pathMap_.
    if (!service_.rootId.empty())
        pathMap_ = VTInetPathMap::mapFor(service_.backendClass, siteParams->strSiteGUID, service_.rootId);
    bFeatCanUTF8 = true;
}

VTInetCloud::~VTInetCloud() = default;

// ---- Settings ----

std::string VTInetCloud::serviceSetting(const std::string& key) {
    {
        // A test setting wins over the bundle even when its value is empty. The inner block
        // releases the lock before the bundle is read.
        std::lock_guard<std::mutex> g(g_settingsLock);
        auto it = g_testSettings.find(key);
        if (it != g_testSettings.end()) return it->second;
    }
    auto bundle = platform::Bundle::main();
    const platform::Value* info = bundle ? bundle->infoDictionary() : nullptr;
    const platform::Value* value = info ? info->find(key) : nullptr;
    // A missing bundle, dictionary or key reads as an empty text, so callers cannot tell an absent
    // setting from an empty one.
    return value ? value->stringValue() : std::string();
}

void VTInetCloud::setServiceSettingForTesting(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> g(g_settingsLock);
    g_testSettings[key] = value;
}

void VTInetCloud::clearServiceSettingsForTesting() {
    std::lock_guard<std::mutex> g(g_settingsLock);
    g_testSettings.clear();
}

// ---- Values ----

std::optional<std::string> VTInetCloud::folderId(const std::string& rawPath) {
    // The root needs neither the map nor a request.
    if (isRootPath(rawPath)) return rootFolderId();
    const std::string key = VTInetPathMap::folderKey(rawPath);
    if (auto id = pathMap()->lookup(key)) return id;
    // An unknown folder is looked for by listing its parent, which stores the identifiers of the
    // children in the map; the second lookup then decides. No value means that the listing failed
    // or did not contain the folder. The listing also empties the engine's listing caches.
    if (inetListParentOf(rawPath) != 0) return std::nullopt;
    return pathMap()->lookup(key);
}

// Collects what a rename or move request needs before anything is sent, and throws when a part is
// missing. Moving "/a/x.txt" to "/b/y.txt" takes the identifiers of x.txt, of "/a" and of "/b".
// The source must already be in the map, as no listing is made for it here, while unknown parents
// are looked up through folderId.
VTInetCloud::RenameIds VTInetCloud::inetRenameIds(const std::string& source, const std::string& destination,
                                                  bool folder) {
    RenameIds ids;
    // Folders are stored under their own form of key, so a wrong folder flag makes the lookup
    // miss.
    ids.sourceKey = folder ? VTInetPathMap::folderKey(source) : source;
    ids.destKey = folder ? VTInetPathMap::folderKey(destination) : destination;
    auto id = pathMap()->lookup(ids.sourceKey);
    if (!id || id->empty()) throw std::runtime_error("No identifier is known for " + source);
    auto sourceParent = folderId(platform::path::parentOf(source));
    auto destParent = folderId(platform::path::parentOf(destination));
    if (!sourceParent || sourceParent->empty() || !destParent || destParent->empty())
        throw std::runtime_error("No identifier is known for a parent folder");
    ids.id = *id;
    ids.sourceParent = *sourceParent;
    ids.destParent = *destParent;
    return ids;
}

uint64_t VTInetCloud::inetRenameSourceRecord(VTFileSystemObjectPtr* record) {
    // Three outcomes: a failed lookup passes its own code on, a record answers 0, and success
    // without a record means that the item does not exist, which becomes the rename's failure.
    if (uint64_t found = inetGetPropertiesEx(record); found != 0) return found;
    if (*record) return 0;
    setM_strQLLastSubErrorStr("The item does not exist");
    VTLogMsgError("%@ inetRenameEx(%@) failed: the item does not exist", strInetLogPrefix,
                  strInetRemotePathAndNameRAW);
    return VT_E_INET_RENAME;
}

void VTInetCloud::inetRememberUploadedItem(const platform::netkit::HttpComponent& transfer, const std::string& rawPath) {
    // The reply is parsed by the shared JSON component rather than by the transfer, so it replaces
    // the document that component held; element paths read from an earlier reply are no longer
    // valid afterwards.
    if (!jsonEngine().parse(transfer.transferredData()))
        throw platform::netkit::NetkitError(platform::netkit::kErrBadReply, "The upload's reply is not JSON");
    const std::string id = inetGetElementValue("/json/id", "");
    if (id.empty()) throw platform::netkit::NetkitError(platform::netkit::kErrBadReply, "The upload's reply names no item");
    // With the new identifier stored, the next operation on this file needs no listing of its
    // folder. The path is used as a file key, so this does not suit folders.
    pathMap()->set(rawPath, id);
}

std::string VTInetCloud::inetGetElementValue(const std::string& path, const std::string& defaultValue) {
    try {
        // A missing element and a failed read both end as the default, so the default should be a
        // value the caller can tell from real data where the difference matters.
        return jsonEngine().findElementText(path).value_or(defaultValue);
    } catch (const std::exception& e) {
        VTLogException(description().c_str(), "inetGetElementValue:defaultValue:", __LINE__, e);
        return defaultValue;
    }
}

// ---- Tokens ----

std::string VTInetCloud::getAccessToken() {
    try {
        // In this layout the user name holds both tokens: "A1|R1" gives "A1". Without a bar, find
        // answers npos and substr keeps the whole text.
        if (service_.tokenLayout == VTCloudTokenLayout::UserNamePair) {
            const std::string user = siteParams->strSiteUsername();
            return user.substr(0, user.find('|'));
        }
        return siteParams->GetSitePassword();
    } catch (const std::exception& e) {
        VTLogException(description().c_str(), "getAccessToken", __LINE__, e);
        return {};
    }
}

std::string VTInetCloud::getRefreshToken() {
    try {
        if (service_.tokenLayout == VTCloudTokenLayout::UserNamePair) {
            const std::string user = siteParams->strSiteUsername();
            size_t bar = user.find('|');
            // A user name without a bar counts as a refresh token alone. getAccessToken answers
            // the same text then, which is why connectOnce and inetRefreshTokens look at the
            // password first to learn whether an access token is present.
            return bar == std::string::npos ? user : user.substr(bar + 1);
        }
        return siteParams->GetSiteCertPassword();
    } catch (const std::exception& e) {
        VTLogException(description().c_str(), "getRefreshToken", __LINE__, e);
        return {};
    }
}

void VTInetCloud::setAccessToken(const std::string& accessToken, const std::string& refreshToken) {
    try {
        auto locks = tokenLocksFor(siteParams->strSiteGUID);
        // The fields change together under the lock, so inetForgetAccessToken cannot compare
        // against a half-written pair.
        std::lock_guard<std::mutex> g(locks->fields);
        if (service_.tokenLayout == VTCloudTokenLayout::UserNamePair) {
            siteParams->setStrSiteUsername(accessToken + "|" + refreshToken);
            // The getters read this layout's tokens from the user name; the password shows by
            // being empty or not whether the access token may be used.
            siteParams->SetSitePassword(accessToken.empty() ? std::string() : "Bearer " + accessToken);
        } else {
            siteParams->setStrSiteUsername(service_.userNamePlaceholder);
            siteParams->SetSitePassword(accessToken);
            siteParams->SetSiteCertPassword(refreshToken);
        }
        // A failed save is only logged, and the new tokens stay in the profile object in memory,
        // so the connection can go on with them.
        if (uint64_t saved = siteParams->saveParams(); saved != 0)
            VTLogMsgError("%@ The new tokens could not be saved in the site profile (error %llu): they hold only "
                          "until the helper ends",
                          strInetLogPrefix, static_cast<unsigned long long>(saved));
    } catch (const std::exception& e) {
        VTLogException(description().c_str(), "setAccessToken:andRefreshToken:", __LINE__, e);
    }
}

void VTInetCloud::inetForgetAccessToken(const std::string& refused) {
    if (refused.empty()) return;
    auto locks = tokenLocksFor(siteParams->strSiteGUID);
    std::lock_guard<std::mutex> g(locks->fields);
    // Forgets the token only if it is still the current one. When this engine is refused with T1
    // after another engine has stored T2, the comparison fails and T2 stays. The empty-password
    // test makes a second call for the same token do nothing. Clearing the password is enough in
    // both layouts, and the refresh token is not touched.
    if (siteParams->GetSitePassword().empty() || getAccessToken() != refused) return;
    // In memory only: the profile file keeps its tokens until a refresh stores new ones.
    siteParams->SetSitePassword("");
}

uint64_t VTInetCloud::inetRefreshTokens() {
    auto locks = tokenLocksFor(siteParams->strSiteGUID);
    // Engines of one site queue here, so one of them asks for a token and the others find it
    // stored. A refused token must be forgotten before this call, or the test below takes it for a
    // fresh one. setAccessToken takes the fields lock while this one is held; taking them the
    // other way round elsewhere could deadlock.
    std::lock_guard<std::mutex> refreshing(locks->refresh);
    // Another engine of the site may have stored new tokens while this one waited.
    if (!siteParams->GetSitePassword().empty() && !getAccessToken().empty()) {
        VTLogMsgDebug("%@ Using the access token that another connection just obtained", strInetLogPrefix);
        return 0;
    }
    // Read after the lock is taken, since the engine that held it before may have stored a
    // different refresh token.
    const std::string refresh = getRefreshToken();
    if (refresh.empty()) {
        VTLogMsgError("%@ No sign-in is stored for this site: sign in again in the application", strInetLogPrefix);
        setM_strQLLastSubErrorStr("No sign-in is stored for this site");
        return VT_E_INET_CONNECT;
    }
    VTInetOAuth2 oauth;
    try {
        inetConfigHttp(oauth);
        // Set after inetConfigHttp, which applies the general request tracing: this request
        // carries the refresh token and should not be kept as text.
        oauth.config("TransferredRequest=off");
        inetConfigureOAuth(oauth);
        oauth.setRefreshToken(refresh);
        oauth.refresh();
    } catch (const nk::NetkitError& e) {
        // Lets a time-out be recognised, so that the operation is not tried again after the full
        // waiting time has passed.
        inetNoteFailure(e);
        // The two cases differ only in their log line: a refused grant needs a new sign-in by the
        // user, other failures may pass. Both leave the stored tokens as they were and fail the
        // connect.
        if (e.code() == nk::kErrGrantRefused)
            VTLogMsgError("%@ The service refused the stored sign-in (%@): sign in again in the application",
                          strInetLogPrefix, oauth.tokenError());
        else
            VTLogMsgError("%@ The access token could not be refreshed: %@", strInetLogPrefix,
                          VTLogMaskSecrets(e.what()));
        setM_strQLLastSubErrorStr(VTLogMaskSecrets(e.what()));
        return VT_E_INET_CONNECT;
    } catch (const std::exception& e) {
        VTLogException(description().c_str(), "inetRefreshTokens", __LINE__, e);
        setM_strQLLastSubErrorStr(VTLogMaskSecrets(e.what()));
        return VT_E_INET_CONNECT;
    }
    // A reply without a refresh token leaves the stored one valid.
    setAccessToken(oauth.accessToken(), oauth.refreshToken().empty() ? refresh : oauth.refreshToken());
    VTLogMsgInfo("%@ Obtained a new access token", strInetLogPrefix);
    return 0;
}

// ---- Connecting ----

uint64_t VTInetCloud::inetConnectEx() {
    bool refused = false;
    // Only a 401 from the probe sets refused. A failed token refresh leaves it false, so it is not
    // repeated here.
    const uint64_t result = connectOnce(&refused);
    // The probe refused the access token, which is forgotten (the refresh token kept): a
    // new one is obtained at once (or the one another connection has just stored), so the
    // operation that follows does not fail for an expired token. Only a refused refresh
    // fails the connect.
    if (result == VT_E_INET_CONNECT && refused && !getRefreshToken().empty()) {
        VTLogMsgInfo("%@ The access token was refused: obtaining a new one", strInetLogPrefix);
        // The second round reports no refusal, which limits one connect to two rounds. The
        // password is empty now, so this round goes through inetRefreshTokens.
        return connectOnce(nullptr);
    }
    return result;
}

uint64_t VTInetCloud::connectOnce(bool* refused) {
    const std::string protocol = siteParams->GetSiteProtocolName();
    // A non-empty authorization_ is the mark of a connected engine. Each path that gives up a
    // connection has to clear it, or the next connect stops here and keeps the old token.
    if (!authorization_.empty()) {
        VTLogMsgInfo("%@ Already connected to %@ server!", strInetLogPrefix, protocol);
        return 0;
    }
    nk::JsonComponent& engine = jsonEngine();
    try {
        VTLogMsgInfo("%@ Connecting to %@ server", strInetLogPrefix, protocol);
        engine.reset();
        inetConfigHttp(engine);
        // While this is set, a component error becomes the sub-error text. It has to be reset on
        // each way out of the function.
        bIsConnecting = true;
        // An empty password stands for "no usable access token". When the refresh fails, it has
        // already logged the reason and set the sub-error.
        if (siteParams->GetSitePassword().empty() && inetRefreshTokens() != 0) {
            bIsConnecting = false;
            return VT_E_INET_CONNECT;
        }
        const std::string access = getAccessToken();
        if (access.empty()) throw std::runtime_error("No access token is known");
        // Kept apart from the profile's token, which another engine may replace meanwhile: a later
        // 401 must be charged to the token this engine really sent.
        usedAccessToken_ = access;
        authorization_ = "Bearer " + access;
        engine.setOtherHeaders("Authorization: " + authorization_);
        try {
            inetProbe();
        } catch (const nk::NetkitError& e) {
            inetDumpProtocolSpecifics(engine);
            inetNoteFailure(e);
            VTLogMsgError(probeFailureLine(), VTLogMaskSecrets(e.what()));
            // A 401 fails the connect in any case. Other probe failures do so only if the back end
            // asks for it; otherwise they are logged and the connect still answers 0, so a probe
            // that ends with status 500 need not block the operation that follows.
            if (engine.statusCode() == 401 || failsConnectOnProbeFailure()) {
                if (engine.statusCode() == 401) {
                    VTLogMsgError("Failed to authenticate to server, Error: %@", VTLogMaskSecrets(e.what()));
                    if (refused) *refused = true;
                }
                // This also drops the token after a failure other than 401, so the next connect
                // obtains a new one. If the status event has forgotten it already, the call
                // changes nothing.
                inetForgetAccessToken(access);
                authorization_.clear();
                engine.setOtherHeaders("");
                engine.disconnect();
                setM_strQLLastSubErrorStr(VTLogMaskSecrets(e.what()));
                bIsConnecting = false;
                return VT_E_INET_CONNECT;
            }
        }
        bIsConnecting = false;
        return 0;
    } catch (const std::exception& e) {
        // Reached by failures outside the probe's own handler, such as a missing access token. The
        // trace is written before the disconnect, and the stored token is kept because nothing
        // here shows that the server refused it.
        inetDumpProtocolSpecifics(engine);
        inetNoteFailure(e);
        VTLogMsgError("%@ Connection Error: %@", strInetLogPrefix, VTLogMaskSecrets(e.what()));
        setM_strQLLastSubErrorStr(VTLogMaskSecrets(e.what()));
        authorization_.clear();
        engine.setOtherHeaders("");
        engine.disconnect();
        bIsConnecting = false;
        return VT_E_INET_CONNECT;
    }
}

uint64_t VTInetCloud::inetDisconnectEx() {
    // Ends only this engine's session. The tokens stay in the profile, so the next connect can use
    // them without a refresh.
    authorization_.clear();
    jsonEngine().setOtherHeaders("");
    jsonEngine().disconnect();
    return 0;
}

// Sends no request: the attributes are logged and the call answers success, so a caller that sets
// dates or modes is not stopped by a service that does not take them here.
uint64_t VTInetCloud::inetSetPropertiesEx(const platform::Dict& attributes) {
    VTLogMsgDebug("%@ inetSetPropertiesEx(%@) begin...", strInetLogPrefix, strInetRemotePathAndNameRAW);
    VTLogMsgDebug("%@   properties=%@", strInetLogPrefix, platform::Value(attributes));
    VTLogMsgDebug("%@ inetSetPropertiesEx(B%@) success.", strInetLogPrefix, strInetRemotePathAndNameRAW);
    return 0;
}

// ---- Events ----

void VTInetCloud::onStatus(const std::string& httpVersion, int statusCode, const std::string& description) {
    VTInet::onStatus(httpVersion, statusCode, description);
    lastStatus_ = statusCode;
    // A Retry-After value belongs to one reply. Clearing it here relies on the status event
    // arriving before the header events of the same reply.
    lastRetryAfter_.clear();
    // A reply below 400 ends a series of failures, so the next back-off starts at one second
    // again.
    if (statusCode < 400) retryRound_ = 0;
    if (statusCode == 401) {
        // The token was refused: the next connect (the retry's) obtains a new one.
        inetForgetAccessToken(usedAccessToken_);
        authorization_.clear();
    }
}

void VTInetCloud::onHeader(const std::string& field, const std::string& value) {
    VTInet::onHeader(field, value);
    // Stored as received; retryWait reads it either as seconds or as a date.
    if (platform::text::equalsIgnoringCase(field, "Retry-After")) lastRetryAfter_ = value;
}

// ---- Retry ----

void VTInetCloud::setRetryWaitForTesting(std::function<void(std::chrono::milliseconds)> wait) {
    std::lock_guard<std::mutex> g(g_waitLock);
    g_retryWait = std::move(wait);
}

std::optional<std::chrono::milliseconds> VTInetCloud::retryWait() {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    // Retry-After is followed only for these two statuses. Other server errors go straight to the
    // growing wait below.
    const bool throttled = lastStatus_ == 429 || lastStatus_ == 503;
    if (throttled && !lastRetryAfter_.empty()) {
        int64_t wait = -1;
        const std::string& text = lastRetryAfter_;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), wait);
        // The whole text must be a number: "120" means 120 seconds, while a date fails this test
        // and is turned into the seconds left until then.
        if (ec != std::errc() || end != text.data() + text.size()) {
            wait = -1;
            if (auto when = VTDate::readMoment(text))
                wait = std::chrono::duration_cast<seconds>(*when - VTClock::now()).count();
        }
        // A negative number, a date more than a second past and an unreadable text leave wait
        // below zero and fall through to the back-off. Zero is accepted and means no delay.
        if (wait >= 0) return std::min<milliseconds>(seconds(wait), kMaxRetryWait);
    }
    if (throttled || lastStatus_ >= 500) {
        // The wait doubles with each round: 1, 2, 4, 8, 16, 32 seconds, then 64, which is cut to
        // 60. The limit of 6 keeps the shift small however long the counter runs.
        const int round = std::min(retryRound_++, 6);
        return std::min<milliseconds>(seconds(1LL << round), seconds(60));
    }
    // Other statuses bring no delay; the retry, if the rule allows one, follows at once.
    return std::nullopt;
}

bool VTInetCloud::inetShouldRetryEx(uint64_t result) {
    try {
        // A delete that failed may have reached the server: never sent twice.
        if (result == VT_E_INET_DELETEFILE) return false;
        // The base rule comes before retryWait, so a retry that is not allowed neither sleeps nor
        // advances the back-off.
        if (!VTInet::inetShouldRetryEx(result)) return false;
        if (auto wait = retryWait()) {
            VTLogMsgInfo("%@ The server answered %d: waiting %lld ms before trying again", strInetLogPrefix,
                         lastStatus_, static_cast<long long>(wait->count()));
            std::function<void(std::chrono::milliseconds)> seam;
            {
                std::lock_guard<std::mutex> g(g_waitLock);
                // Copied out so that the wait runs without the lock; otherwise one waiting engine
                // would hold up the others. Without a test function the engine's own thread sleeps
                // for the full time.
                seam = g_retryWait;
            }
            if (seam) seam(*wait);
            else std::this_thread::sleep_for(*wait);
        }
        return true;
    } catch (const std::exception& e) {
        VTLogException(description().c_str(), "inetShouldRetryEx:", __LINE__, e);
        return false;
    }
}

// ---- Records ----

std::optional<platform::Date> VTInetCloud::readServiceDate(const std::string& text) { return VTDate::readMoment(text); }

std::string VTInetCloud::inetItemName(const std::string& jsonXPath) {
    return inetGetElementValue(jsonXPath + "/" + itemKeys().name, "");
}

bool VTInetCloud::inetItemIsInListedFolder(const std::string& jsonXPath, const std::string& folderId) {
    // The alias "root" cannot be compared with the real identifier that a reply may give for the
    // same folder, so it accepts the item.
    if (folderId.empty() || folderId == "root") return true;
    const std::optional<std::string> parent = inetItemParentId(jsonXPath);
    // An item without a stated parent is accepted. Only a parent that is present and different
    // rejects it: listing "F1", an item placed in "F2" is left out.
    return !parent || parent->empty() || *parent == folderId;
}

bool VTInetCloud::isSafeName(const std::string& name) {
    // A slash would add a level to the path, "." and ".." would point to another folder, and a
    // zero byte would end the name early in C file calls. A name such as "..a" passes.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Builds one record from a JSON item. The result is 0 in each case; a null record tells the caller
// that the item was skipped or could not be read. With getProp the current paths are the item's
// own, without it they are those of the listed folder.
uint64_t VTInetCloud::inetFSOFromJSON(const std::string& jsonXPath, VTFileSystemObjectPtr* out, bool getProp) {
    try {
        const VTCloudItemKeys keys = itemKeys();
        const bool folder = inetItemIsFolder(jsonXPath);
        const std::string trashed =
            keys.trashed.empty() ? std::string("false") : inetGetElementValue(jsonXPath + "/" + keys.trashed, "false");
        std::string name = inetItemName(jsonXPath);
        // An item that bears the root folder's service name loses it, so that name does not appear
        // as the display name of the volume's root.
        if (!rootFolderName().empty() && name == rootFolderName()) name.clear();

        std::string volumePath = strInetVolumePathAndName, cachePath = strInetLocalCachePathAndName,
                    remotePath = strInetRemotePathAndNameRAW;
        if (!getProp) {
            name = inetChildName(jsonXPath, name);
            // A child: its name becomes a path component, so it must be one.
            if (!isSafeName(name)) {
                VTLogMsgWarning("%@ Skipped an item whose name cannot be a file name: \"%@\"", strInetLogPrefix, name);
                if (out) *out = nullptr;
                return 0;
            }
            // From here the three paths name the child: folder "/docs" and name "a.txt" give
            // "/docs/a.txt".
            volumePath = joined(volumePath, name);
            cachePath = joined(cachePath, name);
            remotePath = joined(remotePath, name);
        }

        auto readDate = [&](const std::string& key) {
            const std::string text = key.empty() ? std::string() : inetGetElementValue(jsonXPath + "/" + key, "");
            std::optional<platform::Date> date;
            if (!text.empty()) date = readServiceDate(text);
            if (date) return *date;
            // An absent date and an unreadable one are treated alike: the service's settings
            // choose between the present time and an empty date.
            return service_.missingDateIsNow ? VTClock::now() : platform::Date{};
        };
        const platform::Date modified = readDate(keys.modified);
        const platform::Date created = readDate(service_.creationFromModification ? keys.modified : keys.created);

        uint64_t size = 0;
        const std::string sizeText = inetGetElementValue(jsonXPath + "/" + keys.size, "");
        auto [end, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size);
        // Only a complete whole number counts: "1024" gives 1024, while an empty text (as for a
        // folder without a size), "12.5" or a number too large for 64 bits gives 0.
        if (ec != std::errc() || end != sizeText.data() + sizeText.size()) size = 0;

        platform::Dict attributes;
        attributes[platform::NSFileCreationDate] = created;
        attributes[platform::NSFileModificationDate] = modified;
        if (service_.setsAccessDate) attributes[NSFileAccessDate] = modified;
        if (service_.hasItemIds) attributes[NSFileGUID] = inetGetElementValue(jsonXPath + "/" + keys.id, "");
        attributes[NSFileDeleted] = trashed;
        attributes[platform::NSFileType] = folder ? platform::NSFileTypeDirectory : platform::NSFileTypeRegular;
        VTFileSystemObjectPtr record = VTFileSystemObject::create(attributes, volumePath, cachePath, remotePath);
        record->setFileSize(size);
        record->strDisplayName = name;
        // Runs after the common fields are set, so the back end can replace them with what its own
        // reply says.
        inetCompleteRecord(jsonXPath, *record);
        VTRecordUnicodeForms(*siteParams, *record, name);
        if (out) *out = record;
        return 0;
    } catch (const std::exception& e) {
        VTLogException(description().c_str(), "inetFSOFromJSON:jsonXPath:filesysObject:getProp:", __LINE__, e);
        if (out) *out = nullptr;
        // Answering 0 keeps one unreadable item from ending a whole listing: inetListFolder passes
        // over the null record.
        return 0;
    }
}

// ---- Skeletons ----

uint64_t VTInetCloud::cloudHook(const char* hook, uint64_t failureCode, const std::function<uint64_t()>& body) {
    // The inner handler throws the error again with the same code and a masked text, so runHook
    // logs and stores only the masked form, while inetHookFailed can still judge the failure by
    // its code.
    return runHook(hook, failureCode, hookLines(hook, strInetRemotePathAndNameRAW), [&]() -> uint64_t {
        try {
            return body();
        } catch (const nk::NetkitError& e) {
            // Addresses in a failure's text may carry a token in their query.
            throw nk::NetkitError(e.code(), VTLogMaskSecrets(e.what()));
        }
    });
}

// Lists the parent of the current item for the sake of the path map, which the listing fills.
// inetDirectoryEx works on the current path fields, so these are moved up one level, from
// "/docs/a.txt" to "/docs", and restored afterwards.
uint64_t VTInetCloud::inetCacheParentDir() {
    const std::string raw = strInetRemotePathAndNameRAW, enc = strInetRemotePathAndNameENC,
                      volume = strInetVolumePathAndName, cache = strInetLocalCachePathAndName;
    strInetRemotePathAndNameRAW = platform::path::parentOf(raw);
    strInetRemotePathAndNameENC = platform::path::parentOf(enc);
    strInetVolumePathAndName = platform::path::parentOf(volume);
    // No cache path (a listing that only looks): the parent has none either.
    strInetLocalCachePathAndName = cache.empty() ? cache : platform::path::parentOf(cache);
    // Stays in place when the listing throws, so an exception ends as a failed listing and the
    // path fields below are still restored.
    uint64_t result = VT_E_INET_DIRECTORY;
    try {
        result = inetDirectoryEx();
    } catch (const std::exception& e) {
        VTLogException(description().c_str(), "inetCacheParentDir", __LINE__, e);
    }
    strInetRemotePathAndNameRAW = raw;
    strInetRemotePathAndNameENC = enc;
    strInetVolumePathAndName = volume;
    strInetLocalCachePathAndName = cache;
    // The listed entries belong to the parent, not to the running operation. Since the caches are
    // emptied even on success, this must not be called while a listing is being collected.
    filesysNamesCache.clear();
    filesysObjectsCache.clear();
    return result;
}

std::optional<std::string> VTInetCloud::inetItemId(const std::string& key) {
    if (!pathMap_) return std::nullopt;
    if (auto id = pathMap_->lookup(key)) return id;
    // The listing covers the parent of the current path, not of the key, so the key has to name
    // the item that the engine is working on. For another path, folderId and inetListParentOf set
    // the fields first.
    if (inetCacheParentDir() != 0) return std::nullopt;
    return pathMap_->lookup(key);
}

// Calls request with the item's identifier, and once more with a new one if the first proves
// stale. The function passed in may therefore run twice and has to bear that.
void VTInetCloud::inetRequestById(const std::string& key, const std::function<void(const std::string& id)>& request) {
    auto id = inetItemId(key);
    if (!id) throw std::runtime_error("No identifier is known for " + key);
    try {
        request(*id);
        return;
    } catch (const nk::NetkitError& e) {
        // Only a 404 reply speaks for a stale identifier. Other failures go to the caller
        // unchanged, as does a 404 for a service that works without the map.
        if (e.code() != nk::kErrHttpStatus || lastStatus_ != 404 || !pathMap_) throw;
        // The identifier is stale (the item was deleted or moved elsewhere): look again.
        VTLogMsgInfo("%@ %@ is no longer at its known identifier: looking it up again", strInetLogPrefix, key);
        // The old entry must go first, or inetItemId would answer it again without a listing. A
        // folder takes the entries below it along.
        if (!key.empty() && key.back() == '/') pathMap_->removeFolder(key);
        else pathMap_->remove(key);
        auto again = inetItemId(key);
        // The same identifier again means that a second request would meet the same 404, so the
        // first failure is passed on. A failure of the second request is not handled here either.
        if (!again || *again == *id) throw;
        request(*again);
    }
}

// Answers the identifier of an existing item whose content an upload can replace, or no value when
// a new item is to be made. An unknown key gives no value without a listing.
std::optional<std::string> VTInetCloud::inetUploadTarget(
    const std::string& key, const std::function<std::string(const std::string& id)>& requestItem) {
    if (!pathMap_) return std::nullopt;
    auto id = pathMap_->lookup(key);
    if (!id) return std::nullopt;
    std::string itemPath;
    try {
        itemPath = requestItem(*id);
    } catch (const nk::NetkitError& e) {
        // Only a 404 proves that the item is gone. After another failure its state is unknown, and
        // making a new item could leave two with the same name, so the error is passed on.
        if (e.code() != nk::kErrHttpStatus || lastStatus_ != 404) throw;
        pathMap_->remove(key);
        return std::nullopt;
    }
    const VTCloudItemKeys keys = itemKeys();
    // Replacing the content of a trashed item would leave the upload in the trash. The flag is
    // compared as text, and a missing one counts as not trashed.
    if (!keys.trashed.empty() && inetGetElementValue(itemPath + "/" + keys.trashed, "false") == "true") {
        VTLogMsgInfo("%@ %@ is in the trash: a new item is made", strInetLogPrefix, key);
        pathMap_->remove(key);
        return std::nullopt;
    }
    return id;
}

uint64_t VTInetCloud::inetListFolder(const std::function<std::string(const std::string& folderId)>& request,
                                     const std::function<bool()>& nextPage) {
    return cloudHook("inetDirectoryEx", VT_E_INET_DIRECTORY, [&]() -> uint64_t {
        const std::string folderKey = VTInetPathMap::folderKey(strInetRemotePathAndNameRAW);
        std::string listPath, folderId;
        if (pathMap_) {
            // The first page goes through the stale-identifier handling. folderId is set inside
            // the function so that it ends up as the identifier that worked, which the later pages
            // and the parent check use.
            inetRequestById(folderKey, [&](const std::string& id) {
                folderId = id;
                listPath = request(id);
            });
        } else {
            listPath = request("");
        }
        nk::JsonComponent& engine = jsonEngine();
        // A failure below leaves no half listing behind.
        struct Cleared {
            // Unless done is set, the destructor empties both caches, also when an exception
            // leaves the loop, for instance on the third page after two good ones.
            VTInetCloud& self;
            bool done = false;
            ~Cleared() {
                if (!done) self.filesysNamesCache.clear(), self.filesysObjectsCache.clear();
            }
        } cleared{*this};
        const VTCloudItemKeys keys = itemKeys();
        std::vector<std::pair<std::string, std::string>> mapped;
        for (bool first = true;; first = false) {
            if (!first) {
                // nextPage moves the back end on to the next page, and the same request then
                // fetches it. Without the function, the first page is the whole listing.
                if (!nextPage || !nextPage()) break;
                listPath = request(folderId);
            }
            auto count = engine.hasDocument() ? engine.elementCount(listPath) : std::nullopt;
            // A reply without a list is an error, not an empty folder. Taken as empty, it would
            // make replaceChildren drop the known children. A count of 0 is a valid empty folder.
            if (!count) throw nk::NetkitError(nk::kErrBadReply, "The reply holds no list of items");
            // Elements are counted from 1 in these paths, so three items are read as [1], [2] and
            // [3].
            for (size_t i = 1; i <= *count; ++i) {
                const std::string itemPath = listPath + "/[" + std::to_string(i) + "]";
                VTFileSystemObjectPtr record;
                inetFSOFromJSON(itemPath, &record, false);
                if (!record || record->isDeleted()) continue;
                if (!inetItemIsInListedFolder(itemPath, folderId)) {
                    VTLogMsgWarning("%@ Skipped \"%@\": the reply places it outside the listed folder %@",
                                    strInetLogPrefix, record->strDisplayName, strInetRemotePathAndNameRAW);
                    continue;
                }
                const std::string id = inetGetElementValue(itemPath + "/" + keys.id, "");
                // An item without an identifier could be shown but not opened, renamed or deleted
                // later, so it is left out where the service works with identifiers.
                if (service_.hasItemIds && id.empty()) {
                    VTLogMsgWarning("%@ Skipped \"%@\": the reply gives it no identifier", strInetLogPrefix,
                                    record->strDisplayName);
                    continue;
                }
                const std::string path = joined(strInetRemotePathAndNameRAW, record->strDisplayName);
                // Names, records and map entries are added together after the last check, so a
                // skipped item appears in none of them.
                mapped.emplace_back(record->isFolder() ? VTInetPathMap::folderKey(path) : path, id);
                VTLogMsgDebug("pFSO=%@", record->description());
                filesysNamesCache.push_back(record->strDisplayName);
                filesysObjectsCache.push_back(record);
            }
        }
        // Done once after the last page: a failure halfway leaves the map's known children alone,
        // and items that have vanished from the folder lose their entries.
        if (pathMap_) pathMap_->replaceChildren(folderKey, mapped);
        cleared.done = true;
        return 0;
    });
}

uint64_t VTInetCloud::inetPropertiesOfItem(VTFileSystemObjectPtr* out,
                                           const std::function<std::string(const std::string& id)>& request) {
    return cloudHook("inetGetPropertiesEx", VT_E_INET_GETPROP, [&]() -> uint64_t {
        const std::string raw = strInetRemotePathAndNameRAW;
        std::string key = raw;
        // The path does not tell whether it names a file or a folder, so the file key is tried
        // first and then the folder key.
        if (pathMap_ && !pathMap_->lookup(key) && (raw.empty() || raw.back() != '/') &&
            pathMap_->lookup(VTInetPathMap::folderKey(raw)))
            key = VTInetPathMap::folderKey(raw);
        if (pathMap_ && !pathMap_->lookup(key)) {
            // The result is ignored because the lookups below decide: they find the item or the
            // hook fails with the exception's text.
            inetCacheParentDir();
            if (!pathMap_->lookup(key) && pathMap_->lookup(VTInetPathMap::folderKey(raw)))
                key = VTInetPathMap::folderKey(raw);
            if (!pathMap_->lookup(key)) throw std::runtime_error("No identifier is known for the item");
        }
        std::string itemPath;
        if (pathMap_) inetRequestById(key, [&](const std::string& id) { itemPath = request(id); });
        else itemPath = request("");
        // true: the current paths already name this item, so no name is added to them.
        inetFSOFromJSON(itemPath, out, true);
        return 0;
    });
}

// Lists the parent of any given path, not only of the current item. The path is put in the current
// fields, and inetCacheParentDir steps up from there: "/a/b" lists "/a". Standard exceptions are
// turned into a result code in that call, so the lines after it restore the fields.
uint64_t VTInetCloud::inetListParentOf(const std::string& rawPath) {
    const std::string raw = strInetRemotePathAndNameRAW, enc = strInetRemotePathAndNameENC,
                      volume = strInetVolumePathAndName, cache = strInetLocalCachePathAndName;
    // The current paths stand for the item while its parent is listed; the listing writes
    // nothing into the cache (the folder's cache path is not known here).
    strInetRemotePathAndNameRAW = rawPath;
    strInetRemotePathAndNameENC = rawPath;
    strInetVolumePathAndName = rawPath;
    strInetLocalCachePathAndName.clear();
    const uint64_t result = inetCacheParentDir();
    strInetRemotePathAndNameRAW = raw;
    strInetRemotePathAndNameENC = enc;
    strInetVolumePathAndName = volume;
    strInetLocalCachePathAndName = cache;
    return result;
}

// Answers true only when a successful listing shows that the folder, or one above it, is absent.
// For "/a/b/c" it lists "/a/b"; if that fails, it asks the same of "/a/b" and so on upwards. A
// known folder, the root or a service without a map ends the search with false, which means "not
// shown to be missing".
bool VTInetCloud::inetFolderMissing(const std::string& rawPath) {
    if (rawPath.empty() || rawPath == "/" || !pathMap_ || pathMap_->lookup(VTInetPathMap::folderKey(rawPath)))
        return false;
    if (inetListParentOf(rawPath) == 0) return !pathMap_->lookup(VTInetPathMap::folderKey(rawPath));
    return inetFolderMissing(platform::path::parentOf(rawPath));
}
