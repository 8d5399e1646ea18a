// The vantorafs program on a WebDAV site whose server is slow or away (a small scripted
// server on loopback): the helper still ends when asked to, and changes left from an
// earlier run never hold the mount up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VTDirtyJournal.h"
#include "VTSiteParams.h"
#include "VTUtil.h"
#include "netkit/NetkitTestSupport.h"
#include "support/FileText.h"
#include "support/FtpFake.h"
#include "support/HelperProcess.h"
#include "support/TestHome.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Answer = vttest::LoopbackServer::Answer;

std::string collection(const std::string& href) {
    return "<D:response><D:href>" + href +
           "</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>"
           "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

std::string file(const std::string& href, size_t size) {
    return "<D:response><D:href>" + href +
           "</D:href><D:propstat><D:prop><D:resourcetype/><D:getcontentlength>" + std::to_string(size) +
           "</D:getcontentlength><D:getlastmodified>Tue, 02 Jun 2015 14:23:11 GMT</D:getlastmodified></D:prop>"
           "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

Answer reply(const std::string& status, const std::string& body = "") {
    Answer a;
    a.text = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return a;
}

class VantorafsSlowServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Value settings;
        settings["VolumesFolder"] = home.file("Volumes");
        settings["LoggingEnabled"] = true;
        settings["LoggingLevel"] = 1;
        ASSERT_TRUE(vttest::writeDefaults(home, settings));
        const std::string url = server.url("/");
        site.strSiteName = "Slow Site";
        site.strSiteGUID = VTSiteParams::CreateGUID();
        site.strSiteServerType = "1";
        site.strSiteHostNameOrIP = "127.0.0.1";
        site.strSitePort = url.substr(url.rfind(':') + 1, url.size() - url.rfind(':') - 2);
        site.bSiteUseDefPort = false;
        site.bSiteSavePassword = true;
        site.iInetCmdRetryCnt = 0;
        mountPoint = home.file("Volumes/Slow Site");
    }
    void TearDown() override {
        release();
        helper.stop();
    }

    // The server: a folder "/" with the files uploaded to it; a PUT waits while uploads
    // are held, and listings of "/" trickle in while they are slowed down.
    Answer answer(const std::string& request) {
        const std::string method = request.substr(0, request.find(' '));
        const size_t pathAt = request.find(' ') + 1;
        const std::string path = request.substr(pathAt, request.find(' ', pathAt) - pathAt);
        const std::string body = request.substr(request.find("\r\n\r\n") + 4);
        std::unique_lock<std::mutex> g(lock);
        if (method == "PUT") {
            held.wait(g, [&] { return !holdUploads; });
            stored[path] = body;
            return reply("201 Created");
        }
        if (method != "PROPFIND") return reply("200 OK");
        const bool members = request.find("\r\nDepth: 1\r\n") != std::string::npos;
        if (path == "/" && members && trickleListings) {
            Answer a;
            a.kind = Answer::Trickle;
            a.text = "HTTP/1.1 207 Multi-Status\r\nConnection: close\r\n\r\n";
            a.trickleBody = "<D:multistatus xmlns:D=\"DAV:\">" + std::string(6000, ' ') + "</D:multistatus>";
            a.interval = 100ms;  // ten minutes for the whole reply
            return a;
        }
        std::string entries;
        if (path == "/") {
            entries = collection("/");
            if (members)
                for (const auto& [name, bytes] : stored) entries += file(name, bytes.size());
        } else if (auto it = stored.find(path); it != stored.end()) {
            entries = file(path, it->second.size());
        } else {
            return reply("404 Not Found");
        }
        return reply("207 Multi-Status", "<D:multistatus xmlns:D=\"DAV:\">" + entries + "</D:multistatus>");
    }
    void release() {
        std::lock_guard<std::mutex> g(lock);
        holdUploads = false;
        held.notify_all();
    }
    bool sawRequest(const std::string& start) {
        for (const std::string& r : server.requests())
            if (r.rfind(start, 0) == 0) return true;
        return false;
    }
    std::map<std::string, std::string> storedFiles() {
        std::lock_guard<std::mutex> g(lock);
        return stored;
    }

    vttest::TestHome home;
    std::mutex lock;
    std::condition_variable held;
    bool holdUploads = false;
    bool trickleListings = false;
    std::map<std::string, std::string> stored;  // path -> bytes
    vttest::LoopbackServer server{[this](const std::string& request) { return answer(request); }};
    VTSiteParams site;
    std::string mountPoint;
    vttest::HelperProcess helper;
};

