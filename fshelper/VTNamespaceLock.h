// The gate between lookups and the operations that change the volume's namespace.
//
// Lookups pass it together (shared): none waits for another here, and a lookup that
// waits for a server or for a record waits only for that. A namespace change (create,
// move, remove, link) holds it alone (exclusive) from its lookups to its end, so that no
// lookup sees a half-made change; the thread that holds it alone may look up and take it
// again (it is recursive for that thread). A lookup enters whenever no change holds the
// gate, also while a change waits for it: a thread that holds a record may still look
// up, and no lookup ever waits behind a change that itself waits for lookups.
//
// The change lock `changes_` is taken first by every change; it alone keeps the
// changes apart from work that must not overlap a change but need not wait for lookups
// (a download putting its copy in place).
//
// Lock order: this gate comes before every other lock of the helper (the cache lock,
// a record's lock); a thread that holds the gate shared never takes it alone.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

class VTNamespaceLock {
public:
    // Alone (BasicLockable, recursive for the holding thread).
    void lock();
    void unlock();
    // Together with other lookups; answers whether the caller must call unlockShared
    // (false for the thread that holds the gate alone).
    bool lockShared();
    void unlockShared();
    // Only the changes kept out: for work that must not overlap a namespace change.
    std::recursive_mutex& changesLock() { return changes_; }

private:
    std::recursive_mutex changes_;
    std::mutex lock_;
    std::condition_variable released_;
    int readers_ = 0;
    int depth_ = 0;                // how often the holder took it alone
    std::thread::id holder_{};     // guarded by lock_
};

// A lookup's pass through the gate for the time of the guard.
class VTSharedLookup {
public:
    explicit VTSharedLookup(VTNamespaceLock& gate) : gate_(gate), entered_(gate.lockShared()) {}
    ~VTSharedLookup() {
        if (entered_) gate_.unlockShared();
    }
    VTSharedLookup(const VTSharedLookup&) = delete;
    VTSharedLookup& operator=(const VTSharedLookup&) = delete;

private:
    VTNamespaceLock& gate_;
    bool entered_;
};
