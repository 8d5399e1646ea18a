// The record cache of one mounted site, and its pool of remote access engines.
//
// The cache holds the record of every remote file and folder the volume has met, keyed
// by volume path with one "/" appended ("/" for the root, "/a/b/" for /a/b). A lookup
// answers from the cache while a record is fresh, asks the server again when its time-out
// has passed, lists a folder whose child names are not known yet, and fetches an item's
// properties when its parent lists its name. An expired record whose parent folder has
// been listed is refreshed by listing that folder again, which refreshes its cached
// siblings too: looking at every item of a folder after the time-out costs one listing,
// not one request per item.
//
// Nothing the user wrote is lost: a refresh never drops a record or deletes a local copy
// while a handle has the file open or while the copy is dirty (see VTDirtyJournal), and
// a lookup finds every dirty copy, with the copy's attributes, whether the server has
// the file or not.
//
// Lock order (the helper's, always in this order): a namespace change's claim on its
// names, then the namespace gate (VTNamespaceLock: lookups pass it together, waiting
// outside while a change claims their name; a namespace change holds it alone only to
// change the cache after its server call), then records' own locks,
// then the cache lock `pLock`, then the pool lock `arrayOfOpenInetEnginesLock` (held only
// inside acquire and release), then an engine's lock (held by the thread that uses the
// engine for one remote call), then the open-file table's lock; the dirty journal's lock
// is a leaf.
//
// The cache lock guards the map of records, the failed listings, the listing kind and
// the requests in flight. It is held only to read or change them: never across a server
// call, and never while waiting for a record's lock (under it a record's lock is only
// tried). A lookup waits for a record's lock holding no other lock but, while it
// refreshes an expired record, its parent folder's (a record's lock may wait for its
// parent's, never for a child's: a listing only tries its children's locks, and a child
// that another thread holds keeps its record until its own refresh). Server calls run
// under the lock of the record they are about: the refresh of an expired record under
// the record's, a listing under the folder's (so that the lookups that need the same
// listing wait for it instead of asking again), and the request for a record the cache
// does not hold under no lock at all: the lookups of that path at the same time wait for
// the one request in flight, and lookups of other paths never wait for it. A namespace
// change may hold the records of the names it claims (and a move of a folder those of
// everything cached below it: lockObjectsBelow), across its server call too: their
// lookups wait for the claim before the gate, and no other change claims them.
// The pool lock only ever tries an engine's lock (it never waits for one); a thread that
// gives its engine back takes the pool lock while it still holds the engine. No network
// call runs under the pool lock: the disconnect of a dropped engine runs after it is
// released.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VTDirtyJournal.h"
#include "VTErrorHandler.h"
#include "VTFileSystemObject.h"
#include "VTInet.h"
#include "VTNamespaceLock.h"
#include "VTSiteParams.h"

// A record handed back by a lookup, with its lock held; the lock is given back when the
// guard goes away (or on unlock()).
class VTLockedRecord {
public:
    VTLockedRecord() = default;
    explicit VTLockedRecord(VTFileSystemObjectPtr record) : record_(std::move(record)) {
        if (record_) record_->lockObject();
    }
    ~VTLockedRecord() { unlock(); }
    VTLockedRecord(VTLockedRecord&& other) noexcept : record_(std::move(other.record_)) {}
    VTLockedRecord& operator=(VTLockedRecord&& other) noexcept {
        if (this != &other) {
            unlock();
            record_ = std::move(other.record_);
        }
        return *this;
    }
    VTLockedRecord(const VTLockedRecord&) = delete;
    VTLockedRecord& operator=(const VTLockedRecord&) = delete;

    explicit operator bool() const { return record_ != nullptr; }
    VTFileSystemObject* operator->() const { return record_.get(); }
    VTFileSystemObject& operator*() const { return *record_; }
    const VTFileSystemObjectPtr& get() const { return record_; }
    // Gives the lock back and forgets the record.
    void unlock() {
        if (record_) {
            record_->unlockObject();
            record_.reset();
        }
    }
    // Forgets the record without giving its lock back (the lock was given back already).
    void releaseWithoutUnlock() { record_.reset(); }

private:
    VTFileSystemObjectPtr record_;
};

