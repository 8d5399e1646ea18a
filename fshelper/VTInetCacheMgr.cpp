#include "VTInetCacheMgr.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <sys/xattr.h>

#include "VTClock.h"
#include "VTDate.h"
#include "VTUtil.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Path.h"
#include "platform/foundation/Text.h"

namespace {

constexpr const char* kClassName = "VTInetCacheMgr";
constexpr int kFallbackPermissions = 0770;
constexpr size_t kExtendedAttributeListSize = 10240;

std::string cacheKey(const std::string& path) { return VTUTIL_AddSlash(path.empty() ? std::string("/") : path); }

using platform::path::lastComponentOf;
using platform::path::parentOf;
using platform::path::sameOrBelow;
using platform::text::equalsIgnoringCase;

bool beginsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A name the kernel can take as one directory entry.
bool isUsableName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

void console(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

bool carriesNoServerDates(const VTFileSystemObject& record) {
    auto it = record.dictAttributes.find(QLT_NSNoServerFolderDates);
    return it != record.dictAttributes.end() && it->second.boolValue();
}

void addFallbackPermissions(VTFileSystemObject& record) {
    if (!record.dictAttributes.count(platform::NSFilePosixPermissions))
        record.dictAttributes[platform::NSFilePosixPermissions] = kFallbackPermissions;
}

// Whole seconds between the replaceable clock's now and the record's cache date, without
// sign; a record without a cache date is stamped now (and so answers 0).
uint32_t timeInCache(VTFileSystemObject& record) {
    const platform::Date now = VTClock::now();
    if (!record.dtCacheDate) record.dtCacheDate = now;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *record.dtCacheDate).count();
    return static_cast<uint32_t>(seconds < 0 ? -seconds : seconds);
}

bool sameWholeSeconds(platform::Date a, platform::Date b) {
    return VTDate::secondsSince1970(a) == VTDate::secondsSince1970(b);
}

// Whether the server's record says the item is as the cached one knows it: the same
// modification and access dates in whole seconds and the same size.
bool sameServerState(const VTFileSystemObject& server, const VTFileSystemObject& cached) {
    return sameWholeSeconds(server.GetModificationDate(), cached.GetModificationDate()) &&
           sameWholeSeconds(server.GetLastAccessDate(), cached.GetLastAccessDate()) &&
           server.fileSize() == cached.fileSize();
}

// The cached record `into` takes what a new record of the same item says (its use count
// stays: handles count on it); its cache date is left to the caller.
void takeServerState(VTFileSystemObject& into, const VTFileSystemObject& from) {
    into.strDisplayName = from.strDisplayName;
    into.strVolumePathAndName = from.strVolumePathAndName;
    into.strCachePathAndName = from.strCachePathAndName;
    into.strRemotePathAndName = from.strRemotePathAndName;
    into.dictAttributes = from.dictAttributes;
    into.bPrecomposed = from.bPrecomposed;
    into.strLinkDestPathAndName = from.strLinkDestPathAndName;
    into.attrExtended = from.attrExtended;
    into.setOfEntries = from.setOfEntries;
}

std::optional<std::vector<std::string>> localNames(const std::string& folder) {
    return platform::FileManager::shared().contentsOfDirectory(folder);
}

}  // namespace

// ---- Creation ----

VTInetCacheMgr::VTInetCacheMgr(std::shared_ptr<VTSiteParams> params)
    : siteParams(std::move(params)),
      localRootPath_(siteParams->GetSiteCachePath()),
      // Beside the site's cache folder; made from the checked folder name, so an odd
      // unique id never becomes part of a path.
      dirty_(VTUTIL_DelSlash(localRootPath_) + ".dirty") {
    arrayOfOpenInetEngines.reserve(100);
    // The names that copies not uploaded yet are to get on the server (the ones they were
    // made with) outlive the helper in the journal: what no listing says otherwise is
    // recorded again, so that the upload sends those bytes.
    for (const auto& [volumePath, serverPath] : dirty_.serverPaths()) {
        const std::vector<std::string> names = platform::path::componentsOf(volumePath);
        const std::vector<std::string> spelled = platform::path::componentsOf(serverPath);
        if (names.size() != spelled.size()) continue;
        std::string key;
        for (size_t i = 0; i < names.size(); ++i) {
            key += "/" + names[i];
            if (spelled[i] != names[i] && volumeForm(spelled[i]) == names[i] &&
                !siteParams->precomposeMapValueForKey(key))
                recordSpelling(key, spelled[i]);
        }
    }
}

VTInetCacheMgr::~VTInetCacheMgr() { stopProbing(); }

void VTInetCacheMgr::setOpenFileQuery(std::function<bool(const std::string& localPath)> query) {
    std::lock_guard<std::recursive_mutex> g(pLock);
    isOpen_ = std::move(query);
}

std::string VTInetCacheMgr::localPathFor(const std::string& volumePath) const {
    std::string root = VTUTIL_DelSlash(localRootPath_);
    size_t end = volumePath.find_last_not_of('/');
    if (end == std::string::npos) return root;
    std::string path = volumePath.substr(0, end + 1);
    return path.front() == '/' ? root + path : root + "/" + path;
}

// ---- Local-only names ----

bool VTInetCacheMgr::isFileLocalOnly(const std::string& path) const {
    const std::string name = lastComponentOf(path);
    // Names that mean something only to macOS (".hidden" is a real file elsewhere: file
    // managers keep the names they hide in it).
    for (const char* fixed : {".apdisk", ".DS_Store", "mach_kernel", "Backups.backupdb", ".Trashes"})
        if (equalsIgnoringCase(name, fixed)) return true;
    for (const char* prefix : {".fuse_hidden", "Word Work File ", "._"})
        if (beginsWith(name, prefix)) return true;
    if (beginsWith(path, "/.TemporaryItems")) return true;
    const size_t xlsx = path.find(".xlsx");
    if (xlsx != std::string::npos && xlsx + 5 == path.size() && path.find("/~$") != std::string::npos) return true;
    return false;
}

// ---- Server spellings ----

std::string VTInetCacheMgr::volumeForm(const std::string& path) {
    return platform::text::isAscii(path) ? path : platform::text::nfd(path);
}

