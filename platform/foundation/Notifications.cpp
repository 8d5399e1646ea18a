/*
 * Delivers notifications to observers inside the process and, through D-Bus signals, between
 * processes. The local centre copies the matching entries under its lock and calls them after
 * releasing it, while each entry tracks its running calls so that removal can wait for them. The
 * distributed centre posts over a connection opened on demand and receives on a listener thread,
 * where listen runs the bus loop and onSignal hands each message to the callback. observe waits
 * until that thread reports success or failure, and stop wakes it through an eventfd and joins it.
 */
#include "platform/foundation/Notifications.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <vector>

#include "platform/foundation/PlatformLog.h"

namespace platform {

// ---------------------------------------------------------------------------------------
// Local centre

struct NotificationCenter::Entry {
    std::string name;
    Observer observer;
    // Guards active and callers. The name and observer are set before the entry enters the map and
    // do not change afterwards, so post reads them without this lock.
    std::mutex lock;
    std::condition_variable idle;
    bool active = true;
    // A thread is listed once per call, so an observer that posts again from inside its call can
    // appear here several times.
    std::vector<std::thread::id> callers;  // threads inside a call of the observer now
};

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

NotificationCenter::ObserverId NotificationCenter::addObserver(const std::string& name, Observer observer) {
    auto entry = std::make_shared<Entry>();
    entry->name = name;
    entry->observer = std::move(observer);
    std::lock_guard<std::mutex> guard(lock_);
    ObserverId id = nextId_++;
    observers_.emplace(id, std::move(entry));
    return id;
}

void NotificationCenter::removeObserver(ObserverId id) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = observers_.find(id);
        if (it == observers_.end()) return;
        // A post on another thread may hold its own reference to this entry, so erasing it from
        // the map does not by itself stop further calls.
        entry = std::move(it->second);
        observers_.erase(it);
    }
    // Wait for the calls running on other threads; a call on this thread is the observer
    // removing itself and must not be waited for.
    const auto self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(entry->lock);
    // Cleared before the wait: a post that has already copied this entry but not yet entered it
    // will now skip it, so no new call can begin while this thread waits.
    entry->active = false;
    entry->idle.wait(guard, [&] {
        return std::all_of(entry->callers.begin(), entry->callers.end(),
                           [&](const std::thread::id& caller) { return caller == self; });
    });
}

void NotificationCenter::post(const Notification& notification) {
    // The shared pointers keep entries alive if they are removed during the round. An observer
    // added meanwhile is not in this copy and first hears the next notification.
    std::vector<std::shared_ptr<Entry>> targets;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& [id, entry] : observers_)
            if (entry->name.empty() || entry->name == notification.name) targets.push_back(entry);
    }
    const auto self = std::this_thread::get_id();
    for (const auto& entry : targets) {
        {
            std::lock_guard<std::mutex> guard(entry->lock);
            if (!entry->active) continue;
            entry->callers.push_back(self);
        }
        // The destructor signs the call off even when the observer throws; otherwise
        // removeObserver on another thread would wait forever. It erases a single listing, so an
        // outer call on the same thread stays counted.
        struct Leave {
            Entry& entry;
            std::thread::id self;
            ~Leave() {
                std::lock_guard<std::mutex> guard(entry.lock);
                entry.callers.erase(std::find(entry.callers.begin(), entry.callers.end(), self));
                entry.idle.notify_all();
            }
        } leave{*entry, self};
        entry->observer(notification);
    }
}

void NotificationCenter::post(const std::string& name, const std::string& object, Dict userInfo) {
    post(Notification{name, object, std::move(userInfo)});
}

// ---------------------------------------------------------------------------------------
// Distributed centre

namespace {

// Expects r as a negative errno value, the form sd-bus returns; callers with a plain errno negate
// it first.
std::string busError(const char* what, int r) {
    return std::string("Distributed notifications: ") + what + ": " + std::strerror(-r);
}

// Milliseconds until an absolute CLOCK_MONOTONIC time in microseconds (sd-bus's form),
// rounded up; -1 for no time-out.
int pollTimeout(uint64_t until) {
    if (until == UINT64_MAX) return -1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
    if (until <= nowUsec) return 0;
    // With 1500 microseconds left this gives (1500 + 999) / 1000 = 2 ms; rounding down would wake
    // the loop before the deadline. The cap below keeps the value within int, and an early wake
    // merely makes the loop compute the rest again.
    const uint64_t ms = (until - nowUsec + 999) / 1000;
    return ms > 60000 ? 60000 : static_cast<int>(ms);
}

// Called by sd-bus for each matching signal; userData is the observer's callback.
int onSignal(sd_bus_message* message, void* userData, sd_bus_error*) {
    const auto& callback = *static_cast<const DistributedNotificationCenter::Callback*>(userData);
    const char* name = nullptr;
    const char* object = nullptr;
    const char* mountPoint = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &object, &mountPoint) < 0) return 0;  // another shape
    // An exception must not travel through the C frames of sd-bus, so it ends here as a log line
    // and the listener carries on.
    try {
        callback(DistributedNotification{name, object, mountPoint});
    } catch (const std::exception& e) {
        platformLog(LogLevel::Error, std::string("Distributed notifications: observer failed: ") + e.what());
    } catch (...) {
        platformLog(LogLevel::Error, "Distributed notifications: observer failed");
    }
    return 0;
}

}  // namespace

