#include "VTNamespaceLock.h"

void VTNamespaceLock::lock() {
    changes_.lock();
    std::unique_lock<std::mutex> g(lock_);
    if (holder_ == std::this_thread::get_id()) {
        ++depth_;
        return;
    }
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
    changes_.unlock();
}

bool VTNamespaceLock::lockShared() {
    std::unique_lock<std::mutex> g(lock_);
    if (holder_ == std::this_thread::get_id()) return false;
    released_.wait(g, [&] { return holder_ == std::thread::id{}; });
    ++readers_;
    return true;
}

void VTNamespaceLock::unlockShared() {
    bool last = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        last = --readers_ == 0;
    }
    if (last) released_.notify_all();
}
