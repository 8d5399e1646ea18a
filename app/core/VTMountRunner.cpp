#include "VTMountRunner.h"

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <filesystem>
#include <netdb.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "VTErrorHandler.h"
#include "VTInet.h"
#include "VTResultCodes.h"
#include "VTSiteParams.h"
#include "VTUtil.h"
#include "VTWorkspace.h"
#include "platform/foundation/Alerts.h"

namespace {

constexpr const char* kDidMount = "kVTFileSystemDidMount";
constexpr const char* kDidUnmount = "kVTFileSystemDidUnmount";
constexpr const char* kMountFailed = "kVTFileSystemMountFailed";

bool sameNoCase(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The host name that a profile's host field names: the field may carry a scheme in front,
// a path behind and a port after a colon ("https://dav.example.com:8443/team").
std::string lookupName(const std::string& field) {
    std::string host = field;
    const size_t scheme = host.find("://");
    if (scheme != std::string::npos) host.erase(0, scheme + 3);
    host = host.substr(0, host.find('/'));
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        return close == std::string::npos ? host : host.substr(1, close - 1);
    }
    // One colon separates a port; more belong to an IPv6 address written bare.
    const size_t colon = host.find(':');
    if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) host.erase(colon);
    return host;
}

bool resolveHost(const std::string& host) {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
    ::freeaddrinfo(found);
    return true;
}

// The text that says a profile lacks the host name its server type needs, or nothing.
std::optional<std::string> missingHost(const VTSiteParams& site) {
    if (site.GetServerType() == VTServerTypeLBFS) return std::nullopt;  // a local folder has none
    if (!VTUTIL_Trim(site.strSiteHostNameOrIP, " \t").empty()) return std::nullopt;
    return platform::format(VTUTIL_LoadString("VTSTR_MSG_NOHOST"), site.strSiteName);
}

}  // namespace

// One mount attempt: its own status, the helper it started and the test's delegate.
class VTMountRunner::Attempt : public VTConnectionTestDelegate {
public:
    Attempt(std::weak_ptr<VTMountRunner> runner, std::string mountPoint)
        : runner_(std::move(runner)), mountPoint(std::move(mountPoint)) {}
    ~Attempt() override {
        if (pidfd_ >= 0) ::close(pidfd_);
    }

    bool inetStatusMessage(const std::string& text) override {
        if (auto runner = runner_.lock()) runner->showStatus(text);
        int s = status();
        return s == 0 || s == 1 || s == 2;
    }
    bool inetCanceled() override { return status() == 2; }
    void inetEngineInUse(VTInet* engine) override {
        std::lock_guard<std::mutex> guard(engineLock_);
        engine_ = engine;
        if (engine_ && status() == 2) engine_->inetCancel();
    }
    // Cancel: the attempt stops waiting, and the engine of a test in progress stops at
    // once (no second try).
    void cancel() {
        setStatus(2);
        std::lock_guard<std::mutex> guard(engineLock_);
        if (engine_) engine_->inetCancel();
    }

    int status() const {
        std::lock_guard<std::mutex> guard(lock_);
        return status_;
    }
    void setStatus(int value) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            status_ = value;
        }
        changed_.notify_all();
    }
    void helperEnded() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            helperEnded_ = true;
        }
        changed_.notify_all();
    }
    bool hasHelperEnded() const {
        std::lock_guard<std::mutex> guard(lock_);
        return helperEnded_;
    }
    // Takes hold of the started helper: a descriptor that names that process alone, so
    // that the signal to stop it can never reach another process that reuses its id.
    void holdHelper(pid_t pid) {
        helper = pid;
        int fd = int(::syscall(SYS_pidfd_open, pid, 0));
        std::lock_guard<std::mutex> guard(lock_);
        // Until its end is reported the helper is not collected: a descriptor opened
        // before that names the helper itself.
        if (helperEnded_ && fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        pidfd_ = fd;
    }
    // Asks the helper to stop (it ends its loop and unmounts) unless it ended already.
    void terminateHelper() {
        std::lock_guard<std::mutex> guard(lock_);
        if (helper <= 0 || helperEnded_) return;
        if (pidfd_ >= 0) {
            if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGTERM, nullptr, 0) == 0 || errno != ENOSYS) return;
        }
        // Without descriptors for processes: the helper is not collected before its end
        // is reported under this lock, so its id is still its own here.
        ::kill(helper, SIGTERM);
    }
    // Waits at most one round for a change; true when something ends the wait.
    template <typename Pred>
    bool waitRound(std::chrono::milliseconds round, Pred done) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, round, [&] { return done(status_, helperEnded_); });
    }

    const std::weak_ptr<VTMountRunner> runner_;
    const std::string mountPoint;
    pid_t helper = -1;  // written and read by the attempt's own thread only

