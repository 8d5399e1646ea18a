/*
 * Runs the desktop tools of the system over the application's desktop entry and MIME package, so
 * both programs must be installed for the tests to pass. The inputs are looked up below the folder
 * named by VT_TEST_SOURCE_DIR. The MIME test works on a copy in a temporary folder, which keeps
 * the generated database out of the source tree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/foundation/Process.h"
#include "support/TempDir.h"

namespace {

std::string sourceFile(const std::string& relative) {
    const char* root = std::getenv("VT_TEST_SOURCE_DIR");
    // An unset variable gives a null pointer, which must not reach std::string; the working
    // directory is used then.
    return std::string(root ? root : ".") + "/" + relative;
}

TEST(DesktopFiles, TheDesktopEntryIsValidAndHandsFilesOver) {
    const std::string entry = sourceFile("app/share/com.quillantech.vantora.desktop");
    platform::ProcessResult run = platform::runProcess("/usr/bin/desktop-file-validate", {entry});
    ASSERT_TRUE(run.started) << "desktop-file-validate is missing";
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    std::ifstream in(entry);
    std::stringstream text;
    text << in.rdbuf();
    // The line breaks on both sides make this match a whole line, so an added argument fails.
    EXPECT_NE(text.str().find("\nExec=Vantora %F\n"), std::string::npos);
    EXPECT_NE(text.str().find("\nMimeType=application/x-vantora-profile;\n"), std::string::npos);
}

TEST(DesktopFiles, OnlyLowerCaseProfileNamesAreClaimed) {
    vttest::TempDir mime;
    // The tool reads its XML from a "packages" folder below the path it is given and writes globs2
    // next to that folder.
    std::filesystem::create_directories(mime.file("packages"));
    std::filesystem::copy_file(sourceFile("app/share/com.quillantech.vantora.xml"),
                               mime.file("packages/com.quillantech.vantora.xml"));
    platform::ProcessResult run = platform::runProcess("/usr/bin/update-mime-database", {mime.path()});
    ASSERT_TRUE(run.started) << "update-mime-database is missing";
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
    std::ifstream globs(mime.file("globs2"));
    std::vector<std::string> ours;
    for (std::string line; std::getline(globs, line);)
        if (line.find("x-vantora-profile") != std::string::npos) ours.push_back(line);
    // weight:type:pattern:flags; the "cs" line keeps "A.VTSP" from matching (the line without
    // flags that the tool adds as well is not in the cache that Qt reads).
    EXPECT_NE(std::find(ours.begin(), ours.end(), "50:application/x-vantora-profile:*.vtsp:cs"), ours.end());
    for (const std::string& line : ours) EXPECT_NE(line.find(":*.vtsp"), std::string::npos) << line;
}

}  // namespace