std::string VTInetCacheMgr::remotePathFor(const std::string& volumePath) const {
    // Only a name with letters beyond ASCII can have another spelling.
    if (platform::text::isAscii(volumePath)) return volumePath;
    const std::string form = volumeForm(volumePath);
    std::string key, remote;
    for (const std::string& component : platform::path::componentsOf(form)) {
        key += "/" + component;
        const std::optional<std::string> spelled =
            platform::text::isAscii(component) ? std::nullopt : siteParams->precomposeMapValueForKey(key);
        remote += "/" + (spelled ? lastComponentOf(*spelled) : component);
    }
    if (remote.empty()) return form;
    return form.back() == '/' ? remote + "/" : remote;
}

std::string VTInetCacheMgr::listedName(const std::string& folder, const std::string& entry) const {
    if (platform::text::isAscii(entry)) return entry;
    const std::string folderForm = VTUTIL_DelSlash(volumeForm(folder.empty() ? std::string("/") : folder));
    const std::optional<std::string> spelled =
        siteParams->precomposeMapValueForKey((folderForm == "/" ? "" : folderForm) + "/" + entry);
    return spelled ? lastComponentOf(*spelled) : entry;
}

void VTInetCacheMgr::recordSpelling(const std::string& volumePath, const std::string& serverName) {
    // A name spelled as its volume form needs no entry.
    if (serverName == lastComponentOf(volumePath)) {
        siteParams->removePrecomposeMapValueForKey(volumePath);
        return;
    }
    const std::string parent = remotePathFor(parentOf(volumePath));
    siteParams->setPrecomposeMapValue(volumePath, (parent == "/" ? "" : parent) + "/" + serverName);
}

std::optional<std::string> VTInetCacheMgr::spellAsGiven(const std::string& givenPath) {
    const std::string key = VTUTIL_DelSlash(volumeForm(givenPath));
    std::optional<std::string> before = siteParams->precomposeMapValueForKey(key);
    if (key != "/" && !key.empty()) recordSpelling(key, lastComponentOf(givenPath));
    return before;
}

void VTInetCacheMgr::restoreSpelling(const std::string& volumePath, const std::optional<std::string>& previous) {
    const std::string key = VTUTIL_DelSlash(volumeForm(volumePath));
    if (previous) siteParams->setPrecomposeMapValue(key, *previous);
    else siteParams->removePrecomposeMapValueForKey(key);
}

void VTInetCacheMgr::forgetSpellings(const std::string& volumePath) {
    const std::string key = VTUTIL_DelSlash(volumeForm(volumePath));
    siteParams->removePrecomposeMapValueForKey(key);
    siteParams->takePrecomposeMapValuesBelow(key);
}

void VTInetCacheMgr::moveSpellingsBelow(const std::string& from, const std::string& to) {
    const std::string fromKey = VTUTIL_DelSlash(volumeForm(from)), toKey = VTUTIL_DelSlash(volumeForm(to));
    siteParams->takePrecomposeMapValuesBelow(toKey);  // what the destination held is gone
    // Shallow paths first, so that each one's folder is spelled anew before it.
    for (const auto& [key, spelled] : siteParams->takePrecomposeMapValuesBelow(fromKey))
        recordSpelling(toKey + key.substr(fromKey.size()), lastComponentOf(spelled));
}

// ---- Helpers ----

bool VTInetCacheMgr::listingsDescribeItems() const {
    // The WebDAV back end asks a listing for the same properties as one item's request.
    std::lock_guard<std::recursive_mutex> cacheGuard(pLock);
    return listingsCarryRecords_ && (siteParams->isServerDAV() || siteParams->isServerDAVS());
}

bool VTInetCacheMgr::usesFolderSlash() const {
    return siteParams->isServerS3() || siteParams->isServerDAV() || siteParams->isServerDAVS();
}

uint64_t VTInetCacheMgr::fetchProperties(const std::string& remotePath, VTFileSystemObjectPtr* record) {
    record->reset();
    VTEngineLease engine(*this);
    if (!engine) return VT_E_INET_CONNECT;
    return engine->inetGetProperties(remotePath, record);
}

VTFileSystemObjectPtr VTInetCacheMgr::fetchForLookup(const std::string& path) {
    std::string remote = remotePathFor(path);
    bool isFolder = false;
    if (usesFolderSlash() && platform::FileManager::shared().fileExists(localPathFor(path), &isFolder) && isFolder)
        remote = VTUTIL_AddSlash(remote);
    VTFileSystemObjectPtr record;
    fetchProperties(remote, &record);
    if (record) addFallbackPermissions(*record);
    return record;
}

bool VTInetCacheMgr::isOpenLocked(const VTFileSystemObject& record, const std::string& volumePath) {
    if (record.iUseCount > 0) return true;
    std::function<bool(const std::string&)> isOpen;
    {
        std::lock_guard<std::recursive_mutex> cacheGuard(pLock);
        isOpen = isOpen_;
    }
    return isOpen && isOpen(localPathFor(volumePath));
}

bool VTInetCacheMgr::isDirtyLocked(const VTFileSystemObject& record, const std::string& volumePath) {
    return record.isFolder() ? dirty_.isDirtyBelow(volumePath) : dirty_.isDirty(volumePath);
}

std::optional<platform::Dict> VTInetCacheMgr::dirtyCopyAttributes(const std::string& volumePath) {
    if (!dirty_.isDirty(volumePath)) return std::nullopt;
    std::optional<platform::Dict> attributes =
        platform::FileManager::shared().attributesOfItem(localPathFor(volumePath));
    if (!attributes) return std::nullopt;
    auto type = attributes->find(platform::NSFileType);
    if (type == attributes->end() || !(type->second == platform::Value(platform::NSFileTypeRegular)))
        return std::nullopt;
    return attributes;
}