private:
    std::mutex engineLock_;  // taken before lock_, never inside it
    VTInet* engine_ = nullptr;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    int status_ = 3;
    bool helperEnded_ = false;
    int pidfd_ = -1;
};

VTMountRunner::VTMountRunner(Seams seams) : seams_(std::move(seams)) {
    if (!seams_.status) seams_.status = [](const std::string&) {};
    if (!seams_.message)
        seams_.message = [](const std::string& text, bool) {
            platform::alertPresenter()->showMessage(VTUTIL_ProductNameLong(), text);
        };
    if (!seams_.statusChanged) seams_.statusChanged = [](int) {};
    if (!seams_.resolve) seams_.resolve = resolveHost;
    if (!seams_.helperPath) seams_.helperPath = [](const VTSiteParams& site) { return site.GetMountFileSystemPath(); };
    if (!seams_.launch) seams_.launch = VTHelperLauncher::launch;
    if (!seams_.reveal)
        seams_.reveal = [](const std::string& mountPoint) { VTWorkspace::shared()->revealFolder(mountPoint); };
    if (!seams_.beep) seams_.beep = [] {};
    if (!seams_.now) seams_.now = [] { return std::chrono::steady_clock::now(); };
}

VTMountRunner::VTMountRunner() : VTMountRunner(Seams()) {}

VTMountRunner::~VTMountRunner() = default;

bool VTMountRunner::startObserving(platform::DistributedNotificationCenter& center) {
    std::weak_ptr<VTMountRunner> weak = weak_from_this();
    return center.observe([weak](const platform::DistributedNotification& n) {
        if (auto runner = weak.lock()) runner->onMountNotification(n);
    });
}

void VTMountRunner::onMountNotification(const platform::DistributedNotification& n) {
    VTLogMsgInfo("Notification: %@", platform::format("%@ %@ %@", n.name, n.object, n.mountPoint));
    int status;
    if (sameNoCase(n.name, kMountFailed)) status = 0;
    else if (sameNoCase(n.name, kDidMount) || sameNoCase(n.name, kDidUnmount)) status = 1;
    else return;
    std::shared_ptr<Attempt> attempt;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = attempts_.find(n.mountPoint);
        if (it == attempts_.end()) return;  // no attempt waits on that volume
        attempt = it->second;
    }
    if (attempt->status() != 3) return;  // decided already (Cancel, an earlier word)
    attempt->setStatus(status);
    setLatestStatus(status);
}

void VTMountRunner::cancelMount() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& [mountPoint, attempt] : attempts_) attempt->cancel();
        for (const auto& test : tests_) test->cancel();
    }
    setLatestStatus(2);
}

void VTMountRunner::setLatestStatus(int status) {
    latestStatus_ = status;
    seams_.statusChanged(status);
}

void VTMountRunner::shutdown() {
    closing_ = true;
    cancelMount();
}

std::vector<std::string> VTMountRunner::runningMountPoints() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> points;
    for (const auto& entry : attempts_) points.push_back(entry.first);
    return points;
}

void VTMountRunner::showStatus(const std::string& text) {
    if (!closing_) seams_.status(text);
}

void VTMountRunner::showMessage(const std::string& text, bool wait) {
    if (!closing_) seams_.message(text, wait);
}

std::vector<VTMountRunner::Outcome> VTMountRunner::threadedMount(const std::vector<std::string>& siteNames) {
    std::vector<Outcome> outcomes;
    for (const std::string& name : siteNames) {
        if (closing_) break;
        showStatus(platform::format(VTUTIL_LoadString("Mounting Site %@"), name));
        std::shared_ptr<VTSiteParams> site = VTSiteParams::initFromFile(name);
        if (!site) {
            showMessage(platform::format(VTUTIL_LoadString("Unable to load site profile %@"), name));
            outcomes.push_back(Outcome::Error);
            continue;
        }
        outcomes.push_back(onMountSite(site));
    }
    return outcomes;
}

