// The vantorafs program mounting FTP sites (a profile saved under a temporary HOME) served
// by proftpd and vsftpd on loopback: ordinary POSIX tools on the mount behave as on a
// local folder, and what they do reaches the server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>

#include "VTSiteParams.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/PropertyList.h"
#include "support/FtpPeer.h"
#include "support/HelperProcess.h"
#include "support/MountedSiteTour.h"
#include "support/TestHome.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vttest::FtpPeer;

using vttest::isMounted;
using vttest::readAll;
using vttest::tool;
using vttest::writeAll;

bool eventually(const std::function<bool()>& condition) { return vttest::eventuallyOnServer(condition); }

using vttest::sortedNames;

struct FtpSite {
    const char* name;
    FtpPeer::Kind kind;
    const char* type;  // "0" or "2"
    int sslMode;       // 0 explicit, 4 implicit
    bool machineListings;
};
void PrintTo(const FtpSite& site, std::ostream* out) { *out << site.name; }

class MountedFtp : public ::testing::TestWithParam<FtpSite> {
protected:
    void SetUp() override {
        const FtpSite& s = GetParam();
        peer = std::make_unique<FtpPeer>(s.kind);
        // The helper trusts the peer's test authority through OpenSSL's own variable,
        // which only tests set; the certificate is still checked.
        ::setenv("SSL_CERT_FILE", peer->caFile().c_str(), 1);
        ASSERT_TRUE(vttest::writeMountedSiteDefaults(home));

        VTSiteParams site;
        site.strSiteName = "Ftp Site";
        site.strSiteGUID = VTSiteParams::CreateGUID();
        site.strSiteServerType = s.type;
        site.iSiteFtpSslMode = s.sslMode;
        site.strSiteHostNameOrIP = "127.0.0.1";
        site.strSitePort = std::to_string(s.kind == FtpPeer::kProFtpd && s.sslMode == 4 ? peer->implicitPort()
                                                                                        : peer->port());
        site.bSiteUseDefPort = false;
        site.setStrSiteUsername(peer->user());
        site.bSiteSavePassword = true;
        site.SetSitePassword(peer->password());
        site.bSiteFtpMLSDEnabled = s.machineListings;
        site.bSiteFtpMLSTEnabled = s.machineListings;
        site.bInetTraceProtocol = true;
        if (s.kind == FtpPeer::kVsftpd) {
            site.setStrInitialRemoteDir("pub");
            site.setStrSiteRemoteDir("pub");
        }
        site.iInetCmdRetryCnt = 1;
        ASSERT_EQ(site.saveParams(), 0u);
        mountPoint = home.file("Volumes/Ftp Site");
        serverRoot = peer->homeOnDisk() + (s.kind == FtpPeer::kVsftpd ? "/pub" : "");
    }
    void TearDown() override {
        helper.stop();
        ::unsetenv("SSL_CERT_FILE");
    }

    void mount() {
        ASSERT_EQ(helper.start(mountPoint, {"Ftp Site"}), 0);
        ASSERT_TRUE(eventually([&] { return isMounted(mountPoint); })) << "the site was not mounted\n" << peer->log();
    }
    // A file or folder put on the server by hand, owned by the server's user.
    void seed(const std::string& name, const std::string* content) {
        const std::string path = server(name);
        if (content) writeAll(path, *content);
        else fs::create_directories(path);
        struct stat owner{};
        ::stat(serverRoot.c_str(), &owner);
        ASSERT_EQ(::chown(path.c_str(), owner.st_uid, owner.st_gid), 0);
    }
    std::string server(const std::string& name) const { return serverRoot + "/" + name; }
    std::string volume(const std::string& name) const { return mountPoint + "/" + name; }

    vttest::TestHome home;
    std::unique_ptr<FtpPeer> peer;
    std::string mountPoint, serverRoot;
    vttest::HelperProcess helper;
};

TEST_P(MountedFtp, PosixToolsOnTheMountedSite) {
    const std::string seedText = "from the server\n", inner = "inner\n";
    seed("seed.txt", &seedText);
    seed("existing dir", nullptr);
    seed("existing dir/inner #1.txt", &inner);
    mount();

    const vttest::MountedSite site = {home, mountPoint, [&](const std::string& name) { return server(name); }};
    vttest::copyAndMoveOnTheVolume(site, 200000);
    if (HasFatalFailure()) return;
    std::string out;

    // An edit replaces the server's copy whole.
    writeAll(volume("new dir/renamed.txt"), "edited\n");
    EXPECT_TRUE(eventually([&] { return readAll(server("new dir/renamed.txt")) == "edited\n"; }));

    // rm of an item that is already gone on the server answers like a local folder.
    fs::remove(server("new dir/moved.txt"));
    tool("/bin/rm", {"-f", volume("new dir/moved.txt")}, &out);
    EXPECT_FALSE(fs::exists(volume("new dir/moved.txt")));

    // rmdir of a folder that is not empty fails; rm, then rmdir.
    EXPECT_NE(tool("/bin/rmdir", {volume("new dir")}, &out), 0);
    EXPECT_TRUE(fs::is_directory(server("new dir")));
    ASSERT_EQ(tool("/bin/rm", {volume("new dir/renamed.txt")}, &out), 0) << out;
    EXPECT_TRUE(eventually([&] { return fs::is_empty(server("new dir")); }));
    ASSERT_EQ(tool("/bin/rmdir", {volume("new dir")}, &out), 0) << out;
    EXPECT_TRUE(eventually([&] { return !fs::exists(server("new dir")); }));
    ASSERT_EQ(tool("/bin/rm", {volume("seed.txt")}, &out), 0) << out;
    EXPECT_TRUE(eventually([&] { return !fs::exists(server("seed.txt")); }));
    EXPECT_EQ(sortedNames(mountPoint), (std::vector<std::string>{"existing dir"}));

    EXPECT_EQ(helper.unmount(), 0);
    EXPECT_FALSE(isMounted(mountPoint));

    // The helper traced the control connection without the password in its log file.
    std::string logs;
    for (const auto& e : fs::directory_iterator(home.logs()))
        if (e.path().filename().string().rfind("Ftp Site-", 0) == 0) logs += readAll(e.path());
    ASSERT_NE(logs.find("CMD: "), std::string::npos) << "no trace was written";
    if (!peer->password().empty()) {
        EXPECT_EQ(logs.find(peer->password()), std::string::npos);
    }
}

const FtpSite kSites[] = {
    {"ProFtpd", FtpPeer::kProFtpd, "0", 0, true},
    {"ProFtpd_LIST", FtpPeer::kProFtpd, "0", 0, false},
    {"ProFtpd_Explicit", FtpPeer::kProFtpd, "2", 0, true},
    {"ProFtpd_Explicit_LIST", FtpPeer::kProFtpd, "2", 0, false},
    {"ProFtpd_Implicit", FtpPeer::kProFtpd, "2", 4, true},
    {"ProFtpd_Implicit_LIST", FtpPeer::kProFtpd, "2", 4, false},
    {"Vsftpd_Implicit_LIST", FtpPeer::kVsftpd, "2", 4, false},
};
INSTANTIATE_TEST_SUITE_P(Sites, MountedFtp, ::testing::ValuesIn(kSites),
                         [](const ::testing::TestParamInfo<FtpSite>& info) { return info.param.name; });

}  // namespace