// A listing that trickles in holds a call of the volume; SIGTERM still ends the helper,
// and the volume is gone afterwards.
TEST_F(VantorafsSlowServerTest, TerminationEndsTheHelperWhileAReplyTrickles) {
    site.iInetCmdTimeout = 300;  // the request's own limit is far away
    ASSERT_EQ(site.saveParams(), 0u);
    ASSERT_EQ(helper.start(mountPoint, {"Slow Site"}), 0);
    ASSERT_TRUE(vttest::eventually([&] { return vttest::isMounted(mountPoint); }, 30s)) << "not mounted";

    {
        std::lock_guard<std::mutex> g(lock);
        trickleListings = true;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t ls = -1;
    std::vector<char*> argv{const_cast<char*>("/bin/ls"), mountPoint.data(), nullptr};
    ASSERT_EQ(posix_spawn(&ls, "/bin/ls", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(vttest::eventually(
        [&] {
            auto requests = server.requests();
            for (const std::string& r : requests)
                if (r.rfind("PROPFIND / ", 0) == 0 && r.find("\r\nDepth: 1\r\n") != std::string::npos) return true;
            return false;
        },
        30s))
        << "the listing never reached the server";

    ::kill(helper.pid(), SIGTERM);
    EXPECT_EQ(helper.waitFor(60s), 0) << "the helper did not end on SIGTERM";
    EXPECT_FALSE(vttest::isMounted(mountPoint));
    // The listing that waited ends too.
    int status = 0;
    EXPECT_TRUE(vttest::eventually([&] { return ::waitpid(ls, &status, WNOHANG) == ls; }, 60s));
}

// Changes left from an earlier run are sent once the volume is mounted: a server that
// holds the uploads does not hold the mount, and the copies reach it when it answers.
TEST_F(VantorafsSlowServerTest, ChangesLeftFromBeforeAreSentAfterTheMount) {
    ASSERT_EQ(site.saveParams(), 0u);
    const std::string cache = site.GetSiteCachePath();
    fs::create_directories(cache);
    VTDirtyJournal journal(VTUTIL_DelSlash(cache) + ".dirty");
    const std::map<std::string, std::string> left = {
        {"/a.txt", "first change"}, {"/b.txt", "second change"}, {"/c.txt", "third change"}};
    for (const auto& [path, bytes] : left) {
        ASSERT_EQ(journal.markDirty(path), 0);
        vttest::writeAll(cache + path, bytes);
    }
    {
        std::lock_guard<std::mutex> g(lock);
        holdUploads = true;
    }

    ASSERT_EQ(helper.start(mountPoint, {"Slow Site"}), 0);
    EXPECT_TRUE(vttest::eventually([&] { return vttest::isMounted(mountPoint); }, 30s))
        << "the mount waited for the uploads";
    EXPECT_TRUE(vttest::eventually([&] { return sawRequest("PUT "); }, 30s)) << "no upload started";
    EXPECT_TRUE(storedFiles().empty());  // still held

    release();
    EXPECT_TRUE(vttest::eventually([&] { return storedFiles() == left; }, 60s));
    EXPECT_EQ(helper.unmount(), 0);
    EXPECT_TRUE(VTDirtyJournal(VTUTIL_DelSlash(cache) + ".dirty").allDirty().empty());
}

// An FTP site whose server goes silent after the sign-in (it takes every command and never
// answers): a cached file is still read and a listed folder still listed, each within a
// command time-out and a few seconds in all, not one time-out per call of the kernel;
// SIGTERM then ends the helper at once, with the mount gone. The bounds are generous:
// what they catch is a wait per call (several time-outs), not a slow machine.
TEST(VantorafsSilentFtpTest, ACachedFileAndAListedFolderAnswerAfterOneTimeOut) {
    vttest::TestHome home;
    platform::Value settings;
    settings["VolumesFolder"] = home.file("Volumes");
    settings["LoggingEnabled"] = true;
    settings["LoggingLevel"] = 1;
    ASSERT_TRUE(vttest::writeDefaults(home, settings));
    const std::string silent = home.file("silent");
    vttest::FtpFake fake(R"({"files": {"/a.txt": "twelve bytes"}, "silent_file": ")" + silent + R"("})");
    VTSiteParams site;
    site.strSiteName = "Silent Ftp";
    site.strSiteGUID = VTSiteParams::CreateGUID();
    site.strSiteServerType = "0";
    site.strSiteHostNameOrIP = "127.0.0.1";
    site.strSitePort = std::to_string(fake.port());
    site.bSiteUseDefPort = false;
    site.setStrSiteUsername("u");
    site.bSiteSavePassword = true;
    site.SetSitePassword("p");
    site.iInetCmdTimeout = 3;
    site.iInetCmdRetryCnt = 3;  // a time-out is still waited for once
    site.iInetCacheFolderTimeout = 1;
    site.iInetCacheFileTimeout = 1;
    ASSERT_EQ(site.saveParams(), 0u);
    const std::string mountPoint = home.file("Volumes/Silent Ftp");
    vttest::HelperProcess helper;
    ASSERT_EQ(helper.start(mountPoint, {"Silent Ftp"}), 0);
    ASSERT_TRUE(vttest::eventually([&] { return vttest::isMounted(mountPoint); }, 30s)) << "not mounted";
    ASSERT_EQ(vttest::readAll(mountPoint + "/a.txt"), "twelve bytes");  // cached now

    vttest::writeAll(silent, "");
    std::this_thread::sleep_for(1500ms);  // the records expire
    const auto limit = std::chrono::seconds(site.iInetCmdTimeout + 5) * 2;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(vttest::readAll(mountPoint + "/a.txt"), "twelve bytes");
    EXPECT_LT(std::chrono::steady_clock::now() - started, limit) << "the cat waited more than once";
    started = std::chrono::steady_clock::now();
    std::error_code error;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(mountPoint, error)) names.push_back(entry.path().filename());
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, limit) << "the listing waited for the silent server";

    ::kill(helper.pid(), SIGTERM);
    EXPECT_EQ(helper.waitFor(limit), 0) << "the helper did not end on SIGTERM";
    EXPECT_FALSE(vttest::isMounted(mountPoint));
}

}  // namespace
