/*
 * Maps volume operations onto S3 requests, showing buckets as top folders and the "/" parts of
 * object keys as the folders below them. A path operation first runs inetPreProcessS3URL, which
 * leaves bucket and prefix in the one shared component, and code that sends several requests must
 * set them again in between. Objects are read page by page through forEachObjectPage, while
 * buckets and common prefixes arrive as events that VTInetEngineS3 hands to VTInetS3 during the
 * listing call. A rename asks inetGetPropertiesEx whether the source is a file or a folder, then
 * runs moveObject for each object.
 */
#include "backends/VTInetS3.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "VTClock.h"
#include "VTDate.h"
#include "VTSiteParams.h"
#include "VTUnicodeForms.h"
#include "VTUtil.h"
#include "platform/foundation/FileAttributes.h"
#include "platform/foundation/Format.h"
#include "platform/netkit/NetkitError.h"

namespace nk = platform::netkit;

namespace {

// Guards the settings because they are shared by every instance in the process: a test may replace
// the list while another thread is connecting and reading it.
std::mutex g_testConfigLock;
std::vector<std::string> g_testConfig;  // guarded by g_testConfigLock

// Sent when a folder object is created or copied. The code itself recognises a folder by the
// trailing "/" of its key, not by this type.
const char* const kFolderContentType = "application/x-directory";

// The size test has to come first: with a text shorter than the tail, the unsigned subtraction
// would wrap round and compare() would throw out_of_range.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// No size test is needed here, since compare() clamps the range to the text: a text shorter than
// the head simply compares unequal.
bool beginsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

// A key of no object: the bucket itself (or, without a bucket, the volume's root).
bool namesBucket(const std::string& key) { return key.find_first_not_of('/') == std::string::npos; }

// An empty key becomes "/", not an empty string, so callers that mean the bucket itself must test
// for that before calling.
std::string withSlash(const std::string& key) { return endsWith(key, "/") ? key : key + "/"; }

// Strips all trailing slashes, not just one: "a//" gives "a", and "/" gives an empty string.
std::string withoutSlash(std::string key) {
    while (endsWith(key, "/")) key.pop_back();
    return key;
}

// A date as S3 writes it (ISO 8601 in listings, an HTTP date in HEAD replies), read as
// UTC; time 0 when it cannot be read.
platform::Date dateOf(const std::string& text) {
    return VTDate::readMoment(text).value_or(platform::Date{});
}

// Puts the component's MaxKeys back when it goes out of scope.
class PageSize {
public:
    // Reads the current value before setting the new one: config() with a bare name queries, with
    // "name=value" it sets. The members are initialised in declaration order, so s3_ is bound
    // before before_ uses it.
    PageSize(nk::S3Component& s3, int keys) : s3_(s3), before_(s3.config("MaxKeys")) {
        s3_.config("MaxKeys=" + std::to_string(keys));
    }
    // Swallows failures because a destructor is noexcept by default: an exception leaving it would
    // end the process, and this one may run while another exception is already unwinding.
    ~PageSize() {
        try {
            s3_.config("MaxKeys=" + before_);
        } catch (const std::exception&) {
        }
    }
    // A copy would write the old page size back a second time, possibly in the middle of a later
    // request's own setting.
    PageSize(const PageSize&) = delete;
    PageSize& operator=(const PageSize&) = delete;

private:
    nk::S3Component& s3_;
    std::string before_;
};

// A failure of this back end's own rules (no request was made, or a reply broke them).
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

// ---- Engine class: the S3 events go to the owner too ----

void VTInetEngineS3::onBucketList(const std::string& bucketName, const std::string& creationDate,
                                  const std::string& ownerId, const std::string& ownerName) {
    if (pParent) pParent->onBucketList(bucketName, creationDate, ownerId, ownerName);
}
void VTInetEngineS3::onPrefixList(const std::string& prefix, const std::string& otherData) {
    if (pParent) pParent->onPrefixList(prefix, otherData);
}

// ---- Making and releasing ----

VTInetS3::VTInetS3(std::shared_ptr<VTSiteParams> params) : VTInet(std::move(params)) {
    // The engine keeps a plain pointer to this object for its events, so it must not outlive it;
    // the destructor releases it explicitly.
    engine = std::make_unique<VTInetEngineS3>(this);
    engine->setClock([] { return VTClock::now(); });
    bFeatCanUTF8 = true;
}

// shutdown() comes first, while the engine and this class's overrides still exist. From the base
// destructor, virtual calls would no longer reach this class.
VTInetS3::~VTInetS3() {
    shutdown();
    engine.reset();
}

// Replaces the whole list rather than adding to it. Connections already made keep their settings,
// because the list is read only in inetConnectEx.
void VTInetS3::setComponentConfigForTesting(const std::vector<std::string>& settings) {
    std::lock_guard<std::mutex> g(g_testConfigLock);
    g_testConfig = settings;
}

// ---- Paths ----

std::string VTInetS3::endpointHost(const std::string& hostField) {
    std::string host = hostField;
    for (const char* scheme : {"https://", "http://"})
        if (beginsWith(host, scheme)) host = host.substr(std::string(scheme).size());
    host = host.substr(0, host.find('/'));
    // A bracketed IPv6 address holds colons of its own, so it is cut after "]" and not at the
    // first ":". "[::1]:9000" gives "[::1]".
    if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
    return host.substr(0, host.find(':'));
}

bool VTInetS3::isRequestableKey(const std::string& key) {
    if (key.empty()) return false;
    // Drops one trailing slash only, so the folder key "a/" passes as "a", while "a//" leaves
    // "a/", whose last component is empty, and is refused. A bare "/" leaves nothing and is
    // refused too.
    const std::string body = endsWith(key, "/") ? key.substr(0, key.size() - 1) : key;
    size_t start = 0;
    for (;;) {
        const size_t slash = body.find('/', start);
        const std::string part = body.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Tests each component between slashes, which also catches a leading slash or a doubled
        // one: "a//b" yields "a", then an empty part, and fails there. Names that merely contain
        // dots, such as "..a", pass.
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

std::string VTInetS3::inetPreProcessS3URL(const std::string& path) {
    try {
        // Clears what the previous operation left in the component, so a path without a bucket
        // cannot act on the bucket used before.
        engine->setBucket("");
        engine->setObjectPrefix("");
        const bool folder = endsWith(path, "/");
        const size_t first = path.find_first_not_of('/');
        // A path of nothing but slashes comes back as it is, so the answer for the root is "/" and
        // not an empty key. Callers use namesBucket(), which accepts both forms.
        if (first == std::string::npos) return path;
        const size_t last = path.find_last_not_of('/');
        // Outer slashes are trimmed before the split and one is put back for a folder.
        // "/photos/2015//" becomes "photos/2015", splits into photos and 2015, and ends as the key
        // "2015/". Doubled slashes inside are kept, so isRequestableKey can refuse them later.
        const std::string inner = path.substr(first, last - first + 1);
        const size_t slash = inner.find('/');
        const std::string bucket = inner.substr(0, slash);
        std::string key = slash == std::string::npos ? std::string() : inner.substr(slash + 1);
        if (folder) key += "/";
        // "/photos/" has no key part, so the line above leaves only "/"; clearing it makes the
        // path mean the bucket, just as "/photos" does.
        if (key == "/") key.clear();
        engine->setBucket(bucket);
        engine->setObjectPrefix(key);
        return key;
    } catch (const std::exception& e) {
        VTLogException("VTInetS3", "inetPreProcessS3URL:", __LINE__, e);
        return {};
    }
}

// A parent at the root counts as empty, so a child there is "/name" and not "//name".
std::string VTInetS3::childVolumePath(const std::string& name) const {
    const std::string parent = VTUTIL_DelSlash(strInetVolumePathAndName);
    return (parent.empty() || parent == "/" ? std::string() : parent) + "/" + name;
}

// The one date given fills the creation, modification and access dates alike. A folder is always
// recorded with size 0, whatever size is passed, even if its folder object holds data.
VTFileSystemObjectPtr VTInetS3::recordFor(const std::string& volumePath, const std::string& localPath,
                                          const std::string& remotePath, platform::Date date, uint64_t size,
                                          bool folder) {
    platform::Dict attributes;
    attributes[platform::NSFileType] = std::string(folder ? platform::NSFileTypeDirectory : platform::NSFileTypeRegular);
    attributes[platform::NSFileSize] = static_cast<int64_t>(folder ? 0 : size);
    attributes[platform::NSFileCreationDate] = date;
    attributes[platform::NSFileModificationDate] = date;
    attributes[NSFileAccessDate] = date;
    return VTFileSystemObject::create(attributes, volumePath, localPath, remotePath);
}

// ---- Component state ----

void VTInetS3::componentInterrupt() { engine->interrupt(); }

std::string VTInetS3::componentStatusLine() const { return engine->statusLine(); }

void VTInetS3::inetDumpProtocolSpecifics() { inetDumpProtocolSpecifics(*engine); }

std::string VTInetS3::inetLastReply() { return engine->statusLine(); }

int VTInetS3::GetLastReplyCode() {
    const int code = engine->statusCode();
    VTLogMsgDebug("%@ statusLine=%@,strLastReply=%@,iRetCode=%d", strInetLogPrefix, engine->statusLine(), code,
                  code);
    return code;
}

// An exception while deciding counts as a retry, so an error in this check does not itself end the
// attempts.
bool VTInetS3::inetShouldRetryEx(uint64_t result) {
    try {
        const bool retry = VTInet::inetShouldRetryEx(result);
        if (retry)
            VTLogMsgDebug("%@ inetShouldRetryEx(vtRetCode=%d), iLastReplyCode=%d, lastError=%@", strInetLogPrefix,
                          result, engine->statusCode(), m_strQLLastSubErrorStr());
        return retry;
    } catch (const std::exception& e) {
        VTLogException("VTInetS3", "inetShouldRetryEx:", __LINE__, e);
        return true;
    }
}

// Sorts failures into three kinds. A component error is judged by its code, a Refusal leaves the
// connection as it was because it says nothing about the link, and an exception of another type
// marks it as lost.
void VTInetS3::inetHookFailed(const std::exception& e) {
    if (const auto* kit = dynamic_cast<const nk::NetkitError*>(&e)) {
        setM_iQLLastSubError(kit->code());
        // A server that answered keeps the connection; a refused signature or key does not.
        const bool answered = kit->code() == nk::kErrHttpStatus || kit->code() == nk::kErrBadReply ||
                              kit->code() == nk::kErrRedirect || kit->code() == nk::kErrBadSetting;
        // The server's own error code is needed as well as the kit's: a rejected signature is also
        // an answered request, yet going on with the same credentials would be pointless, so it
        // still drops the connection.
        const std::string code = engine->lastErrorCode();
        if (!answered || code == "SignatureDoesNotMatch" || code == "InvalidAccessKeyId") bConnected_ = false;
    } else if (!dynamic_cast<const Refusal*>(&e)) {
        bConnected_ = false;
    }
}

// ---- Events ----

void VTInetS3::onBucketList(const std::string& bucketName, const std::string& creationDate, const std::string& ownerId,
                            const std::string& ownerName) {
    // listBuckets() runs at connect too, where its result serves only as a login check. Without
    // this test, those events would put bucket records into the caches outside a directory
    // listing.
    if (bIsConnecting || engine->bInGetProperties || !bListingBuckets_) return;
    try {
        VTLogMsgDebug("%@ onBucketList(bucketName=%@, creationDate=%@, ownerId=%@, ownerName=%@)", strInetLogPrefix,
                      bucketName, creationDate, ownerId, ownerName);
        // The name becomes one path component of the volume and of the local cache.
        // isRequestableKey allows inner slashes, hence the separate test: "a/b" would pass the
        // first and fail the second.
        if (!isRequestableKey(bucketName) || bucketName.find('/') != std::string::npos) {
            VTLogMsgWarning("%@ Skipping a bucket whose name cannot be a folder name: %@", strInetLogPrefix, bucketName);
            return;
        }
        VTFileSystemObjectPtr record =
            recordFor(childVolumePath(bucketName), VTUTIL_DelSlash(strInetLocalCachePathAndName) + "/" + bucketName,
                      "/" + bucketName, dateOf(creationDate), 0, true);
        VTLogMsgDebug("%@ onBucketList, Adding: %@", strInetLogPrefix, bucketName);
        // Name and record are added together, and only after the record was made, so a failure in
        // between cannot leave the two lists out of step.
        filesysNamesCache.push_back(bucketName);
        filesysObjectsCache.push_back(record);
    } catch (const std::exception& e) {
        VTLogException("VTInetS3", "onBucketList:", __LINE__, e);
    }
}

void VTInetS3::onPrefixList(const std::string& prefix, const std::string& otherData) {
    try {
        if (siteParams->bInetTraceProtocol)
            VTLogMsgDebug("%@ onPrefixList(prefix=%@, otherData=%@)", strInetLogPrefix, prefix, otherData);
        // A prefix repeated on a later page is one folder.
        auto& folders = engine->arrayOfFolders;
        // Keeps the first occurrence and the order of arrival. inetDirectoryEx clears the list
        // before a listing and reads it once all pages are in.
        if (std::find(folders.begin(), folders.end(), prefix) == folders.end()) folders.push_back(prefix);
    } catch (const std::exception& e) {
        VTLogException("VTInetS3", "onPrefixList:", __LINE__, e);
    }
}

// ---- Hooks ----

uint64_t VTInetS3::inetConnectEx() {
    if (bConnected_) {
        VTLogMsgDebug("%@ Already connected to %@ server!", strInetLogPrefix, siteParams->GetSiteProtocolName());
        return 0;
    }
    const HookLines lines{"inetConnectEx()",
                          platform::format("Successfully connected to %@ server!", siteParams->GetSiteProtocolName()),
                          "Connection Error: "};
    const uint64_t result = runHook("inetConnectEx", VT_E_INET_CONNECT, lines, [&] {
        inetConfigHttp(*engine);
        {
            std::lock_guard<std::mutex> g(g_testConfigLock);
            // Applied after inetConfigHttp so that a test's setting wins over the general one, and
            // before the first request so that it already holds for the login check.
            for (const std::string& setting : g_testConfig) engine->config(setting);
        }
        // Set before listBuckets() so that onBucketList ignores the buckets it reports. It is
        // cleared after the hook, on success and failure alike.
        bIsConnecting = true;
        engine->setAccessKey(siteParams->strSiteUsername());
        engine->setSecretKey(siteParams->GetSitePassword());
        engine->setHost(endpointHost(siteParams->strSiteHostNameOrIP));
        int port = 0;
        try {
            // Text that does not start with a number, or a number too large for int, makes stoi
            // throw; the port then stays 0.
            port = std::stoi(siteParams->strSitePort);
        } catch (const std::exception&) {
        }
        engine->setPort(port);
        engine->setUseTls(siteParams->iHttpSslMode != 0);
        VTLogMsgInfo("%@ S3 virtual hosting is %@", strInetLogPrefix,
                     siteParams->bSiteS3UseVirtualHosting ? "Enabled" : "Disabled");
        engine->setVirtualHosting(siteParams->bSiteS3UseVirtualHosting);
        try {
            // The first signed request doubles as the login check: setting host and keys alone
            // would not show whether the server accepts them.
            engine->listBuckets();
        } catch (const nk::NetkitError&) {
            // A key limited to one bucket may not list the buckets: the site's own bucket
            // answering is enough.
            inetDumpProtocolSpecifics(*engine);
            const std::string remote = siteParams->strSiteRemoteDir();
            const size_t first = remote.find_first_not_of('/');
            // Only a denied listing together with a bucket in the site's remote folder earns the
            // second try. Any other error, such as a wrong signature, goes on as the original
            // exception.
            if (engine->lastErrorCode() != "AccessDenied" || first == std::string::npos) throw;
            // Takes the first component of the remote folder: for "/photos/2015", first is 1 and
            // the next slash is at 7, so 6 characters give "photos". Without a second slash the
            // count is huge, and substr stops at the end.
            const std::string bucket = remote.substr(first, remote.find('/', first) - first);
            VTLogMsgInfo("%@ The bucket list was refused; trying the bucket %@", strInetLogPrefix, bucket);
            engine->setBucket(bucket);
            // A bare throw in this handler passes on the refused listing as the cause, not a new
            // error about the bucket.
            if (!engine->headBucket()) throw;
        }
        inetDumpProtocolSpecifics(*engine);
        return 0;
    });
    if (result != 0) {
        inetDumpProtocolSpecifics(*engine);
        try {
            // A failed connect leaves no keys behind in the component. Errors during this cleanup
            // are dropped so that the result stays that of the connect itself.
            engine->reset();
            engine->setAccessKey("");
            engine->setSecretKey("");
        } catch (const std::exception&) {
        }
    }
    bIsConnecting = false;
    bConnected_ = result == 0;
    return result;
}

uint64_t VTInetS3::inetDisconnectEx() {
    // Cleared before the hook runs, so the back end counts as disconnected even if the reset
    // fails.
    bConnected_ = false;
    return runHook("inetDisconnectEx", VT_E_INET_DISCONNECT, hookLines("inetDisconnectEx", ""), [&] {
        engine->reset();
        engine->setAccessKey("");
        engine->setSecretKey("");
        return 0;
    });
}

// The caller must have set bucket, prefix and delimiter. Only the marker is handled here, starting
// empty, so one left by an earlier listing cannot skip keys. A callback that changes the other
// settings has to restore them before it returns, as the folder move in inetRenameEx does.
void VTInetS3::forEachObjectPage(const std::function<void(const std::vector<nk::S3Object>&)>& each) {
    std::string marker;
    for (;;) {
        engine->setMarker(marker);
        engine->listObjects();
        inetDumpProtocolSpecifics(*engine);
        each(engine->objects());
        if (engine->config("IsTruncated") != "1") return;
        const std::string next = engine->config("NextMarker");
        // Keys come in order: a page that does not move the marker on would come again.
        if (next.empty() || next <= marker) throw Refusal("The server's listing did not advance past \"" + marker + "\"");
        // The marker is a key, not a page number. Keys already passed may therefore be deleted
        // while the listing runs, as a folder move does, without shifting the pages that follow.
        marker = next;
    }
}

uint64_t VTInetS3::inetDirectoryEx() {
    // Saved for the failure message, since the member is overwritten below with the key alone.
    const std::string listed = strInetRemotePathAndNameRAW;
    // The added slash makes the prefix end at a component border. With "2015/" the listing leaves
    // out "2015b/x.jpg", which a prefix of "2015" would match.
    const std::string prefix = inetPreProcessS3URL(VTUTIL_AddSlash(strInetRemotePathAndNameRAW));
    const std::string bucket = engine->bucket();
    strInetRemotePathAndNameRAW = withSlash(prefix);
    const std::string where = "/" + bucket + "/" + prefix;
    HookLines lines = hookLines("inetDirectoryEx", where);
    lines.failed = platform::format("inetDirectoryEx(%@) failed: ", listed);
    engine->arrayOfFolders.clear();
    filesysNamesCache.clear();
    filesysObjectsCache.clear();
    const uint64_t result = runHook("inetDirectoryEx", VT_E_INET_DIRECTORY, lines, [&]() -> uint64_t {
        if (bucket.empty()) {
            // Lowers the flag on every way out, including an exception from listBuckets(). The
            // assignment yields the member itself, so the reference binds to it and not to a copy.
            struct Listing {
                bool& flag;
                ~Listing() { flag = false; }
            } listing{bListingBuckets_ = true};
            // The records are not built here: each bucket arrives through onBucketList during this
            // call and goes straight into the caches.
            engine->listBuckets();
            inetDumpProtocolSpecifics(*engine);
            return 0;
        }
        strInetCurrentRemotePath = prefix;
        // With this delimiter the server folds deeper keys into common prefixes. Under "2015/",
        // the key "2015/a.jpg" comes as an object, while "2015/may/b.jpg" comes only as the prefix
        // "2015/may/", through onPrefixList.
        engine->setDelimiter("/");
        engine->setObjectPrefix(prefix);
        const std::string local = VTUTIL_DelSlash(strInetLocalCachePathAndName);
        // Results are gathered in locals and moved into the caches only after the last page, so a
        // listing that breaks off halfway does not publish part of a folder.
        std::vector<VTFileSystemObjectPtr> records;
        std::vector<std::string> names;
        forEachObjectPage([&](const std::vector<nk::S3Object>& page) {
            for (const nk::S3Object& o : page) {
                if (o.key == prefix) continue;  // the folder's own folder object
                // The name is cut out by the prefix's length, so a key outside the prefix would
                // give a wrong name, or make substr throw if it were shorter.
                if (!beginsWith(o.key, prefix)) continue;
                const std::string rest = o.key.substr(prefix.size());
                const bool folder = endsWith(rest, "/");
                const std::string name = folder ? rest.substr(0, rest.size() - 1) : rest;
                if (!isRequestableKey(name) || name.find('/') != std::string::npos) {
                    VTLogMsgWarning("%@ Skipping an object whose key cannot be a path: %@", strInetLogPrefix, o.key);
                    continue;
                }
                VTFileSystemObjectPtr record = recordFor(childVolumePath(name), local + "/" + name,
                                                         "/" + bucket + "/" + o.key, dateOf(o.lastModified), o.size,
                                                         folder);
                VTRecordUnicodeForms(*siteParams, *record, name);
                names.push_back(name);
                records.push_back(record);
            }
        });
        // A common prefix carries no date, so the folders take the current time, read once so that
        // those of one listing agree.
        const platform::Date now = VTClock::now();
        for (const std::string& common : engine->arrayOfFolders) {
            if (common == prefix || !beginsWith(common, prefix)) continue;
            const std::string name = withoutSlash(common.substr(prefix.size()));
            if (!isRequestableKey(name) || name.find('/') != std::string::npos) {
                VTLogMsgWarning("%@ Skipping a prefix that cannot be a path: %@", strInetLogPrefix, common);
                continue;
            }
            // A volume folder cannot hold two entries of one name, though S3 can hold both "2015"
            // and "2015/x". The object was added first and wins; the prefix is left out.
            if (std::find(names.begin(), names.end(), name) != names.end()) continue;  // a file of that name
            VTFileSystemObjectPtr record = recordFor(childVolumePath(name), local + "/" + name,
                                                     "/" + bucket + "/" + withoutSlash(common), now, 0, true);
            VTRecordUnicodeForms(*siteParams, *record, name);
            names.push_back(name);
            records.push_back(record);
        }
        filesysNamesCache = std::move(names);
        filesysObjectsCache = std::move(records);
        return 0;
    });
    if (result != 0) {
        inetDumpProtocolSpecifics(*engine);
        // Nothing of a listing that failed: a folder is never taken for empty.
        filesysNamesCache.clear();
        filesysObjectsCache.clear();
    }
    return result;
}

uint64_t VTInetS3::inetUploadEx() {
    const std::string key = inetPreProcessS3URL(strInetRemotePathAndNameRAW);
    const std::string bucket = engine->bucket();
    strInetRemotePathAndNameRAW = key;
    return runHook("inetUploadEx", VT_E_INET_UPLOAD, hookLines("inetUploadEx", "/" + bucket + "/" + key), [&] {
        // A key ending in "/" would store the file's content as a folder object, so it is refused
        // along with an empty key.
        if (!isRequestableKey(key) || endsWith(key, "/")) throw Refusal("No object key to upload to");
        struct stat st {};
        // The size is only the total for this transfer. If stat fails it is 0, and the upload is
        // still attempted.
        llTotalBytes = ::stat(strInetLocalCachePathAndName.c_str(), &st) == 0 ? st.st_size : 0;
        // Clears a type left by an earlier request, so a file is not stored with the folder type.
        engine->setContentType("");
        engine->putObjectFromFile(key, strInetLocalCachePathAndName);
        return 0;
    });
}

uint64_t VTInetS3::inetDownloadEx() {
    const std::string key = inetPreProcessS3URL(strInetRemotePathAndNameRAW);
    const std::string bucket = engine->bucket();
    strInetRemotePathAndNameRAW = key;
    return runHook("inetDownloadEx", VT_E_INET_DOWNLOAD, hookLines("inetDownloadEx", "/" + bucket + "/" + key), [&] {
        if (!isRequestableKey(key) || endsWith(key, "/")) throw Refusal("No object key to download");
        engine->getObject(key, strInetLocalCachePathAndName);
        return 0;
    });
}

uint64_t VTInetS3::inetCreateDirectoryEx() {
    std::string key = inetPreProcessS3URL(strInetRemotePathAndNameRAW);
    const std::string bucket = engine->bucket();
    const bool isBucket = namesBucket(key);
    // Only a real key gets the slash. Adding it to an empty key would give "/", which is no valid
    // folder key.
    if (!isBucket) key = withSlash(key);
    HookLines lines = hookLines("inetCreateDirectoryEx", isBucket ? "/" + bucket : "/" + bucket + "/" + key);
    lines.failed = platform::format("inetCreateDirectoryEx(/%@/%@) failed: ", bucket, key);
    const uint64_t result = runHook("inetCreateDirectoryEx", VT_E_INET_CREATEDIR, lines, [&] {
        engine->setContentType("");
        if (isBucket) {
            if (bucket.empty()) throw Refusal("No bucket name");
            engine->createBucket(bucket);
        } else {
            if (!isRequestableKey(key)) throw Refusal("The folder's key cannot be a path");
            engine->setContentType(kFolderContentType);
            // The folder is an object without content whose key ends in "/". This is what keeps an
            // empty folder visible, since a common prefix exists only while some key lies below
            // it.
            engine->putObjectData(key, "");
        }
        inetDumpProtocolSpecifics(*engine);
        return 0;
    });
    // Done outside the hook so that the folder type is also cleared when the request failed and
    // does not reach the next upload.
    engine->setContentType("");
    return result;
}

uint64_t VTInetS3::inetRemoveDirectoryEx() {
    const std::string raw = strInetRemotePathAndNameRAW;
    std::string key = inetPreProcessS3URL(strInetRemotePathAndNameRAW);
    const std::string bucket = engine->bucket();
    HookLines lines = hookLines("inetRemoveDirectoryEx", "/" + bucket + "/" + key);
    lines.begin = platform::format("inetRemoveDirectory(/%@/%@) begin...", bucket, key);
    lines.failed = platform::format("inetRemoveDirectoryEx(%@) failed: ", raw);
    return runHook("inetRemoveDirectoryEx", VT_E_INET_RMDIR, lines, [&] {
        if (namesBucket(key)) {
            if (bucket.empty()) throw Refusal("No bucket name");
            engine->deleteBucket(bucket);
            return 0;
        }
        key = withSlash(key);
        if (!isRequestableKey(key)) throw Refusal("The folder's key cannot be a path");
        // Only an empty folder goes: its folder object, and nothing below it.
        {
            // Two keys are enough to decide. For "a/", the folder object sorts first, so a second
            // key such as "a/b.txt" proves that there is content. With a page of one, "a/" alone
            // would look empty.
            PageSize two(*engine, 2);
            // Without a delimiter, keys at any depth come back as objects. With "/", a subfolder
            // would appear only as a common prefix, and the folder would look empty.
            engine->setDelimiter("");
            engine->setObjectPrefix(key);
            engine->setMarker("");
            engine->listObjects();
            inetDumpProtocolSpecifics(*engine);
        }
        bool found = false, others = false;
        // Sets found for the folder object itself and others for any other key. A folder that
        // exists only as a prefix, with no object of its own, thus always counts as not empty.
        for (const nk::S3Object& o : engine->objects()) (o.key == key ? found : others) = true;
        if (others) throw Refusal("The folder is not empty");
        if (!found) throw Refusal("There is no such folder");
        engine->deleteObject(key);
        return 0;
    });
}

uint64_t VTInetS3::inetDeleteFileEx() {
    const std::string key = inetPreProcessS3URL(strInetRemotePathAndNameRAW);
    const std::string bucket = engine->bucket();
    HookLines lines = hookLines("inetDeleteFileEx", "/" + bucket + "/" + key);
    lines.begin = platform::format("inetDeleteFileEx(/%@/%@)", bucket, key);
    return runHook("inetDeleteFileEx", VT_E_INET_DELETEFILE, lines, [&] {
        // Folder keys are refused here, so a folder object can only go through
        // inetRemoveDirectoryEx with its check for content.
        if (!isRequestableKey(key) || endsWith(key, "/")) throw Refusal("No object key to delete");
        engine->deleteObject(key);
        return 0;
    });
}

void VTInetS3::moveObject(const std::string& fromBucket, const std::string& fromKey, uint64_t size,
                          const std::string& toBucket, const std::string& toKey) {
    // Copying an object onto itself and then deleting the source would destroy the only copy.
    if (fromBucket == toBucket && fromKey == toKey) return;
    engine->setBucket(toBucket);
    engine->setContentType(endsWith(toKey, "/") ? kFolderContentType : "");
    // The copy must succeed before the delete: if it throws, the delete is never reached and the
    // source stays. The copy acts on the destination bucket set above, so the bucket is switched
    // back for the delete.
    engine->copyObject(fromBucket, fromKey, size, toKey);
    engine->setContentType("");
    inetDumpProtocolSpecifics(*engine);
    engine->setBucket(fromBucket);
    engine->deleteObject(fromKey);
    inetDumpProtocolSpecifics(*engine);
}

uint64_t VTInetS3::inetRenameEx() {
    const std::string source = strInetRemotePathAndNameRAW, destination = strInetDestRemotePathAndNameRAW;
    HookLines lines = hookLines("inetRenameEx", source + "," + destination);
    // The begin line is dropped because the final keys are not known yet; the file branch logs its
    // own once they are settled.
    lines.begin.clear();
    const uint64_t result = runHook("inetRenameEx", VT_E_INET_RENAME, lines, [&]() -> uint64_t {
        // The destination is split first and the source last, because each split overwrites the
        // component's bucket and prefix. The bucket is copied out after each one for the same
        // reason.
        std::string destKey = inetPreProcessS3URL(destination);
        const std::string destBucket = engine->bucket();
        std::string sourceKey = inetPreProcessS3URL(source);
        const std::string sourceBucket = engine->bucket();
        // A bucket is no object: it is neither moved nor overwritten.
        if (namesBucket(sourceKey) || namesBucket(destKey)) throw Refusal("A bucket cannot be renamed or replaced");
        if (!isRequestableKey(withoutSlash(sourceKey)) || !isRequestableKey(withoutSlash(destKey)))
            throw Refusal("A key cannot be a path");

        VTFileSystemObjectPtr item;
        // This call also clears the file system caches and sets the component's bucket and prefix
        // again. A missing item is reported as success without a record, hence the separate test
        // below.
        if (inetGetPropertiesEx(&item) != 0) throw Refusal("The source's properties could not be read");
        if (!item) throw Refusal("There is no such item");
        // What the item is on the server decides, not how the paths are written: renaming "/b/old"
        // to "/b/new" uses the keys "old/" and "new/" if old proves to be a folder.
        const bool folder = item->isFolder();
        if (folder) {
            sourceKey = withSlash(sourceKey);
            destKey = withSlash(destKey);
        } else {
            sourceKey = withoutSlash(sourceKey);
            destKey = withoutSlash(destKey);
        }
        // Compared only after both keys have the same form, so a rename that differs just by a
        // trailing slash succeeds without a request.
        if (sourceBucket == destBucket && sourceKey == destKey) return 0;

        if (!folder) {
            VTLogMsgDebug("%@ inetRenameEx(/%@/%@,/%@/%@) begin...", strInetLogPrefix, sourceBucket, sourceKey,
                          destBucket, destKey);
            moveObject(sourceBucket, sourceKey, item->fileSize().value_or(0), destBucket, destKey);
            return 0;
        }
        // Each copy would land under the prefix still being listed and could be met again. The
        // slash at the end of both keys keeps siblings apart: "a/" to "a/b/" is refused, "a/" to
        // "ab/" is allowed.
        if (sourceBucket == destBucket && beginsWith(destKey, sourceKey))
            throw Refusal("A folder cannot move into itself");
        VTLogMsgDebug("ObjectPrefix=[%@]", sourceKey);
        engine->setBucket(sourceBucket);
        engine->setObjectPrefix(sourceKey);
        // No delimiter, so the listing returns keys of every depth and the whole tree moves, not
        // just its top level.
        engine->setDelimiter("");
        int i = 0;
        // Object by object; the first failure ends the move: what moved stays moved, the
        // rest stays at the source.
        forEachObjectPage([&](const std::vector<nk::S3Object>& page) {
            VTLogMsgDebug("TransferredData=%@", engine->transferredData());
            const std::vector<nk::S3Object> objects = page;  // moving changes the component's state
            for (const nk::S3Object& o : objects) {
                if (!beginsWith(o.key, sourceKey)) continue;
                const std::string rest = o.key.substr(sourceKey.size());
                // An empty rest is the folder object itself, which moves to destKey. Otherwise
                // "a/x/y.txt" with source "a/" and destination "b/" leaves "x/y.txt" and becomes
                // "b/x/y.txt".
                if (!rest.empty() && !isRequestableKey(rest)) {
                    VTLogMsgWarning("%@ Leaving an object whose key cannot be a path: %@", strInetLogPrefix, o.key);
                    continue;
                }
                const std::string newKey = destKey + rest;
                VTLogMsgDebug("object[%d]=%@,ObjectsName = %@", i++, o.key, newKey);
                moveObject(sourceBucket, o.key, o.size, destBucket, newKey);
                VTLogMsgDebug("%@ inetRenameEx(SrceObject=%@,ToObject=%@) success.", strInetLogPrefix, o.key, newKey);
                // The listing goes on in the source bucket.
                engine->setBucket(sourceBucket);
                engine->setObjectPrefix(sourceKey);
                engine->setDelimiter("");
            }
        });
        return 0;
    });
    // moveObject clears the type only after a successful copy, so a copy that threw would leave it
    // set without this line.
    engine->setContentType("");
    return result;
}

// Answers 0 both for an item found and for one that does not exist; the difference is whether a
// record was stored. When nothing is found *fileSystemObject is left untouched, so a caller should
// start with a null pointer.
uint64_t VTInetS3::inetGetPropertiesEx(VTFileSystemObjectPtr* fileSystemObject) {
    const std::string key = inetPreProcessS3URL(strInetRemotePathAndNameRAW);
    const std::string bucket = engine->bucket();
    HookLines lines = hookLines("inetGetPropertiesEx", "/" + bucket + "/" + key);
    lines.success.clear();
    filesysNamesCache.clear();
    filesysObjectsCache.clear();
    engine->arrayOfFolders.clear();
    // Lowers the flag on every return or exception. Left set, it would make onBucketList ignore
    // the buckets of the next root listing.
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{engine->bInGetProperties = true};
    return runHook("inetGetPropertiesEx", VT_E_INET_GETPROP, lines, [&] {
        VTFileSystemObjectPtr record;
        const std::string volumePath = strInetVolumePathAndName;
        const std::string local = strInetLocalCachePathAndName;
        if (namesBucket(key)) {
            // The volume's root, or a bucket: a bucket only when it answers.
            if (bucket.empty()) {
                record = recordFor(volumePath, local, "/", platform::Date{}, 0, true);
            } else if (engine->headBucket()) {
                platform::Date created{};
                // Uses the bucket list the component already holds instead of asking again. If
                // this bucket is not in it, the date stays at time 0.
                for (const nk::S3Bucket& b : engine->buckets())
                    if (b.name == bucket) created = dateOf(b.creationDate);
                record = recordFor(volumePath, local, "/" + bucket, created, 0, true);
            }
        } else {
            const std::string name = withoutSlash(key);
            if (!isRequestableKey(name)) throw Refusal("The key cannot be a path");
            // A path written with a trailing slash can only mean a folder, so it skips the HEAD
            // request. Otherwise a file of that name is tried first and wins over a folder.
            if (!endsWith(key, "/")) {
                if (auto head = engine->headObject(name))
                    record = recordFor(volumePath, local, "/" + bucket + "/" + name, dateOf(head->lastModified),
                                       head->size, false);
            }
            if (!record) {
                // A folder: its folder object, or any key below it.
                const std::string folderKey = name + "/";
                VTLogMsgDebug("listObjects(%@)", folderKey);
                {
                    // One key is enough: anything at or below "name/" proves the folder. Its own
                    // folder object, if there is one, is the shortest such key and sorts first, so
                    // it is the one returned.
                    PageSize one(*engine, 1);
                    engine->setDelimiter("");
                    engine->setObjectPrefix(folderKey);
                    engine->setMarker("");
                    engine->listObjects();
                    inetDumpProtocolSpecifics(*engine);
                }
                VTLogMsgDebug("TransferredData=%@", engine->transferredData());
                if (!engine->objects().empty()) {
                    const nk::S3Object& first = engine->objects().front();
                    // The date is taken only from the folder's own object. If the first key lies
                    // below it, as "a/b.txt" does for "a/", the folder has no date of its own and
                    // gets the current time.
                    record = recordFor(volumePath, local, "/" + bucket + "/" + name,
                                       first.key == folderKey ? dateOf(first.lastModified) : VTClock::now(), 0, true);
                }
            }
        }
        if (record) {
            filesysObjectsCache.push_back(record);
            if (fileSystemObject) *fileSystemObject = record;
            VTLogMsgDebug("%@ inetGetPropertiesEx(/%@/%@) success.", strInetLogPrefix, bucket, key);
        } else {
            VTLogMsgDebug("%@ inetGetPropertiesEx(/%@/%@) NotFound!", strInetLogPrefix, bucket, key);
        }
        return 0;
    });
}

uint64_t VTInetS3::inetSetPropertiesEx(const platform::Dict& attributes) {
    const std::string key = inetPreProcessS3URL(strInetRemotePathAndNameRAW);
    const std::string bucket = engine->bucket();
    VTLogMsgDebug("%@ inetSetPropertiesEx(/%@/%@) begin...", strInetLogPrefix, bucket, key);
    VTLogMsgDebug("%@   properties=%@", strInetLogPrefix, platform::Value(attributes));
    VTLogMsgDebug("%@ inetSetPropertiesEx(/%@/%@) success.", strInetLogPrefix, bucket, key);
    return 0;
}