bool VTMountRunner::threadedTest(std::shared_ptr<VTSiteParams> copy) {
    // The test has an attempt of its own (the status delegate of the test), under no
    // mount point: no helper's word reaches it.
    auto attempt = std::make_shared<Attempt>(weak_from_this(), std::string());
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (closing_) return false;
        tests_.insert(attempt);
    }
    setLatestStatus(3);
    bool passed = false;
    try {
        if (std::optional<std::string> problem = missingHost(*copy)) {
            showMessage(*problem, true);
        } else {
            const uint64_t result = copy->testConnection(attempt.get());
            passed = result == 0;
            // A cancelled test ends without a word: the user stopped it.
            if (passed)
                showMessage(VTUTIL_LoadString("Successfully connected to server."), true);
            else if (result != VT_E_CANCELLED && attempt->status() != 2)
                showMessage(copy->GetLastFailureText(), true);
        }
    } catch (const std::exception& e) {
        VTLogException("VTMountRunner", "threadedTest", __LINE__, e);
        showMessage(platform::format("%@", e.what()));
    }
    std::lock_guard<std::mutex> guard(lock_);
    tests_.erase(attempt);
    return passed;
}

VTMountRunner::Outcome VTMountRunner::onMountSite(std::shared_ptr<VTSiteParams> site) {
    const std::string mountPoint = site->GetMountVolumeName();
    if (mountPoint.empty()) {
        showMessage(platform::format(VTUTIL_LoadString("Unable to mount site %@"), site->strSiteName));
        return Outcome::NoMountPoint;
    }
    auto attempt = std::make_shared<Attempt>(weak_from_this(), mountPoint);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (closing_) return Outcome::Busy;
        if (!attempts_.emplace(mountPoint, attempt).second) {
            VTLogMsgInfo("A mount of %@ is already running", mountPoint);
            return Outcome::Busy;
        }
    }
    setLatestStatus(3);
    Outcome outcome = Outcome::Error;
    try {
        outcome = mountSite(site, attempt);
    } catch (const std::exception& e) {
        VTLogException("VTMountRunner", "onMountSite", __LINE__, e);
        showMessage(platform::format("%@", e.what()));
        stopHelper(attempt);
    } catch (...) {
        VTLogUnknownException("VTMountRunner", "onMountSite", __LINE__);
        showMessage(VTUTIL_LoadString("VTSTR_MSG_MOUNTFAILED"));
        stopHelper(attempt);
    }
    std::lock_guard<std::mutex> guard(lock_);
    attempts_.erase(mountPoint);
    return outcome;
}

// Tells this attempt's helper to stop and waits (with a generous limit) until it ended,
// so that it can mount nothing after the failure was reported.
void VTMountRunner::stopHelper(const std::shared_ptr<Attempt>& attempt) {
    if (attempt->helper <= 0) return;
    attempt->terminateHelper();
    const auto until = std::chrono::steady_clock::now() + seams_.stopLimit;
    while (!attempt->waitRound(std::chrono::milliseconds(200), [](int, bool ended) { return ended; })) {
        if (std::chrono::steady_clock::now() >= until) {
            VTLogMsgError("The helper %d did not end after SIGTERM", int(attempt->helper));
            break;
        }
    }
}

// The end of a failed attempt: the helper is stopped and what it mounted is unmounted;
// a volume that was there before the attempt is never touched (the attempt stops
// before it starts a helper on a mounted site), and an empty mount point goes.
void VTMountRunner::fail(const std::shared_ptr<VTSiteParams>& site, const std::shared_ptr<Attempt>& attempt) {
    // Quitting leaves a started helper to finish its mount: volumes outlive the app.
    if (closing_ && attempt->helper > 0) return;
    stopHelper(attempt);
    if (attempt->helper > 0 && site->isMounted()) {
        site->DoUnmount(true);  // also removes the empty mount point
    } else {
        ::rmdir(attempt->mountPoint.c_str());  // only an empty folder goes
    }
}

