/*
 * Runs the helper program as a process of its own and judges it from outside: by exit status,
 * output, notifications, the mount table and the files it leaves. The mounting tests share a
 * fixture whose temporary home holds the settings, written before the helper starts, and whose
 * observer is listening by then. What is written goes in through the mounted volume and is then
 * looked for in the server's folder, with polling, as an upload may arrive after the close. The
 * last two tests mount nothing and call the argument and option functions in this process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "VTHelperMain.h"
#include "VTSiteParams.h"
#include "platform/foundation/Notifications.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/PropertyList.h"
#include "support/HelperProcess.h"
#include "support/TestHome.h"

namespace {

using vttest::eventually;
using vttest::helperPath;
using vttest::isMounted;
using vttest::readAll;

class VantorafsTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Value settings;
        settings["VolumesFolder"] = home.file("Volumes");
        settings["LoggingEnabled"] = true;
        settings["LoggingLevel"] = 1;
        ASSERT_TRUE(vttest::writeDefaults(home, settings));
        // Observing begins before a test launches the helper, so a notification posted early in
        // its run is not missed.
        ASSERT_TRUE(notifications.observe());
    }
    // Runs after a fatal assertion in a test too, so the helper is told to stop before the
    // members, the temporary home among them, are destroyed.
    void TearDown() override {
        helper.stop();
        notifications.stop();
    }

    // A fatal failure here leaves start() but not the calling test, so each test goes on to check
    // what the helper did.
    void start(const std::vector<std::string>& args) { ASSERT_EQ(helper.start(mountPoint, args), 0); }
    int wait() { return helper.wait(); }
    // mountPoint is read at the time of the call: a test that changes it is answered for the new
    // path.
    bool sawNotification(const std::string& name) { return notifications.saw(name, mountPoint); }
    // Reading under this path goes past the mount, so it shows what was uploaded and not what the
    // volume has cached.
    std::string server(const std::string& name) const { return home.file("vantora_test_folder/LBFS/" + name); }
    std::string volume(const std::string& name) const { return mountPoint + "/" + name; }

    vttest::TestHome home;
    const std::string path = helperPath();
    // Its initialiser uses home, which must therefore be declared first. It is not const because
    // the failing mount redirects it.
    std::string mountPoint = home.file("Volumes/LbFs");
    vttest::HelperProcess helper;
    vttest::HelperNotifications notifications;
};

TEST_F(VantorafsTest, ArgumentsThatEndTheHelperBeforeMounting) {
    // The four "bad" names break UTF-8 in different ways: a byte that cannot occur, an overlong
    // "/", the surrogate U+D800, and U+110000, one past the last code point.
    struct Case {
        std::vector<std::string> args;
        std::string output;
        // Whether a log whose name begins with "NoSuchSite-" must exist afterwards; the
        // well-formed but unknown name is the one case that expects it.
        bool logFile;
    } cases[] = {
        {{}, "Usage: " + path + " <siteprofilename>", false},
        {{"NoSuchSite"}, "", true},
        {{"a/b"}, "Invalid site profile name", false},
        {{std::string("bad\xff")}, "Error allocating main Site Profile GUID. Cannot continue", false},
        {{std::string("bad\xc0\xaf")}, "Error allocating main Site Profile GUID. Cannot continue", false},
        {{std::string("bad\xed\xa0\x80")}, "Error allocating main Site Profile GUID. Cannot continue", false},
        {{std::string("bad\xf4\x90\x80\x80")}, "Error allocating main Site Profile GUID. Cannot continue", false},
    };
    for (const Case& c : cases) {
        // The cases share one home. Without this, the log left by "NoSuchSite" would be counted
        // for the cases after it.
        std::filesystem::remove_all(home.logs());
        platform::ProcessResult r = platform::runProcess(path, c.args);
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.exitStatus, 1) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_NE(r.out.find(c.output), std::string::npos) << r.out;
        bool hasLog = false;
        // Iterating over a folder that does not exist would throw, and most cases need not leave a
        // log folder.
        if (std::filesystem::exists(home.logs()))
            for (const auto& e : std::filesystem::directory_iterator(home.logs()))
                hasLog |= e.path().filename().string().rfind("NoSuchSite-", 0) == 0;
        EXPECT_EQ(hasLog, c.logFile);
    }
}

TEST_F(VantorafsTest, MountsTheBuiltInSiteAndServesOrdinaryFileCalls) {
    start({"LbFs"});
    // Files are touched after this point, as before the mount the same paths would lead to the
    // plain folder beneath it.
    ASSERT_TRUE(sawNotification("kVTFileSystemDidMount"));
    ASSERT_TRUE(isMounted(mountPoint));

    {
        // The stream is a temporary and closes at the end of this statement, so the read below
        // comes after the writer's close.
        std::ofstream(volume("a.txt")) << "first";
    }
    EXPECT_EQ(readAll(volume("a.txt")), "first");
    EXPECT_TRUE(eventually([&] { return readAll(server("a.txt")) == "first"; }));

    {
        std::ofstream(volume("a.txt"), std::ios::trunc) << "second, longer";  // overwrite
    }
    EXPECT_TRUE(eventually([&] { return readAll(server("a.txt")) == "second, longer"; }));
    {
        std::ofstream(volume("a.txt"), std::ios::app) << "+more";  // append
    }
    EXPECT_TRUE(eventually([&] { return readAll(server("a.txt")) == "second, longer+more"; }));
    // This change is made by path, with no descriptor for the test to close, and must still be
    // uploaded: the first 6 bytes of "second, longer+more" are "second".
    ASSERT_EQ(::truncate(volume("a.txt").c_str(), 6), 0);
    EXPECT_TRUE(eventually([&] { return readAll(server("a.txt")) == "second"; }));

    struct stat st {};
    ASSERT_EQ(::stat(volume("a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 6);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // Two writers on one file: both changes arrive, in one upload at the last close.
    int one = ::open(volume("two.txt").c_str(), O_RDWR | O_CREAT, 0644);
    // Opened without O_CREAT: the file must be found although its creator has not closed it yet.
    int two = ::open(volume("two.txt").c_str(), O_RDWR);
    ASSERT_GE(one, 0);
    ASSERT_GE(two, 0);
    // Bytes 0 to 3 come through one descriptor, 4 and 5 through the other, so the six bytes on the
    // server need both writes.
    ASSERT_EQ(::pwrite(one, "AAAA", 4, 0), 4);
    ASSERT_EQ(::pwrite(two, "BB", 2, 4), 2);
    ::close(one);
    ::close(two);
    EXPECT_TRUE(eventually([&] { return readAll(server("two.txt")) == "AAAABB"; }));

    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(mountPoint)) names.push_back(e.path().filename());
    // The order of a directory listing is unspecified, hence the sort; the iterator itself leaves
    // out "." and "..".
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "two.txt"}));

    // No signal is sent here: the unmount alone must make the helper end with status 0.
    platform::ProcessResult r = platform::runProcess("/usr/bin/fusermount3", {"-u", mountPoint});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(wait(), 0);
    EXPECT_TRUE(sawNotification("kVTFileSystemDidUnmount"));
    EXPECT_FALSE(isMounted(mountPoint));
}

TEST_F(VantorafsTest, TerminationEndsCleanlyAndKeepsWhatWasWritten) {
    start({"LbFs"});
    ASSERT_TRUE(sawNotification("kVTFileSystemDidMount"));
    int fd = ::open(volume("open.txt").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "still open", 10), 10);

    ::kill(helper.pid(), SIGTERM);
    EXPECT_EQ(wait(), 0);
    ::close(fd);
    EXPECT_TRUE(sawNotification("kVTFileSystemDidUnmount"));
    EXPECT_FALSE(isMounted(mountPoint));
    // The file was never closed: what was written waits in the cache, unsent, and goes
    // at the next start.
    EXPECT_NE(readAll(server("open.txt")), "still open");
    start({"LbFs"});
    EXPECT_TRUE(eventually([&] { return readAll(server("open.txt")) == "still open"; }))
        << "what was written never reached the server after the next start";
}

TEST_F(VantorafsTest, AMountThatFailsIsAnnouncedAndEndsWithAFailure) {
    // The mount root lies below a file: no mount point can be made there.
    std::ofstream(home.file("blocker")) << "in the way";
    platform::Value settings;
    settings["VolumesFolder"] = home.file("blocker/Volumes");
    // Replaces the settings from SetUp. mountPoint has to follow, because sawNotification()
    // matches on it.
    ASSERT_TRUE(platform::plist::writeFileAtomically(home.appSupport() + "/defaults.pList", settings));
    mountPoint = home.file("blocker/Volumes/LbFs");
    start({"LbFs"});
    EXPECT_EQ(wait(), 1);
    EXPECT_TRUE(sawNotification("kVTFileSystemMountFailed"));
}

TEST(VantorafsArguments, PasswordArgumentRoundTrip) {
    vttest::TestHome home;
    auto profile = std::make_shared<VTSiteParams>();
    profile->strSiteName = "Secret Site";
    profile->strSiteServerType = "99";
    profile->strSiteGUID = VTSiteParams::CreateGUID();
    // With saving switched off, the arguments carry the password: three of them, the flag being
    // the second.
    profile->bSiteSavePassword = false;
    profile->SetSitePassword("pa55word");
    std::vector<std::string> args = profile->GetMountArgsArray();
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[1], "-epass");

    std::vector<char*> argv{const_cast<char*>("vantorafs")};
    for (std::string& a : args) argv.push_back(a.data());
    auto epass = VTHelperArgument(static_cast<int>(argv.size()), argv.data(), "epass");
    EXPECT_EQ(VTHelperPasswordFromArgument(*profile, epass), "pa55word");
    // An absent argument, text that is not Base64, and Base64 that GetMountArgsArray() did not
    // make each give an empty password, not an error.
    EXPECT_EQ(VTHelperPasswordFromArgument(*profile, std::nullopt), "");
    EXPECT_EQ(VTHelperPasswordFromArgument(*profile, std::string("not base64!")), "");
    EXPECT_EQ(VTHelperPasswordFromArgument(*profile, std::string("AAAAAAAAAAAAAAAAAAAAAA==")), "");
    EXPECT_FALSE(VTHelperArgument(static_cast<int>(argv.size()), argv.data(), "background"));
}

TEST(VantorafsArguments, BuiltInSiteAndMountOptions) {
    vttest::TestHome home;
    auto site = VTHelperBuiltInTestSite();
    EXPECT_EQ(site->strSiteServerType, "99");
    EXPECT_EQ(site->strSiteName, "LbFs");
    EXPECT_EQ(site->iMacFUSETimeout, 3600);
    EXPECT_EQ(site->iInetCacheFolderTimeout, 15);
    EXPECT_EQ(site->iInetCacheFileTimeout, 15);
    EXPECT_EQ(site->iInetCacheMode, 1);

    std::vector<std::string> options = VTHelperMountOptions(*site);
    ASSERT_EQ(options.size(), 4u);
    EXPECT_EQ(options[0].rfind("volicon=", 0), 0u);
    EXPECT_EQ(options[1], "volname=LbFs");
    EXPECT_EQ(options[2], "daemon_timeout=3600");
    EXPECT_EQ(options[3], "defer_permissions");

    site->bMacFUSEMountLocal = true;
    site->bFuseNoAppleDouble = true;
    options = VTHelperMountOptions(*site);
    // Options are compared by position: the two switches put their entries between the time-out
    // and "defer_permissions", turning four options into six.
    ASSERT_EQ(options.size(), 6u);
    EXPECT_EQ(options[3], "local");
    EXPECT_EQ(options[4], "noappledouble");
    EXPECT_EQ(options[5], "defer_permissions");
}

}  // namespace
