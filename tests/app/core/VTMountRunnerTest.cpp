#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "VTMountRunner.h"
#include "support/ApachePeer.h"
#include "VTSiteParams.h"
#include "VTSystemParams.h"
#include "VTUtil.h"
#include "platform/foundation/Alerts.h"
#include "platform/foundation/Process.h"
#include "support/HelperProcess.h"
#include "support/TestHome.h"

namespace {

using Outcome = VTMountRunner::Outcome;

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Generous: conditions that should hold soon get 30 s.
bool waitFor(const std::function<bool()>& done) {
    return vttest::eventually(done, std::chrono::seconds(30), std::chrono::milliseconds(10));
}

class RecordingAlerts : public platform::AlertPresenter {
public:
    void showMessage(const std::string&, const std::string& text) override {
        std::lock_guard<std::mutex> guard(lock);
        messages.push_back(text);
    }
    bool askQuestion(const std::string&, const std::string&, const std::string&, const std::string&) override {
        return false;
    }
    std::optional<std::string> askPassword(const std::string&, const std::string&, const std::string&,
                                           const std::string&) override {
        ++prompts;
        if (onPrompt) onPrompt();
        return std::nullopt;
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> guard(lock);
        return messages;
    }
    std::mutex lock;
    std::vector<std::string> messages;
    std::atomic<int> prompts{0};
    std::function<void()> onPrompt;  // runs while the prompt is shown
};

// A stand-in for the helper: a shell script given the mount point as $1.
std::string notifyLine(const std::string& name, const std::string& mountPoint) {
    return "dbus-send --session --type=signal /com/quillantech/vantora "
           "com.quillantech.vantora.Notification.Notification string:" +
           name + " string:vantorafs \"string:" + mountPoint + "\"";
}

class MountRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        volumes = home.file("vols");
        ASSERT_EQ(::mkdir(volumes.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(home.file("remote").c_str(), 0755), 0);
        VTSystemParams::SetUserDefaultsValue("VolumesFolder", platform::Value(volumes));
        alerts = std::make_shared<RecordingAlerts>();
        platform::setAlertPresenter(alerts);
    }
    void TearDown() override { platform::setAlertPresenter(nullptr); }

    std::shared_ptr<VTSiteParams> localSite(const std::string& name) {
        auto site = std::make_shared<VTSiteParams>();
        site->strSiteName = name;
        site->strSiteGUID = VTSiteParams::CreateGUID();
        site->strSiteServerType = "99";
        site->iInetCmdRetryCnt = 0;
        site->setStrSiteRemoteDir(home.file("remote"));
        return site;
    }

    // Seams with a fake helper (the script body; empty: the real vantorafs).
    VTMountRunner::Seams seams(const std::string& script) {
        VTMountRunner::Seams s;
        s.reveal = [this](const std::string& mp) {
            std::lock_guard<std::mutex> guard(lock);
            reveals.push_back(mp);
        };
        s.beep = [this] { ++beeps; };
        // Messages reach the presenter; those the attempt waits for are noted too.
        s.message = [this](const std::string& text, bool wait) {
            if (wait) {
                std::lock_guard<std::mutex> guard(lock);
                waited.push_back(text);
            }
            alerts->showMessage("", text);
        };
        // A fake helper that never mounts is given up quickly; the real helper, which only has
        // to mount eventually, gets a limit that holds on a loaded machine under the sanitizers.
        s.waitLimit = std::chrono::seconds(script.empty() ? 60 : 2);
        if (!script.empty()) {
            const std::string path = home.file("fake-helper-" + std::to_string(++scripts));
            std::ofstream(path) << script;
            // The fake stands in for the program, which builds of the tests alone lack.
            s.helperPath = [path](const VTSiteParams&) { return std::optional<std::string>(path); };
            s.launch = [this, path](const std::string&, const std::vector<std::string>& args,
                                    VTHelperLauncher::ExitHandler onExit) {
                ++launches;
                std::string mountPoint = volumes + "/" + args.at(0);
                pid_t pid = VTHelperLauncher::launch("/bin/sh", {path, mountPoint}, std::move(onExit));
                std::lock_guard<std::mutex> guard(lock);
                helpers.push_back(pid);
                return pid;
            };
        } else {
            s.launch = [this](const std::string& program, const std::vector<std::string>& args,
                              VTHelperLauncher::ExitHandler onExit) {
                ++launches;
                pid_t pid = VTHelperLauncher::launch(program, args, std::move(onExit));
                std::lock_guard<std::mutex> guard(lock);
                helpers.push_back(pid);
                return pid;
            };
        }
        return s;
    }

