// Notification centres: the local one (observers in this process, called synchronously
// by post) and the distributed one (signals on the D-Bus session bus, seen by every
// process of the user's session).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

#include "platform/foundation/Value.h"

struct sd_bus;

namespace platform {

struct Notification {
    std::string name;
    std::string object;  // the sender's text; observers here never filter on it
    Dict userInfo;
};

// Observers are called on the posting thread, in the order they were added, without any
// lock of the centre held: an observer may post, add observers or remove itself.
class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;
    using ObserverId = uint64_t;

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The process's own centre.
    static NotificationCenter& defaultCenter();

    // Observes every notification named name (all of them when name is empty), from any
    // sender. The id removes it again.
    ObserverId addObserver(const std::string& name, Observer observer);
    // After this returns the observer is not called again, and no call of it is still
    // running on another thread (a call on this very thread may be: an observer can
    // remove itself).
    void removeObserver(ObserverId id);

    void post(const Notification& notification);
    void post(const std::string& name, const std::string& object, Dict userInfo = {});

private:
    struct Entry;
    std::mutex lock_;
    std::map<ObserverId, std::shared_ptr<Entry>> observers_;  // ordered by id: order added
    ObserverId nextId_ = 1;
};

// What a distributed notification carries.
struct DistributedNotification {
    std::string name;
    std::string object;      // the sending program ("vantorafs")
    std::string mountPoint;  // the volume it is about
};

// Distributed notifications are signals on the session bus: object path
// kDistributedNotificationPath, interface kDistributedNotificationInterface, member
// kDistributedNotificationMember, body (name, object, mount point) as three strings.
inline constexpr const char* kDistributedNotificationPath = "/com/quillantech/vantora";
inline constexpr const char* kDistributedNotificationInterface = "com.quillantech.vantora.Notification";
inline constexpr const char* kDistributedNotificationMember = "Notification";

// Posting uses one bus connection per centre, opened at the first post (and again after
// a fork, as a connection belongs to the process that opened it). Observing runs one
// listener thread with a connection of its own. Without a session bus, post and observe
// log the reason and answer false; nothing else fails.
class DistributedNotificationCenter {
public:
    using Callback = std::function<void(const DistributedNotification&)>;

    DistributedNotificationCenter();
    ~DistributedNotificationCenter();  // stops observing, closes the connection
    DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
    DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

    static DistributedNotificationCenter& defaultCenter();

    // Sends the signal and flushes it to the bus before answering (delivered at once).
    bool post(const std::string& name, const std::string& object, const std::string& mountPoint);

    // Starts the listener thread and answers once the bus routes the signals to it, so a
    // post made after observe has answered true is seen. The callback runs on the
    // listener thread for every signal, from any sender. False when already observing or
    // when the bus cannot be reached.
    bool observe(Callback callback);
    // Ends the listener thread (and waits for it); the callback is not called afterwards.
    // Must not be called from the callback itself.
    void stop();
    bool isObserving() const;

private:
    void listen(int wakeFd, std::shared_ptr<std::promise<bool>> ready);

    std::mutex postLock_;
    sd_bus* postBus_ = nullptr;
    pid_t postBusPid_ = 0;

    std::mutex observeLock_;
    std::thread listener_;
    int wakeFd_ = -1;  // an eventfd that tells the listener to stop
    std::atomic<bool> listening_{false};
    Callback callback_;  // set before the listener starts, cleared after it ended
};

}  // namespace platform
