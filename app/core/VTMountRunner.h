// Mounts saved sites from the application: resolves the host, prepares the mount point,
// asks for the password, tests the connection, starts the helper and waits for its
// word, then reveals the volume or reports why it is not there. No toolkit: the window
// shows the status texts and the messages through the seams.
//
// Each attempt owns its own status and is keyed by its mount point: one attempt per
// mount point at a time, and a helper's notification reaches only the attempt waiting
// on the mount point it names. An attempt unmounts only what its own helper mounted.
//
// Lock order: VTMountRunner::lock_, then Attempt::lock_.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "VTHelperLauncher.h"
#include "platform/foundation/Notifications.h"

class VTSiteParams;

class VTMountRunner : public std::enable_shared_from_this<VTMountRunner> {
public:
    // What the runner uses from the world; tests replace any of them. The password
    // prompt goes through the installed alert presenter.
    struct Seams {
        // Shows the step in progress; the attempt waits for it.
        std::function<void(const std::string& text)> status;
        // Shows a message (the installed alert presenter by default). With wait (the host
        // name that does not resolve, the outcome of a test) the attempt waits until it
        // is dismissed; the other messages may be handed over while the attempt goes on.
        std::function<void(const std::string& text, bool wait)> message;
        // Told, on the thread that changed it, that the latest status changed.
        std::function<void(int status)> statusChanged;
        // True when the host name resolves (getaddrinfo by default).
        std::function<bool(const std::string& host)> resolve;
        // The helper program of a site (GetMountFileSystemPath by default).
        std::function<std::optional<std::string>(const VTSiteParams& site)> helperPath;
        // Starts the helper (VTHelperLauncher::launch by default).
        std::function<pid_t(const std::string& program, const std::vector<std::string>& args,
                            VTHelperLauncher::ExitHandler onExit)>
            launch;
        // Shows the mounted volume (the installed workspace by default).
        std::function<void(const std::string& mountPoint)> reveal;
        std::function<void()> beep;
        std::function<std::chrono::steady_clock::time_point()> now;
        // How long an attempt waits for the helper's word.
        std::chrono::seconds waitLimit{30};
        // How long a helper that was told to stop is waited for.
        std::chrono::seconds stopLimit{10};
    };

    enum class Outcome {
        Mounted,           // the helper mounted the volume; revealed
        AlreadyMounted,    // mounted before this attempt; revealed, no helper started
        Busy,              // another attempt runs on this mount point
        NoMountPoint,      // the site name cannot become a mount point
        NoHost,            // the profile lacks the host name of its server
        HostNotResolved,
        PasswordCancelled,
        NoHelper,          // the helper program is missing or could not be started
        TestFailed,
        MountFailed,       // the helper said so, or ended before mounting
        NotMounted,        // no volume after the wait (time-out or Cancel)
        Error,             // an unexpected failure; shown
    };

    VTMountRunner();
    explicit VTMountRunner(Seams seams);
    ~VTMountRunner();
    VTMountRunner(const VTMountRunner&) = delete;
    VTMountRunner& operator=(const VTMountRunner&) = delete;

    // Starts listening for the helpers' notifications on the given centre; called once,
    // at launch, before any helper. False when the bus cannot be reached (the mount
    // table still decides every attempt).
    bool startObserving(platform::DistributedNotificationCenter& center);

    // Mounts one site on the calling thread (never the GUI thread).
    Outcome onMountSite(std::shared_ptr<VTSiteParams> site);
    // Connect: loads each named profile in turn and mounts it. A profile that does not
    // load is reported and the others still go. Names are given in the order to mount.
    std::vector<Outcome> threadedMount(const std::vector<std::string>& siteNames);
    // Test: tests the connection of a copy of the profile being edited (the caller keeps
    // editing its own) and shows "Successfully connected to server." or the profile's
    // last error text. True on success.
    bool threadedTest(std::shared_ptr<VTSiteParams> copy);
    // Routes a helper's notification to the attempt waiting on its mount point.
    void onMountNotification(const platform::DistributedNotification& notification);
    // Cancel: every waiting attempt stops waiting (the mount table then decides), and the
    // connection tests in progress stop at once.
    void cancelMount();
    // Quitting: cancels every attempt and refuses new ones. Helpers keep running.
    void shutdown();

    // The latest status of any attempt: 4 before the first, 3 while one runs, 2 after
    // Cancel, 1 after a did-mount or did-unmount notification, 0 after mount-failed.
    int iMountStatus() const { return latestStatus_.load(); }
    // The mount points of the attempts now running.
    std::vector<std::string> runningMountPoints() const;

private:
    class Attempt;
    Outcome mountSite(const std::shared_ptr<VTSiteParams>& site, const std::shared_ptr<Attempt>& attempt);
    void showStatus(const std::string& text);
    void showMessage(const std::string& text, bool wait = false);
    void setLatestStatus(int status);
    void fail(const std::shared_ptr<VTSiteParams>& site, const std::shared_ptr<Attempt>& attempt);
    void stopHelper(const std::shared_ptr<Attempt>& attempt);

    Seams seams_;
    std::atomic<int> latestStatus_{4};
    std::atomic<bool> closing_{false};
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<Attempt>> attempts_;  // by mount point
    std::set<std::shared_ptr<Attempt>> tests_;                  // the tests now running
};