    std::shared_ptr<VTMountRunner> runner(VTMountRunner::Seams s) {
        auto r = std::make_shared<VTMountRunner>(std::move(s));
        EXPECT_TRUE(r->startObserving(center));
        return r;
    }

    vttest::TestHome home;
    std::string volumes;
    std::shared_ptr<RecordingAlerts> alerts;
    platform::DistributedNotificationCenter center;
    std::mutex lock;
    std::vector<std::string> reveals;
    std::vector<std::string> waited;  // the messages the attempt waited for
    std::atomic<int> beeps{0}, launches{0}, scripts{0};
    std::vector<pid_t> helpers;
};

TEST_F(MountRunnerTest, FakeHelpersThatDoNotMountLeaveNothingBehind) {
    const std::string failed = VTUTIL_LoadString("VTSTR_MSG_MOUNTFAILED");
    struct Case {
        const char* what;
        std::string script;
        Outcome outcome;
    } cases[] = {
        {"mount-failed, then sleeps", notifyLine("kVTFileSystemMountFailed", "$1") + "\nexec sleep 300\n",
         Outcome::MountFailed},
        {"exits 1 silently", "exit 1\n", Outcome::MountFailed},
        {"never posts", "exec sleep 300\n", Outcome::NotMounted},
        {"did-mount for another mount point",
         notifyLine("kVTFileSystemDidMount", volumes + "/other") + "\nexec sleep 300\n", Outcome::NotMounted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        alerts->messages.clear();
        helpers.clear();
        // A limit the quick failures never reach: they end on the helper's word or exit.
        VTMountRunner::Seams s = seams(c.script);
        if (c.outcome == Outcome::MountFailed) s.waitLimit = std::chrono::seconds(300);
        auto r = runner(std::move(s));
        auto site = localSite("fake");
        EXPECT_EQ(r->onMountSite(site), c.outcome);
        EXPECT_EQ(alerts->all(), std::vector<std::string>{failed});
        EXPECT_TRUE(waited.empty());  // a failure is handed over; the attempt goes on
        ASSERT_EQ(helpers.size(), 1u);
        EXPECT_TRUE(waitFor([&] { return !alive(helpers[0]); }));  // terminated and collected
        EXPECT_FALSE(std::filesystem::exists(volumes + "/fake"));  // the empty mount point went
        EXPECT_FALSE(vttest::isMounted(volumes + "/fake"));
        EXPECT_TRUE(reveals.empty());
        EXPECT_TRUE(r->runningMountPoints().empty());
        center.stop();
    }
}

TEST_F(MountRunnerTest, EarlyEndsWithoutAHelper) {
    auto r = runner(seams("exec sleep 300\n"));

    // A host that does not resolve: no helper, the host named, one beep, and a volume
    // of that site mounted by someone else stays (the mount point is untouched).
    std::vector<std::string> looked;
    VTMountRunner::Seams s = seams("exec sleep 300\n");
    s.resolve = [&](const std::string& host) {
        looked.push_back(host);
        return false;
    };
    auto dav = std::make_shared<VTMountRunner>(std::move(s));
    auto site = localSite("dav");
    site->strSiteServerType = "1";
    site->strSiteHostNameOrIP = "no-such-host.invalid";
    ASSERT_EQ(::mkdir((volumes + "/dav").c_str(), 0755), 0);
    std::ofstream(volumes + "/dav/kept") << "x";
    EXPECT_EQ(dav->onMountSite(site), Outcome::HostNotResolved);
    EXPECT_EQ(looked, std::vector<std::string>{"no-such-host.invalid"});
    ASSERT_EQ(alerts->all().size(), 1u);
    EXPECT_NE(alerts->all()[0].find("no-such-host.invalid"), std::string::npos);
    EXPECT_EQ(waited, alerts->all());  // the attempt waits for this one
    EXPECT_TRUE(std::filesystem::exists(volumes + "/dav/kept"));
    EXPECT_EQ(beeps, 1);

    // No saved password and the prompt cancelled: no test, no helper, no message, a beep.
    alerts->messages.clear();
    auto prompted = localSite("prompted");
    prompted->bSiteSavePassword = false;
    prompted->setStrSiteRemoteDir(home.file("no such folder"));  // a test would fail
    EXPECT_EQ(r->onMountSite(prompted), Outcome::PasswordCancelled);
    EXPECT_EQ(alerts->prompts, 1);
    EXPECT_TRUE(alerts->all().empty());
    EXPECT_EQ(beeps, 2);
    EXPECT_FALSE(std::filesystem::exists(volumes + "/prompted"));

    // A profile that does not load is reported, and the next one still goes.
    alerts->messages.clear();
    EXPECT_EQ(r->threadedMount({"no such site", "no other site"}), (std::vector<Outcome>{Outcome::Error, Outcome::Error}));
    EXPECT_EQ(alerts->all().size(), 2u);
    alerts->messages.clear();

    // The helper program is missing: a message, nothing started.
    VTMountRunner::Seams m = seams("exec sleep 300\n");
    m.helperPath = [](const VTSiteParams&) { return std::optional<std::string>(); };
    auto missing = std::make_shared<VTMountRunner>(std::move(m));
    EXPECT_EQ(missing->onMountSite(localSite("missing")), Outcome::NoHelper);
    EXPECT_EQ(alerts->all().size(), 1u);

    // A failed connection test shows the reason.
    alerts->messages.clear();
    auto broken = localSite("broken");
    broken->strSiteServerType = "42";  // no back end serves it
    broken->strSiteHostNameOrIP = "127.0.0.1";  // resolves without a hosts file or name server
    EXPECT_EQ(r->onMountSite(broken), Outcome::TestFailed);
    EXPECT_EQ(alerts->all().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(volumes + "/broken"));
    EXPECT_EQ(launches, 0);
}

// A volume of the site that another helper mounted while this attempt waited (here for the
// password) stays mounted when the attempt fails before it started a helper of its own.
TEST_F(MountRunnerTest, AnAttemptThatFailsBeforeItsHelperLeavesAnotherVolumeAlone) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
    auto r = runner(seams("exec sleep 300\n"));
    auto site = localSite("shared");
    site->bSiteSavePassword = false;
    const std::string mountPoint = volumes + "/shared";
    alerts->onPrompt = [&] {
        platform::ProcessResult run = platform::runProcess(VT_TINYFS_PATH, {mountPoint});
        EXPECT_EQ(run.exitStatus, 0) << run.err;
    };
    EXPECT_EQ(r->onMountSite(site), Outcome::PasswordCancelled);
    EXPECT_EQ(launches, 0);
    EXPECT_TRUE(vttest::isMounted(mountPoint)) << "the other helper's volume was unmounted";
    platform::runProcess("/usr/bin/fusermount3", {"-u", "-z", mountPoint});
}