VTLockedRecord VTInetCacheMgr::localOnlyLookup(const std::string& path) {
    const std::string key = cacheKey(path);
    if (VTFileSystemObjectPtr cached = cachedRecord(key)) return lockedInOrder(cached);

    platform::FileManager& fm = platform::FileManager::shared();
    const std::string local = localPathFor(path);
    std::optional<platform::Dict> attributes = fm.attributesOfItem(local);
    if (!attributes) return {};

    // Made whole before the cache holds it (not stamped: it stays one hour old).
    auto record = VTFileSystemObject::create(*attributes, path, local, path);
    std::vector<char> names(kExtendedAttributeListSize, 0);
    ssize_t listed = ::llistxattr(local.c_str(), names.data(), names.size());
    for (ssize_t at = 0; listed > 0 && at < listed;) {
        std::string name(names.data() + at);
        at += static_cast<ssize_t>(name.size()) + 1;
        if (name.empty()) continue;
        ssize_t size = ::lgetxattr(local.c_str(), name.c_str(), nullptr, 0);
        if (size <= 0) continue;
        platform::Data value(static_cast<size_t>(size));
        ssize_t read = ::lgetxattr(local.c_str(), name.c_str(), value.data(), value.size());
        if (read > 0) {
            value.resize(static_cast<size_t>(read));
            record->attrExtended[name] = std::move(value);
        }
    }

    if (record->isFolder()) {
        std::set<std::string> entries;
        if (auto here = localNames(local)) entries.insert(here->begin(), here->end());
        record->setOfEntries = std::move(entries);
    }
    {
        // Another lookup of the name may have been first.
        std::lock_guard<std::recursive_mutex> cacheGuard(pLock);
        VTFileSystemObjectPtr& slot = filesysObjectCache[key];
        if (!slot) slot = record;
        record = slot;
    }
    return lockedInOrder(record);
}

VTFileSystemObjectPtr VTInetCacheMgr::cachedRecord(const std::string& key) {
    std::lock_guard<std::recursive_mutex> cacheGuard(pLock);
    auto cached = filesysObjectCache.find(key);
    return cached == filesysObjectCache.end() ? nullptr : cached->second;
}

int VTInetCacheMgr::waitingLookups() {
    std::lock_guard<std::recursive_mutex> cacheGuard(pLock);
    return waitingLookups_;
}

bool VTInetCacheMgr::listingFailed(const std::string& key) {
    std::lock_guard<std::recursive_mutex> cacheGuard(pLock);
    return failedListings_.count(key) > 0;
}

VTFileSystemObjectPtr VTInetCacheMgr::storeIfAbsent(const std::string& key, const VTFileSystemObjectPtr& record) {
    {
        VTObjectGuard hold = lockInOrder(*record);
        record->dtCacheDate = VTClock::now();
    }
    std::lock_guard<std::recursive_mutex> cacheGuard(pLock);
    VTFileSystemObjectPtr& slot = filesysObjectCache[key];
    if (!slot) slot = record;
    return slot;
}

VTFileSystemObjectPtr VTInetCacheMgr::fetchOnce(const std::string& path, bool asItem, bool evenWhenCached) {
    const std::string key = cacheKey(path);
    const std::string flightKey = (asItem ? "item " : "parent ") + key;
    std::shared_ptr<PendingFetch> pending;
    bool asking = false;
    {
        std::lock_guard<std::recursive_mutex> cacheGuard(pLock);
        auto cached = filesysObjectCache.find(key);
        if (!evenWhenCached && cached != filesysObjectCache.end() && cached->second) return cached->second;
        std::shared_ptr<PendingFetch>& slot = fetches_[flightKey];
        if (!slot) {
            slot = std::make_shared<PendingFetch>();
            asking = true;
        }
        pending = slot;
        if (!asking) ++waitingLookups_;
    }
    if (!asking) {
        // Another lookup asks the server: its answer is ours.
        VTFileSystemObjectPtr answer;
        {
            std::unique_lock<std::mutex> g(pending->lock);
            pending->done.wait(g, [&] { return pending->finished; });
            answer = pending->record;
        }
        std::lock_guard<std::recursive_mutex> cacheGuard(pLock);
        --waitingLookups_;
        return answer;
    }

    // Whatever happens, the lookups waiting for this request go on (with what it stored).
    struct Finish {
        VTInetCacheMgr& cache;
        const std::string& flightKey;
        const std::shared_ptr<PendingFetch>& pending;
        VTFileSystemObjectPtr stored;
        ~Finish() {
            {
                std::lock_guard<std::recursive_mutex> cacheGuard(cache.pLock);
                cache.fetches_.erase(flightKey);
            }
            {
                std::lock_guard<std::mutex> g(pending->lock);
                pending->finished = true;
                pending->record = stored;
            }
            pending->done.notify_all();
        }
    } finish{*this, flightKey, pending, nullptr};

    VTFileSystemObjectPtr fetched = fetchForLookup(path);
    if (asItem) {
        // A copy whose changes have not reached the server is the file, as it is
        // here, whether the server has it or not (or cannot be asked).
        if (auto copy = dirtyCopyAttributes(path)) {
            if (fetched) fetched->dictAttributes = *copy;
            else fetched = VTFileSystemObject::create(*copy, path, localPathFor(path), path);
        }
    }
    // Asked for under the server's spelling, the record is stored under the path that
    // was looked up, where the next lookup finds it.
    if (fetched) finish.stored = storeIfAbsent(key, fetched);
    if (fetched && asItem && finish.stored != fetched) {
        // The item's own record says more than its folder's listing: the cached record
        // takes it in place (one record per path, which other threads may hold already).
        VTObjectGuard hold = lockInOrder(*finish.stored);
        takeServerState(*finish.stored, *fetched);
        finish.stored->dtCacheDate = VTClock::now();
    }
    return finish.stored;
}

// ---- Listings ----

uint64_t VTInetCacheMgr::fetchListing(const std::string& path, std::vector<std::string>* names,
                                      std::vector<VTFileSystemObjectPtr>* records) {
    VTEngineLease engine(*this);
    if (!engine) return VT_E_INET_CONNECT;
    return engine->inetDirectory(remotePathFor(path), names, records);
}