VTMountRunner::Outcome VTMountRunner::mountSite(const std::shared_ptr<VTSiteParams>& site,
                                                const std::shared_ptr<Attempt>& attempt) {
    const std::string& mountPoint = attempt->mountPoint;
    auto failureText = [&] {
        const std::string sub = site->m_strQLLastSubErrorStr();
        return sub.empty() ? VTUTIL_LoadString("VTSTR_MSG_MOUNTFAILED") : sub;
    };

    // A mounted site gets no second helper: two would stack two volumes on one mount
    // point and share one cache.
    if (site->isMounted()) {
        if (!closing_) seams_.reveal(mountPoint);
        return Outcome::AlreadyMounted;
    }

    // A damaged profile without a host is told as such, not as a name that does not resolve.
    if (std::optional<std::string> problem = missingHost(*site)) {
        showMessage(*problem);
        seams_.beep();
        return Outcome::NoHost;
    }
    const std::string host = site->strSiteHostNameOrIP;
    showStatus(platform::format(VTUTIL_LoadString("Resolving host name %@"), host));
    // A local folder has no host to look up.
    if (site->strSiteServerType != "99" && !seams_.resolve(lookupName(host))) {
        const std::string text = VTUTIL_LoadString("VTSTR_MSG_CANTRESOLVEHOST");
        showStatus(platform::format("%@ %@", text, host));
        showMessage(platform::format(text, host), true);
        seams_.beep();
        return Outcome::HostNotResolved;
    }

    showStatus(platform::format(VTUTIL_LoadString("Validating mount point\n[%@]"), mountPoint));
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(mountPoint, ec)))
        std::filesystem::create_directories(mountPoint, ec);  // a failure shows later, as a failed mount

    if (!site->bSiteSavePassword && !closing_ && site->promptForPassword() != 0) {
        fail(site, attempt);
        seams_.beep();
        return Outcome::PasswordCancelled;
    }
    if (closing_) {
        fail(site, attempt);
        return Outcome::NotMounted;
    }

    showStatus(VTUTIL_LoadString("Testing connection to server..."));
    std::optional<std::string> helperPath = seams_.helperPath(*site);
    if (!helperPath) {
        showMessage(VTUTIL_LoadString("The file-system helper vantorafs is missing"));
        fail(site, attempt);
        return Outcome::NoHelper;
    }
    const std::vector<std::string> args = site->GetMountArgsArray();
    VTLogMsgSuccess("Mounting drive with the following options: %@ %@", *helperPath,
                    VTSiteParams::GetMountArgsLogText(args));

    if (const uint64_t result = site->testConnection(attempt.get()); result != 0) {
        // The same words as Test; a test that the user cancelled ends without any.
        const bool cancelled = result == VT_E_CANCELLED || attempt->status() == 2;
        if (!cancelled) showMessage(site->GetLastFailureText());
        fail(site, attempt);
        return cancelled ? Outcome::NotMounted : Outcome::TestFailed;
    }

    showStatus(VTUTIL_LoadString("Success! Mounting volume..."));
    std::weak_ptr<Attempt> weak = attempt;
    const pid_t helper = seams_.launch(*helperPath, args, [weak](int) {
        if (auto a = weak.lock()) a->helperEnded();
    });
    if (helper > 0) attempt->holdHelper(helper);
    if (helper <= 0) {
        showMessage(platform::format(VTUTIL_LoadString("Cannot start %@"), *helperPath));
        fail(site, attempt);
        return Outcome::NoHelper;
    }

    // Wait for the helper's word, its end, Cancel, or the volume in the mount table
    // (which also works without a session bus), for at most the wait limit.
    const auto start = seams_.now();
    const long limit = long(seams_.waitLimit.count()) - 1;
    for (;;) {
        bool ended = attempt->waitRound(std::chrono::seconds(1),
                                        [](int status, bool helperEnded) { return status != 3 || helperEnded; });
        if (ended || site->isMounted()) break;
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(seams_.now() - start).count();
        if (elapsed > limit) break;
    }

    const int status = attempt->status();
    // A helper that ended before it said it mounted has failed, whatever it said.
    const bool failed = status == 0 || (status == 3 && attempt->hasHelperEnded() && !site->isMounted());
    if (!failed && site->isMounted()) {
        if (!closing_) seams_.reveal(mountPoint);
        return Outcome::Mounted;
    }
    if (!closing_) showMessage(failureText());
    fail(site, attempt);
    return failed ? Outcome::MountFailed : Outcome::NotMounted;
}