// The host field may carry a scheme, a path and a port: only the host name is looked up.
TEST_F(MountRunnerTest, OnlyTheHostNameOfTheHostFieldIsLookedUp) {
    const struct {
        const char* field;
        const char* looked;
    } cases[] = {
        {"dav.invalid", "dav.invalid"},
        {"dav.invalid/team/docs", "dav.invalid"},
        {"https://dav.invalid:8443/team", "dav.invalid"},
        {"dav.invalid:8080", "dav.invalid"},
        {"[fd00::1]:8080/dav", "fd00::1"},
        {"fd00::1", "fd00::1"},
    };
    std::vector<std::string> looked;
    VTMountRunner::Seams s = seams("exec sleep 300\n");
    s.resolve = [&](const std::string& host) {
        looked.push_back(host);
        return false;
    };
    auto r = std::make_shared<VTMountRunner>(std::move(s));
    for (const auto& c : cases) {
        looked.clear();
        auto site = localSite("dav");
        site->strSiteServerType = "1";
        site->strSiteHostNameOrIP = c.field;
        EXPECT_EQ(r->onMountSite(site), Outcome::HostNotResolved) << c.field;
        EXPECT_EQ(looked, std::vector<std::string>{c.looked}) << c.field;
    }
    EXPECT_EQ(launches, 0);
}