void VTInetCacheMgr::listFolder(VTFileSystemObject& folder, const std::string& path, const std::string& localFolder) {
    std::vector<std::string> names;
    std::vector<VTFileSystemObjectPtr> records;
    const uint64_t result = fetchListing(path, &names, &records);
    if (result == 0) {
        {
            std::lock_guard<std::recursive_mutex> cacheGuard(pLock);
            failedListings_.erase(cacheKey(path));
            if (!names.empty() && records.empty()) listingsCarryRecords_ = false;
        }
        applyListing(folder, path, localFolder, names, records, nullptr);
        return;
    }
    // A failed listing never says the folder is empty. It is asked for again at the next
    // listing request; meanwhile the folder answers what the cache knows of it (the
    // entries of an earlier answer, or its cached children) beside its local names, or,
    // when the cache knows nothing of it, the failure (listingUnanswered).
    const std::string key = cacheKey(path);
    std::set<std::string> entries;
    bool answered = false;
    {
        std::lock_guard<std::recursive_mutex> cacheGuard(pLock);
        // An entry set left by a failure that could not answer holds local names only.
        auto before = failedListings_.find(key);
        answered = folder.setOfEntries && (before == failedListings_.end() || before->second);
        if (answered) {
            entries = *folder.setOfEntries;
        } else {
            for (auto it = filesysObjectCache.upper_bound(key);
                 it != filesysObjectCache.end() && beginsWith(it->first, key);) {
                const size_t slash = it->first.find('/', key.size());
                if (slash == it->first.size() - 1 && it->second) {
                    entries.insert(lastComponentOf(VTUTIL_DelSlash(it->first)));
                    answered = true;
                }
                // The next child: the keys of a child's whole branch sort together.
                it = filesysObjectCache.upper_bound(it->first.substr(0, slash + 1) + '\xff');
            }
        }
        failedListings_[key] = answered;
    }
    if (answered)
        VTLogMsgWarning("The listing of %@ failed: it shows the %d entries known from before", path, entries.size());
    else
        VTLogMsgError("The listing of %@ failed and nothing of it is known: it answers an input/output error", path);
    if (auto here = localNames(localFolder)) entries.insert(here->begin(), here->end());
    // Without an answer the entry set holds the local names alone, which lookups of the
    // names in it use, and stays empty-handed for a listing of the folder.
    folder.setOfEntries = std::move(entries);
}

bool VTInetCacheMgr::listingUnanswered(const std::string& path) {
    std::lock_guard<std::recursive_mutex> cacheGuard(pLock);
    auto failed = failedListings_.find(cacheKey(path));
    return failed != failedListings_.end() && !failed->second;
}

// Takes a listing into the cache: the folder's entry set becomes the listed names and the
// names of its local folder; a listed item the cache does not hold yet is stored, and a
// cached one gets the listed attributes and a fresh cache date. The record
// `judgedByCaller` (the one whose refresh asked for the listing) is left to the caller,
// and so is a cached child that another thread holds: the listing never waits for it, it
// keeps its record until its own refresh. Runs under the folder's lock; takes the cache
// lock, under which it only tries the children's locks.
VTInetCacheMgr::ListedFolder VTInetCacheMgr::applyListing(VTFileSystemObject& folder, const std::string& path,
                                                          const std::string& localFolder,
                                                          const std::vector<std::string>& names,
                                                          const std::vector<VTFileSystemObjectPtr>& records,
                                                          const VTFileSystemObject* judgedByCaller) {
    ListedFolder listed;
    std::lock_guard<std::recursive_mutex> cacheGuard(pLock);
    const std::string folderPath = VTUTIL_DelSlash(path.empty() ? std::string("/") : path);
    for (const std::string& name : names) {
        if (!isUsableName(name)) {
            VTLogMsgWarning("Skipping a server entry whose name cannot be a file name: \"%@\" in %@", name, path);
            continue;
        }
        // Local-only names live in the local cache folder alone.
        if (isFileLocalOnly(folderPath + "/" + name)) continue;
        // The name is matched in its volume form and shown as the server wrote it (the
        // first spelling listed, should the server hold the name in two forms).
        const std::string form = volumeForm(name);
        if (listed.names.insert(form).second && !platform::text::isAscii(name))
            recordSpelling(volumeForm(folderPath) + "/" + form, name);
    }
    std::set<std::string> entries = listed.names;
    if (auto here = localNames(localFolder)) entries.insert(here->begin(), here->end());
    folder.setOfEntries = std::move(entries);

    const platform::Date now = VTClock::now();
    for (const VTFileSystemObjectPtr& item : records) {
        if (!item) continue;
        const std::string name = lastComponentOf(item->strVolumePathAndName);
        if (!isUsableName(name) ||
            platform::text::nfd(item->strVolumePathAndName) != platform::text::nfd(folderPath + "/" + name))
            continue;  // a name with "/", ".", ".." or none at all: never a record of this folder
        const std::string volumePath = platform::text::nfd(item->strVolumePathAndName);
        if (isFileLocalOnly(volumePath)) continue;

        const std::string key = cacheKey(volumePath);
        listed.records[key] = item;
        auto cached = filesysObjectCache.find(key);
        if (cached == filesysObjectCache.end() || !cached->second) {
            if (auto copy = dirtyCopyAttributes(volumePath)) item->dictAttributes = *copy;
            item->dtCacheDate = now;
            filesysObjectCache[key] = item;
            continue;
        }
        VTFileSystemObjectPtr record = cached->second;
        if (record.get() == judgedByCaller) continue;
        VTObjectGuard guard(record->objectLock, std::try_to_lock);
        if (!guard.owns_lock()) continue;
        record->dtCacheDate = now;
        // A copy with changes the server has not seen yet is newer than anything the
        // server can say about it.
        if (!record->isFolder() && dirty_.isDirty(volumePath)) continue;
        // A folder whose date or size changed may hold other names now: it is listed
        // again when it is asked for.
        if ((record->isFolder() || item->isFolder()) && !sameServerState(*item, *record))
            record->setOfEntries.reset();
        record->dictAttributes = item->dictAttributes;
    }
    return listed;
}

