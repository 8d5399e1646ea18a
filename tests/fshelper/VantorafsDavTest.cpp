// The vantorafs program mounting a WebDAV site (a profile saved under a temporary HOME)
// served by Apache httpd on loopback: ordinary POSIX tools on the mount behave as on a
// local folder, and what they do reaches the server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "VTSiteParams.h"
#include "VTEncoder.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/PropertyList.h"
#include "support/ApachePeer.h"
#include "support/TestHome.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vttest::ApachePeer;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void writeAll(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 15s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// The mount table writes blanks, tabs, newlines and backslashes of a path as octal escapes.
bool isMounted(const std::string& mountPoint) {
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

std::vector<std::string> sortedNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs a tool and answers its exit status; the output goes into the failure message.
int tool(const std::string& path, const std::vector<std::string>& args, std::string* output = nullptr) {
    platform::ProcessResult r = platform::runProcess(path, args);
    if (output) *output = r.out + r.err;
    return r.started ? r.exitStatus : -1;
}

class VantorafsDavTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Value settings;
        settings["VolumesFolder"] = home.file("Volumes");
        settings["LoggingEnabled"] = true;
        settings["LoggingLevel"] = 2;
        fs::create_directories(home.appSupport());
        ASSERT_TRUE(platform::plist::writeFileAtomically(home.appSupport() + "/defaults.pList", settings));

        const std::string base = peer.url("/");
        const size_t colon = base.rfind(':');
        VTSiteParams site;
        site.strSiteName = "Dav Site";
        site.strSiteGUID = VTSiteParams::CreateGUID();
        site.strSiteServerType = "1";
        site.strSiteHostNameOrIP = "127.0.0.1/basic";
        site.strSitePort = base.substr(colon + 1, base.find('/', colon) - colon - 1);
        site.bSiteUseDefPort = false;
        site.setStrSiteUsername(ApachePeer::kUser);
        site.bSiteSavePassword = true;
        site.SetSitePassword(ApachePeer::kPassword);
        site.iInetCmdRetryCnt = 1;
        ASSERT_EQ(site.saveParams(), 0u);
        mountPoint = home.file("Volumes/Dav Site");
    }
    void TearDown() override {
        if (pid > 0) {
            platform::runProcess("/usr/bin/fusermount3", {"-u", "-z", mountPoint});
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    void mount() {
        std::vector<char*> argv{const_cast<char*>(helper.c_str()), const_cast<char*>("Dav Site"), nullptr};
        ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        ASSERT_TRUE(eventually([&] { return isMounted(mountPoint); })) << "the site was not mounted";
    }
    int unmount() {
        platform::runProcess("/usr/bin/fusermount3", {"-u", mountPoint});
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string server(const std::string& name) const { return peer.localPath("/basic/" + name); }
    std::string volume(const std::string& name) const { return mountPoint + "/" + name; }

    vttest::TestHome home;
    ApachePeer peer;
    const std::string helper = fs::read_symlink("/proc/self/exe").parent_path() / "vantorafs";
    std::string mountPoint;
    pid_t pid = -1;
};

TEST_F(VantorafsDavTest, PosixToolsOnTheMountedSite) {
    writeAll(server("seed.txt"), "from the server\n");
    fs::create_directories(server("existing dir"));
    writeAll(server("existing dir/inner #1.txt"), "inner\n");
    mount();

    std::string out;
    // cat of what the server holds.
    ASSERT_EQ(tool("/bin/cat", {volume("seed.txt")}, &out), 0) << out;
    EXPECT_EQ(out, "from the server\n");
    ASSERT_EQ(tool("/bin/cat", {volume("existing dir/inner #1.txt")}, &out), 0) << out;
    EXPECT_EQ(out, "inner\n");
    EXPECT_EQ(sortedNames(mountPoint), (std::vector<std::string>{"existing dir", "seed.txt"}));

    // cp in, and back out.
    std::string payload;
    for (int i = 0; i < 200000; ++i) payload += static_cast<char>('a' + i % 26);
    writeAll(home.file("local.txt"), payload);
    ASSERT_EQ(tool("/bin/cp", {home.file("local.txt"), volume("copy of local.txt")}, &out), 0) << out;
    EXPECT_TRUE(eventually([&] { return readAll(server("copy of local.txt")) == payload; }));
    ASSERT_EQ(tool("/bin/cp", {volume("copy of local.txt"), home.file("back.txt")}, &out), 0) << out;
    EXPECT_EQ(readAll(home.file("back.txt")), payload);

    // mkdir, cp into it, mv within and across folders.
    ASSERT_EQ(tool("/bin/mkdir", {volume("new dir")}, &out), 0) << out;
    EXPECT_TRUE(eventually([&] { return fs::is_directory(server("new dir")); }));
    ASSERT_EQ(tool("/bin/cp", {volume("seed.txt"), volume("new dir/seed copy.txt")}, &out), 0) << out;
    EXPECT_TRUE(eventually([&] { return readAll(server("new dir/seed copy.txt")) == "from the server\n"; }));
    ASSERT_EQ(tool("/bin/mv", {volume("new dir/seed copy.txt"), volume("new dir/renamed.txt")}, &out), 0) << out;
    EXPECT_TRUE(eventually([&] {
        return !fs::exists(server("new dir/seed copy.txt")) && readAll(server("new dir/renamed.txt")) == "from the server\n";
    }));
    ASSERT_EQ(tool("/bin/mv", {volume("copy of local.txt"), volume("new dir/moved.txt")}, &out), 0) << out;
    EXPECT_TRUE(eventually([&] { return readAll(server("new dir/moved.txt")) == payload; }));
    EXPECT_FALSE(fs::exists(server("copy of local.txt")));
    EXPECT_EQ(sortedNames(volume("new dir")), (std::vector<std::string>{"moved.txt", "renamed.txt"}));
    ASSERT_EQ(tool("/bin/cat", {volume("new dir/renamed.txt")}, &out), 0) << out;
    EXPECT_EQ(out, "from the server\n");

    // rmdir of a folder that is not empty fails like on a local folder; rm, then rmdir.
    EXPECT_NE(tool("/bin/rmdir", {volume("new dir")}, &out), 0);
    EXPECT_TRUE(fs::is_directory(server("new dir")));
    ASSERT_EQ(tool("/bin/rm", {volume("new dir/moved.txt"), volume("new dir/renamed.txt")}, &out), 0) << out;
    EXPECT_TRUE(eventually([&] { return fs::is_empty(server("new dir")); }));
    ASSERT_EQ(tool("/bin/rmdir", {volume("new dir")}, &out), 0) << out;
    EXPECT_TRUE(eventually([&] { return !fs::exists(server("new dir")); }));
    ASSERT_EQ(tool("/bin/rm", {volume("seed.txt")}, &out), 0) << out;
    EXPECT_TRUE(eventually([&] { return !fs::exists(server("seed.txt")); }));
    EXPECT_EQ(sortedNames(mountPoint), (std::vector<std::string>{"existing dir"}));
    EXPECT_NE(tool("/bin/cat", {volume("seed.txt")}, &out), 0);

    EXPECT_EQ(unmount(), 0);
    EXPECT_FALSE(isMounted(mountPoint));

    // The helper traced its exchanges at level 2 without a credential in its log file.
    std::string logs;
    for (const auto& e : fs::directory_iterator(home.logs()))
        if (e.path().filename().string().rfind("Dav Site-", 0) == 0) logs += readAll(e.path());
    ASSERT_NE(logs.find("HTTP REQUEST"), std::string::npos) << "no trace was written";
    const std::string userPass = std::string(ApachePeer::kUser) + ":" + ApachePeer::kPassword;
    EXPECT_EQ(logs.find(ApachePeer::kPassword), std::string::npos);
    EXPECT_EQ(logs.find(VTEncoder::encode(platform::Data(userPass.begin(), userPass.end()))), std::string::npos);
}

}  // namespace