TEST_F(MountRunnerTest, TestShowsTheOutcomeAndStartsNothing) {
    auto r = runner(seams("exec sleep 300\n"));
    auto good = localSite("good");
    auto broken = localSite("broken");
    broken->strSiteServerType = "42";  // no back end serves it
    broken->strSiteHostNameOrIP = "localhost";
    EXPECT_TRUE(r->threadedTest(good));
    EXPECT_FALSE(r->threadedTest(broken));
    const std::vector<std::string> shown = alerts->all();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], VTUTIL_LoadString("Successfully connected to server."));
    EXPECT_EQ(shown[1], broken->GetLastFailureText());
    EXPECT_FALSE(shown[1].empty());
    EXPECT_EQ(waited, shown);  // the test waits for its message
    EXPECT_EQ(launches, 0);
    EXPECT_FALSE(std::filesystem::exists(volumes + "/good"));
}

TEST_F(MountRunnerTest, CancelEndsTheWaitAndTheHelper) {
    VTMountRunner::Seams s = seams("exec sleep 300\n");
    s.waitLimit = std::chrono::seconds(300);
    auto r = runner(std::move(s));
    std::atomic<bool> done{false};
    Outcome outcome = Outcome::Mounted;
    std::thread worker([&] {
        outcome = r->onMountSite(localSite("cancelled"));
        done = true;
    });
    ASSERT_TRUE(waitFor([&] { return launches == 1; }));
    r->cancelMount();
    ASSERT_TRUE(waitFor([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(outcome, Outcome::NotMounted);  // the mount table decided
    EXPECT_EQ(r->iMountStatus(), 2);
    EXPECT_TRUE(waitFor([&] { return !alive(helpers[0]); }));
}

// Two attempts at once, each with its own status: neither reacts to the other's word.
// The good helper mounts a small file system for real and says so while the bad one's
// attempt waits; the bad one then says it failed while the good one's may still wait.
TEST_F(MountRunnerTest, ConcurrentAttemptsHearOnlyTheirOwnHelper) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
    const std::string marks = home.file("marks");
    ASSERT_EQ(::mkdir(marks.c_str(), 0755), 0);
    VTMountRunner::Seams s = seams(
        "case \"$1\" in\n"
        "*good) while [ ! -e '" + marks + "/bad waits' ]; do sleep 0.01; done\n"
        "  '" VT_TINYFS_PATH "' \"$1\" || exit 1\n  " +
        notifyLine("kVTFileSystemDidMount", "$1") + " && touch '" + marks + "/good said' ;;\n"
        "*) touch '" + marks + "/bad waits'\n"
        "  while [ ! -e '" + marks + "/good said' ]; do sleep 0.01; done\n  " +
        notifyLine("kVTFileSystemMountFailed", "$1") + " ;;\n"
        "esac\nexec sleep 300\n");
    s.waitLimit = std::chrono::seconds(300);  // each ends on its own word, or the table
    auto r = runner(std::move(s));
    Outcome a = Outcome::Error, b = Outcome::Error;
    std::thread ta([&] { a = r->onMountSite(localSite("good")); });
    std::thread tb([&] { b = r->onMountSite(localSite("bad")); });
    ta.join();
    tb.join();
    const std::string good = volumes + "/good";
    EXPECT_EQ(a, Outcome::Mounted);
    EXPECT_EQ(b, Outcome::MountFailed);
    EXPECT_EQ(reveals, std::vector<std::string>{good});
    EXPECT_EQ(alerts->all(), std::vector<std::string>{VTUTIL_LoadString("VTSTR_MSG_MOUNTFAILED")});
    EXPECT_TRUE(vttest::isMounted(good));
    EXPECT_FALSE(std::filesystem::exists(volumes + "/bad"));
    EXPECT_EQ(vttest::tool("/usr/bin/fusermount3", {"-u", good}), 0);
    for (pid_t pid : helpers) {
        ::kill(pid, SIGTERM);  // the good one serves on; the bad one was stopped
        EXPECT_TRUE(waitFor([&] { return !alive(pid); }));
    }
}

TEST_F(MountRunnerTest, OneAttemptPerMountPoint) {
    VTMountRunner::Seams s = seams("exec sleep 300\n");
    s.waitLimit = std::chrono::seconds(300);
    auto r = runner(std::move(s));
    std::thread worker([&] { r->onMountSite(localSite("same")); });
    ASSERT_TRUE(waitFor([&] { return launches == 1; }));
    EXPECT_EQ(r->onMountSite(localSite("same")), Outcome::Busy);
    EXPECT_EQ(launches, 1);
    // Quitting ends the wait but never the helper.
    r->shutdown();
    worker.join();
    EXPECT_TRUE(alive(helpers.at(0)));
    ::kill(helpers[0], SIGTERM);
    EXPECT_TRUE(waitFor([&] { return !alive(helpers[0]); }));
}

// The real helper mounts a saved local-folder site; a second Connect starts nothing.
TEST_F(MountRunnerTest, ARealHelperMountsASavedLocalSite) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
    auto site = localSite("real");
    // Builds of the test program alone (the thread-sanitizer run) have no helper.
    if (!site->GetMountFileSystemPath()) GTEST_SKIP() << "vantorafs is not built next to the tests";
    ASSERT_EQ(site->saveParams(), 0u);
    auto r = runner(seams(""));
    const std::string mountPoint = volumes + "/real";
    EXPECT_EQ(r->threadedMount({"real"}), std::vector<Outcome>{Outcome::Mounted});
    EXPECT_TRUE(vttest::isMounted(mountPoint));
    EXPECT_EQ(reveals, std::vector<std::string>{mountPoint});
    EXPECT_TRUE(alerts->all().empty());

    EXPECT_EQ(r->threadedMount({"real"}), std::vector<Outcome>{Outcome::AlreadyMounted});
    EXPECT_EQ(launches, 1);
    std::ifstream table("/proc/self/mountinfo");
    int entries = 0;
    for (std::string line; std::getline(table, line);) entries += line.find(" " + mountPoint + " ") != std::string::npos;
    EXPECT_EQ(entries, 1);
    EXPECT_TRUE(alerts->all().empty());

    auto loaded = VTSiteParams::initFromFile("real");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->DoUnmount(true), 0u);
    EXPECT_TRUE(waitFor([&] { return !alive(helpers[0]); }));
}

}  // namespace

