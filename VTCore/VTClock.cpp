/*
 * Gives the current time from the system clock, or from a replacement function that tests install
 * under a lock.
 */
#include "VTClock.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace {
std::mutex g_lock;
std::shared_ptr<std::function<platform::Date()>> g_clock;
std::atomic<bool> g_replaced{false};
}  // namespace

platform::Date VTClock::now() {
    if (!g_replaced.load(std::memory_order_acquire)) return std::chrono::system_clock::now();
    std::shared_ptr<std::function<platform::Date()>> clock;
    {
        std::lock_guard<std::mutex> g(g_lock);
        // Copying the pointer keeps the function alive and lets it run without the lock, so it may
        // itself call setForTesting.
        clock = g_clock;
    }
    return clock ? (*clock)() : std::chrono::system_clock::now();
}

void VTClock::setForTesting(std::function<platform::Date()> clock) {
    std::lock_guard<std::mutex> g(g_lock);
    g_clock = clock ? std::make_shared<std::function<platform::Date()>>(std::move(clock)) : nullptr;
    g_replaced.store(g_clock != nullptr, std::memory_order_release);
}