// The refresh of an expired record by listing its parent folder again, which brings the
// folder's other cached children up to date at the same time. Answers false where this
// does not apply and the record's own properties are to be fetched instead: the root, a
// local-only item, a record that the cache does not hold under its own path, a parent
// that is not cached or has never been listed, and a listing that names the item without
// a record for it. Otherwise *result is the listing's code and, after a listing that
// worked, *fresh is the item's record in it (none when the listing does not name it).
// Runs with the record's lock held by the caller; takes the parent folder's lock (a
// record's lock may wait for its parent's, never the other way round) but not across
// the listing request, so that lookups in the folder go on meanwhile.
bool VTInetCacheMgr::refreshThroughParent(VTFileSystemObject& record, const std::string& volumePath,
                                          uint64_t* result, VTFileSystemObjectPtr* fresh) {
    const std::string key = cacheKey(volumePath);
    if (key == "/" || isFileLocalOnly(volumePath)) return false;
    const std::string folderPath = parentOf(volumePath);
    const std::string folderKey = cacheKey(folderPath);
    VTFileSystemObjectPtr parent;
    {
        std::lock_guard<std::recursive_mutex> cacheGuard(pLock);
        auto self = filesysObjectCache.find(key);
        if (self == filesysObjectCache.end() || self->second.get() != &record) return false;
        auto cachedParent = filesysObjectCache.find(folderKey);
        if (cachedParent == filesysObjectCache.end() || !cachedParent->second ||
            cachedParent->second.get() == &record)
            return false;
        if (!listingsCarryRecords_) return false;
        parent = cachedParent->second;
    }
    {
        VTObjectGuard parentHold = lockInOrder(*parent);
        if (!parent->isFolder() || !parent->setOfEntries) return false;
    }

    // The folder is named as a lookup lists it.
    const std::string listPath = VTUTIL_AddSlash(folderPath);
    std::vector<std::string> names;
    std::vector<VTFileSystemObjectPtr> records;
    *result = fetchListing(listPath, &names, &records);
    // A listing that failed says nothing about the folder's items (least of all that
    // they are gone): the folder and its children stay as they were.
    if (*result != 0) return true;

    VTObjectGuard parentHold = lockInOrder(*parent);
    bool namesOnly = false;
    {
        std::lock_guard<std::recursive_mutex> cacheGuard(pLock);
        // The folder went away or was replaced while it was listed: the record asks for
        // itself.
        if (cachedRecord(folderKey) != parent) return false;
        failedListings_.erase(cacheKey(listPath));
        if (!names.empty() && records.empty()) {
            // Names without records: this back end's listings cannot refresh an item, and
            // listing the folder again for each of them would cost more than asking for it.
            listingsCarryRecords_ = false;
            namesOnly = true;
        }
    }
    if (namesOnly) {
        applyListing(*parent, listPath, localPathFor(folderPath), names, records, &record);
        return false;
    }
    const ListedFolder listed = applyListing(*parent, listPath, localPathFor(folderPath), names, records, &record);
    dropVanishedChildren(folderKey, listed, &record);

    auto mine = listed.records.find(key);
    if (mine != listed.records.end()) {
        *fresh = mine->second;
        return true;
    }
    if (listed.names.count(lastComponentOf(volumePath))) return false;
    fresh->reset();
    return true;
}

// The cached children of a folder that a listing which worked no longer names. Each one
// whose own time-out has passed is judged as its own refresh would judge a missing item:
// dropped with its clean copy, but kept while it is open or its copy dirty. The others
// are left until their own refresh, and so is one that another thread holds (it is in
// use; the listing does not wait for it). The record `judgedByCaller` is left to the
// caller. Runs under the folder's lock.
void VTInetCacheMgr::dropVanishedChildren(const std::string& folderKey, const ListedFolder& listed,
                                          const VTFileSystemObject* judgedByCaller) {
    std::vector<std::pair<std::string, VTFileSystemObjectPtr>> vanished;
    {
        std::lock_guard<std::recursive_mutex> cacheGuard(pLock);
        for (auto it = filesysObjectCache.upper_bound(folderKey);
             it != filesysObjectCache.end() && beginsWith(it->first, folderKey);) {
            const std::string& key = it->first;
            const size_t slash = key.find('/', folderKey.size());
            if (slash != key.size() - 1) {
                // Further below: the keys of a child's whole branch sort together, and no
                // key in UTF-8 holds the byte 0xFF.
                it = filesysObjectCache.upper_bound(key.substr(0, slash + 1) + '\xff');
                continue;
            }
            if (it->second && it->second.get() != judgedByCaller && !listed.records.count(key) &&
                !listed.names.count(platform::text::nfd(lastComponentOf(key))))
                vanished.emplace_back(key, it->second);
            ++it;
        }
    }

    for (const auto& [key, record] : vanished) {
        const std::string path = VTUTIL_DelSlash(key);
        if (isFileLocalOnly(path)) continue;
        VTObjectGuard hold(record->objectLock, std::try_to_lock);
        if (!hold.owns_lock()) continue;
        // Listed under the server's spelling of its name.
        if (listed.names.count(lastComponentOf(platform::text::nfd(record->strVolumePathAndName)))) continue;
        if (!isExpiredLocked(*record)) continue;
        const bool open = isOpenLocked(*record, path);
        if (open || isDirtyLocked(*record, path)) {
            VTLogMsgWarning("%@ is gone on the server but stays: %@", record->strVolumePathAndName,
                            open ? "it is open" : "it has changes not uploaded yet");
            if (!carriesNoServerDates(*record)) record->dtCacheDate = VTClock::now();
            continue;
        }
        console(platform::format("Time to update cache object: %@", record->strDisplayName));
        platform::FileManager::shared().removeItem(localPathFor(path));
        hold.unlock();
        dropRecord(key, record);
    }
}

bool VTInetCacheMgr::isExpiredLocked(VTFileSystemObject& record) {
    if (carriesNoServerDates(record)) return true;  // asked for at every lookup
    if (siteParams->iInetCacheMode == 0) return false;
    const int64_t timeout =
        record.isFolder() ? siteParams->iInetCacheFolderTimeout : siteParams->iInetCacheFileTimeout;
    return static_cast<int64_t>(timeInCache(record)) > timeout;
}

// ---- Lookup ----

VTObjectGuard VTInetCacheMgr::lockInOrder(VTFileSystemObject& record) {
    return VTObjectGuard(record.objectLock);
}

