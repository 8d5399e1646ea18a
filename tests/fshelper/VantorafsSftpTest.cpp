// The vantorafs program mounting an SFTP site (a profile saved under a temporary HOME)
// served by OpenSSH's sshd on loopback, signing in with a password or with
// keyboard-interactive: ordinary POSIX tools on the mount behave as on a local folder, and
// what they do reaches the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <unistd.h>

#include "VTSiteParams.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Text.h"
#include "support/HelperProcess.h"
#include "support/MountedSiteTour.h"
#include "support/SshdPeer.h"
#include "support/TestHome.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vttest::isMounted;
using vttest::readAll;
using vttest::SshdPeer;
using vttest::tool;
using vttest::writeAll;

bool eventually(const std::function<bool()>& condition) { return vttest::eventuallyOnServer(condition); }

using vttest::sortedNames;

enum class Logon { Password, KeyboardInteractive };

class VantorafsSftpTest : public ::testing::TestWithParam<Logon> {
protected:
    void SetUp() override {
        ASSERT_TRUE(vttest::writeMountedSiteDefaults(home));

        SshdPeer::Options options;
        options.keyboardInteractiveOnly = GetParam() == Logon::KeyboardInteractive;
        peer = std::make_unique<SshdPeer>(options);
        peer->writeKnownHosts(home.file(".ssh/known_hosts"));

        VTSiteParams site;
        site.strSiteName = "Sftp Site";
        site.strSiteGUID = VTSiteParams::CreateGUID();
        site.strSiteServerType = "4";
        site.strSiteHostNameOrIP = "127.0.0.1";
        site.strSitePort = std::to_string(peer->port());
        site.bSiteUseDefPort = false;
        site.setStrSiteUsername(SshdPeer::user());
        site.bSiteSavePassword = true;
        site.SetSitePassword(SshdPeer::password());
        site.iInetCmdRetryCnt = 1;
        ASSERT_EQ(site.saveParams(), 0u);
        mountPoint = home.file("Volumes/Sftp Site");
    }
    void TearDown() override { helper.stop(); }

    void mount() {
        ASSERT_EQ(helper.start(mountPoint, {"Sftp Site"}), 0);
        ASSERT_TRUE(eventually([&] { return isMounted(mountPoint); })) << "the site was not mounted";
    }
    std::string server(const std::string& name) const { return peer->localPath(name); }
    std::string volume(const std::string& name) const { return mountPoint + "/" + name; }

    vttest::TestHome home;
    std::unique_ptr<SshdPeer> peer;
    std::string mountPoint;
    vttest::HelperProcess helper;
};

TEST_P(VantorafsSftpTest, PosixToolsOnTheMountedSite) {
    peer->makeFile("seed.txt", "from the server\n");
    peer->makeFolder("existing dir");
    peer->makeFile("existing dir/inner #1.txt", "inner\n");
    mount();

    const vttest::MountedSite site = {home, mountPoint, [&](const std::string& name) { return server(name); }};
    vttest::copyAndMoveOnTheVolume(site, 300000);
    if (HasFatalFailure()) return;

    vttest::removeFromTheVolume(site);

    EXPECT_EQ(helper.unmount(), 0);
    EXPECT_FALSE(isMounted(mountPoint));
}

// An editor's save: the new content goes to a temporary file, which is renamed over the
// original. The server refuses a plain rename onto an existing file; the original must be
// replaced all the same.
TEST_P(VantorafsSftpTest, EditorSavesReplaceTheOriginal) {
    peer->makeFile("notes.txt", "first version\n");
    const std::string cafe = platform::text::nfc("caf\xC3\xA9.txt");
    mount();
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        const std::string content = "version " + std::to_string(i) + "\n";
        writeAll(volume(".notes.txt.swp"), content);
        std::string out;
        ASSERT_EQ(tool("/bin/mv", {"-f", volume(".notes.txt.swp"), volume("notes.txt")}, &out), 0) << out;
        EXPECT_TRUE(eventually([&] { return readAll(server("notes.txt")) == content; }));
        EXPECT_EQ(readAll(volume("notes.txt")), content);
    }
    // A name beyond ASCII reaches the server in the bytes given.
    writeAll(volume(cafe), "caf\xC3\xA9\n");
    EXPECT_TRUE(eventually([&] { return readAll(server(cafe)) == "caf\xC3\xA9\n"; }));
    EXPECT_EQ(helper.unmount(), 0);
    EXPECT_EQ(sortedNames(peer->dataDir()), (std::vector<std::string>{cafe, "notes.txt"}))
        << "no copy set aside stays behind";
}

INSTANTIATE_TEST_SUITE_P(Logons, VantorafsSftpTest, ::testing::Values(Logon::Password, Logon::KeyboardInteractive),
                         [](const ::testing::TestParamInfo<Logon>& info) {
                             return info.param == Logon::Password ? std::string("Password")
                                                                  : std::string("KeyboardInteractive");
                         });

}  // namespace
