/*
 * Checks how the autostart entry is derived from the installed desktop file, written below the
 * test home's config folder, recognised again and removed. The fixture points the static sources
 * at a desktop file and a program of its own and resets them afterwards. Recognition rests on a
 * digest line inside the entry: unchanged text is Ours, text that does not fit its digest or has
 * none is Foreign, and a missing file is Absent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "VTAutostart.h"
#include "support/FileText.h"
#include "support/TestHome.h"

namespace {

// A home with an installed desktop file and a program of the test's; the program's
// folder has a blank in its name.
class VTAutostartTest : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(home_.file("my apps/bin"));
        program_ = home_.file("my apps/bin/Vantora");
        vttest::writeAll(program_, "#!/bin/sh\n");
        ::chmod(program_.c_str(), 0755);
        desktop_ = home_.file("installed.desktop");
        // Holds on purpose what an autostart entry must not take over: the %F placeholder, the
        // MimeType key and a second group with its own Exec line.
        vttest::writeAll(desktop_,
                         "[Desktop Entry]\nType=Application\nName=Vantora\nExec=Vantora %F\nIcon=/icons/vantora.png\n"
                         "MimeType=application/x-vantora-profile;\nStartupNotify=true\n"
                         "[Desktop Action New]\nName=New\nExec=Vantora --new\n");
        VTAutostart::setSourcesForTesting(desktop_, program_);
    }
    // The sources are static, so this test's paths would otherwise carry over into later tests.
    void TearDown() override { VTAutostart::setSourcesForTesting("", ""); }

    vttest::TestHome home_;
    std::string program_, desktop_;
};

TEST_F(VTAutostartTest, WritesTheInstalledEntryForThisProgramAndRemovesIt) {
    EXPECT_EQ(home_.file("config/autostart/com.quillantech.vantora.desktop"), VTAutostart::entryPath());
    EXPECT_EQ(VTAutostart::State::Absent, VTAutostart::state());
    std::string error;
    ASSERT_TRUE(VTAutostart::write(error)) << error;
    EXPECT_EQ(VTAutostart::State::Ours, VTAutostart::state());
    // The comparison below ends at "Digest=" because the value depends on the text, which holds
    // the temporary path of the program.
    const std::string text = vttest::readAll(VTAutostart::entryPath());
    // The menu entry's keys; the command starts this program (quoted for its blank)
    // without the file placeholder; no file types and no other groups.
    EXPECT_EQ(0u, text.find("[Desktop Entry]\nType=Application\nName=Vantora\nExec=\"" + program_ +
                            "\"\nIcon=/icons/vantora.png\nStartupNotify=true\nX-Vantora-Autostart-Digest="))
        << text;
    EXPECT_EQ(std::string::npos, text.find("MimeType")) << text;
    EXPECT_EQ(std::string::npos, text.find("--new")) << text;

    ASSERT_TRUE(VTAutostart::remove(error)) << error;
    EXPECT_EQ(VTAutostart::State::Absent, VTAutostart::state());
    EXPECT_FALSE(std::filesystem::exists(VTAutostart::entryPath()));
    EXPECT_TRUE(VTAutostart::remove(error)) << "a missing entry counts as removed";
}

TEST_F(VTAutostartTest, ACommandNamingThisProgramIsKept) {
    const char* oldPath = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    const std::string saved = oldPath ? oldPath : "";
    // With the program's folder first in PATH, the bare name "Vantora" leads to this very program.
    // The command then stays as installed, less its placeholder, instead of becoming a quoted full
    // path.
    setenv("PATH", (home_.file("my apps/bin") + ":" + saved).c_str(), 1);
    const std::string text = VTAutostart::entryText();
    // Restored before the check, as the environment belongs to the whole process.
    setenv("PATH", saved.c_str(), 1);
    EXPECT_NE(std::string::npos, text.find("\nExec=Vantora\n")) << text;
}

TEST_F(VTAutostartTest, AnEntryChangedByHandOrWrittenElsewhereIsForeign) {
    std::string error;
    ASSERT_TRUE(VTAutostart::write(error)) << error;
    const std::string ours = vttest::readAll(VTAutostart::entryPath());
    // The first two rows keep the written digest and change the text around it, the third has no
    // digest, and the last has one that does not fit.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"a key added by the desktop", ours.substr(0, ours.find("X-Vantora")) + "Hidden=true\n" + ours.substr(ours.find("X-Vantora"))},
        {"the command changed", [&] {
             std::string t = ours;
             // Only the five characters "Exec=" are replaced, so the old command stays behind as
             // an argument of the new one.
             t.replace(t.find("Exec="), 5, "Exec=/usr/bin/other ");
             return t;
         }()},
        {"no digest line", "[Desktop Entry]\nType=Application\nName=Mine\nExec=mine\n"},
        {"a digest of other text", "[Desktop Entry]\nExec=x\nX-Vantora-Autostart-Digest=00\n"},
    };
    for (const auto& c : cases) {
        vttest::writeAll(VTAutostart::entryPath(), c.text);
        EXPECT_EQ(VTAutostart::State::Foreign, VTAutostart::state()) << c.name;
    }
    // Writing the same text back makes the entry Ours again, so the content decides and not who
    // wrote the file.
    vttest::writeAll(VTAutostart::entryPath(), ours);
    EXPECT_EQ(VTAutostart::State::Ours, VTAutostart::state());
}

TEST_F(VTAutostartTest, AFolderThatCannotBeMadeIsReported) {
    // A plain file where the config folder belongs makes creating the autostart folder below it
    // fail.
    vttest::writeAll(home_.file("config"), "a file where the folder belongs");
    std::string error;
    EXPECT_FALSE(VTAutostart::write(error));
    EXPECT_NE(std::string::npos, error.find(home_.file("config"))) << error;
    EXPECT_EQ(VTAutostart::State::Absent, VTAutostart::state());
}

TEST_F(VTAutostartTest, WithoutAnInstalledDesktopFileAPlainEntryStartsThisProgram) {
    // Without a desktop file to copy from, the name and the command must come from the code; the
    // path is still quoted for its blank.
    VTAutostart::setSourcesForTesting(home_.file("missing.desktop"), program_);
    const std::string text = VTAutostart::entryText();
    EXPECT_NE(std::string::npos, text.find("\nExec=\"" + program_ + "\"\n")) << text;
    EXPECT_NE(std::string::npos, text.find("\nName=Vantora\n")) << text;
}

}  // namespace