VTLockedRecord VTInetCacheMgr::lockedInOrder(VTFileSystemObjectPtr record) {
    return VTLockedRecord(std::move(record));
}

VTLockedRecord VTInetCacheMgr::findObjectInCache(const std::string& path) { return findObjectInCache(path, false); }

VTLockedRecord VTInetCacheMgr::cachedObject(const std::string& path) {
    for (;;) {
        VTFileSystemObjectPtr cached = cachedRecord(cacheKey(path));
        if (!cached) return {};
        VTLockedRecord answer = lockedInOrder(cached);
        if (cachedRecord(cacheKey(path)) == cached) return answer;
    }
}

VTLockedRecord VTInetCacheMgr::findObjectInCache(const std::string& path, bool fillit) {
    // Lookups run together; a namespace change waits until none runs, and a lookup of a
    // name that a change claims waits for its end.
    VTSharedLookup lookup(namespace_, path);
    VTLockedRecord answer;
    try {
        if (isFileLocalOnly(path)) return localOnlyLookup(path);
        const std::string key = cacheKey(path);
        // Again when the record found was dropped or replaced while this lookup waited for it.
        for (;;) {
            if (VTFileSystemObjectPtr cached = cachedRecord(key)) {
                // Waits for this record only, holding no other lock.
                answer = lockedInOrder(cached);
                if (cachedRecord(key) != cached) {
                    answer.unlock();
                    continue;
                }
                cacheSyncObject(answer);
                if (!answer) return {};
                if (fillit && answer->isFolder() && (!answer->setOfEntries || listingFailed(key)))
                    listFolder(*answer, path, localPathFor(path));
                return answer;
            }

            // Lookups of the same folder wait for its lock, and so for the one refresh or
            // listing that it needs.
            const std::string parentOfPath = parentOf(path);
            VTLockedRecord parent;
            if (VTFileSystemObjectPtr cachedParent = cachedRecord(cacheKey(parentOfPath)))
                parent = lockedInOrder(cachedParent);
            else if (VTFileSystemObjectPtr fetched = fetchOnce(parentOfPath, false, false))
                parent = lockedInOrder(fetched);
            if (parent && cachedRecord(cacheKey(parentOfPath)) != parent.get()) {
                // Dropped or replaced while this lookup waited for it.
                parent.unlock();
                continue;
            }

            bool listedHere = false;
            if (parent) {
                cacheSyncObject(parent);
                const std::string listPath = VTUTIL_AddSlash(parentOfPath);
                if (parent && (!parent->setOfEntries || listingFailed(cacheKey(listPath)))) {
                    listFolder(*parent, listPath, localPathFor(parentOfPath));
                    listedHere = true;
                }
            }
            const bool named =
                parent && parent->setOfEntries && parent->setOfEntries->count(lastComponentOf(path)) > 0;
            const VTFileSystemObjectPtr parentRecord = parent.get();
            // The item's own request holds no folder: lookups of its siblings go on.
            parent.unlock();

            if (named) {
                // After a listing of its own the lookup asks for the item's record, unless
                // the listing brought one that says all the item's own would; one that
                // found the folder listed takes a record that another lookup stored
                // meanwhile.
                const bool askAgain = listedHere && !(listingsDescribeItems() && cachedRecord(key));
                if (VTFileSystemObjectPtr fetched = fetchOnce(path, true, askAgain)) {
                    answer = lockedInOrder(fetched);
                    if (cachedRecord(key) != fetched) {
                        answer.unlock();
                        continue;
                    }
                }
            }

            if (!answer) {
                if (localPathFor(path) == localPathFor(parentOfPath)) {
                    if (parentRecord) answer = lockedInOrder(parentRecord);
                } else {
                    VTLogMsgWarning("Item not found in cache: %@, probably does not exist", path);
                }
                return answer;
            }
            // A folder looked up to be listed is listed before it is handed back.
            if (fillit && answer->isFolder() && !answer->setOfEntries) listFolder(*answer, path, localPathFor(path));
            return answer;
        }
    } catch (const std::exception& e) {
        VTLogException(kClassName, "findObjectInCache:fillit:", __LINE__, e);
    } catch (...) {
        VTLogUnknownException(kClassName, "findObjectInCache:fillit:", __LINE__);
    }
    return answer;
}

// ---- A server that does not answer ----

bool VTInetCacheMgr::unknownWhileNotAnswering(const std::string& path) {
    if (!notAnswering_ || isFileLocalOnly(path)) return false;
    VTFileSystemObjectPtr parent = cachedRecord(cacheKey(parentOf(path)));
    if (!parent) return true;
    VTObjectGuard hold = lockInOrder(*parent);
    return !parent->setOfEntries.has_value();
}

// ---- Refresh ----

bool VTInetCacheMgr::peekFreshAttributes(const std::string& path, platform::Dict& attributes) {
    if (isFileLocalOnly(path)) return false;
    // Only tried: whoever holds the cache lock holds it for a moment, and the slow path
    // of the caller answers meanwhile.
    std::unique_lock<std::recursive_mutex> cacheGuard(pLock, std::try_to_lock);
    if (!cacheGuard.owns_lock()) return false;
    auto cached = filesysObjectCache.find(cacheKey(path));
    if (cached == filesysObjectCache.end()) return false;
    VTFileSystemObject& r = *cached->second;
    std::unique_lock<std::recursive_mutex> hold(r.objectLock, std::try_to_lock);
    if (!hold.owns_lock() || !r.dtCacheDate || isExpiredLocked(r)) return false;
    attributes = r.dictAttributes;
    return true;
}

