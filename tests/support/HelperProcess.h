// The real vantorafs program in tests: where it is, starting it on a site and waiting for
// it, the mount table, and the notifications it posts on the session bus; with the small
// helpers that the tests on its mounts share (file text from support/FileText.h).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Notifications.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/PropertyList.h"
#include "support/FileText.h"
#include "support/TestHome.h"

extern char** environ;

namespace vttest {

// The vantorafs program built next to the test program.
inline std::string helperPath() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vantorafs";
}

// Waits until the condition holds, for at most the limit, trying again every poll.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (condition()) return true;
        std::this_thread::sleep_for(poll);
    }
    return condition();
}

// Whether the kernel's mount table lists the path; the table writes blanks, tabs,
// newlines and backslashes of a path as octal escapes.
inline bool isMounted(const std::string& mountPoint) {
    std::string escaped;
    for (char c : mountPoint) {
        if (c == ' ') escaped += "\\040";
        else if (c == '\t') escaped += "\\011";
        else if (c == '\n') escaped += "\\012";
        else if (c == '\\') escaped += "\\134";
        else escaped += c;
    }
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);)
        if (line.find(" " + escaped + " ") != std::string::npos) return true;
    return false;
}

// Runs a tool and answers its exit status; the output goes into the failure message.
inline int tool(const std::string& path, const std::vector<std::string>& args, std::string* output = nullptr) {
    platform::ProcessResult r = platform::runProcess(path, args);
    if (output) *output = r.out + r.err;
    return r.started ? r.exitStatus : -1;
}

// Writes the product's settings (defaults.pList) under the home.
inline bool writeDefaults(const TestHome& home, const platform::Value& settings) {
    std::filesystem::create_directories(home.appSupport());
    return platform::plist::writeFileAtomically(home.appSupport() + "/defaults.pList", settings);
}

// One run of vantorafs. At the end of the test a helper still running is unmounted
// lazily and killed.
class HelperProcess {
public:
    HelperProcess() = default;
    ~HelperProcess() { stop(); }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Starts the helper with the arguments, for the volume at the mount point; answers
    // what posix_spawn answers (0 once started).
    int start(const std::string& mountPoint, const std::vector<std::string>& args) {
        mountPoint_ = mountPoint;
        const std::string path = helperPath();
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int error = posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv.data(), environ);
        if (error != 0) pid_ = -1;
        return error;
    }
    // Waits for the helper to end; answers its exit status, or 128 + the signal.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Waits at most the limit for the helper to end; answers its exit status (or 128 + the
    // signal), or -1 when it still runs.
    int waitFor(std::chrono::milliseconds limit) {
        int status = 0;
        pid_t ended = 0;
        for (auto until = std::chrono::steady_clock::now() + limit;;) {
            ended = ::waitpid(pid_, &status, WNOHANG);
            if (ended != 0 || std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (ended != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Unmounts the volume and waits for the helper, which sends what is left on its way out.
    int unmount() {
        platform::runProcess("/usr/bin/fusermount3", {"-u", mountPoint_});
        return wait();
    }
    // Ends a helper that still runs as a user would, by unmounting, so that it goes
    // through its exit (where the sanitizer builds check for leaks); one that cannot be
    // unmounted or does not end within a generous limit is unmounted lazily and killed.
    void stop() {
        if (pid_ <= 0) return;
        platform::ProcessResult r = platform::runProcess("/usr/bin/fusermount3", {"-u", mountPoint_});
        if (r.started && r.exitStatus == 0 &&
            eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(60))) {
            pid_ = -1;
            return;
        }
        platform::runProcess("/usr/bin/fusermount3", {"-u", "-z", mountPoint_});
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    std::string mountPoint_;
    pid_t pid_ = -1;
};

// Records the notifications posted on the session bus while it observes.
class HelperNotifications {
public:
    HelperNotifications() = default;
    ~HelperNotifications() { stop(); }
    HelperNotifications(const HelperNotifications&) = delete;
    HelperNotifications& operator=(const HelperNotifications&) = delete;

    // Starts observing; false when the bus cannot be reached.
    bool observe() {
        return bus_.observe([this](const platform::DistributedNotification& n) {
            std::lock_guard<std::mutex> g(lock_);
            seen_.push_back(n);
            changed_.notify_all();
        });
    }
    void stop() { bus_.stop(); }
    // Whether vantorafs posted the notification for the mount point, waiting up to ten seconds.
    bool saw(const std::string& name, const std::string& mountPoint) {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, std::chrono::seconds(10), [&] {
            for (const auto& n : seen_)
                if (n.name == name && n.object == "vantorafs" && n.mountPoint == mountPoint) return true;
            return false;
        });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<platform::DistributedNotification> seen_;
    platform::DistributedNotificationCenter bus_;  // last: it stops before the rest goes
};

}  // namespace vttest