// An engine taken from the pool for one remote call; given back when the lease ends.
class VTInetCacheMgr;
class VTEngineLease {
public:
    // While the server does not answer (VTInetCacheMgr::serverNotAnswering) the lease
    // holds no engine, so that the call fails at once, unless evenWhenNotAnswering (the
    // probe that finds out when it answers again).
    VTEngineLease(VTInetCacheMgr& cache, bool evenWhenNotAnswering = false);
    ~VTEngineLease();
    VTEngineLease(const VTEngineLease&) = delete;
    VTEngineLease& operator=(const VTEngineLease&) = delete;
    // Null when no engine could be made for the site.
    VTInet* operator->() const { return engine_.get(); }
    explicit operator bool() const { return engine_ != nullptr; }
    const std::shared_ptr<VTInet>& get() const { return engine_; }

private:
    VTInetCacheMgr& cache_;
    std::shared_ptr<VTInet> engine_;
};

class VTInetCacheMgr : public VTErrorHandler {
public:
    explicit VTInetCacheMgr(std::shared_ptr<VTSiteParams> params);
    ~VTInetCacheMgr() override;

    // The lookup without listing the item itself.
    VTLockedRecord findObjectInCache(const std::string& path);
    // The lookup; with fillit, a folder record without an entry set is listed first.
    VTLockedRecord findObjectInCache(const std::string& path, bool fillit);
    // The record the cache holds under the path, locked, as it is: never asks the server
    // (an expired record is not refreshed). For a namespace change that holds the gate.
    VTLockedRecord cachedObject(const std::string& path);
    void addObjectToCache(const VTFileSystemObjectPtr& record);
    void removeObjectFromCache(const std::string& path, bool updateParentCache);
    // A move: the records under `to` and below it are dropped (the destination is
    // replaced); the record under `from` and every record below it take the same place
    // below `to` (volume, local and remote paths rewritten, each under its own lock). The
    // moved record gets a fresh cache date and no entry set (a moved folder is listed
    // again when asked for). `from`'s name leaves its parent's entry set; `to`'s name
    // joins its parent's entry set when that folder has one.
    void moveObjectsInCache(const std::string& from, const std::string& to);
    // The records below the path (its own left out), each locked by the calling thread,
    // which waits for a thread that holds one (an upload of a file in the folder). Claim
    // the path first (VTNameClaim); the records stay locked until the guards go.
    std::vector<VTLockedRecord> lockObjectsBelow(const std::string& path);
    // A folder that the server has just made (so it is empty there): where a listing's
    // record says all there is to know of an item, the cache holds its record and its
    // entries from now on, so that its lookup and its listing ask the server nothing.
    // Nothing when the cache holds a record under the path already.
    void addMadeFolder(const std::string& path);
    // Drops the record under the path, every record below it, and the path's name from
    // its parent's entry set.
    void removeObjectsFromCache(const std::string& path);
    // Refreshes a record the caller holds locked. When the item is gone on the server
    // (and its copy is neither open nor dirty) the record is dropped, its clean copy
    // deleted, and the guard comes back empty. A failed or cancelled request keeps the
    // record as it was and answers the request's code (VT_E_INET_CONNECT when no engine
    // could be made).
    uint64_t cacheSyncObject(VTLockedRecord& record);
    // The attributes of a cached record that needs no refresh now, without asking the
    // server and without waiting for a record that another thread holds; false when
    // there is no such record (local-only names included). Never changes the cache.
    bool peekFreshAttributes(const std::string& path, platform::Dict& attributes);
    bool isFileLocalOnly(const std::string& path) const;
    // Whether the last listing of the folder failed and nothing of it was known from before
    // (no earlier answer, no cached child): its names are not known, and a listing of it
    // answers the failure rather than an empty folder.
    bool listingUnanswered(const std::string& path);
    // How many lookups wait for a request that another lookup of the same path has in
    // flight.
    int waitingLookups();

    // The engine pool. acquire answers an engine whose lock the caller holds (null when
    // the site has no engine); release gives it back.
    std::shared_ptr<VTInet> inetEngineAcquire(bool unused = false);
    void inetEngineRelease(const std::shared_ptr<VTInet>& engine);
    size_t engineCount() const;
    // Asks the operation that runs on each engine in use to stop (VTInet::inetCancel):
    // the helper is ending. Takes only the pool lock, and tries each engine's lock.
    void inetEngineInterruptAll();