namespace {

// A server on loopback that accepts connections and then either says nothing or answers
// every one with a plain HTTP reply (which no TLS client takes for a handshake).
class LoopbackServer {
public:
    explicit LoopbackServer(bool answer) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, answer] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                if (answer) {
                    char buf[512];
                    (void)::recv(c, buf, sizeof buf, 0);
                    const char reply[] = "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
                    (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
                    ::close(c);
                } else {
                    held_.push_back(c);  // open and silent until the end
                }
            }
        });
    }
    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
        for (int c : held_) ::close(c);
        ::close(fd_);
    }
    std::string port() const { return std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<int> held_;
    std::thread thread_;
};

// A loopback port on which nothing listens.
std::string closedPort() {
    LoopbackServer gone(false);
    return gone.port();
}

TEST_F(MountRunnerTest, FailuresSayWhatHappenedAndConnectSaysWhatTestSays) {
    auto r = runner(seams("exec sleep 300\n"));
    auto site = [&](int type, const std::string& port) {
        auto s = localSite("net");
        s->setDefaultValuesForServerType(type, type == VTServerTypeDAVS);
        s->strSiteName = "net";
        s->strSiteHostNameOrIP = "127.0.0.1";
        s->strSitePort = port;
        s->bSiteUseDefPort = false;
        s->iInetCmdRetryCnt = 0;
        s->iInetCmdTimeout = 1;
        s->setStrSiteRemoteDir("");
        return s;
    };
    LoopbackServer silent(false), plain(true);
    const struct {
        std::shared_ptr<VTSiteParams> site;
        const char* sentence;
    } cases[] = {
        {site(VTServerTypeDAV, silent.port()), "VTSTR_MSG_TIMEDOUT"},
        {site(VTServerTypeDAVS, plain.port()), "VTSTR_MSG_TLSFAILED"},
        {site(VTServerTypeDAV, closedPort()), "VTSTR_MSG_CONNECTREFUSED"},
    };
    for (const auto& c : cases) {
        alerts->messages.clear();
        EXPECT_FALSE(r->threadedTest(c.site));
        EXPECT_EQ(r->onMountSite(c.site), Outcome::TestFailed);
        const std::vector<std::string> shown = alerts->all();
        ASSERT_EQ(shown.size(), 2u) << c.sentence;
        // The sentence first, then the network's own words on a line of their own; Connect
        // says what Test says.
        EXPECT_EQ(shown[0].rfind(VTUTIL_LoadString(c.sentence) + "\n", 0), 0u) << shown[0];
        EXPECT_GT(shown[0].size(), VTUTIL_LoadString(c.sentence).size() + 1) << shown[0];
        // The network's words may differ between two tries ("after 0 ms" / "after 1 ms").
        EXPECT_EQ(shown[1].rfind(VTUTIL_LoadString(c.sentence) + "\n", 0), 0u) << shown[1];
        EXPECT_GT(shown[1].size(), VTUTIL_LoadString(c.sentence).size() + 1) << shown[1];
    }

    // A damaged profile without a host name says so, for Connect and for Test.
    alerts->messages.clear();
    auto hostless = site(VTServerTypeFTP, "21");
    hostless->strSiteName = "Broken";
    hostless->strSiteHostNameOrIP = "";
    EXPECT_EQ(r->onMountSite(hostless), Outcome::NoHost);
    EXPECT_FALSE(r->threadedTest(hostless));
    const std::string noHost = platform::format(VTUTIL_LoadString("VTSTR_MSG_NOHOST"), "Broken");
    EXPECT_EQ(alerts->all(), (std::vector<std::string>{noHost, noHost}));
    EXPECT_FALSE(std::filesystem::exists(volumes + "/Broken"));
    EXPECT_EQ(launches, 0);
}

