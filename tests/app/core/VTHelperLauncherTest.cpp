#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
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
