/*
 * Tests what becomes of a file handed to the program. One whose name ends in .vtsp is kept as the
 * single pending profile, and a callback is scheduled only once the launch has finished; another
 * file is read as a JSON link whose address goes to the workspace if it is a web address. The
 * pending file, the launch flag and the shared workspace are static, so the fixture resets them
 * before and after each test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "VTFileHandover.h"
#include "VTWorkspace.h"
#include "support/TempDir.h"

namespace {

class WorkspaceRecorder : public VTWorkspace {
public:
    bool openURL(const std::string& url) override {
        opened.push_back(url);
        return true;
    }
    // Files and folders land in the same list as addresses, so a wrong way of opening shows up
    // too.
    bool openFile(const std::string& path) override { return openURL(path); }
    bool revealFolder(const std::string& path) override { return openURL(path); }
    std::vector<std::string> opened;
};

class FileHandover : public testing::Test {
protected:
    void SetUp() override {
        VTWorkspace::setShared(workspace_);
        VTFileHandover::setPendingProfileFile(std::nullopt);
        VTFileHandover::setLaunchFinished(false);
    }
    void TearDown() override {
        VTWorkspace::setShared(nullptr);
        VTFileHandover::setPendingProfileFile(std::nullopt);
        VTFileHandover::setLaunchFinished(false);
    }
    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(dir_.file(name)) << text;
        return dir_.file(name);
    }
    std::shared_ptr<WorkspaceRecorder> workspace_ = std::make_shared<WorkspaceRecorder>();
    vttest::TempDir dir_;
};

TEST_F(FileHandover, AProfileWaitsForTheLaunchAndTheLastOneWins) {
    int scheduled = 0;
    auto schedule = [&] { ++scheduled; };
    EXPECT_TRUE(VTFileHandover::openFile(write("a.vtsp", "x"), schedule));
    EXPECT_TRUE(VTFileHandover::openFile(write("b.vtsp", "x"), schedule));
    // Both files were accepted, yet nothing is scheduled before the launch has finished; b.vtsp
    // has replaced a.vtsp.
    EXPECT_EQ(scheduled, 0);
    EXPECT_EQ(VTFileHandover::pendingProfileFile(), dir_.file("b.vtsp"));

    VTFileHandover::setLaunchFinished(true);
    EXPECT_TRUE(VTFileHandover::openFile(write("c.vtsp", "x"), schedule));
    EXPECT_EQ(scheduled, 1);
    // Taking the file also empties the slot, so it is handled once.
    EXPECT_EQ(VTFileHandover::takePendingProfileFile(), dir_.file("c.vtsp"));
    EXPECT_EQ(VTFileHandover::pendingProfileFile(), std::nullopt);
}

TEST_F(FileHandover, OtherFilesAreLinkFilesThatOpenOnlyWebAddresses) {
    // Valid JSON with a good address, padded with 2 << 20 = 2097152 characters, so only its size
    // can be the reason for refusing it.
    const std::string big = "{\"url\":\"https://example.com/big\",\"pad\":\"" + std::string(2 << 20, 'x') + "\"}";
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> opened;
    } cases[] = {
        {"A.VTSP", R"({"url":"https://example.com/upper"})", {"https://example.com/upper"}},
        {"doc.gdoc", R"({"url":"https://docs.example.com/d/1"})", {"https://docs.example.com/d/1"}},
        {"http.json", R"({"url":"HTTP://example.com/"})", {"HTTP://example.com/"}},
        {"file.gdoc", R"({"url":"file:///etc/passwd"})", {}},
        {"desktop.gdoc", R"({"url":"/usr/share/applications/x.desktop"})", {}},
        {"custom.gdoc", R"({"url":"ssh://example.com"})", {}},
        {"nohost.gdoc", R"({"url":"https:///path"})", {}},
        {"blank.gdoc", R"({"url":"https://example.com/a b"})", {}},
        {"number.gdoc", R"({"url":5})", {}},
        {"array.gdoc", R"(["https://example.com"])", {}},
        {"notjson.txt", "hello", {}},
        {"big.gdoc", big, {}},
    };
    int scheduled = 0;
    for (const Case& c : cases) {
        workspace_->opened.clear();
        // The answer is false even when the address was opened: true is kept for profiles. The
        // upper-case A.VTSP is therefore read as a link file.
        EXPECT_FALSE(VTFileHandover::openFile(write(c.name, c.text), [&] { ++scheduled; })) << c.name;
        EXPECT_EQ(workspace_->opened, c.opened) << c.name;
    }
    EXPECT_EQ(scheduled, 0);
    EXPECT_EQ(VTFileHandover::pendingProfileFile(), std::nullopt);
    // No callback is passed, since a missing file must end before one is needed.
    EXPECT_FALSE(VTFileHandover::openFile(dir_.file("missing.gdoc"), nullptr));
}

}  // namespace
