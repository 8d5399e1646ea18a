/*
 * Keeps all gate state under one mutex: a reader count, one exclusive holder with its depth, and
 * two multimaps that tie claimed and looked-up paths to thread ids. Waiters for the gate and for
 * names share one condition variable and test their own condition again after each wake-up.
 * Entries belong to threads, so each pass or claim must be given back by the thread that took it,
 * with the same path.
 */
#include "VTNamespaceLock.h"

#include "platform/foundation/Path.h"

using platform::path::sameOrBelow;

void VTNamespaceLock::lock() {
    std::unique_lock<std::mutex> g(lock_);
    if (holder_ == std::this_thread::get_id()) {
        ++depth_;
        return;
    }
    // The reader count does not tell whose passes it holds, so a thread that is itself inside
    // shared would wait here forever.
    released_.wait(g, [&] { return readers_ == 0 && holder_ == std::thread::id{}; });
    holder_ = std::this_thread::get_id();
    depth_ = 1;
}

void VTNamespaceLock::unlock() {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (--depth_ == 0) holder_ = std::thread::id{};
    }
    released_.notify_all();
}

bool VTNamespaceLock::claimedByOther(const std::string& path) const {
    const std::thread::id me = std::this_thread::get_id();
    for (const auto& [claimed, owner] : claims_)
        if (owner != me && sameOrBelow(path, claimed)) return true;
    return false;
}

// Claims conflict in both directions, lookups in one: with /a/b wanted, another thread's claim on
// /a or /a/b/c blocks, but its lookup of /a does not.
bool VTNamespaceLock::overlapsClaimOrLookup(const std::vector<std::string>& paths, bool lookupsToo) const {
    const std::thread::id me = std::this_thread::get_id();
    for (const std::string& path : paths) {
        for (const auto& [claimed, owner] : claims_)
            if (owner != me && (sameOrBelow(path, claimed) || sameOrBelow(claimed, path))) return true;
        if (lookupsToo)
            for (const auto& [looked, owner] : lookups_)
                if (owner != me && !looked.empty() && sameOrBelow(looked, path)) return true;
    }
    return false;
}

bool VTNamespaceLock::lockShared(const std::string& path) {
    std::unique_lock<std::mutex> g(lock_);
    if (holder_ == std::this_thread::get_id()) return false;
    if (!path.empty() && claimedByOther(path)) {
        ++waitingForClaims_;
        released_.wait(g, [&] { return !claimedByOther(path); });
        --waitingForClaims_;
    }
    released_.wait(g, [&] { return holder_ == std::thread::id{}; });
    ++readers_;
    // An empty path is recorded too, but claims skip it; it holds back only lock().
    lookups_.emplace(path, std::this_thread::get_id());
    return true;
}

void VTNamespaceLock::unlockShared(const std::string& path) {
    {
        std::lock_guard<std::mutex> g(lock_);
        --readers_;
        auto [begin, end] = lookups_.equal_range(path);
        for (auto it = begin; it != end; ++it)
            if (it->second == std::this_thread::get_id()) {
                lookups_.erase(it);
                break;
            }
    }
    released_.notify_all();
}

void VTNamespaceLock::claimNames(const std::vector<std::string>& paths, bool waitForLookups) {
    std::unique_lock<std::mutex> g(lock_);
    if (overlapsClaimOrLookup(paths, waitForLookups)) {
        ++waitingForClaims_;
        released_.wait(g, [&] { return !overlapsClaimOrLookup(paths, waitForLookups); });
        --waitingForClaims_;
    }
    // All paths go in under the same lock as the check, so two overlapping changes never each get
    // half their names.
    for (const std::string& path : paths) claims_.emplace(path, std::this_thread::get_id());
}

void VTNamespaceLock::releaseNames(const std::vector<std::string>& paths) {
    {
        std::lock_guard<std::mutex> g(lock_);
        for (const std::string& path : paths) {
            auto [begin, end] = claims_.equal_range(path);
            for (auto it = begin; it != end; ++it)
                if (it->second == std::this_thread::get_id()) {
                    // One entry goes per path, so a name claimed twice stays claimed until its
                    // second release.
                    claims_.erase(it);
                    break;
                }
        }
    }
    released_.notify_all();
}

int VTNamespaceLock::waitingForClaims() {
    std::lock_guard<std::mutex> g(lock_);
    return waitingForClaims_;
}