// Cancel stops a test at once: the engine is interrupted and does not try again, and no
// message follows.
TEST_F(MountRunnerTest, CancelStopsAConnectionTestAtOnce) {
    LoopbackServer silent(false);
    std::atomic<int> statuses{0};
    VTMountRunner::Seams s = seams("exec sleep 300\n");
    s.status = [&](const std::string&) { ++statuses; };
    auto r = runner(std::move(s));
    auto site = localSite("slow");
    site->setDefaultValuesForServerType(VTServerTypeDAV, false);
    site->strSiteName = "slow";
    site->strSiteHostNameOrIP = "127.0.0.1";
    site->strSitePort = silent.port();
    site->bSiteUseDefPort = false;
    site->iInetCmdRetryCnt = 3;
    site->iInetCmdTimeout = 120;
    site->setStrSiteRemoteDir("");

    for (bool test : {true, false}) {
        statuses = 0;
        std::atomic<bool> done{false};
        bool passed = true;
        Outcome outcome = Outcome::Mounted;
        std::thread worker([&] {
            if (test) passed = r->threadedTest(site);
            else outcome = r->onMountSite(site);
            done = true;
        });
        // The test has begun ("Testing connection to ..."); it waits for the silent server.
        EXPECT_TRUE(waitFor([&] { return statuses >= (test ? 1 : 3); })) << "the test did not begin";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        r->cancelMount();
        EXPECT_TRUE(vttest::eventually([&] { return done.load(); }, std::chrono::seconds(20)))
            << "Cancel did not stop the connection test";
        worker.join();
        EXPECT_FALSE(test && passed);
        EXPECT_EQ(outcome, test ? Outcome::Mounted : Outcome::NotMounted);
        EXPECT_TRUE(alerts->all().empty());
    }
    EXPECT_EQ(launches, 0);
}