    // ---- A server that does not answer ----
    // Once a call has gone unanswered for the profile's command time-out, the volume
    // stops waiting for the server: every engine lease comes back empty (the call fails
    // at once), so lookups answer from the cache and the rest fails at once, until a
    // probe in the background gets an answer again. Entering and leaving this state is
    // logged.
    bool serverNotAnswering() const { return notAnswering_.load(); }
    // Notes how an engine's last call ended (a lease does, when it gives its engine back).
    void noteEngineCall(const VTInet& engine);
    // Whether a lookup that found nothing found nothing because the server does not
    // answer: the path's folder has no known entries to tell.
    bool unknownWhileNotAnswering(const std::string& path);
    // Called (on the probe's thread) when the server answers again.
    void setAnswersAgainCallback(std::function<void()> callback);
    // How long the probe waits between two requests (tests make it short).
    void setProbeInterval(std::chrono::milliseconds interval);
    // Ends the probe (the helper is ending); waits for its thread.
    void stopProbing();

    // The namespace gate, for operations of the volume that change the namespace (create,
    // move, remove): they claim their names before their lookups, and hold the gate alone
    // only while they change the cache, which keeps every lookup out meanwhile.
    VTNamespaceLock& namespaceLock() { return namespace_; }

    // Whether a handle has the local file (or anything below a local folder) open;
    // installed by the volume, which owns the open-file table.
    void setOpenFileQuery(std::function<bool(const std::string& localPath)> query);

    // ---- Names as the server spells them ----
    // Volume paths and cache keys are in canonical decomposition (NFD), so that a name
    // typed in either form finds its item. The server keeps names as bytes: the site
    // profile's precompose map holds, for each item whose name the server spells in
    // other bytes than its volume path, the volume path and the server's path. A listing
    // records each name as the server wrote it, the volume each name it makes as it was
    // given; requests send those bytes and listings show them. The map does not outlive
    // the helper: the server paths that the dirty journal keeps for copies not uploaded
    // yet are recorded again at the start (where nothing is recorded for the name).
    // The form of a path that volume paths and keys use.
    static std::string volumeForm(const std::string& path);
    // The path a request for the item names: each component as the server spells it,
    // or as it is where nothing is recorded. A trailing "/" stays.
    std::string remotePathFor(const std::string& volumePath) const;
    // The name that a listing of the folder shows for one of its entries.
    std::string listedName(const std::string& folder, const std::string& entry) const;
    // Records the last component of `givenPath` as the server's name of the item at the
    // volume form of the path; answers what was recorded before (for restoreSpelling).
    std::optional<std::string> spellAsGiven(const std::string& givenPath);
    void restoreSpelling(const std::string& volumePath, const std::optional<std::string>& previous);
    // Forgets what is recorded for the path and everything below it.
    void forgetSpellings(const std::string& volumePath);
    // What is recorded below `from` moves below `to` (the moved item's own name stays
    // as the caller set it).
    void moveSpellingsBelow(const std::string& from, const std::string& to);

