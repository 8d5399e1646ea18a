// Names with letters beyond ASCII on a mounted site, the local folder (LbFs) and WebDAV
// on Apache httpd: Linux keeps names as bytes, so a name made on the volume reaches the
// server in the bytes it was given (usually precomposed, NFC), and a listing shows each
// name in the bytes the server holds; a name typed in the other Unicode form still finds
// its item.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VTSiteParams.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Text.h"
#include "support/ApachePeer.h"
#include "support/HelperProcess.h"
#include "support/TestHome.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vttest::isMounted;
using vttest::readAll;
using vttest::tool;
using vttest::writeAll;
using Names = std::vector<std::string>;

std::string nfc(const std::string& s) { return platform::text::nfc(s); }
std::string nfd(const std::string& s) { return platform::text::nfd(s); }

// The names in a folder, sorted; empty when it cannot be read.
Names namesIn(const std::string& folder) {
    Names names;
    std::error_code error;
    for (const auto& e : fs::directory_iterator(folder, error)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

Names sorted(Names names) {
    std::sort(names.begin(), names.end());
    return names;
}

bool eventually(const std::function<bool()>& condition) { return vttest::eventually(condition, 15s); }

enum class Site { LocalFolder, WebDav };

class MountedNames : public ::testing::TestWithParam<Site> {
protected:
    void SetUp() override {
        platform::Value settings;
        settings["VolumesFolder"] = home.file("Volumes");
        settings["LoggingEnabled"] = false;
        ASSERT_TRUE(vttest::writeDefaults(home, settings));
        if (GetParam() == Site::LocalFolder) {
            siteName = "LbFs";
            serverRoot = home.file("vantora_test_folder/LBFS");
            fs::create_directories(serverRoot);
        } else {
            peer = std::make_unique<vttest::ApachePeer>();
            const std::string base = peer->url("/");
            const size_t colon = base.rfind(':');
            VTSiteParams site;
            site.strSiteName = siteName = "Dav Site";
            site.strSiteGUID = VTSiteParams::CreateGUID();
            site.strSiteServerType = "1";
            site.strSiteHostNameOrIP = "127.0.0.1/basic";
            site.strSitePort = base.substr(colon + 1, base.find('/', colon) - colon - 1);
            site.bSiteUseDefPort = false;
            site.setStrSiteUsername(vttest::ApachePeer::kUser);
            site.bSiteSavePassword = true;
            site.SetSitePassword(vttest::ApachePeer::kPassword);
            site.iInetCmdRetryCnt = 1;
            ASSERT_EQ(site.saveParams(), 0u);
            serverRoot = peer->localPath("/basic");
        }
        mountPoint = home.file("Volumes/" + siteName);
    }
    void TearDown() override { helper.stop(); }

    void mount() {
        // What the test wrote on the server's disk becomes the server's own: as root,
        // Apache serves as nobody.
        if (peer && ::geteuid() == 0) {
            const passwd* pw = ::getpwnam("nobody");
            const group* gr = ::getgrnam("nogroup");
            ASSERT_TRUE(pw && gr);
            for (const auto& entry : fs::recursive_directory_iterator(serverRoot))
                ASSERT_EQ(::chown(entry.path().c_str(), pw->pw_uid, gr->gr_gid), 0) << entry.path();
        }
        ASSERT_EQ(helper.start(mountPoint, {siteName}), 0);
        ASSERT_TRUE(eventually([&] { return isMounted(mountPoint); })) << "the site was not mounted";
    }
    std::string server(const std::string& name) const { return serverRoot + "/" + name; }
    std::string volume(const std::string& name) const { return mountPoint + "/" + name; }

    vttest::TestHome home;
    std::unique_ptr<vttest::ApachePeer> peer;
    std::string siteName, serverRoot, mountPoint;
    vttest::HelperProcess helper;
};

TEST_P(MountedNames, NamesMadeOnTheVolumeReachTheServerInTheBytesGiven) {
    mount();
    const std::string cafe = nfc("caf\xC3\xA9.txt"), deja = nfc("d\xC3\xA9j\xC3\xA0"), e = nfc("\xC3\xA9t\xC3\xA9.txt");
    ASSERT_NE(cafe, nfd(cafe));

    // A file and a folder made with precomposed names, and a file inside that folder.
    writeAll(volume(cafe), "composed");
    ASSERT_EQ(::mkdir(volume(deja).c_str(), 0755), 0);
    writeAll(volume(deja + "/" + e), "inside");
    EXPECT_TRUE(eventually([&] { return readAll(server(deja + "/" + e)) == "inside"; }));
    EXPECT_TRUE(eventually([&] { return readAll(server(cafe)) == "composed"; }));
    EXPECT_EQ(namesIn(serverRoot), sorted({cafe, deja}));
    // Listed back as they were written.
    EXPECT_EQ(namesIn(mountPoint), sorted({cafe, deja}));
    EXPECT_EQ(namesIn(volume(deja)), Names{e});

    // Renames keep the bytes they are given: another precomposed name, the same name
    // decomposed (for a file and for a folder), and a folder to a new name, which its
    // file keeps its bytes in.
    const std::string creme = nfc("cr\xC3\xA8me.txt"), ordner = nfc("\xC3\x96rdner");
    struct Move {
        std::string from, to;
        Names serverAfter;
    } moves[] = {
        {cafe, creme, sorted({creme, deja})},
        {creme, nfd(creme), sorted({nfd(creme), deja})},
        {deja, nfd(deja), sorted({nfd(creme), nfd(deja)})},
        {nfd(deja), ordner, sorted({nfd(creme), ordner})},
    };
    // A file open while its folder moves is sent under its own bytes at the new place.
    const int fd = ::open(volume(deja + "/" + e).c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    for (const Move& m : moves) {
        SCOPED_TRACE(m.to);
        std::string out;
        ASSERT_EQ(tool("/bin/mv", {"-T", volume(m.from), volume(m.to)}, &out), 0) << out;
        EXPECT_TRUE(eventually([&] { return namesIn(serverRoot) == m.serverAfter; }));
        EXPECT_EQ(namesIn(mountPoint), m.serverAfter);
    }
    ASSERT_EQ(::write(fd, "again", 5), 5);
    ASSERT_EQ(::close(fd), 0);
    EXPECT_TRUE(eventually([&] { return readAll(server(ordner + "/" + e)) == "again"; }));
    EXPECT_EQ(readAll(server(nfd(creme))), "composed");
    EXPECT_EQ(namesIn(volume(ordner)), Names{e});
    EXPECT_EQ(helper.unmount(), 0);
    EXPECT_EQ(namesIn(server(ordner)), Names{e});
}

TEST_P(MountedNames, NamesTheServerHoldsListAsTheyAreAndAnswerInEitherForm) {
    // Written by another client: a decomposed file name, a precomposed folder with a
    // decomposed file in it.
    const std::string naive = nfd("na\xC3\xAFve.txt"), folder = nfc("\303\234ber");
    const std::string inner = nfd("\xC3\xA9t\xC3\xA9.txt");
    writeAll(server(naive), "decomposed");
    fs::create_directories(server(folder));
    writeAll(server(folder + "/" + inner), "inner");
    mount();

    EXPECT_EQ(namesIn(mountPoint), sorted({naive, folder}));
    EXPECT_EQ(namesIn(volume(folder)), Names{inner});
    // Every spelling of the path finds the item.
    for (const std::string& path : {naive, nfc(naive), folder + "/" + inner, nfd(folder) + "/" + nfc(inner)})
        EXPECT_EQ(readAll(volume(path)), path.find('/') == std::string::npos ? "decomposed" : "inner") << path;

    // A change through the other spelling changes the server's item; no second one appears.
    writeAll(volume(nfc(naive)), "changed");
    EXPECT_TRUE(eventually([&] { return readAll(server(naive)) == "changed"; }));
    writeAll(volume(nfd(folder) + "/" + nfc(inner)), "changed inner");
    EXPECT_TRUE(eventually([&] { return readAll(server(folder + "/" + inner)) == "changed inner"; }));
    // So does a file moved onto it.
    writeAll(volume("other.txt"), "replacement");
    EXPECT_TRUE(eventually([&] { return readAll(server("other.txt")) == "replacement"; }));
    std::string out;
    ASSERT_EQ(tool("/bin/mv", {"-T", volume("other.txt"), volume(nfc(naive))}, &out), 0) << out;
    EXPECT_TRUE(eventually([&] { return readAll(server(naive)) == "replacement"; }));
    EXPECT_EQ(helper.unmount(), 0);
    EXPECT_EQ(namesIn(serverRoot), sorted({naive, folder}));
    EXPECT_EQ(namesIn(server(folder)), Names{inner});
}

INSTANTIATE_TEST_SUITE_P(Sites, MountedNames, ::testing::Values(Site::LocalFolder, Site::WebDav),
                         [](const ::testing::TestParamInfo<Site>& info) {
                             return info.param == Site::LocalFolder ? std::string("LbFs") : std::string("WebDAV");
                         });

}  // namespace