// A WebDAV site served by Apache on loopback, mounted through the real helper.
class MountRunnerDav : public MountRunnerTest {
protected:
    std::shared_ptr<VTSiteParams> davSite(const std::string& password) {
        const std::string base = peer.url("/");
        const size_t colon = base.rfind(':');
        auto site = localSite("Dav Site");
        site->strSiteServerType = "1";
        site->strSiteHostNameOrIP = "127.0.0.1/basic";
        site->strSitePort = base.substr(colon + 1, base.find('/', colon) - colon - 1);
        site->bSiteUseDefPort = false;
        site->setStrSiteRemoteDir("");
        site->setStrSiteUsername(vttest::ApachePeer::kUser);
        site->bSiteSavePassword = true;
        site->SetSitePassword(password);
        return site;
    }
    vttest::ApachePeer peer;
};

TEST_F(MountRunnerDav, ConnectMountsTheSiteAndTestSaysWhetherItConnects) {
    std::ofstream(peer.localPath("/basic/hello.txt")) << "from the server\n";
    auto r = runner(seams(""));

    // Test: on a copy of the profile, with its outcome shown.
    EXPECT_TRUE(r->threadedTest(davSite(vttest::ApachePeer::kPassword)));
    auto wrong = davSite("not the password");
    EXPECT_FALSE(r->threadedTest(wrong));
    const std::vector<std::string> shown = alerts->all();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], VTUTIL_LoadString("Successfully connected to server."));
    // The sentence of the result code, then the server's answer on a line of its own.
    EXPECT_EQ(shown[1], wrong->GetLastFailureText());
    EXPECT_EQ(shown[1].rfind(VTUTIL_LoadString("VT_W_INET_LOGONFAILED") + "\n", 0), 0u) << shown[1];
    EXPECT_NE(shown[1].find("401"), std::string::npos) << shown[1];
    EXPECT_EQ(launches, 0);
    alerts->messages.clear();

    // Connect: the saved site is mounted by the helper and revealed.
    auto site = davSite(vttest::ApachePeer::kPassword);
    if (!site->GetMountFileSystemPath()) GTEST_SKIP() << "vantorafs is not built next to the tests";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
    ASSERT_EQ(site->saveParams(), 0u);
    const std::string mountPoint = volumes + "/Dav Site";
    EXPECT_EQ(r->threadedMount({"Dav Site"}), std::vector<Outcome>{Outcome::Mounted});
    EXPECT_TRUE(vttest::isMounted(mountPoint));
    EXPECT_EQ(reveals, std::vector<std::string>{mountPoint});
    EXPECT_TRUE(alerts->all().empty());
    std::ifstream in(mountPoint + "/hello.txt");
    std::string line;
    EXPECT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "from the server");
    in.close();
    EXPECT_EQ(site->DoUnmount(true), 0u);
    ASSERT_EQ(helpers.size(), 1u);
    EXPECT_TRUE(waitFor([&] { return !alive(helpers[0]); }));
}

}  // namespace
