/*
 * Exercises FileManager on real files: reading and setting attributes, and copying, moving,
 * removing and listing items. Each test works in its own temporary folder and checks results
 * partly through FileManager and partly through direct system calls, so that an error shared by
 * its reading and writing sides would still show. Failures are expected as a false or empty
 * result, with the reason in an optional error_code.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "platform/foundation/FileManager.h"
#include "support/TempDir.h"

namespace {

using platform::FileManager;

// The temporary stream closes at the end of the statement, so the text is written out before the
// next call looks at the file.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileManagerTest : public ::testing::Test {
protected:
    vttest::TempDir dir;
    FileManager& fm = FileManager::shared();
};

TEST_F(FileManagerTest, AttributesOfFilesFoldersAndLinks) {
    writeFile(dir.file("f"), "12345");
    ::chmod(dir.file("f").c_str(), 0640);
    ASSERT_TRUE(fm.createDirectory(dir.file("d"), false));
    // The target is stored as written, relative to the link's folder, and
    // destinationOfSymbolicLink must return "f" and not a full path.
    ASSERT_TRUE(fm.createSymbolicLink(dir.file("l"), "f"));

    auto f = fm.attributesOfItem(dir.file("f"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->at(platform::NSFileType), platform::Value(platform::NSFileTypeRegular));
    EXPECT_EQ(f->at(platform::NSFileSize).intValue(), 5);
    // The value holds the permission bits alone, without the file type bits that st_mode also
    // carries.
    EXPECT_EQ(f->at(platform::NSFilePosixPermissions).intValue(), 0640);
    EXPECT_TRUE(f->at(platform::NSFileModificationDate).isDate());
    EXPECT_EQ(f->at(platform::NSFileReferenceCount).intValue(), 1);
    EXPECT_EQ(fm.attributesOfItem(dir.file("d"))->at(platform::NSFileType),
              platform::Value(platform::NSFileTypeDirectory));
    // The link is described as itself; following it would report the regular file it points to.
    EXPECT_EQ(fm.attributesOfItem(dir.file("l"))->at(platform::NSFileType),
              platform::Value(platform::NSFileTypeSymbolicLink));
    EXPECT_EQ(fm.destinationOfSymbolicLink(dir.file("l")), "f");

    std::error_code ec;
    EXPECT_FALSE(fm.attributesOfItem(dir.file("missing"), &ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST_F(FileManagerTest, SetAttributesChangesModeAndModificationDate) {
    writeFile(dir.file("f"), "x");
    // The quarter second shows that the date is stored more finely than in whole seconds.
    platform::Date when{std::chrono::seconds(1400000000) + std::chrono::milliseconds(250)};
    // The creation date and the unknown key do not make the call fail, and the attributes beside
    // them are still applied.
    ASSERT_TRUE(fm.setAttributes({{platform::NSFilePosixPermissions, 0604},
                                  {platform::NSFileModificationDate, when},
                                  {platform::NSFileCreationDate, when},
                                  {"SomethingElse", 1}},
                                 dir.file("f")));
    auto f = fm.attributesOfItem(dir.file("f"));
    EXPECT_EQ(f->at(platform::NSFilePosixPermissions).intValue(), 0604);
    EXPECT_EQ(*f->at(platform::NSFileModificationDate).date(), when);
    std::error_code ec;
    EXPECT_FALSE(fm.setAttributes({{platform::NSFilePosixPermissions, 0600}}, dir.file("missing"), &ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST_F(FileManagerTest, EachDateGivenIsSetAndTheOtherKept) {
    writeFile(dir.file("f"), "f");
    // utimensat takes the access time first and the modification time second. Every case starts
    // from this pair again, so "access only" must end with 1600000000 and the untouched
    // 1550000000.
    const timespec start[2] = {{1500000000, 0}, {1550000000, 0}};
    auto date = [](int64_t s) { return platform::Date{std::chrono::seconds(s)}; };
    struct Case {
        const char* name;
        platform::Dict attributes;
        time_t atime, mtime;
    } cases[] = {
        {"access only", {{"NSFileAccessDate", date(1600000000)}}, 1600000000, 1550000000},
        {"modification only", {{platform::NSFileModificationDate, date(1600000000)}}, 1500000000, 1600000000},
        {"both", {{"NSFileAccessDate", date(1600000000)}, {platform::NSFileModificationDate, date(1610000000)}},
         1600000000, 1610000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("f").c_str(), start, 0), 0);
        ASSERT_TRUE(fm.setAttributes(c.attributes, dir.file("f")));
        struct stat st {};
        ASSERT_EQ(::stat(dir.file("f").c_str(), &st), 0);
        EXPECT_EQ(st.st_atim.tv_sec, c.atime);
        EXPECT_EQ(st.st_mtim.tv_sec, c.mtime);
    }
}

TEST_F(FileManagerTest, CopyKeepsDataModeTimesAndUserAttributes) {
    // 3 << 20 is 3 MiB, enough that a copy stopping after a single small buffer would be noticed.
    std::string big(3 << 20, 'q');
    writeFile(dir.file("src"), big);
    ::chmod(dir.file("src").c_str(), 0751);
    // The date is set after writing the data, because a later write would move it to the present.
    fm.setAttributes({{platform::NSFileModificationDate, platform::Date(std::chrono::seconds(1000000000))}},
                     dir.file("src"));
    // Not every file system takes user attributes, so the check on the copy is made only where
    // setting one worked.
    bool haveXattr = ::setxattr(dir.file("src").c_str(), "user.tag", "v1", 2, 0) == 0;

    ASSERT_TRUE(fm.copyItem(dir.file("src"), dir.file("dst")));
    EXPECT_EQ(readFile(dir.file("dst")), big);
    auto a = fm.attributesOfItem(dir.file("dst"));
    EXPECT_EQ(a->at(platform::NSFilePosixPermissions).intValue(), 0751);
    EXPECT_EQ(*a->at(platform::NSFileModificationDate).date(), platform::Date(std::chrono::seconds(1000000000)));
    if (haveXattr) {
        // The attribute is stored as two bytes without a terminator; the zeroed buffer supplies
        // the one that the string comparison needs.
        char value[8] = {};
        EXPECT_EQ(::getxattr(dir.file("dst").c_str(), "user.tag", value, sizeof value), 2);
        EXPECT_STREQ(value, "v1");
    }

    std::error_code ec;
    writeFile(dir.file("other"), "keep");
    // An existing destination is refused, and its content must survive the failed copy.
    EXPECT_FALSE(fm.copyItem(dir.file("src"), dir.file("other"), &ec));
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_EQ(readFile(dir.file("other")), "keep");
}

TEST_F(FileManagerTest, FoldersCopyMoveAndRemoveWhole) {
    ASSERT_TRUE(fm.createDirectory(dir.file("a/b/c"), true));
    writeFile(dir.file("a/b/c/f"), "deep");
    fm.createSymbolicLink(dir.file("a/link"), "b/c/f");
    ASSERT_TRUE(fm.copyItem(dir.file("a"), dir.file("copy")));
    EXPECT_EQ(readFile(dir.file("copy/b/c/f")), "deep");
    // The link is copied as a link with its relative target, so inside the copy it leads to the
    // copied file.
    EXPECT_EQ(fm.destinationOfSymbolicLink(dir.file("copy/link")), "b/c/f");

    auto names = fm.contentsOfDirectory(dir.file("copy"));
    ASSERT_TRUE(names);
    // A folder listing comes in no fixed order, so it is sorted before comparing.
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"b", "link"}));

    std::error_code ec;
    EXPECT_FALSE(fm.moveItem(dir.file("a"), dir.file("copy"), &ec));  // never replaces
    EXPECT_EQ(ec, std::errc::file_exists);
    ASSERT_TRUE(fm.moveItem(dir.file("a"), dir.file("moved")));
    EXPECT_FALSE(fm.fileExists(dir.file("a")));

    ASSERT_TRUE(fm.removeItem(dir.file("copy")));
    EXPECT_FALSE(fm.fileExists(dir.file("copy")));
    bool isDir = false;
    EXPECT_TRUE(fm.fileExists(dir.file("moved/b"), &isDir));
    EXPECT_TRUE(isDir);
    // f is a regular file, so no folder can be made beneath it even when intermediate folders may
    // be created.
    EXPECT_FALSE(fm.createDirectory(dir.file("moved/b/c/f/x"), true, 0755, &ec));
    // Without the flag for intermediate folders, a folder that already exists is an error, not a
    // success.
    EXPECT_FALSE(fm.createDirectory(dir.file("moved"), false, 0755, &ec));
    EXPECT_EQ(ec, std::errc::file_exists);
}

}  // namespace
