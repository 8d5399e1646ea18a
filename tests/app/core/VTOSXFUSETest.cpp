/*
 * Tests the FUSE check at two levels: reading a version out of a mount tool's output, and deciding
 * from a device and a tool whether FUSE counts as installed and recent enough. Parsing is tested
 * on plain strings. The other tests write a settings file and a shell script posing as the mount
 * tool into a temporary directory, make that directory the main bundle, and only then ask the two
 * questions. The main bundle is shared by the whole process, so the fixture clears it after each
 * test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "VTOSXFUSE.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"
#include "support/TempDir.h"

namespace {

using Version = VTOSXFUSE::Version;

TEST(VTOSXFUSE, ReadsTheVersionOfTheMountTool) {
    struct Case {
        const char* text;
        std::optional<Version> version;
    } cases[] = {
        {"fusermount3 version: 3.14.0\n", Version{3, 14, 0}},
        {"fusermount3 version: 3.4.9", Version{3, 4, 9}},
        {"fusermount version: 2.9", Version{2, 9, 0}},
        {"3.10.5-1", Version{3, 10, 5}},
        {"fusermount3: unknown option", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(VTOSXFUSE::ParseVersion(c.text), c.version) << c.text;
    // Part by part: no weighting lets a later minor or patch number overtake a major one.
    EXPECT_LT(*VTOSXFUSE::ParseVersion("2.10.0"), *VTOSXFUSE::ParseVersion("3.0.0"));
    EXPECT_LT(*VTOSXFUSE::ParseVersion("2.7.12"), *VTOSXFUSE::ParseVersion("2.8.1"));
}

// A bundle whose settings point the check at a device and a mount tool of the test's.
class FuseCheck : public testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so the reset below and the test body don't run. TearDown
        // still does, and must cope with settings that were never made.
        if (::geteuid() != 0) GTEST_SKIP() << "device nodes and a set-user-id tool need root";
        VTOSXFUSE::ResetForTesting();
    }
    void TearDown() override {
        platform::Bundle::setMainForTesting(nullptr);
        VTOSXFUSE::ResetForTesting();
    }
    void useSettings(const std::string& device, const std::string& tool) {
        platform::Value info;
        info["FuseDevicePath"] = device;
        info["FusermountPath"] = tool;
        // The bar for the version cases: 3.4.9 falls short, 3.5.0 just meets it, and 2.10.0 fails
        // on its major number although 10 is above 5.
        info["FuseMinimumVersion"] = "3.5.0";
        ASSERT_TRUE(platform::plist::writeFileAtomically(dir_.file("Info.plist"), info));
        platform::Bundle::setMainForTesting(
            std::make_shared<const platform::Bundle>(dir_.path(), std::vector<std::string>{"en"}));
    }
    std::string tool(const std::string& versionLine) {
        const std::string path = dir_.file("fusermount3");
        // The stream is a temporary that closes at the end of the statement, so the script is
        // complete before it gets its mode and is run. The text stands in single quotes and must
        // not contain one. Each call rewrites the same path, so the latest text wins.
        std::ofstream(path) << "#!/bin/sh\necho '" << versionLine << "'\n";
        ::chmod(path.c_str(), 04755);
        return path;
    }
    vttest::TempDir dir_;
};

TEST_F(FuseCheck, AnUnusableDeviceOrToolIsNotInstalled) {
    const std::string plain = dir_.file("plain");
    std::ofstream(plain) << "x";
    const std::string nodevice = dir_.file("nodevice");  // a device no driver answers
    ASSERT_EQ(::mknod(nodevice.c_str(), S_IFCHR | 0600, makedev(0, 0)), 0);
    const std::string goodTool = tool("fusermount3 version: 3.14.0");
    // Each row spoils just one half: three bad devices with a working tool, then a real character
    // device with a missing tool.
    struct Case {
        std::string device, tool;
    } cases[] = {
        {dir_.file("missing"), goodTool},
        {plain, goodTool},
        {nodevice, goodTool},
        {"/dev/null", dir_.file("no-fusermount3")},
    };
    for (const Case& c : cases) {
        useSettings(c.device, c.tool);
        EXPECT_FALSE(VTOSXFUSE::IsOSXFuseInstalled()) << c.device << " " << c.tool;
        EXPECT_FALSE(VTOSXFUSE::IsOSXFuseGoodVersion()) << c.device << " " << c.tool;
    }
}

TEST_F(FuseCheck, TheVersionIsGoodFromTheMinimumOn) {
    struct Case {
        const char* line;
        bool good;
    } cases[] = {{"fusermount3 version: 3.14.0", true},
                 {"fusermount3 version: 3.5.0", true},
                 {"fusermount3 version: 3.4.9", false},
                 {"fusermount version: 2.6.15", false},
                 {"fusermount3 version: 2.10.0", false}};
    for (const Case& c : cases) {
        VTOSXFUSE::ResetForTesting();
        useSettings("/dev/null", tool(c.line));
        EXPECT_TRUE(VTOSXFUSE::IsOSXFuseInstalled()) << c.line;
        EXPECT_EQ(VTOSXFUSE::IsOSXFuseGoodVersion(), c.good) << c.line;
    }
    // Installed, but a tool that says no version leads to the update question.
    VTOSXFUSE::ResetForTesting();
    useSettings("/dev/null", tool("no version here"));
    EXPECT_TRUE(VTOSXFUSE::IsOSXFuseInstalled());
    EXPECT_FALSE(VTOSXFUSE::IsOSXFuseGoodVersion());
}

}  // namespace