    const std::shared_ptr<VTSiteParams>& params() const { return siteParams; }
    const std::string& localRootPath() const { return localRootPath_; }
    // The local path of a volume path: the site's cache folder joined with it.
    std::string localPathFor(const std::string& volumePath) const;
    VTDirtyJournal& dirtyJournal() { return dirty_; }

private:
    // A record's lock, waited for in the order the header gives: the cache waits for
    // record locks only through these two. They are the only waits for a record's lock
    // that may happen while the thread holds another record's: a refresh waits for the
    // parent's while it holds the child's (never the other way round: a listing only
    // tries its children's locks), and a namespace change takes pairs of the names it
    // claims in either order (the claims serialise those). The thread sanitizer's
    // lock-order suppression names exactly these.
    static VTObjectGuard lockInOrder(VTFileSystemObject& record);
    static VTLockedRecord lockedInOrder(VTFileSystemObjectPtr record);
    VTLockedRecord localOnlyLookup(const std::string& path);
    // The record the cache holds under the key (the cache lock for a moment).
    VTFileSystemObjectPtr cachedRecord(const std::string& key);
    bool listingFailed(const std::string& key);
    // Stamps the record and stores it unless the cache holds one under the key already;
    // answers the one the cache holds.
    VTFileSystemObjectPtr storeIfAbsent(const std::string& key, const VTFileSystemObjectPtr& record);
    // The record of a path: asked for once for every lookup that wants it at the same
    // time, and stored (as a parent, only when the cache does not hold one). As an item, a dirty copy is the file with
    // the copy's attributes (also when the server does not have it). Answers the record
    // the cache then holds, none when there is no such item (or the request failed).
    // With evenWhenCached the server is asked also when the cache holds a record already
    // (which takes what the answer says).
    VTFileSystemObjectPtr fetchOnce(const std::string& path, bool asItem, bool evenWhenCached);
    // Drops the record under the key when it is still this one, and its name from the
    // parent's entry set.
    void dropRecord(const std::string& key, const VTFileSystemObjectPtr& record);
    // Takes the path's name out of its cached parent's entry set.
    void forgetName(const std::string& path);
    // The attributes of the local copy when the path is in the dirty journal and the copy
    // is a file: such a copy is the item, with its own size and dates, until its upload
    // succeeds (also when the server does not have it yet).
    std::optional<platform::Dict> dirtyCopyAttributes(const std::string& volumePath);
    // What a successful listing named: the usable names (decomposed, local-only names
    // left out) and the records by cache key.
    struct ListedFolder {
        std::set<std::string> names;
        std::map<std::string, VTFileSystemObjectPtr> records;
    };
    void listFolder(VTFileSystemObject& folder, const std::string& path, const std::string& localFolder);
    uint64_t fetchListing(const std::string& path, std::vector<std::string>* names,
                          std::vector<VTFileSystemObjectPtr>* records);
    ListedFolder applyListing(VTFileSystemObject& folder, const std::string& path, const std::string& localFolder,
                              const std::vector<std::string>& names, const std::vector<VTFileSystemObjectPtr>& records,
                              const VTFileSystemObject* judgedByCaller);
    bool refreshThroughParent(VTFileSystemObject& record, const std::string& volumePath, uint64_t* result,
                              VTFileSystemObjectPtr* fresh);
    void dropVanishedChildren(const std::string& folderKey, const ListedFolder& listed,
                              const VTFileSystemObject* judgedByCaller);
    bool isExpiredLocked(VTFileSystemObject& record);
    VTFileSystemObjectPtr fetchForLookup(const std::string& path);
    void storeRecord(const std::string& key, const VTFileSystemObjectPtr& record);
    uint64_t fetchProperties(const std::string& remotePath, VTFileSystemObjectPtr* record);
    bool usesFolderSlash() const;
    // Whether a listing's record of an item says all that the item's own request would:
    // then a lookup that listed the folder takes it without asking for the item again.
    bool listingsDescribeItems() const;
    bool isOpenLocked(const VTFileSystemObject& record, const std::string& volumePath);
    bool isDirtyLocked(const VTFileSystemObject& record, const std::string& volumePath);
    // Records `serverName` as the server's name of the item at the volume path.
    void recordSpelling(const std::string& volumePath, const std::string& serverName);

    std::shared_ptr<VTSiteParams> siteParams;
    std::map<std::string, VTFileSystemObjectPtr> filesysObjectCache;
    VTNamespaceLock namespace_;
    mutable std::recursive_mutex pLock;
    // A request for a record the cache does not hold, which other lookups of the path
    // wait for.
    struct PendingFetch {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        VTFileSystemObjectPtr record;
    };
    // Guarded by the cache lock: the requests in flight, by kind and cache key, and how
    // many lookups wait for one of them.
    std::map<std::string, std::shared_ptr<PendingFetch>> fetches_;
    int waitingLookups_ = 0;
    std::vector<std::shared_ptr<VTInet>> arrayOfOpenInetEngines;
    mutable std::recursive_mutex arrayOfOpenInetEnginesLock;
    std::string localRootPath_;
    VTDirtyJournal dirty_;
    std::function<bool(const std::string&)> isOpen_;
    // Keys of folders whose last listing failed, listed again at the next request, each
    // with whether the cache could answer for it meanwhile. Guarded by the cache lock.
    std::map<std::string, bool> failedListings_;
    // Whether the back end's listings carry the items' records (the local folder's give
    // names only): without them a listing refreshes nothing, and an expired record is
    // asked for on its own. Guarded by the cache lock.
    bool listingsCarryRecords_ = true;
    // How often the holding thread has taken each pooled engine (its lock is recursive).
    // Guarded by the pool lock.
    std::map<const VTInet*, int> engineHolds_;

    // The server that does not answer, and the probe. probeLock_ is a leaf: it guards
    // the fields below it and is never held across a server call.
    void runProbe();
    std::atomic<bool> notAnswering_{false};
    std::mutex probeLock_;
    std::condition_variable probeWake_;
    std::thread probe_;
    bool stopProbe_ = false;
    std::chrono::milliseconds probeInterval_{2000};
    std::function<void()> answersAgain_;
};