DistributedNotificationCenter::DistributedNotificationCenter() = default;

DistributedNotificationCenter::~DistributedNotificationCenter() {
    stop();
    std::lock_guard<std::mutex> guard(postLock_);
    // In a forked child the connection still belongs to the parent, so it is neither flushed nor
    // closed there.
    if (postBus_ && postBusPid_ == getpid()) sd_bus_flush_close_unref(postBus_);
    postBus_ = nullptr;
}

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
    static DistributedNotificationCenter center;
    return center;
}

bool DistributedNotificationCenter::post(const std::string& name, const std::string& object,
                                         const std::string& mountPoint) {
    std::lock_guard<std::mutex> guard(postLock_);
    // A connection opened before a fork belongs to the parent: the child leaves it alone
    // and opens its own.
    if (postBus_ && postBusPid_ != getpid()) postBus_ = nullptr;
    if (!postBus_) {
        int r = sd_bus_open_user(&postBus_);
        if (r < 0) {
            postBus_ = nullptr;
            platformLog(LogLevel::Warning, busError("no session bus, not posted", r) + " (" + name + ")");
            return false;
        }
        postBusPid_ = getpid();
    }
    int r = sd_bus_emit_signal(postBus_, kDistributedNotificationPath, kDistributedNotificationInterface,
                               kDistributedNotificationMember, "sss", name.c_str(), object.c_str(),
                               mountPoint.c_str());
    // Emitting may only queue the message; the flush pushes it out, so a failure to send it also
    // reaches the caller.
    if (r >= 0) r = sd_bus_flush(postBus_);
    if (r < 0) {
        platformLog(LogLevel::Warning, busError("post failed", r) + " (" + name + ")");
        // Start again with a fresh connection at the next post.
        sd_bus_flush_close_unref(postBus_);
        postBus_ = nullptr;
        return false;
    }
    return true;
}

// Body of the listener thread. Each path must set ready once, because observe blocks on it while
// holding its own reference to the promise.
void DistributedNotificationCenter::listen(int wakeFd, std::shared_ptr<std::promise<bool>> ready) {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) {
        platformLog(LogLevel::Warning, busError("no session bus, not observing", r));
        ready->set_value(false);
        return;
    }
    sd_bus_slot* slot = nullptr;
    // The match is in place when this returns: the bus daemon has confirmed it.
    r = sd_bus_match_signal(bus, &slot, nullptr, kDistributedNotificationPath, kDistributedNotificationInterface,
                            kDistributedNotificationMember, onSignal, &callback_);
    if (r < 0) {
        platformLog(LogLevel::Warning, busError("cannot observe", r));
        sd_bus_flush_close_unref(bus);
        ready->set_value(false);
        return;
    }
    // Set before the promise is fulfilled, so observe cannot answer true ahead of this flag.
    listening_ = true;
    ready->set_value(true);

    for (;;) {
        // Processing comes before polling because messages already read into the bus's own queue
        // would not make the descriptor readable again. The wake descriptor is looked at once that
        // queue is empty.
        r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            platformLog(LogLevel::Warning, busError("connection lost, no longer observing", r));
            break;
        }
        if (r > 0) continue;  // more may be queued
        uint64_t until = UINT64_MAX;
        sd_bus_get_timeout(bus, &until);
        pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                         {wakeFd, POLLIN, 0}};
        if (poll(fds, 2, pollTimeout(until)) < 0 && errno != EINTR) {
            platformLog(LogLevel::Warning, busError("poll failed, no longer observing", -errno));
            break;
        }
        if (fds[1].revents & POLLIN) break;
    }
    // From here observe may start a new listener, but it joins this thread first, so the clean-up
    // below finishes before callback_ is replaced.
    listening_ = false;
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
}

bool DistributedNotificationCenter::observe(Callback callback) {
    std::lock_guard<std::mutex> guard(observeLock_);
    if (listening_) return false;
    if (listener_.joinable()) {  // a listener that ended by itself (connection lost)
        listener_.join();
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        platformLog(LogLevel::Error, busError("eventfd failed", -errno));
        return false;
    }
    callback_ = std::move(callback);
    auto ready = std::make_shared<std::promise<bool>>();
    std::future<bool> started = ready->get_future();
    // The descriptor is passed by value and stored in wakeFd_ only after a successful start, so a
    // failed one leaves nothing for stop to write to or close.
    listener_ = std::thread([this, fd, ready] { listen(fd, ready); });
    if (!started.get()) {
        listener_.join();
        ::close(fd);
        callback_ = nullptr;
        return false;
    }
    wakeFd_ = fd;
    return true;
}

// Also tidies up after a listener that ended by itself: the write goes unread, the join returns
// and the descriptor is closed. A second call finds no joinable thread and returns.
void DistributedNotificationCenter::stop() {
    std::lock_guard<std::mutex> guard(observeLock_);
    if (!listener_.joinable()) return;
    const uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) < 0) {
        // An eventfd write fails only on overflow, which cannot happen with one write.
    }
    listener_.join();
    ::close(wakeFd_);
    wakeFd_ = -1;
    callback_ = nullptr;
}

// Turns false as soon as the listener loop ends, also when the connection was lost without a stop.
bool DistributedNotificationCenter::isObserving() const { return listening_; }

}  // namespace platform
