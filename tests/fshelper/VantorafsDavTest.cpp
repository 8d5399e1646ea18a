// The vantorafs program mounting a WebDAV site (a profile saved under a temporary HOME)
// served by Apache httpd on loopback: ordinary POSIX tools on the mount behave as on a
// local folder, and what they do reaches the server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>

#include "VTSiteParams.h"
#include "VTEncoder.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/PropertyList.h"
#include "support/ApachePeer.h"
#include "support/HelperProcess.h"
#include "support/MountedSiteTour.h"
#include "support/TestHome.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vttest::ApachePeer;

using vttest::isMounted;
using vttest::readAll;
using vttest::tool;
using vttest::writeAll;

bool eventually(const std::function<bool()>& condition) { return vttest::eventuallyOnServer(condition); }

using vttest::sortedNames;

class VantorafsDavTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vttest::writeMountedSiteDefaults(home));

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
    void TearDown() override { helper.stop(); }

    void mount() {
        ASSERT_EQ(helper.start(mountPoint, {"Dav Site"}), 0);
        ASSERT_TRUE(eventually([&] { return isMounted(mountPoint); })) << "the site was not mounted";
    }
    int unmount() { return helper.unmount(); }
    std::string server(const std::string& name) const { return peer.localPath("/basic/" + name); }
    std::string volume(const std::string& name) const { return mountPoint + "/" + name; }

    vttest::TestHome home;
    ApachePeer peer;
    std::string mountPoint;
    vttest::HelperProcess helper;
};

TEST_F(VantorafsDavTest, PosixToolsOnTheMountedSite) {
    writeAll(server("seed.txt"), "from the server\n");
    fs::create_directories(server("existing dir"));
    writeAll(server("existing dir/inner #1.txt"), "inner\n");
    mount();

    const vttest::MountedSite site = {home, mountPoint, [&](const std::string& name) { return server(name); }};
    vttest::copyAndMoveOnTheVolume(site, 200000);
    if (HasFatalFailure()) return;
    std::string out;
    ASSERT_EQ(tool("/bin/cat", {volume("new dir/renamed.txt")}, &out), 0) << out;
    EXPECT_EQ(out, "from the server\n");

    vttest::removeFromTheVolume(site);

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

TEST_F(VantorafsDavTest, ChangesByPathReachTheServer) {
    writeAll(server("long.txt"), "0123456789");
    mount();
    std::string out;
    // truncate(2) of a file never opened here: the server's file is cut, and stays so.
    ASSERT_EQ(tool("/usr/bin/python3", {"-c", "import os, sys; os.truncate(sys.argv[1], 4)", volume("long.txt")}, &out),
              0)
        << out;
    EXPECT_TRUE(eventually([&] { return readAll(server("long.txt")) == "0123"; })) << readAll(server("long.txt"));
    EXPECT_EQ(fs::file_size(volume("long.txt")), 4u);

    // The list of names a file manager hides is a file like any other.
    writeAll(volume(".hidden"), "long.txt\n");
    EXPECT_TRUE(eventually([&] { return readAll(server(".hidden")) == "long.txt\n"; }));
    EXPECT_EQ(unmount(), 0);
}

}  // namespace
