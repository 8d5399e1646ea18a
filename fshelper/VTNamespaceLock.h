// The gate between lookups and the operations that change the volume's namespace, and the
// claims of those operations on the names they change.
//
// Lookups pass the gate together (shared): none waits for another here, and a lookup that
// waits for a server or for a record waits only for that. A namespace change (create,
// move, remove, link) first claims the names it changes (claimNames): it waits until no
// other change claims one of them, a folder above one of them or a name below one, and
// until no lookup of one of them (or of a name below one) is under way; from then on a
// lookup of such a name waits, before it passes the gate, until the claim ends. The change
// then looks its names up (as a lookup, passing its own claims), asks the server holding
// no gate, and holds the gate alone (exclusive) only to change the cache: so that no lookup
// sees a half-made change, and a listing fetched before the server call is never applied
// after the cache took the change. The thread that holds the gate alone may look up and
// take it again (it is recursive for that thread). A lookup enters whenever no change
// holds the gate, also while a change waits for it: a thread that holds a record may still
// look up, and no lookup ever waits behind a change that itself waits for lookups. No
// lookup that has passed the gate waits for a record that a change holds: the change
// holds only the records of its claimed names (and below), whose lookups wait outside.
//
// Work that must not overlap a change of a name but need not wait for lookups (a
// download putting its copy in place) claims the name without waiting for lookups
// (claimNames with waitForLookups false).
//
// Lock order: a claim comes first, then this gate, then every other lock of the helper
// (the cache lock, a record's lock); a thread that holds the gate shared never takes it
// alone, and no thread claims names while it holds the gate or a record.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class VTNamespaceLock {
public:
    // Alone (BasicLockable, recursive for the holding thread).
    void lock();
    void unlock();
    // Together with other lookups, for a lookup of `path` (empty: of no name in
    // particular); waits first while another thread claims the path or a folder above it.
    // Answers whether the caller must call unlockShared (false for the thread that holds
    // the gate alone).
    bool lockShared(const std::string& path = {});
    void unlockShared(const std::string& path = {});
    // Claims the paths for the calling thread (see above); releaseNames gives them back.
    void claimNames(const std::vector<std::string>& paths, bool waitForLookups = true);
    void releaseNames(const std::vector<std::string>& paths);
    // How many lookups and claims wait for another thread's claim (for tests).
    int waitingForClaims();

private:
    bool claimedByOther(const std::string& path) const;
    bool overlapsClaimOrLookup(const std::vector<std::string>& paths, bool lookupsToo) const;

    std::mutex lock_;
    std::condition_variable released_;
    int readers_ = 0;
    int depth_ = 0;                // how often the holder took it alone
    std::thread::id holder_{};     // guarded by lock_
    // Guarded by lock_: the claimed names with the thread that claims each, the paths of
    // the lookups under way, and how many lookups and claims wait for a claim.
    std::multimap<std::string, std::thread::id> claims_;
    std::multimap<std::string, std::thread::id> lookups_;
    int waitingForClaims_ = 0;
};

// A lookup's pass through the gate for the time of the guard.
class VTSharedLookup {
public:
    explicit VTSharedLookup(VTNamespaceLock& gate, std::string path = {})
        : gate_(gate), path_(std::move(path)), entered_(gate.lockShared(path_)) {}
    ~VTSharedLookup() {
        if (entered_) gate_.unlockShared(path_);
    }
    VTSharedLookup(const VTSharedLookup&) = delete;
    VTSharedLookup& operator=(const VTSharedLookup&) = delete;

private:
    VTNamespaceLock& gate_;
    std::string path_;
    bool entered_;
};

// A change's claim on its names for the time of the guard.
class VTNameClaim {
public:
    VTNameClaim(VTNamespaceLock& gate, std::vector<std::string> paths, bool waitForLookups = true)
        : gate_(gate), paths_(std::move(paths)) {
        gate_.claimNames(paths_, waitForLookups);
    }
    ~VTNameClaim() { gate_.releaseNames(paths_); }
    VTNameClaim(const VTNameClaim&) = delete;
    VTNameClaim& operator=(const VTNameClaim&) = delete;

private:
    VTNamespaceLock& gate_;
    std::vector<std::string> paths_;
};
