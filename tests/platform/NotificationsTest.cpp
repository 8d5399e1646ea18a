// The local notification centre, and the distributed one on the session bus (the tests
// run inside dbus-run-session).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Notifications.h"

namespace {

using platform::DistributedNotification;
using platform::DistributedNotificationCenter;
using platform::Notification;
using platform::NotificationCenter;
using namespace std::chrono_literals;

// Observers run in the order they were added, and one registered under the empty name hears every
// name.
TEST(NotificationCenter, DeliversByNameOnThePostingThread) {
    NotificationCenter center;
    std::vector<std::string> seen;
    const auto poster = std::this_thread::get_id();
    bool onPoster = true;
    // The returned callback copies who, because that parameter is gone once record returns; the
    // other captures refer to locals of the test that outlive the posts.
    auto record = [&](const std::string& who) {
        return [&, who](const Notification& n) {
            onPoster = onPoster && std::this_thread::get_id() == poster;
            // Every post in this test carries a path, since at() expects the key to be there.
            seen.push_back(who + ":" + n.name + ":" + n.object + ":" + n.userInfo.at("path").stringValue());
        };
    };
    auto a = center.addObserver("A", record("first"));
    center.addObserver("", record("all"));
    center.addObserver("B", record("b"));
    center.addObserver("A", record("second"));

    // The result is compared straight after the post with no waiting, so delivery must be finished
    // when post returns.
    center.post("A", "sender", {{"path", "/mnt/x"}});
    EXPECT_EQ(seen, (std::vector<std::string>{"first:A:sender:/mnt/x", "all:A:sender:/mnt/x",
                                              "second:A:sender:/mnt/x"}));
    EXPECT_TRUE(onPoster);

    seen.clear();
    // With the first observer gone, A reaches two observers, and C, which nobody named, reaches
    // only the catch-all one.
    center.removeObserver(a);
    center.post("A", "", {{"path", "p"}});
    center.post("C", "", {{"path", "p"}});
    EXPECT_EQ(seen, (std::vector<std::string>{"all:A::p", "second:A::p", "all:C::p"}));
}

TEST(NotificationCenter, ObserversMayRemoveThemselvesAndPostWhileCalled) {
    NotificationCenter center;
    int calls = 0;
    int inner = 0;
    // The id is declared ahead of the callback, which captures it by reference and reads it only
    // once the assignment below has happened.
    NotificationCenter::ObserverId self = 0;
    self = center.addObserver("once", [&](const Notification&) {
        ++calls;
        center.removeObserver(self);  // must not wait for itself
        center.post("inner", "");
    });
    center.addObserver("inner", [&](const Notification&) { ++inner; });
    // The first post makes the callback remove itself and post inner; the second finds nobody
    // under once, so both counters stay at 1.
    center.post("once", "");
    center.post("once", "");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(inner, 1);
}

TEST(NotificationCenter, RemovingWaitsForACallOnAnotherThread) {
    NotificationCenter center;
    // Both flags are written on the posting thread and read on this one, hence the atomics.
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    auto id = center.addObserver("slow", [&](const Notification&) {
        inside = true;
        // The pause keeps the callback running while the other thread removes it; a removal that
        // did not wait would return with finished still false.
        std::this_thread::sleep_for(200ms);
        finished = true;
    });
    // The loop below waits until the callback has begun, otherwise the removal could come before
    // the post and prove nothing.
    std::thread poster([&] { center.post("slow", ""); });
    while (!inside) std::this_thread::yield();
    center.removeObserver(id);
    // Once removed, the observer's state may go away: its call must be over.
    EXPECT_TRUE(finished);
    poster.join();
}

// Collects what a distributed observer receives about one mount point (any, when none is
// given): other tests post on the same session bus at the same time.
class Received {
public:
    explicit Received(std::string mountPoint = "") : mountPoint_(std::move(mountPoint)) {}
    // The callback holds a pointer to this object, which must therefore outlive the observation.
    DistributedNotificationCenter::Callback callback() {
        return [this](const DistributedNotification& n) {
            // mountPoint_ is const, so it is read without the lock.
            if (!mountPoint_.empty() && n.mountPoint != mountPoint_) return;
            std::lock_guard<std::mutex> guard(lock_);
            all_.push_back(n);
            changed_.notify_all();
        };
    }
    // Searches everything received so far, so a notification that came before the call is found as
    // well. Entries stay in the list, and a second wait for the same name succeeds at once. The
    // latest match wins; a timeout gives an empty optional.
    std::optional<DistributedNotification> waitFor(const std::string& name, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> guard(lock_);
        std::optional<DistributedNotification> found;
        changed_.wait_for(guard, timeout, [&] {
            for (const auto& n : all_)
                if (n.name == name) found = n;
            return found.has_value();
        });
        return found;
    }

private:
    const std::string mountPoint_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<DistributedNotification> all_;
};

TEST(DistributedNotificationCenter, ObserversSeeAPostWithItsThreeFields) {
    // The process id keeps parallel test runs apart, while the blanks and the two-byte character
    // check that text crosses the bus unchanged.
    const std::string mountPoint = "/Volumes/Site with blanks \xC3\xA9 " + std::to_string(::getpid());
    // Declared before the centres and so destroyed after them, because the callbacks point into
    // these objects.
    Received first(mountPoint), second(mountPoint);
    DistributedNotificationCenter listenerA, listenerB, poster;
    ASSERT_TRUE(listenerA.observe(first.callback())) << "no session bus: run the tests inside dbus-run-session";
    ASSERT_TRUE(listenerB.observe(second.callback()));
    // The refused second call leaves the first observation in force, as the posts below show.
    EXPECT_FALSE(listenerA.observe(first.callback())) << "one listener per centre";

    ASSERT_TRUE(poster.post("kVTFileSystemDidMount", "vantorafs", mountPoint));
    for (Received* r : {&first, &second}) {
        auto n = r->waitFor("kVTFileSystemDidMount");
        ASSERT_TRUE(n);
        EXPECT_EQ(n->object, "vantorafs");
        EXPECT_EQ(n->mountPoint, mountPoint);
    }

    // A stopped observer hears nothing more; the other one still does.
    listenerA.stop();
    EXPECT_FALSE(listenerA.isObserving());
    ASSERT_TRUE(poster.post("kVTFileSystemDidUnmount", "vantorafs", mountPoint));
    // Waiting for the second listener first shows that the post has gone round the bus before the
    // first one's silence is judged.
    EXPECT_TRUE(second.waitFor("kVTFileSystemDidUnmount"));
    EXPECT_FALSE(first.waitFor("kVTFileSystemDidUnmount", 300ms));

    // And it can listen again.
    ASSERT_TRUE(listenerA.observe(first.callback()));
    // A name not used before is needed here: the earlier ones could be answered from what the
    // first listener had already collected.
    ASSERT_TRUE(poster.post("kVTFileSystemMountFailed", "vantorafs", mountPoint));
    EXPECT_TRUE(first.waitFor("kVTFileSystemMountFailed"));
}

TEST(DistributedNotificationCenter, WithoutASessionBusPostAndObserveAnswerFalse) {
    const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // The text is copied because setenv may invalidate the pointer from getenv; afterwards saved
    // only tells whether the variable was set.
    const std::string address = saved ? saved : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vantora-test/bus", 1);
    {
        // The inner block destroys the centre before the real bus address comes back.
        DistributedNotificationCenter center;
        Received received;
        EXPECT_FALSE(center.post("kVTFileSystemDidMount", "vantorafs", "/mnt"));
        EXPECT_FALSE(center.observe(received.callback()));
        EXPECT_FALSE(center.isObserving());
    }
    if (saved) setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    else unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