uint64_t VTInetCacheMgr::cacheSyncObject(VTLockedRecord& record) {
    if (!record) return VT_E_EXCEPTION;
    VTFileSystemObjectPtr r = record.get();
    VTObjectGuard hold = lockInOrder(*r);
    try {
        if (r->iUseCount > 0)
            VTLogMsgWarning("WARNING: IN cacheSyncObject(%@) and the UseCount = %d", r->strDisplayName, r->iUseCount);

        const bool noDates = carriesNoServerDates(*r);
        if (!isExpiredLocked(*r)) return 0;

        console(platform::format("cache expired %@", r->strVolumePathAndName));
        // The path as the volume knows it (listed records carry the server's spelling).
        const std::string volumePath = platform::text::nfd(r->strVolumePathAndName);
        VTFileSystemObjectPtr fresh;
        uint64_t result = 0;
        // One listing of the parent refreshes the record and all its siblings. A record
        // without server dates is asked for at every lookup: it keeps its own request,
        // which costs less than listing its folder every time.
        if (noDates || !refreshThroughParent(*r, volumePath, &result, &fresh)) {
            std::string remote = remotePathFor(volumePath);
            if (usesFolderSlash() && r->isFolder()) remote = VTUTIL_AddSlash(remote);
            result = fetchProperties(remote, &fresh);
        }
        if (result != 0) {
            // A failed or cancelled request says nothing about the item: it stays as it
            // was, cache date included, so the next lookup asks again.
            if (serverNotAnswering()) {
                if (r->isFolder())
                    VTLogMsgWarning("%@: the server does not answer; its cached entries are shown and may be stale",
                                    volumePath);
                else if (platform::FileManager::shared().fileExists(localPathFor(volumePath)))
                    VTLogMsgWarning("%@: the server does not answer; its cached copy is used and may be stale",
                                    volumePath);
            }
            return result;
        }

        if (!noDates && fresh && sameServerState(*fresh, *r)) {
            r->dtCacheDate = VTClock::now();
            console(platform::format("cache object is OK, just touch the date: %@", r->strDisplayName));
            return result;
        }

        console(platform::format("Time to update cache object: %@", r->strDisplayName));
        const bool open = isOpenLocked(*r, volumePath);
        const bool dirty = isDirtyLocked(*r, volumePath);

        if (!fresh) {
            if (open || dirty) {
                VTLogMsgWarning("%@ is gone on the server but stays: %@", r->strVolumePathAndName,
                                open ? "it is open" : "it has changes not uploaded yet");
                if (!noDates) r->dtCacheDate = VTClock::now();
                return result;
            }
            platform::FileManager::shared().removeItem(localPathFor(volumePath));
            // Both holds go first (the caller gets nothing back to release): the parent's
            // lock is taken to forget the name. Only this record leaves the cache, not
            // one that took its place meanwhile.
            const std::string serverSpelling = r->strVolumePathAndName;
            hold.unlock();
            record.unlock();
            dropRecord(cacheKey(serverSpelling), r);
            if (volumePath != serverSpelling) dropRecord(cacheKey(volumePath), r);
            return result;
        }

        if (!r->isFolder() && dirty) {
            VTLogMsgWarning("%@ changed on the server while its copy has changes not uploaded yet; the copy's "
                            "attributes stay",
                            r->strVolumePathAndName);
            if (!noDates) r->dtCacheDate = VTClock::now();
            return result;
        }
        if (fresh->isFolder()) r->setOfEntries.reset();
        if (noDates) r->dtCacheDate.reset();
        else r->dtCacheDate = VTClock::now();
        r->dictAttributes = fresh->dictAttributes;
        addFallbackPermissions(*r);
        return result;
    } catch (const std::exception& e) {
        VTLogException(kClassName, "cacheSyncObject:", __LINE__, e);
    } catch (...) {
        VTLogUnknownException(kClassName, "cacheSyncObject:", __LINE__);
    }
    return VT_E_EXCEPTION;
}

// ---- Adding and removing ----

void VTInetCacheMgr::addObjectToCache(const VTFileSystemObjectPtr& record) {
    if (record) storeRecord(cacheKey(record->strVolumePathAndName), record);
}

void VTInetCacheMgr::storeRecord(const std::string& key, const VTFileSystemObjectPtr& record) {
    try {
        VTLogMsgDebug("VTInetCacheMgr::addObjectToCache(path=%@) -> ENTER", key);
        {
            VTObjectGuard hold = lockInOrder(*record);
            record->dtCacheDate = VTClock::now();
            {
                std::lock_guard<std::recursive_mutex> cacheGuard(pLock);
                filesysObjectCache[key] = record;
            }
            VTLogMsgDebug("addObjectToCache, Added %@ Object: displayname=[%@] strVolumePathAndName=[%@] size=%d",
                          record->fileType(), record->strDisplayName, record->strVolumePathAndName,
                          record->fileSize().value_or(0));
        }
        VTLogMsgDebug("VTInetCacheMgr::addObjectToCache(path=%@) -> EXIT", key);
    } catch (const std::exception& e) {
        VTLogException(kClassName, "addObjectToCache:", __LINE__, e);
    } catch (...) {
        VTLogUnknownException(kClassName, "addObjectToCache:", __LINE__);
    }
}

void VTInetCacheMgr::forgetName(const std::string& path) {
    // The parent's lock outside the cache lock, which never waits for a record.
    if (VTFileSystemObjectPtr parent = cachedRecord(cacheKey(parentOf(path)))) {
        VTObjectGuard hold = lockInOrder(*parent);
        if (parent->setOfEntries) parent->setOfEntries->erase(lastComponentOf(path));
    }
}

void VTInetCacheMgr::dropRecord(const std::string& key, const VTFileSystemObjectPtr& record) {
    {
        std::lock_guard<std::recursive_mutex> cacheGuard(pLock);
        auto cached = filesysObjectCache.find(key);
        if (cached == filesysObjectCache.end() || cached->second != record) return;
        filesysObjectCache.erase(cached);
        failedListings_.erase(key);
    }
    forgetName(VTUTIL_DelSlash(key));
}

void VTInetCacheMgr::removeObjectFromCache(const std::string& path, bool updateParentCache) {
    try {
        VTLogMsgDebug("VTInetCacheMgr::RemoveObjectFromCache(path=%@) -> ENTER", path);
        {
            std::lock_guard<std::recursive_mutex> cacheGuard(pLock);
            filesysObjectCache.erase(cacheKey(path));
            failedListings_.erase(cacheKey(path));
        }
        if (updateParentCache) forgetName(path);
        VTLogMsgDebug("VTInetCacheMgr::RemoveObjectFromCache(path=%@) -> EXIT", path);
    } catch (const std::exception& e) {
        VTLogException(kClassName, "removeObjectFromCache:updateParentCache:", __LINE__, e);
    } catch (...) {
        VTLogUnknownException(kClassName, "removeObjectFromCache:updateParentCache:", __LINE__);
    }
}

