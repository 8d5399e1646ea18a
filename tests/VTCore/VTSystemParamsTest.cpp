/*
 * Checks settings, folders, user identity and bundle texts that VTSystemParams reports, using real
 * files in temporary folders instead of mocks. The settings tests write through the setters or the
 * constructor, then read the property list back on their own to compare it with the getters. The
 * environment, the identity hooks, the main bundle and the error handler's logging level are
 * process-wide, so a test that changes them can affect those after it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/utsname.h>

#include "VTSystemParams.h"
#include "VTUtil.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"
#include "support/TestHome.h"

namespace {

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. A missing path
// gives 0, so comparing with 0600 or 0700 also proves that the path exists.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A missing or unreadable file becomes a null Value, on which find() and dict() have nothing to
// point to.
platform::Value readSettings(const vttest::TestHome& home) {
    return platform::plist::readFile(home.appSupport() + "/defaults.pList").value_or(platform::Value());
}

TEST(VTSystemParams, FirstStartWritesTheInitialSettings) {
    vttest::TestHome home;
    // Must run before the constructor below, which writes the file. Without a file the getter
    // gives false, although the initial setting is true.
    EXPECT_FALSE(VTSystemParams::GetCloseQuitsApp());  // no file yet
    EXPECT_TRUE(VTSystemParams::GetUserDefaultsValue("CloseQuitsApp").isNull());
    VTSystemParams params;
    platform::Value file = readSettings(home);
    ASSERT_TRUE(file.isDict());
    EXPECT_EQ(file, VTSystemParams::initUserDefaultsDictionary());
    EXPECT_EQ(file.dict()->size(), 4u);
    EXPECT_FALSE(file.find("RunAtStartup")->boolValue());
    EXPECT_TRUE(file.find("CloseQuitsApp")->boolValue());
    EXPECT_FALSE(file.find("LoggingEnabled")->boolValue());
    EXPECT_EQ(file.find("LoggingLevel")->intValue(), 0);
    EXPECT_TRUE(VTSystemParams::GetCloseQuitsApp());
    EXPECT_EQ(modeOf(home.appSupport() + "/defaults.pList"), 0600u);
    EXPECT_EQ(modeOf(home.appSupport()), 0700u);
}

TEST(VTSystemParams, SetterOnAMissingFileWritesAllKeys) {
    vttest::TestHome home;
    // No VTSystemParams object exists here, so the setter itself must create the file:
    // RunAtStartup takes the new value and the other keys their initial ones.
    EXPECT_TRUE(VTSystemParams::SetRunAtStartup(true));
    platform::Value file = readSettings(home);
    ASSERT_TRUE(file.isDict());
    EXPECT_EQ(file.dict()->size(), 4u);
    EXPECT_TRUE(file.find("RunAtStartup")->boolValue());
    EXPECT_TRUE(file.find("CloseQuitsApp")->boolValue());
}

TEST(VTSystemParams, ChangesKeepUnknownKeysAndReplaceTheFileWhole) {
    vttest::TestHome home;
    VTUTIL_CreatePath(home.appSupport());
    const std::string path = home.appSupport() + "/defaults.pList";
    platform::Value start;
    start["LoggingLevel"] = 1;
    start["LoggingEnabled"] = "YES";  // another program may write texts
    start["VolumesFolder"] = home.file("vols");
    start["SomethingElse"] = platform::Array{platform::Value(1), platform::Value("two")};
    ASSERT_TRUE(platform::plist::writeFileAtomically(path, start));
    struct stat before {};
    ::stat(path.c_str(), &before);

    // The text "YES" has to read as true, just like a real boolean.
    EXPECT_TRUE(VTSystemParams::GetLoggingEnabled());
    EXPECT_EQ(VTSystemParams::GetLoggingLevel(), 1);
    EXPECT_EQ(VTSystemParams::GetVolumesFolder(), home.file("vols"));
    EXPECT_EQ(VTSystemParams::SetLoggingLevel(2), 2);
    EXPECT_EQ(VTErrorHandler::GetErrorHandler()->m_iLoggingLevel(), 2);  // takes effect at once
    // The handler is shared by the whole process, so level 2 would otherwise stay on for later
    // tests.
    VTErrorHandler::GetErrorHandler()->setM_iLoggingLevel(0);

    platform::Value after = readSettings(home);
    EXPECT_EQ(after.find("LoggingLevel")->intValue(), 2);
    EXPECT_EQ(*after.find("SomethingElse"), *start.find("SomethingElse"));
    // Compared as text: a setter that turned "YES" into a boolean while saving would fail here.
    EXPECT_EQ(*after.find("LoggingEnabled"), platform::Value("YES"));
    EXPECT_EQ(after.find("RunAtStartup"), nullptr);  // an existing file is not completed

    struct stat now {};
    ::stat(path.c_str(), &now);
    // A new file renamed over the old one exists beside it until the swap, so the inode numbers
    // must differ. Writing in place would keep the number.
    EXPECT_NE(before.st_ino, now.st_ino);  // replaced, not rewritten in place
    for (const auto& entry : std::filesystem::directory_iterator(home.appSupport()))
        EXPECT_EQ(entry.path().filename(), "defaults.pList");  // no temporary file left
}

TEST(VTSystemParams, FoldersFollowTheXdgFolders) {
    vttest::TestHome home;
    EXPECT_EQ(VTSystemParams::GetUserApplicationSupportPath(), home.appSupport());
    EXPECT_EQ(modeOf(home.appSupport()), 0700u);
    EXPECT_EQ(VTSystemParams::GetUserSiteProfilesPath(), home.appSupport() + "/SiteProfiles");
    EXPECT_EQ(VTSystemParams::GetUserCachePath(), home.appSupport() + "/Cache");
    EXPECT_EQ(VTSystemParams::GetUserDefaultsFile(), home.appSupport() + "/defaults.pList");
    EXPECT_EQ(VTSystemParams::GetUserLogsPath(), home.file("state"));

    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(VTSystemParams::GetUserApplicationSupportPath(),
              home.file(".local/share/Quillan Technologies/Vantora"));
    EXPECT_EQ(VTSystemParams::GetUserLogsPath(), home.file(".local/state"));
    // The XDG rules allow absolute paths only, so a relative one counts as unset and the default
    // under the home folder is used.
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    EXPECT_EQ(VTSystemParams::GetUserApplicationSupportPath(),
              home.file(".local/share/Quillan Technologies/Vantora"));
}

TEST(VTSystemParams, RootWorksForTheUserWhoStartedIt) {
    vttest::TestHome home;
    // Each case pairs SUDO_USER and the login list with the expected log folder. In the third, the
    // first word of the first line, root, decides and bin is ignored. An unknown user falls back
    // to the test's state folder. The /root and /usr/sbin paths come from the machine's account
    // database.
    struct Case {
        const char* sudoUser;
        std::string who;
        std::string logs;
    } cases[] = {
        {nullptr, "", home.file("state")},                       // nobody logged in
        {nullptr, "nosuchuser pts/0 2026-12-17 10:00", home.file("state")},
        {nullptr, "root     pts/0        2026-12-17 10:00 (:0)\nbin tty1", "/root/.local/state"},
        {"daemon", "root pts/0", "/usr/sbin/.local/state"},       // sudo's user first
    };
    for (const Case& c : cases) {
        // Cleared explicitly, since a value from the previous case or the calling shell would win
        // over the login list.
        if (c.sudoUser) setenv("SUDO_USER", c.sudoUser, 1);
        else unsetenv("SUDO_USER");
        // The hook stays installed after this turn of the loop, so it captures its own copy of the
        // text.
        std::string who = c.who;
        VTSystemParams::SetIdentityForTesting([] { return uid_t(0); }, [who] { return who; });
        EXPECT_EQ(VTSystemParams::GetUserLogsPath(), c.logs) << c.who;
    }
    // SUDO_USER still holds "daemon" from the last case, yet the name is expected from the login
    // list.
    VTSystemParams::SetIdentityForTesting([] { return uid_t(0); },
                                          [] { return std::string("alice pts/1\n"); });
    EXPECT_EQ(VTSystemParams::GetRealUserName(), "alice");
}

class BundleInfoTest : public ::testing::Test {
protected:
    // Ends the override even after a failed check, so later tests see the shipped bundle again.
    void TearDown() override { platform::Bundle::setMainForTesting(nullptr); }
    // Files are written before the bundle is built. A null info or empty localized text writes
    // nothing, but also leaves a file from an earlier call in place.
    void useBundle(const platform::Value& info, const std::string& localized = "") {
        std::filesystem::create_directories(dir.file("en.lproj"));
        if (!info.isNull()) platform::plist::writeFileAtomically(dir.file("Info.plist"), info);
        if (!localized.empty()) std::ofstream(dir.file("en.lproj/InfoPlist.strings")) << localized;
        platform::Bundle::setMainForTesting(
            std::make_shared<platform::Bundle>(dir.path(), std::vector<std::string>{"en"}));
    }
    vttest::TempDir dir;
};

TEST_F(BundleInfoTest, VersionNumbers) {
    // The build number is appended to the text, but serves as third number only if the short
    // version has two parts: "3.5" gives 812, "3.5.1" gives 1. Without a short version the result
    // is 3.5.0 and the build is ignored.
    struct Case {
        const char* shortVersion;
        const char* build;
        std::string text;
        int major, minor, buildNumber;
    } cases[] = {
        {"3.5", "812", "3.5.812", 3, 5, 812},
        {"3.5.1", "812", "3.5.1.812", 3, 5, 1},
        {nullptr, "812", "3.5.0", 3, 5, 0},
    };
    for (const Case& c : cases) {
        platform::Value info;
        if (c.shortVersion) info["CFBundleShortVersionString"] = c.shortVersion;
        info["CFBundleVersion"] = c.build;
        useBundle(info);
        VTSystemParams* params = VTSystemParams::GetSystemParams();
        EXPECT_EQ(params->GetProductVersionString(), c.text);
        EXPECT_EQ(params->GetProductVersionMajor(), c.major);
        EXPECT_EQ(params->GetProductVersionMinor(), c.minor);
        EXPECT_EQ(params->GetProductVersionBuild(), c.buildNumber);
    }
}

TEST_F(BundleInfoTest, LocalisedInformationHidesTheMainDictionary) {
    platform::Value info;
    info["CompanyNameShort"] = "Main Company";
    info["CFBundleName"] = "MainName";
    info["ProductSupportURL"] = "https://support.example/";
    useBundle(info, "\"CFBundleName\" = \"Localised\";\n");
    EXPECT_EQ(VTSystemParams::GetProductNameShort(), "Localised");
    // The localised dictionary lacks this key, and the built-in name is used rather than "Main
    // Company". The support URL below still comes from the main dictionary.
    EXPECT_EQ(VTSystemParams::GetCompanyNameShort(), "Quillan Technologies");
    EXPECT_EQ(VTSystemParams::GetProductSupportURL(), "https://support.example/");

    useBundle(info);  // no localised dictionary: the main one serves
    // The strings file from the first call is still there, so it is removed and a fresh bundle
    // built without it.
    std::filesystem::remove(dir.file("en.lproj/InfoPlist.strings"));
    platform::Bundle::setMainForTesting(
        std::make_shared<platform::Bundle>(dir.path(), std::vector<std::string>{"en"}));
    EXPECT_EQ(VTSystemParams::GetCompanyNameShort(), "Main Company");
    EXPECT_EQ(VTSystemParams::GetProductNameLong(), "Vantora for Mac OS X");
}

TEST(VTSystemParams, ShippedBundleAndDeviceInfo) {
    EXPECT_EQ(VTSystemParams::GetProductNameShort(), "Vantora");
    EXPECT_EQ(VTSystemParams::GetCompanyNameShort(), "Quillan Technologies");
    struct utsname u {};
    ::uname(&u);
    std::string info = VTSystemParams::GetDeviceInfo();
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(info.rfind(std::string(u.machine) + " : ", 0), 0u) << info;
    EXPECT_NE(info.find(std::string("Linux ") + u.release + "\nLanguage code:"), std::string::npos) << info;
}

}  // namespace
