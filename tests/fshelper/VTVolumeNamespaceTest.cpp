// The volume's namespace operations by direct calls, on a server kept in memory that
// fails on demand: folders, moves, removals, links and extended attributes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "VTVolume.h"
#include "platform/foundation/PropertyList.h"
#include "support/MemoryInet.h"
#include "support/TestHome.h"

namespace {

using vttest::MemoryInet;
using vttest::MemoryServer;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

platform::Data bytes(const std::string& text) { return platform::Data(text.begin(), text.end()); }

class VTVolumeNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Value settings;
        settings["VolumesFolder"] = home.file("Volumes");
        std::filesystem::create_directories(home.appSupport());
        ASSERT_TRUE(platform::plist::writeFileAtomically(home.appSupport() + "/defaults.pList", settings));
        params = std::make_shared<VTSiteParams>();
        params->strSiteName = "Mem";
        params->strSiteGUID = "0B8E6C3A-8F5D-4B8E-9D7A-3C2B1A0F9E8D";
        params->strSiteServerType = "99";
        params->iInetCmdRetryCnt = 0;
        server->putFolder("/docs");
        server->putFile("/docs/a.txt", "server text");
        MemoryInet::install(server);
        volume = std::make_unique<VTVolume>(params);
    }
    void TearDown() override {
        volume.reset();
        VTInetFactory::setFactoryForTesting(nullptr);
    }

    std::string local(const std::string& path) const { return volume->localRootPath_ + path; }
    bool localExists(const std::string& path) const {
        struct stat st {};
        return ::lstat(local(path).c_str(), &st) == 0;
    }

    void* open(const std::string& path, int flags) {
        void* handle = nullptr;
        EXPECT_EQ(volume->openFile(path, flags, &handle), 0) << path;
        return handle;
    }
    void* create(const std::string& path) {
        void* handle = nullptr;
        EXPECT_EQ(volume->createFile(path, {{platform::NSFilePosixPermissions, 0644}}, O_RDWR | O_CREAT, &handle), 0)
            << path;
        return handle;
    }
    std::string read(const std::string& path, void* handle) {
        std::string buf(4096, '\0');
        ssize_t n = volume->readFile(path, handle, buf.data(), buf.size(), 0);
        return n < 0 ? std::string("<error>") : buf.substr(0, static_cast<size_t>(n));
    }
    ssize_t write(const std::string& path, void* handle, const std::string& data, off_t offset = 0) {
        return volume->writeFile(path, handle, data.data(), data.size(), offset);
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

    vttest::TestHome home;
    std::shared_ptr<VTSiteParams> params;
    std::shared_ptr<MemoryServer> server = std::make_shared<MemoryServer>();
    std::unique_ptr<VTVolume> volume;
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
