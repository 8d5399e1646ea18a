// The volume's namespace operations by direct calls, on a server kept in memory that
// fails on demand: folders, moves, removals, links and extended attributes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

#include "VTVolume.h"
#include "platform/foundation/PropertyList.h"
#include "support/FileText.h"
#include "support/MemoryInet.h"
#include "support/MemoryVolumeFixture.h"
#include "support/TempDir.h"
#include "support/TestHome.h"

namespace {

using vttest::MemoryInet;
using vttest::MemoryServer;

using vttest::readAll;

platform::Data bytes(const std::string& text) { return platform::Data(text.begin(), text.end()); }

class VTVolumeNamespaceTest : public vttest::MemoryVolumeFixture {
protected:
    void SetUp() override {
        platform::Value settings;
        settings["VolumesFolder"] = home.file("Volumes");
        std::filesystem::create_directories(home.appSupport());
        ASSERT_TRUE(platform::plist::writeFileAtomically(home.appSupport() + "/defaults.pList", settings));
        MemoryVolumeFixture::SetUp();
    }

    bool localExists(const std::string& path) const {
        struct stat st {};
        return ::lstat(local(path).c_str(), &st) == 0;
    }

    // The whole content as the volume serves it (opened, read, closed).
    std::string content(const std::string& path) {
        void* h = nullptr;
        if (volume->openFile(path, O_RDONLY, &h) != 0) return "<no open>";
        std::string text = read(path, h);
        volume->releaseFile(path, h);
        return text;
    }
    void writeFile(const std::string& path, const std::string& text) {
        void* h = create(path);
        write(path, h, text);
        volume->releaseFile(path, h);
    }
    std::vector<std::string> names(const std::string& folder) {
        std::vector<std::string> list;
        EXPECT_EQ(volume->contentsOfDirectory(folder, list), 0) << folder;
        std::sort(list.begin(), list.end());
        return list;
    }
    bool known(const std::string& path) {
        platform::Dict attrs;
        return volume->attributesOfItem(path, nullptr, attrs) == 0;
    }
    VTDirtyJournal& journal() { return volume->pCacheMgr->dirtyJournal(); }
};

using Names = std::vector<std::string>;

// ---- Moves ----

TEST_F(VTVolumeNamespaceTest, AMoveRenamesOnTheServerAndCarriesRecordJournalAndOpenFilesAlong) {
    ASSERT_EQ(names("/docs"), Names{"a.txt"});
    void* h = open("/docs/a.txt", O_RDWR);
    ASSERT_EQ(write("/docs/a.txt", h, "MINE"), 4);
    platform::Dict before;
    ASSERT_EQ(volume->attributesOfItem("/docs/a.txt", nullptr, before), 0);

    ASSERT_EQ(volume->moveItem("/docs/a.txt", "/docs/b.txt", 0), 0);
    EXPECT_FALSE(server->has("/docs/a.txt"));
    EXPECT_EQ(server->data("/docs/b.txt"), "server text");  // renamed, the changes not sent yet
    EXPECT_EQ(names("/docs"), Names{"b.txt"});
    EXPECT_FALSE(known("/docs/a.txt"));
    platform::Dict after;
    ASSERT_EQ(volume->attributesOfItem("/docs/b.txt", nullptr, after), 0);
    EXPECT_EQ(after[platform::NSFileSize], before[platform::NSFileSize]);
    EXPECT_TRUE(journal().isDirty("/docs/b.txt"));
    EXPECT_FALSE(journal().isDirty("/docs/a.txt"));

    // The open file follows its name: what it writes reaches the new name.
    ASSERT_EQ(write("/docs/b.txt", h, "!", 11), 1);
    volume->releaseFile("/docs/a.txt", h);
    EXPECT_EQ(server->data("/docs/b.txt"), "MINEer text!");
    EXPECT_FALSE(server->has("/docs/a.txt"));
    EXPECT_TRUE(journal().allDirty().empty());

    // A folder moves with what is below it, records included.
    server->putFile("/docs/sub/deep.txt", "deep");
    server->putFolder("/docs/sub");
    EXPECT_EQ(content("/docs/sub/deep.txt"), "deep");
    ASSERT_EQ(volume->moveItem("/docs", "/papers", 0), 0);
    EXPECT_EQ(names("/"), Names{"papers"});
    EXPECT_EQ(names("/papers"), (Names{"b.txt", "sub"}));
    EXPECT_EQ(content("/papers/sub/deep.txt"), "deep");
    EXPECT_FALSE(known("/docs/sub/deep.txt"));
    // A new folder under the old name does not show the old records.
    ASSERT_EQ(volume->createDirectory("/docs", {}), 0);
    EXPECT_TRUE(names("/docs").empty());
    EXPECT_FALSE(known("/docs/sub/deep.txt"));
}

TEST_F(VTVolumeNamespaceTest, AMoveTheServerRefusesChangesNothing) {
    EXPECT_EQ(content("/docs/a.txt"), "server text");
    struct Case {
        const char* name;
        std::set<std::string> failing;
        std::string destination;
    } cases[] = {
        {"rename refused", {"rename"}, "/docs/b.txt"},
        {"download for a local-only name fails", {"download"}, "/docs/._a.txt"},
        {"delete after the download fails", {"delete"}, "/docs/._a.txt"},
    };
    for (const Case& c : cases) {
        // No usable copy: the move to a local-only name has to download.
        if (c.destination != "/docs/b.txt") std::filesystem::remove(local("/docs/a.txt"));
        server->failHooks(c.failing);
        EXPECT_EQ(volume->moveItem("/docs/a.txt", c.destination, 0), EIO) << c.name;
        server->failHooks({});
        EXPECT_EQ(server->data("/docs/a.txt"), "server text") << c.name;
        EXPECT_FALSE(server->has(c.destination)) << c.name;
        EXPECT_FALSE(localExists(c.destination)) << c.name;
        EXPECT_EQ(names("/docs"), Names{"a.txt"}) << c.name;
        EXPECT_EQ(content("/docs/a.txt"), "server text") << c.name;
    }
}

TEST_F(VTVolumeNamespaceTest, AMoveTheServerRefusesPutsTheReplacedFileBack) {
    server->failUploads = true;
    writeFile("/docs/b.txt", "only here");  // its upload failed: the copy is all there is
    server->failUploads = false;
    EXPECT_EQ(content("/docs/a.txt"), "server text");
    server->failHooks({"rename"});
    EXPECT_EQ(volume->moveItem("/docs/a.txt", "/docs/b.txt", 0), EIO);
    server->failHooks({});
    EXPECT_EQ(readAll(local("/docs/b.txt")), "only here");
    EXPECT_TRUE(journal().isDirty("/docs/b.txt"));
    EXPECT_EQ(content("/docs/b.txt"), "only here");
    EXPECT_EQ(content("/docs/a.txt"), "server text");
}

TEST_F(VTVolumeNamespaceTest, OntoALocalOnlyNameAndBack) {
    server->putFolder("/docs/dir");
    // Never opened: downloaded first, then deleted on the server.
    ASSERT_EQ(volume->moveItem("/docs/a.txt", "/docs/._a.txt", 0), 0);
    EXPECT_FALSE(server->has("/docs/a.txt"));
    EXPECT_FALSE(server->has("/docs/._a.txt"));
    EXPECT_EQ(readAll(local("/docs/._a.txt")), "server text");
    EXPECT_EQ(names("/docs"), (Names{"._a.txt", "dir"}));
    EXPECT_EQ(content("/docs/._a.txt"), "server text");

    // Back to a remote name: uploaded under it.
    ASSERT_EQ(volume->moveItem("/docs/._a.txt", "/docs/c.txt", 0), 0);
    EXPECT_EQ(server->data("/docs/c.txt"), "server text");
    EXPECT_FALSE(localExists("/docs/._a.txt"));
    EXPECT_EQ(names("/docs"), (Names{"c.txt", "dir"}));

    // A copy with changes the server has not seen is never downloaded over: it is the
    // content that the local-only name keeps.
    server->failUploads = true;
    void* h = open("/docs/c.txt", O_RDWR);
    write("/docs/c.txt", h, "CHANGED");
    volume->releaseFile("/docs/c.txt", h);
    server->failUploads = false;
    server->putFile("/docs/c.txt", "newer on the server", 1700000000);
    // Whatever the copy's date says.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, local("/docs/c.txt").c_str(), times, 0), 0);
    ASSERT_EQ(volume->moveItem("/docs/c.txt", "/docs/.DS_Store", 0), 0);
    EXPECT_EQ(readAll(local("/docs/.DS_Store")), "CHANGEDtext");
    EXPECT_FALSE(server->has("/docs/c.txt"));
    EXPECT_TRUE(journal().allDirty().empty());  // a local-only name never reaches the server
    EXPECT_EQ(volume->uploadDirtyCopies(), 0);
    EXPECT_FALSE(server->has("/docs/.DS_Store"));

    // Folders do not cross between the server and the cache: a program copies them.
    EXPECT_EQ(volume->moveItem("/docs/dir", "/docs/._dir", 0), EXDEV);
    EXPECT_TRUE(server->has("/docs/dir"));
}

TEST_F(VTVolumeNamespaceTest, AMoveOntoAnExistingNameReplacesItsCopyChangesAndOpenFiles) {
    server->putFile("/docs/b.txt", "old b");
    server->putFile("/docs/c.txt", "the c file");
    server->putFolder("/docs/d1");
    server->putFolder("/docs/d2");
    server->putFile("/docs/d2/inside.txt", "inside");
    // b has a copy with changes of its own and an open handle; c was never downloaded.
    server->failUploads = true;
    void* b = open("/docs/b.txt", O_RDWR);
    write("/docs/b.txt", b, "OLD!!");
    server->failUploads = false;
    ASSERT_EQ(readAll(local("/docs/b.txt")), "OLD!!");

    ASSERT_EQ(volume->moveItem("/docs/c.txt", "/docs/b.txt", 0), 0);
    EXPECT_EQ(server->data("/docs/b.txt"), "the c file");
    EXPECT_FALSE(journal().isDirty("/docs/b.txt"));
    // The replaced copy is gone, so the new b is read from the server.
    EXPECT_EQ(content("/docs/b.txt"), "the c file");
    // The replaced file's handle still works on what it had, and sends nothing.
    EXPECT_EQ(write("/docs/b.txt", b, "late"), 4);
    EXPECT_EQ(read("/docs/b.txt", b), "late!");
    volume->releaseFile("", b);
    EXPECT_EQ(server->data("/docs/b.txt"), "the c file");
    EXPECT_EQ(content("/docs/b.txt"), "the c file");
    EXPECT_EQ(names("/docs"), (Names{"a.txt", "b.txt", "d1", "d2"}));

    // A folder replaces only an empty folder; what the server lists counts.
    EXPECT_EQ(volume->moveItem("/docs/d1", "/docs/d2", 0), ENOTEMPTY);
    EXPECT_EQ(server->data("/docs/d2/inside.txt"), "inside");
    EXPECT_EQ(volume->moveItem("/docs/d1", "/docs/a.txt", 0), ENOTDIR);
    EXPECT_EQ(volume->moveItem("/docs/a.txt", "/docs/d1", 0), EISDIR);
    EXPECT_EQ(volume->moveItem("/docs/d2", "/docs/d1", 0), 0);
    EXPECT_EQ(server->data("/docs/d1/inside.txt"), "inside");
}

TEST_F(VTVolumeNamespaceTest, NoReplaceExchangeAndCopiesThatExistOnlyInTheCache) {
    server->putFile("/docs/b.txt", "b");
    EXPECT_EQ(volume->moveItem("/docs/a.txt", "/docs/b.txt", RENAME_NOREPLACE), EEXIST);
    EXPECT_EQ(volume->moveItem("/docs/a.txt", "/docs/b.txt", RENAME_EXCHANGE), ENOTSUP);
    EXPECT_EQ(server->data("/docs/a.txt"), "server text");
    EXPECT_EQ(server->data("/docs/b.txt"), "b");
    EXPECT_EQ(volume->moveItem("/docs/a.txt", "/docs/a.txt/x", 0), EINVAL);
    EXPECT_EQ(volume->moveItem("/docs/none", "/docs/x", 0), ENOENT);

    // A new file whose upload failed is not on the server: it moves in the cache, and its
    // upload goes to the new name.
    server->failUploads = true;
    writeFile("/docs/new.txt", "unsent");
    server->failUploads = false;
    ASSERT_FALSE(server->has("/docs/new.txt"));
    ASSERT_EQ(volume->moveItem("/docs/new.txt", "/docs/renamed.txt", 0), 0);
    EXPECT_TRUE(journal().isDirty("/docs/renamed.txt"));
    EXPECT_EQ(volume->uploadDirtyCopies(), 0);
    EXPECT_EQ(server->data("/docs/renamed.txt"), "unsent");
    EXPECT_FALSE(server->has("/docs/new.txt"));
}

TEST_F(VTVolumeNamespaceTest, ManyMovesWhileAnotherThreadWritesLoseNothing) {
    // The folder exists before the mover starts (the kernel never moves into a folder
    // that is not there).
    ASSERT_EQ(volume->createDirectory("/docs/sub", {}), 0);
    void* h = open("/docs/a.txt", O_RDWR);
    std::atomic<bool> done{false};
    std::atomic<int> moves{0};
    std::thread mover([&] {
        bool atB = false;
        while (!done) {
            if (volume->moveItem(atB ? "/docs/sub/b.txt" : "/docs/a.txt", atB ? "/docs/a.txt" : "/docs/sub/b.txt", 0) ==
                0) {
                atB = !atB;
                ++moves;
            }
        }
    });
    std::thread reader([&] {
        while (!done) {
            std::vector<std::string> list;
            volume->contentsOfDirectory("/docs", list);
            platform::Dict attrs;
            volume->attributesOfItem("/docs/a.txt", nullptr, attrs);
        }
    });
    std::string expected = "server text";
    for (int i = 0; i < 300 || moves < 20; ++i) {
        const std::string chunk = "<" + std::to_string(i) + ">";
        ASSERT_EQ(write("", h, chunk, static_cast<off_t>(expected.size())), static_cast<ssize_t>(chunk.size()));
        expected += chunk;
    }
    done = true;
    mover.join();
    reader.join();
    volume->releaseFile("", h);
    const bool atB = server->has("/docs/sub/b.txt");
    EXPECT_NE(atB, server->has("/docs/a.txt"));
    EXPECT_EQ(server->data(atB ? "/docs/sub/b.txt" : "/docs/a.txt"), expected);
    EXPECT_TRUE(journal().allDirty().empty());
}

// ---- Folders ----

TEST_F(VTVolumeNamespaceTest, MakingAFolder) {
    ASSERT_EQ(names("/docs"), Names{"a.txt"});
    ASSERT_EQ(volume->createDirectory("/docs/new", {{platform::NSFilePosixPermissions, 0755}}), 0);
    EXPECT_TRUE(server->item("/docs/new")->folder);
    EXPECT_EQ(names("/docs"), (Names{"a.txt", "new"}));
    EXPECT_TRUE(known("/docs/new"));

    // The server refuses: no folder, no name, and the call fails.
    server->failHooks({"mkdir"});
    EXPECT_EQ(volume->createDirectory("/docs/refused", {}), EIO);
    server->failHooks({});
    EXPECT_FALSE(server->has("/docs/refused"));
    EXPECT_FALSE(localExists("/docs/refused"));
    EXPECT_EQ(names("/docs"), (Names{"a.txt", "new"}));

    // A local-only folder never reaches the server.
    ASSERT_EQ(volume->createDirectory("/.TemporaryItems", {{platform::NSFilePosixPermissions, 0700}}), 0);
    EXPECT_FALSE(server->has("/.TemporaryItems"));
    EXPECT_TRUE(localExists("/.TemporaryItems"));
}

TEST_F(VTVolumeNamespaceTest, RemovingAFolderAsksTheServerFirst) {
    server->putFolder("/docs/full");
    server->putFolder("/docs/empty");
    server->putFolder("/docs/junk");
    ASSERT_EQ(names("/docs"), (Names{"a.txt", "empty", "full", "junk"}));
    ASSERT_TRUE(names("/docs/full").empty());
    // Someone else puts a file in; the cache has not seen it. The server would remove the
    // folder with everything in it.
    server->putFile("/docs/full/theirs.txt", "theirs");
    struct Case {
        const char* folder;
        int answer;
    } refused[] = {{"/docs/full", ENOTEMPTY}, {"/docs", ENOTEMPTY}};
    for (const Case& c : refused) {
        EXPECT_EQ(volume->removeDirectory(c.folder), c.answer) << c.folder;
        EXPECT_TRUE(known(c.folder)) << c.folder;
    }
    EXPECT_EQ(server->data("/docs/full/theirs.txt"), "theirs");
    EXPECT_EQ(names("/docs"), (Names{"a.txt", "empty", "full", "junk"}));

    // Not empty here: a local-only file that the server never sees.
    void* ds = create("/docs/junk/.DS_Store");
    volume->releaseFile("/docs/junk/.DS_Store", ds);
    EXPECT_EQ(volume->removeDirectory("/docs/junk"), ENOTEMPTY);
    EXPECT_TRUE(server->has("/docs/junk"));
    EXPECT_EQ(names("/docs"), (Names{"a.txt", "empty", "full", "junk"}));

    // The server refuses the removal: the folder stays, locally too.
    server->failHooks({"rmdir"});
    EXPECT_EQ(volume->removeDirectory("/docs/empty"), EIO);
    server->failHooks({});
    EXPECT_TRUE(server->has("/docs/empty"));
    EXPECT_TRUE(known("/docs/empty"));
    EXPECT_EQ(names("/docs"), (Names{"a.txt", "empty", "full", "junk"}));

    ASSERT_EQ(volume->removeDirectory("/docs/empty"), 0);
    EXPECT_FALSE(server->has("/docs/empty"));
    EXPECT_FALSE(known("/docs/empty"));
    EXPECT_EQ(names("/docs"), (Names{"a.txt", "full", "junk"}));
    EXPECT_EQ(volume->removeDirectory("/docs/a.txt"), ENOTDIR);
}

// ---- Removing files ----

TEST_F(VTVolumeNamespaceTest, RemovingAFile) {
    // Never opened: no copy, deleted on the server.
    ASSERT_EQ(volume->removeItem("/docs/a.txt"), 0);
    EXPECT_FALSE(server->has("/docs/a.txt"));
    EXPECT_TRUE(names("/docs").empty());
    EXPECT_EQ(volume->removeItem("/docs/a.txt"), ENOENT);

    // The server refuses: the file, its copy and its record stay.
    writeFile("/docs/b.txt", "keep");
    server->failHooks({"delete"});
    EXPECT_EQ(volume->removeItem("/docs/b.txt"), EIO);
    server->failHooks({});
    EXPECT_EQ(server->data("/docs/b.txt"), "keep");
    EXPECT_EQ(readAll(local("/docs/b.txt")), "keep");
    EXPECT_EQ(names("/docs"), Names{"b.txt"});
    EXPECT_EQ(volume->removeItem("/docs"), EISDIR);
}

TEST_F(VTVolumeNamespaceTest, RemovingAnOpenFile) {
    void* h = open("/docs/a.txt", O_RDWR);
    ASSERT_EQ(write("/docs/a.txt", h, "SCRATCH"), 7);
    ASSERT_EQ(volume->removeItem("/docs/a.txt"), 0);
    EXPECT_FALSE(server->has("/docs/a.txt"));
    EXPECT_FALSE(localExists("/docs/a.txt"));
    EXPECT_FALSE(journal().isDirty("/docs/a.txt"));

    // The descriptor keeps working on the removed copy.
    EXPECT_EQ(write("/docs/a.txt", h, "+", 11), 1);
    EXPECT_EQ(read("", h), "SCRATCHtext+");
    platform::Dict attrs;
    EXPECT_EQ(volume->attributesOfItem("", h, attrs), 0);  // fstat of the open file

    // A new file under the name meanwhile is its own; the old handle's release sends
    // nothing over it.
    writeFile("/docs/a.txt", "brand new");
    ASSERT_EQ(server->data("/docs/a.txt"), "brand new");
    const int uploads = server->uploads;
    volume->releaseFile("", h);
    EXPECT_EQ(server->uploads, uploads);
    EXPECT_EQ(server->data("/docs/a.txt"), "brand new");
    EXPECT_EQ(content("/docs/a.txt"), "brand new");
}

// ---- Links ----

TEST_F(VTVolumeNamespaceTest, HardLinks) {
    // A file never downloaded: linked on the server; both names show.
    ASSERT_EQ(names("/docs"), Names{"a.txt"});
    ASSERT_EQ(volume->linkItem("/docs/a.txt", "/docs/b.txt"), 0);
    EXPECT_EQ(server->data("/docs/b.txt"), "server text");
    EXPECT_EQ(names("/docs"), (Names{"a.txt", "b.txt"}));
    EXPECT_EQ(content("/docs/b.txt"), "server text");
    EXPECT_EQ(content("/docs/a.txt"), "server text");

    // The back end cannot link: the local link is taken back, the call fails.
    server->failHooks({"link"});
    EXPECT_EQ(volume->linkItem("/docs/a.txt", "/docs/c.txt"), EPERM);
    server->failHooks({});
    EXPECT_FALSE(localExists("/docs/c.txt"));
    EXPECT_FALSE(server->has("/docs/c.txt"));
    EXPECT_EQ(names("/docs"), (Names{"a.txt", "b.txt"}));
    EXPECT_FALSE(known("/docs/c.txt"));

    // A name on the server and one in the cache alone cannot be one file.
    EXPECT_EQ(volume->linkItem("/docs/a.txt", "/docs/._a.txt"), EXDEV);
    EXPECT_EQ(volume->linkItem("/docs/a.txt", "/docs/b.txt"), EEXIST);
    EXPECT_EQ(volume->linkItem("/docs", "/docs2"), EPERM);
    EXPECT_EQ(volume->linkItem("/docs/none", "/docs/x"), ENOENT);
    // Two local-only names link in the cache.
    writeFile("/docs/._one", "one");
    ASSERT_EQ(volume->linkItem("/docs/._one", "/docs/._two"), 0);
    EXPECT_EQ(content("/docs/._two"), "one");
    EXPECT_FALSE(server->has("/docs/._two"));
}

// As on a local disk, a change of a folder's names dates the folder (modification and
// status change), and a change of an item's attributes dates its status, at once.
TEST_F(VTVolumeNamespaceTest, ChangesDateTheFoldersAndItemsTheyTouch) {
    ASSERT_EQ(volume->createDirectory("/other", {}), 0);
    auto dateOf = [&](const std::string& path, const char* key) {
        platform::Dict attrs;
        EXPECT_EQ(volume->attributesOfItem(path, nullptr, attrs), 0) << path;
        auto it = attrs.find(key);
        return it != attrs.end() && it->second.isDate() ? *it->second.date() : platform::Date{};
    };
    using Change = std::function<int()>;
    const struct {
        const char* what;
        Change change;
        std::vector<std::string> folders;
    } folderCases[] = {
        {"create a file",
         [&] {
             void* h = nullptr;
             const int error = volume->createFile("/docs/new.txt", {{platform::NSFilePosixPermissions, 0644}},
                                                  O_RDWR | O_CREAT, &h);
             if (!error) volume->releaseFile("/docs/new.txt", h);
             return error;
         },
         {"/docs"}},
        {"make a folder", [&] { return volume->createDirectory("/docs/sub", {}); }, {"/docs"}},
        {"remove a folder", [&] { return volume->removeDirectory("/docs/sub"); }, {"/docs"}},
        {"hard link", [&] { return volume->linkItem("/docs/a.txt", "/docs/b.txt"); }, {"/docs"}},
        {"symbolic link", [&] { return volume->createSymbolicLink("/docs/l", "a.txt"); }, {"/docs"}},
        {"move to another folder", [&] { return volume->moveItem("/docs/b.txt", "/other/b.txt", 0); },
         {"/docs", "/other"}},
        {"remove a file", [&] { return volume->removeItem("/other/b.txt"); }, {"/other"}},
    };
    for (const auto& c : folderCases) {
        const platform::Date before = std::chrono::system_clock::now();
        ASSERT_EQ(c.change(), 0) << c.what;
        for (const std::string& folder : c.folders) {
            EXPECT_GE(dateOf(folder, platform::NSFileModificationDate), before) << c.what << " " << folder;
            EXPECT_GE(dateOf(folder, platform::fuse::kStatusChangeDateKey), before) << c.what << " " << folder;
        }
    }

    // A mode change dates the status, not the content; so does a size change.
    const platform::Date modified = dateOf("/docs/a.txt", platform::NSFileModificationDate);
    platform::Date before = std::chrono::system_clock::now();
    ASSERT_EQ(volume->setAttributes("/docs/a.txt", nullptr, {{platform::NSFilePosixPermissions, 0600}}), 0);
    EXPECT_GE(dateOf("/docs/a.txt", platform::fuse::kStatusChangeDateKey), before);
    EXPECT_EQ(dateOf("/docs/a.txt", platform::NSFileModificationDate), modified);
    void* h = open("/docs/a.txt", O_RDWR);
    before = std::chrono::system_clock::now();
    ASSERT_EQ(volume->setAttributes("/docs/a.txt", h, {{platform::NSFileSize, int64_t(3)}}), 0);
    EXPECT_GE(dateOf("/docs/a.txt", platform::fuse::kStatusChangeDateKey), before);
    volume->releaseFile("/docs/a.txt", h);
}

TEST_F(VTVolumeNamespaceTest, SymbolicLinksReadBackAndNeverReachOutside) {
    std::ofstream(home.file("outside.txt")) << "outside";
    ASSERT_EQ(names("/docs"), Names{"a.txt"});
    const std::string mount = home.file("Volumes/Mem");
    struct Case {
        std::string link, target;
    } cases[] = {
        {"/docs/rel", "a.txt"},
        {"/docs/up", "../docs/a.txt"},
        {"/docs/escape", "../../../../../../etc/passwd"},
        {"/docs/abs", home.file("outside.txt")},
        {"/docs/into", mount + "/docs/a.txt"},
        {"/docs/._local", "../somewhere"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(volume->createSymbolicLink(c.link, c.target), 0) << c.link;
        std::string back;
        ASSERT_EQ(volume->destinationOfSymbolicLink(c.link, back), 0) << c.link;
        EXPECT_EQ(back, c.target);
        platform::Dict attrs;
        ASSERT_EQ(volume->attributesOfItem(c.link, nullptr, attrs), 0);
        EXPECT_EQ(attrs[platform::NSFileType].stringValue(), platform::NSFileTypeSymbolicLink);
        EXPECT_FALSE(server->has(c.link)) << c.link;  // links live in the cache
    }
    EXPECT_EQ(names("/docs"), (Names{"._local", "a.txt", "abs", "escape", "into", "rel", "up"}));
    EXPECT_EQ(volume->createSymbolicLink("/docs/rel", "x"), EEXIST);
    std::string none;
    EXPECT_EQ(volume->destinationOfSymbolicLink("/docs/a.txt", none), EINVAL);
    EXPECT_EQ(volume->destinationOfSymbolicLink("/docs/nothing", none), ENOENT);

    // Changing the link's own attributes never reaches what it points to.
    struct stat before {};
    ASSERT_EQ(::stat(home.file("outside.txt").c_str(), &before), 0);
    const platform::Date when{std::chrono::seconds(1000000000)};
    EXPECT_EQ(volume->setAttributes("/docs/abs", nullptr,
                                    {{platform::NSFileModificationDate, when}, {platform::NSFilePosixPermissions, 0600},
                                     {platform::NSFileSize, 0}}),
              0);
    EXPECT_EQ(volume->setExtendedAttribute("user.x", "/docs/abs", bytes("v"), 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(home.file("outside.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(readAll(home.file("outside.txt")), "outside");
    EXPECT_EQ(::getxattr(home.file("outside.txt").c_str(), "user.x", nullptr, 0), -1);
    void* h = nullptr;
    EXPECT_NE(volume->openFile("/docs/abs", O_RDONLY, &h), 0);  // never opened through the link

    // A link that is moved or removed is the link itself.
    ASSERT_EQ(volume->moveItem("/docs/abs", "/docs/abs2", 0), 0);
    std::string back;
    ASSERT_EQ(volume->destinationOfSymbolicLink("/docs/abs2", back), 0);
    EXPECT_EQ(back, home.file("outside.txt"));
    ASSERT_EQ(volume->removeItem("/docs/abs2"), 0);
    EXPECT_EQ(readAll(home.file("outside.txt")), "outside");
}

TEST_F(VTVolumeNamespaceTest, LinksThatTheServerReportsReadBackOnlyInsideTheSite) {
    params->setStrSiteRemoteDir("/site");
    server->putFolder("/site");
    server->putFolder("/site/docs");
    server->putFile("/site/docs/a.txt", "a");
    struct Case {
        const char* target;
        std::optional<std::string> answer;
    } cases[] = {
        {"a.txt", "a.txt"},
        {"../docs/./a.txt", "../docs/./a.txt"},
        {"/site/docs/a.txt", "a.txt"},
        {"/site/b/c", "../b/c"},
        {"/site", ".."},
        {"../../etc/passwd", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"/site/../etc/passwd", std::nullopt},
        {"/sitex/a", std::nullopt},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string name = "/docs/l" + std::to_string(i++);
        server->putLink("/site" + name, c.target);
    }
    std::vector<std::string> listed;
    ASSERT_EQ(volume->contentsOfDirectory("/docs", listed), 0);
    i = 0;
    for (const Case& c : cases) {
        const std::string name = "/docs/l" + std::to_string(i++);
        std::string back;
        const int answer = volume->destinationOfSymbolicLink(name, back);
        if (c.answer) {
            EXPECT_EQ(answer, 0) << c.target;
            EXPECT_EQ(back, *c.answer) << c.target;
        } else {
            EXPECT_EQ(answer, EACCES) << c.target;
        }
    }
}

// ---- Extended attributes ----

TEST_F(VTVolumeNamespaceTest, ExtendedAttributes) {
    const std::string file = "/docs/a.txt";
    EXPECT_EQ(content(file), "server text");  // with a copy
    struct Step {
        const char* what;
        std::string name;
        int options;
        int answer;
    } steps[] = {
        {"create", "user.colour", XATTR_CREATE, 0},
        {"create again", "user.colour", XATTR_CREATE, EEXIST},
        {"replace a missing one", "user.size", XATTR_REPLACE, ENODATA},
        {"replace", "user.colour", XATTR_REPLACE, 0},
        {"plain set", "user.size", 0, 0},
        {"Finder info", "com.apple.FinderInfo", 0, ENOTSUP},
        {"Finder info, any case", "COM.APPLE.finderinfo", 0, ENOTSUP},
    };
    for (const Step& s : steps)
        EXPECT_EQ(volume->setExtendedAttribute(s.name, file, bytes(s.what), s.options), s.answer) << s.what;
    EXPECT_EQ(volume->setExtendedAttribute("user.x", "/docs/none", bytes("x"), 0), ENOENT);

    std::vector<std::string> list;
    ASSERT_EQ(volume->extendedAttributesOfItem(file, list), 0);
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list, (Names{"user.colour", "user.size"}));
    platform::Data value;
    ASSERT_EQ(volume->valueOfExtendedAttribute("user.colour", file, value), 0);
    EXPECT_EQ(value, bytes("replace"));
    EXPECT_EQ(volume->valueOfExtendedAttribute("user.none", file, value), ENODATA);
    EXPECT_EQ(volume->valueOfExtendedAttribute("com.apple.FinderInfo", file, value), ENOTSUP);
    EXPECT_EQ(server->item(file)->xattrs.at("user.colour"), bytes("replace"));
    char buffer[64];
    EXPECT_EQ(::getxattr(local(file).c_str(), "user.colour", buffer, sizeof buffer), 7);

    // Removing takes it from the record, the copy and the server.
    ASSERT_EQ(volume->removeExtendedAttribute("user.colour", file), 0);
    EXPECT_EQ(volume->removeExtendedAttribute("user.colour", file), ENODATA);
    EXPECT_EQ(volume->removeExtendedAttribute("com.apple.FinderInfo", file), ENOTSUP);
    EXPECT_EQ(volume->valueOfExtendedAttribute("user.colour", file, value), ENODATA);
    EXPECT_EQ(::getxattr(local(file).c_str(), "user.colour", buffer, sizeof buffer), -1);
    EXPECT_EQ(server->item(file)->xattrs.count("user.colour"), 0u);

    // A server that cannot keep them: the volume still does.
    server->failHooks({"setxattr", "delxattr"});
    EXPECT_EQ(volume->setExtendedAttribute("user.kept", file, bytes("k"), 0), 0);
    EXPECT_EQ(volume->removeExtendedAttribute("user.size", file), 0);
    server->failHooks({});
    ASSERT_EQ(volume->valueOfExtendedAttribute("user.kept", file, value), 0);
    EXPECT_EQ(value, bytes("k"));

    // A local-only file keeps them on its copy alone, also after the helper starts again.
    writeFile("/docs/._meta", "m");
    ASSERT_EQ(volume->setExtendedAttribute("user.a", "/docs/._meta", bytes("1"), 0), 0);
    ASSERT_EQ(volume->setExtendedAttribute("user.b", "/docs/._meta", bytes("2"), 0), 0);
    ASSERT_EQ(volume->removeExtendedAttribute("user.a", "/docs/._meta"), 0);
    volume = std::make_unique<VTVolume>(params);
    ASSERT_EQ(volume->extendedAttributesOfItem("/docs/._meta", list), 0);
    EXPECT_EQ(list, Names{"user.b"});
}

}  // namespace

// ---- The model test with a failing server ----

namespace {

// Random operations through the volume against a server that fails every n-th call; each
// one that the volume answers with success is made on a plain folder as well (where it
// must succeed too). Afterwards every file's bytes, as its last close left them, are on
// the server or in the cache; and once the server works again and the changes left over
// are sent, the server holds exactly the plain folder's files and folders.
class FailingServerModel {
public:
    FailingServerModel(VTVolume& volume, std::string model, unsigned seed)
        : volume_(volume), model_(std::move(model)), random_(seed) {}

    void run(int operations) {
        for (int i = 0; i < operations && !::testing::Test::HasFailure(); ++i) step();
        for (auto& [path, open] : open_) close(open);
        open_.clear();
    }

    // The bytes of every file, as the model holds them (links and linked files left out).
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        collect("", out, nullptr);
        return out;
    }
    // Every file and folder that belongs on the server.
    std::set<std::string> serverPaths() const {
        std::map<std::string, std::string> ignored;
        std::set<std::string> paths;
        collect("", ignored, &paths);
        return paths;
    }
    // The calls that the volume took, for failure messages.
    std::string history() const {
        std::string out;
        for (const std::string& line : history_) out += line + "\n";
        return out;
    }

private:
    struct Open {
        void* handle;
        int fd;
        std::string path;
    };

    int below(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }
    std::string pick(const std::vector<std::string>& list) { return list[random_() % list.size()]; }
    std::string path() {
        return pick({"/", "/d0/", "/d1/", "/d0/d1/"}) + pick({"f0", "f1", "f2", "._f3", "d0", "d1", "l0"});
    }
    std::string folderPath() { return pick({"/", "/d0/", "/d1/", "/d0/d1/"}) + pick({"d0", "d1"}); }
    std::string at(const std::string& p) const { return model_ + p; }
    static bool localOnly(const std::string& p) { return p.substr(p.find_last_of('/') + 1).rfind("._", 0) == 0; }
    bool linked(const struct stat& st) const { return st.st_nlink > 1 || linked_.count(st.st_ino) > 0; }

    // The model's answer for a call that the volume made: it must succeed as well.
    void mirror(const std::string& what, int result) {
        history_.push_back(what);
        EXPECT_EQ(result, 0) << what << ": " << std::strerror(errno);
    }

    void close(Open& open) {
        history_.push_back("close " + open.path);
        volume_.releaseFile(open.path, open.handle);
        ::close(open.fd);
    }

    // Every folder on the way is a folder (the kernel resolves the rest before it asks).
    bool reachable(const std::string& p) const {
        for (size_t slash = p.find('/', 1); slash != std::string::npos; slash = p.find('/', slash + 1)) {
            struct stat st {};
            if (::lstat(at(p.substr(0, slash)).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        }
        return true;
    }

    void step() {
        const std::string p = path();
        if (!reachable(p)) return;
        struct stat st {};
        const bool exists = ::lstat(at(p).c_str(), &st) == 0;
        switch (below(12)) {
            case 0: {  // create or open
                if (open_.size() >= 4) return;
                if (exists && (!S_ISREG(st.st_mode) || linked(st))) return;
                void* handle = nullptr;
                const int answer = exists ? volume_.openFile(p, O_RDWR, &handle)
                                          : volume_.createFile(p, {{platform::NSFilePosixPermissions, 0644}},
                                                               O_RDWR | O_CREAT, &handle);
                if (answer != 0) return;
                const int fd = ::open(at(p).c_str(), O_RDWR | O_CREAT, 0644);
                mirror("open " + p, fd < 0 ? -1 : 0);
                open_[next_++] = Open{handle, fd, p};
                return;
            }
            case 1:
            case 2: {  // write at an offset
                if (open_.empty()) return;
                auto it = std::next(open_.begin(), below(static_cast<int>(open_.size())));
                struct stat now {};
                if (::fstat(it->second.fd, &now) != 0 || linked(now)) return;
                std::string data(1 + static_cast<size_t>(below(2000)), 'a');
                for (char& c : data) c = static_cast<char>('a' + below(26));
                const off_t offset = below(static_cast<int>(now.st_size) + 100);
                if (volume_.writeFile(it->second.path, it->second.handle, data.data(), data.size(), offset) !=
                    static_cast<ssize_t>(data.size()))
                    return;
                mirror("write", ::pwrite(it->second.fd, data.data(), data.size(), offset) < 0 ? -1 : 0);
                return;
            }
            case 3: {  // close
                if (open_.empty()) return;
                auto it = std::next(open_.begin(), below(static_cast<int>(open_.size())));
                close(it->second);
                open_.erase(it);
                return;
            }
            case 4: {  // move
                const std::string to = below(3) ? path() : folderPath();
                if (!exists || to == p || !reachable(to)) return;
                if (localOnly(p) != localOnly(to) && !S_ISREG(st.st_mode)) return;
                struct stat target {};
                if (::lstat(at(to).c_str(), &target) == 0 && target.st_ino == st.st_ino) return;
                if (volume_.moveItem(p, to, 0) != 0) return;
                mirror("rename " + p + " " + to, ::rename(at(p).c_str(), at(to).c_str()));
                // Open files follow their names.
                for (auto& [id, open] : open_) {
                    if (open.path == p) open.path = to;
                    else if (open.path.rfind(p + "/", 0) == 0) open.path = to + open.path.substr(p.size());
                }
                return;
            }
            case 5:  // remove a file
                if (!exists || S_ISDIR(st.st_mode) || volume_.removeItem(p) != 0) return;
                mirror("unlink " + p, ::unlink(at(p).c_str()));
                return;
            case 6: {  // make a folder
                const std::string folder = folderPath();
                if (!reachable(folder) || ::lstat(at(folder).c_str(), &st) == 0 ||
                    volume_.createDirectory(folder, {}) != 0)
                    return;
                mirror("mkdir " + folder, ::mkdir(at(folder).c_str(), 0755));
                return;
            }
            case 7: {  // remove a folder
                const std::string folder = folderPath();
                if (!reachable(folder) || ::lstat(at(folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                    volume_.removeDirectory(folder) != 0)
                    return;
                mirror("rmdir " + folder, ::rmdir(at(folder).c_str()));
                return;
            }
            case 8: {  // hard link
                const std::string to = path();
                struct stat target {};
                if (!exists || !S_ISREG(st.st_mode) || !reachable(to) || ::lstat(at(to).c_str(), &target) == 0 ||
                    volume_.linkItem(p, to) != 0)
                    return;
                mirror("link " + p + " " + to, ::link(at(p).c_str(), at(to).c_str()));
                linked_.insert(st.st_ino);
                return;
            }
            case 9: {  // symbolic link
                const std::string target = pick({"f0", "../f1", "nothing"});
                if (exists || volume_.createSymbolicLink(p, target) != 0) return;
                mirror("symlink " + p, ::symlink(target.c_str(), at(p).c_str()));
                return;
            }
            case 10:  // truncate, by name
                if (!exists || !S_ISREG(st.st_mode) || linked(st)) return;
                {
                    const int64_t size = below(3000);
                    if (volume_.setAttributes(p, nullptr, {{platform::NSFileSize, size}}) != 0) return;
                    mirror("truncate " + p, ::truncate(at(p).c_str(), size));
                }
                return;
            case 11: {  // extended attributes: the volume's business alone here
                const std::string name = "user.k" + std::to_string(below(2));
                if (below(2)) volume_.setExtendedAttribute(name, p, bytes("v"), 0);
                else volume_.removeExtendedAttribute(name, p);
                return;
            }
        }
    }

    void collect(const std::string& folder, std::map<std::string, std::string>& out,
                 std::set<std::string>* paths) const {
        std::error_code error;
        for (const auto& e : std::filesystem::directory_iterator(model_ + folder, error)) {
            const std::string p = folder + "/" + e.path().filename().string();
            struct stat st {};
            ::lstat(at(p).c_str(), &st);
            if (S_ISLNK(st.st_mode)) continue;
            if (paths && !localOnly(p)) paths->insert(p);
            if (S_ISDIR(st.st_mode)) collect(p, out, paths);
            else if (!linked(st)) out[p] = readAll(at(p));
        }
    }

    std::vector<std::string> history_;
    VTVolume& volume_;
    std::string model_;
    std::mt19937 random_;
    std::map<int, Open> open_;
    int next_ = 0;
    std::set<ino_t> linked_;
};

}  // namespace

TEST_F(VTVolumeNamespaceTest, WithAServerThatFailsEveryNthCallNoClosedWriteIsLost) {
    volume.reset();
    int run = 0;
    // VT_MODEL_FIRST_SEED runs other sequences than the usual ones.
    const char* firstSeed = std::getenv("VT_MODEL_FIRST_SEED");
    const unsigned first = firstSeed ? static_cast<unsigned>(std::atoi(firstSeed)) : 1u;
    for (int every : {3, 5, 8}) {
        for (unsigned seed : {first, first + 1}) {
            SCOPED_TRACE("failing every " + std::to_string(every) + " calls, seed " + std::to_string(seed));
            auto failing = std::make_shared<MemoryServer>();
            MemoryInet::install(failing);
            // A site of its own, with a cache folder of its own.
            params->strSiteGUID = "0B8E6C3A-8F5D-4B8E-9D7A-3C2B1A0F9E" + std::to_string(10 + run++);
            auto site = std::make_unique<VTVolume>(params);
            vttest::TempDir model;
            FailingServerModel sequence(*site, model.path(), seed);
            failing->failEvery = every;
            sequence.run(1500);
            if (HasFailure()) return;

            // Every file's bytes, as its last close left them, are on the server or in the cache.
            for (const auto& [path, bytes] : sequence.files()) {
                const bool onServer = failing->data(path) == bytes;
                EXPECT_TRUE(onServer || readAll(site->localRootPath_ + path) == bytes) << path;
            }
            // The server working again, what was left over goes: the server holds what the
            // plain folder holds.
            failing->failEvery = 0;
            EXPECT_EQ(site->uploadDirtyCopies(), 0);
            std::set<std::string> onServer;
            for (const std::string& path : failing->paths())
                if (!failing->item(path)->link) onServer.insert(path);
            EXPECT_EQ(onServer, sequence.serverPaths()) << sequence.history();
            for (const auto& [path, bytes] : sequence.files()) {
                if (path.substr(path.find_last_of('/') + 1).rfind("._", 0) == 0) continue;
                EXPECT_TRUE(failing->data(path) == bytes) << path;
            }
        }
    }
}