// ---- Moving and removing whole branches ----

std::vector<VTLockedRecord> VTInetCacheMgr::lockObjectsBelow(const std::string& path) {
    const std::string key = cacheKey(path);
    std::vector<VTFileSystemObjectPtr> below;
    {
        std::lock_guard<std::recursive_mutex> cacheGuard(pLock);
        for (auto it = filesysObjectCache.lower_bound(key); it != filesysObjectCache.end(); ++it) {
            if (it->first.compare(0, key.size(), key) != 0) break;
            if (it->first != key && it->second) below.push_back(it->second);
        }
    }
    // Waited for outside the cache lock, which never waits for a record; the caller claims
    // the path, so no lookup or other change takes the records below meanwhile.
    std::vector<VTLockedRecord> locked;
    locked.reserve(below.size());
    for (const VTFileSystemObjectPtr& record : below) {
        if (record->objectLock.try_lock()) {
            record->objectLock.unlock();
        } else {
            VTLogMsgInfo("%@ waits for %@, which is in use", path, record->strVolumePathAndName);
        }
        locked.push_back(lockedInOrder(record));
    }
    return locked;
}

void VTInetCacheMgr::moveObjectsInCache(const std::string& from, const std::string& to) {
    // A namespace change: no lookup runs while the records change places.
    std::lock_guard<VTNamespaceLock> change(namespace_);
    try {
        const std::string fromKey = cacheKey(from), toKey = cacheKey(to);
        if (fromKey == toKey) return;
        VTLogMsgDebug("VTInetCacheMgr::moveObjectsInCache(from=%@,to=%@)", from, to);
        std::vector<std::pair<std::string, VTFileSystemObjectPtr>> moving;
        {
            std::lock_guard<std::recursive_mutex> cacheGuard(pLock);
            for (auto it = filesysObjectCache.begin(); it != filesysObjectCache.end();) {
                if (sameOrBelow(it->first, toKey)) {
                    it = filesysObjectCache.erase(it);
                } else if (sameOrBelow(it->first, fromKey)) {
                    moving.emplace_back(it->first, it->second);
                    it = filesysObjectCache.erase(it);
                } else {
                    ++it;
                }
            }
            for (auto it = failedListings_.begin(); it != failedListings_.end();) {
                if (sameOrBelow(it->first, toKey) || sameOrBelow(it->first, fromKey)) it = failedListings_.erase(it);
                else ++it;
            }
            for (const auto& [key, record] : moving)
                if (record) filesysObjectCache[toKey + key.substr(fromKey.size())] = record;
        }
        // Each record under its own lock, outside the cache lock (it never waits for one).
        for (const auto& [key, record] : moving) {
            if (!record) continue;
            const std::string newKey = toKey + key.substr(fromKey.size());
            const std::string volumePath = newKey == "/" ? newKey : VTUTIL_DelSlash(newKey);
            VTObjectGuard hold = lockInOrder(*record);
            record->strVolumePathAndName = volumePath;
            record->strCachePathAndName = localPathFor(volumePath);
            record->strRemotePathAndName = volumePath;
            if (key == fromKey) {
                record->strDisplayName = lastComponentOf(volumePath);
                record->setOfEntries.reset();
                record->dtCacheDate = VTClock::now();
            }
        }
        forgetName(from);
        if (VTFileSystemObjectPtr newParent = cachedRecord(cacheKey(parentOf(to)))) {
            VTObjectGuard hold = lockInOrder(*newParent);
            if (newParent->setOfEntries) newParent->setOfEntries->insert(lastComponentOf(to));
        }
    } catch (const std::exception& e) {
        VTLogException(kClassName, "moveObjectsInCache:toPath:", __LINE__, e);
    } catch (...) {
        VTLogUnknownException(kClassName, "moveObjectsInCache:toPath:", __LINE__);
    }
}

void VTInetCacheMgr::addMadeFolder(const std::string& path) {
    if (isFileLocalOnly(path) || !listingsDescribeItems()) return;
    // What a listing would say of a collection made just now: a folder dated now (to the
    // second, as the server dates it), with the fallback permissions of a lookup.
    const platform::Date now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    platform::Dict attributes{{platform::NSFileType, platform::NSFileTypeDirectory},
                              {platform::NSFileCreationDate, now},
                              {platform::NSFileModificationDate, now},
                              {NSFileAccessDate, now}};
    const std::string local = localPathFor(path);
    auto record = VTFileSystemObject::create(attributes, path, local, path);
    addFallbackPermissions(*record);
    // Empty on the server: its entries are the names of its local folder.
    std::set<std::string> entries;
    if (auto here = localNames(local)) entries.insert(here->begin(), here->end());
    record->setOfEntries = std::move(entries);
    storeIfAbsent(cacheKey(path), record);
}

void VTInetCacheMgr::removeObjectsFromCache(const std::string& path) {
    std::lock_guard<VTNamespaceLock> change(namespace_);
    try {
        const std::string key = cacheKey(path);
        VTLogMsgDebug("VTInetCacheMgr::removeObjectsFromCache(path=%@)", path);
        {
            std::lock_guard<std::recursive_mutex> cacheGuard(pLock);
            for (auto it = filesysObjectCache.begin(); it != filesysObjectCache.end();) {
                if (sameOrBelow(it->first, key)) it = filesysObjectCache.erase(it);
                else ++it;
            }
            for (auto it = failedListings_.begin(); it != failedListings_.end();) {
                if (sameOrBelow(it->first, key)) it = failedListings_.erase(it);
                else ++it;
            }
        }
        if (key == "/") return;
        forgetName(path);
    } catch (const std::exception& e) {
        VTLogException(kClassName, "removeObjectsFromCache:", __LINE__, e);
    } catch (...) {
        VTLogUnknownException(kClassName, "removeObjectsFromCache:", __LINE__);
    }
}
