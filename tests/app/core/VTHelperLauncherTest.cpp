#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <atomic>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include "VTHelperLauncher.h"
#include "support/TempDir.h"

namespace {

std::string readWhenWritten(const std::string& path) {
    // The child writes the file and then renames it into place: wait for it.
    for (int i = 0; i < 3000; ++i) {
        std::ifstream in(path);
        if (in) {
            std::stringstream s;
            s << in.rdbuf();
            return s.str();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

TEST(VTHelperLauncher, TheHelperRunsInItsOwnSessionWithNoneOfOurDescriptors) {
    vttest::TempDir dir;
    const int leaked = 200;  // a descriptor without close-on-exec
    int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_EQ(::dup2(opened, leaked), leaked);
    ::close(opened);
    const std::string out = dir.file("out");
    pid_t pid = VTHelperLauncher::launch(
        "/bin/sh", {"-c", "{ ps -o sid= -p $$; ls /proc/$$/fd; } > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"", "sh", out});
    ::close(leaked);
    ASSERT_GT(pid, 0);
    std::istringstream text(readWhenWritten(out));
    long sid = 0;
    text >> sid;
    EXPECT_EQ(sid, long(pid));  // a session of its own, leader of it
    std::vector<int> fds;
    for (int fd; text >> fd;) fds.push_back(fd);
    EXPECT_FALSE(fds.empty());
    for (int fd : fds) EXPECT_NE(fd, leaked);

    EXPECT_EQ(VTHelperLauncher::launch(dir.file("no such helper"), {}), -1);
}

}  // namespace

namespace {

// Signals this process ignores or blocks reach the helper at their defaults, and the
// launcher says when the helper ended.
TEST(VTHelperLauncher, TheHelperStartsWithDefaultSignalsAndItsEndIsReported) {
    vttest::TempDir dir;
    const std::string out = dir.file("out");
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &saved);
    sigset_t block, savedMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &savedMask);

    // Owned with the waiter thread, which may outlive a failed test.
    struct End {
        std::atomic<bool> ended{false};
        std::atomic<int> status{-1};
    };
    auto end = std::make_shared<End>();
    // grep reads its own masks: the shell execs it without a fork.
    pid_t pid = VTHelperLauncher::launch(
        "/bin/sh", {"-c", "exec grep -E '^Sig(Ign|Blk)' /proc/self/status > \"$1\"", "sh", out},
        [end](int waitStatus) {
            end->status = waitStatus;
            end->ended = true;
        });
    ::pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    ::sigaction(SIGINT, &saved, nullptr);
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 3000 && !end->ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(end->ended);
    EXPECT_TRUE(WIFEXITED(end->status.load()));
    EXPECT_EQ(WEXITSTATUS(end->status.load()), 0);
    std::ifstream in(out);
    std::stringstream read;
    read << in.rdbuf();
    const std::string text = read.str();
    // The masks as /proc shows them: bit n-1 stands for signal n.
    auto mask = [&](const char* key) {
        size_t at = text.find(key);
        return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + std::strlen(key)), nullptr, 16);
    };
    EXPECT_EQ(mask("SigIgn:\t") & (1ull << (SIGINT - 1)), 0u) << text;
    EXPECT_EQ(mask("SigBlk:\t"), 0u) << text;
    EXPECT_NE(::kill(pid, 0), 0);  // collected: no zombie left
}

}  // namespace

namespace {

// The end is reported while the child's id is still held by it (a zombie not yet
// collected), so that a signal sent by id until then reaches no other process.
TEST(VTHelperLauncher, TheEndIsReportedBeforeTheChildIsCollected) {
    vttest::TempDir dir;
    const std::string go = dir.file("go");
    struct End {
        std::atomic<pid_t> pid{0};
        std::atomic<bool> ended{false};
        std::atomic<bool> heldWhenReported{false};
    };
    auto end = std::make_shared<End>();
    pid_t pid = VTHelperLauncher::launch(
        "/bin/sh", {"-c", "while [ ! -e \"$1\" ]; do sleep 0.01; done; exit 3", "sh", go}, [end](int waitStatus) {
            end->heldWhenReported = ::kill(end->pid, 0) == 0 && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 3;
            end->ended = true;
        });
    ASSERT_GT(pid, 0);
    end->pid = pid;
    std::ofstream(go) << "go";
    for (int i = 0; i < 3000 && !end->ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(end->ended);
    EXPECT_TRUE(end->heldWhenReported);
    for (int i = 0; i < 3000 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(::kill(pid, 0), 0);  // and then collected
}

}  // namespace
