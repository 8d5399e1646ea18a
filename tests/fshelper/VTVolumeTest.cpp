#include <gtest/gtest.h>

#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include "VTVolume.h"
#include "VTClock.h"
#include "VTDate.h"
#include "platform/foundation/Path.h"
#include "platform/foundation/Text.h"
#include "support/FileText.h"
#include "support/HelperProcess.h"
#include "support/LogCapture.h"
#include "support/MemoryInet.h"
#include "support/MemoryVolumeFixture.h"
#include "support/TestHome.h"

namespace {

using vttest::MemoryInet;
using vttest::MemoryServer;

using vttest::readAll;

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffff;
}

class VTVolumeTest : public vttest::MemoryVolumeFixture {
protected:
    int64_t recordedSize(const std::string& path) {
        platform::Dict attrs;
        EXPECT_EQ(volume->attributesOfItem(path, nullptr, attrs), 0);
        return attrs[platform::NSFileSize].longLongValue();
    }
};

TEST_F(VTVolumeTest, OpenDownloadsOnceAndReusesACurrentCopy) {
    void* first = open("/docs/a.txt", O_RDONLY);
    EXPECT_EQ(read("/docs/a.txt", first), "server text");
    server->putFile("/docs/a.txt", "changed meanwhile", 1500000000);
    void* second = open("/docs/a.txt", O_RDONLY);  // already open: the open copy serves
    EXPECT_EQ(read("/docs/a.txt", second), "server text");
    EXPECT_EQ(server->downloads, 1);
    volume->releaseFile("/docs/a.txt", first);
    volume->releaseFile("/docs/a.txt", second);
    EXPECT_EQ(server->uploads, 0);  // reading uploads nothing

    // Closed, with an unchanged record: the copy is reused without a download.
    void* third = open("/docs/a.txt", O_RDONLY);
    EXPECT_EQ(server->downloads, 1);
    volume->releaseFile("/docs/a.txt", third);
}

// A size beyond what a file may hold is refused as the same disk refuses it for a plain
// file (EFBIG on most), and nothing changes.
TEST_F(VTVolumeTest, ASizeTheDiskRefusesIsRefused) {
    const int64_t huge = 999999999999999;
    const std::string plain = home.file("plain.txt");
    std::ofstream(plain) << "plain";
    const int plainAnswer = ::truncate(plain.c_str(), static_cast<off_t>(huge)) == 0 ? 0 : errno;
    void* h = open("/docs/a.txt", O_RDWR);
    EXPECT_EQ(volume->setAttributes("/docs/a.txt", h, {{platform::NSFileSize, huge}}), plainAnswer);
    if (plainAnswer != 0) {
        EXPECT_EQ(recordedSize("/docs/a.txt"), 11);
    }
    volume->releaseFile("/docs/a.txt", h);
    if (plainAnswer != 0) {
        EXPECT_EQ(server->data("/docs/a.txt"), "server text");
    }
}

TEST_F(VTVolumeTest, TwoWritersUploadOnceAtTheLastRelease) {
    void* a = open("/docs/a.txt", O_RDWR);
    void* b = open("/docs/a.txt", O_RDWR);
    EXPECT_EQ(write("/docs/a.txt", a, "SERVER"), 6);
    EXPECT_EQ(write("/docs/a.txt", b, "!", 11), 1);
    volume->releaseFile("/docs/a.txt", a);
    EXPECT_EQ(server->uploads, 0);
    volume->releaseFile("/docs/a.txt", b);
    EXPECT_EQ(server->uploads, 1);
    EXPECT_EQ(server->data("/docs/a.txt"), "SERVER text!");
    EXPECT_TRUE(volume->pCacheMgr->dirtyJournal().allDirty().empty());
}

TEST_F(VTVolumeTest, CreatedFilesAreReadableUploadedAndExclusive) {
    void* h = create("/docs/new.txt", 0644, O_RDWR | O_CREAT | O_APPEND);
    EXPECT_EQ(write("/docs/new.txt", h, "hello"), 5);
    EXPECT_EQ(write("/docs/new.txt", h, "HE", 0), 2);  // the kernel gives the offset: no append
    EXPECT_EQ(read("/docs/new.txt", h), "HEllo");       // created read-write: reads back
    volume->releaseFile("/docs/new.txt", h);
    EXPECT_EQ(server->data("/docs/new.txt"), "HEllo");

    void* empty = create("/docs/empty.txt");
    volume->releaseFile("/docs/empty.txt", empty);
    EXPECT_EQ(server->data("/docs/empty.txt"), "");  // created and never written: uploaded empty

    void* none = nullptr;
    EXPECT_EQ(volume->createFile("/docs/a.txt", {}, O_RDWR | O_CREAT | O_EXCL, &none), EEXIST);
    EXPECT_EQ(server->data("/docs/a.txt"), "server text");

    std::vector<std::string> names;
    ASSERT_EQ(volume->contentsOfDirectory("/docs", names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "empty.txt", "new.txt"}));
}

TEST_F(VTVolumeTest, ACopyWithoutPermissionsIsUploadedAndKeepsItsBits) {
    void* h = create("/docs/locked.bin", 0);
    EXPECT_EQ(modeOf(local("/docs/locked.bin")), 0u);
    EXPECT_EQ(write("/docs/locked.bin", h, "secret"), 6);
    volume->releaseFile("/docs/locked.bin", h);
    EXPECT_EQ(server->data("/docs/locked.bin"), "secret");
    EXPECT_EQ(modeOf(local("/docs/locked.bin")), 0u);
}

TEST_F(VTVolumeTest, WritesGrowTheRecordedSize) {
    server->putFile("/docs/fifty", std::string(50, 'x'));
    void* h = open("/docs/fifty", O_RDWR);
    EXPECT_EQ(write("/docs/fifty", h, "0123456789", 100), 10);
    EXPECT_EQ(recordedSize("/docs/fifty"), 110);
    EXPECT_EQ(write("/docs/fifty", h, "inside", 5), 6);
    EXPECT_EQ(recordedSize("/docs/fifty"), 110);
    volume->releaseFile("/docs/fifty", h);
    EXPECT_EQ(server->data("/docs/fifty")->size(), 110u);
}

TEST_F(VTVolumeTest, WritesAndEmptyingOpensMoveTheDatesAtOnce) {
    // The server's files date from 2014; a change here dates from now, before any upload.
    const platform::Date recent = platform::Date{std::chrono::seconds(1400000000)} + std::chrono::hours(24 * 365);
    struct Case {
        const char* path;
        int flags;
        const char* data;  // written after the open (none: nothing)
    } cases[] = {{"/docs/a.txt", O_RDWR | O_TRUNC, nullptr}, {"/docs/b.txt", O_RDWR, "x"}};
    server->putFile("/docs/b.txt", "b");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const int uploads = server->uploads;
        void* h = open(c.path, c.flags);
        if (c.data) {
            ASSERT_EQ(write(c.path, h, c.data), 1);
        }
        platform::Dict attrs;
        ASSERT_EQ(volume->attributesOfItem(c.path, h, attrs), 0);
        for (const char* key : {platform::NSFileModificationDate, platform::fuse::kStatusChangeDateKey}) {
            ASSERT_TRUE(attrs.count(key)) << key;
            EXPECT_GT(*attrs.at(key).date(), recent) << key;
        }
        EXPECT_EQ(server->uploads, uploads) << "nothing was sent yet";
        volume->releaseFile(c.path, h);
    }
    EXPECT_EQ(server->data("/docs/a.txt"), "");
    EXPECT_EQ(server->data("/docs/b.txt"), "x");
}

TEST_F(VTVolumeTest, SizeChangesReachTheServer) {
    server->putFile("/docs/t.txt", "to be emptied");
    // Truncating through an open handle: the last release uploads.
    void* h = open("/docs/a.txt", O_RDWR);
    ASSERT_EQ(volume->setAttributes("/docs/a.txt", h, {{platform::NSFileSize, 6}}), 0);
    EXPECT_EQ(recordedSize("/docs/a.txt"), 6);
    volume->releaseFile("/docs/a.txt", h);
    EXPECT_EQ(server->data("/docs/a.txt"), "server");

    // Truncating a closed, cached file: the copy is cut and sent at once.
    ASSERT_EQ(volume->setAttributes("/docs/a.txt", nullptr, {{platform::NSFileSize, 0}}), 0);
    EXPECT_EQ(readAll(local("/docs/a.txt")), "");
    EXPECT_EQ(server->data("/docs/a.txt"), "");
    EXPECT_GE(server->setProperties, 1);

    // An open that empties the file needs no download and uploads the empty file.
    void* t = open("/docs/t.txt", O_WRONLY | O_TRUNC);
    EXPECT_EQ(server->downloads, 1);  // only the first open above
    volume->releaseFile("/docs/t.txt", t);
    EXPECT_EQ(server->data("/docs/t.txt"), "");
}

TEST_F(VTVolumeTest, TimesAnSftpServerCannotKeepAreRefused) {
    params->strSiteServerType = "4";
    auto date = [](int64_t s) { return platform::Date{std::chrono::seconds(s)}; };
    const int64_t last = std::numeric_limits<uint32_t>::max();
    struct Case {
        const char* key;
        int64_t seconds;
        int answer;
    } cases[] = {
        {platform::NSFileModificationDate, last, 0},
        {platform::NSFileModificationDate, last + 1, EOVERFLOW},
        {platform::NSFileModificationDate, -1, EOVERFLOW},
        {"NSFileAccessDate", int64_t(1) << 31, 0},
        {"NSFileAccessDate", last + 1, EOVERFLOW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.seconds));
        EXPECT_EQ(volume->setAttributes("/docs/a.txt", nullptr, {{c.key, date(c.seconds)}}), c.answer);
        platform::Dict attrs;
        ASSERT_EQ(volume->attributesOfItem("/docs/a.txt", nullptr, attrs), 0);
        if (c.answer == 0) EXPECT_EQ(*attrs.at(c.key).date(), date(c.seconds));
        else EXPECT_NE(*attrs.at(c.key).date(), date(c.seconds)) << "nothing else is stored";
    }
}

TEST_F(VTVolumeTest, SetAttributesWithoutACopyChangesTheRecordAndServer) {
    server->putFile("/docs/far.txt", "abcdef");
    platform::Date when{std::chrono::seconds(1300000000)};
    ASSERT_EQ(volume->setAttributes("/docs/far.txt", nullptr, {{platform::NSFileModificationDate, when}}), 0);
    platform::Dict attrs;
    ASSERT_EQ(volume->attributesOfItem("/docs/far.txt", nullptr, attrs), 0);
    EXPECT_EQ(*attrs[platform::NSFileModificationDate].date(), when);
    EXPECT_FALSE(platform::FileManager::shared().fileExists(local("/docs/far.txt")));
    EXPECT_EQ(volume->setAttributes("/docs/missing", nullptr, {}), ENOENT);
}

TEST_F(VTVolumeTest, AFailedUploadStaysDirtyAndIsSentAtTheNextRelease) {
    server->failUploads = true;
    void* h = open("/docs/a.txt", O_RDWR);
    EXPECT_EQ(write("/docs/a.txt", h, "MINE"), 4);
    volume->releaseFile("/docs/a.txt", h);
    EXPECT_EQ(server->data("/docs/a.txt"), "server text");
    EXPECT_TRUE(volume->pCacheMgr->dirtyJournal().isDirty("/docs/a.txt"));
    EXPECT_EQ(recordedSize("/docs/a.txt"), 11);  // the record shows the copy

    // The server changes meanwhile; the dirty copy is never downloaded over.
    server->putFile("/docs/a.txt", "someone else", 1600000000);
    void* again = open("/docs/a.txt", O_RDONLY);
    EXPECT_EQ(read("/docs/a.txt", again), "MINEer text");
    server->failUploads = false;
    volume->releaseFile("/docs/a.txt", again);  // no write, but the copy is still dirty
    EXPECT_EQ(server->data("/docs/a.txt"), "MINEer text");
    EXPECT_FALSE(volume->pCacheMgr->dirtyJournal().isDirty("/docs/a.txt"));
}

TEST_F(VTVolumeTest, ChangesLeftDirtyAreUploadedByTheNextHelper) {
    server->failUploads = true;
    void* h = create("/docs/unsent.txt");
    write("/docs/unsent.txt", h, "keep me");
    volume->releaseFile("/docs/unsent.txt", h);
    EXPECT_FALSE(server->has("/docs/unsent.txt"));
    volume.reset();  // the helper ends with the upload still failing

    server->failUploads = false;
    volume = std::make_unique<VTVolume>(params);  // a new helper for the same site
    EXPECT_EQ(volume->uploadDirtyCopies(), 0);
    EXPECT_EQ(server->data("/docs/unsent.txt"), "keep me");
    EXPECT_TRUE(volume->pCacheMgr->dirtyJournal().allDirty().empty());
}

TEST_F(VTVolumeTest, AFailedDownloadNeverLeavesAStaleCopyInUse) {
    server->putFile("/docs/b.txt", "never fetched");
    void* h = open("/docs/a.txt", O_RDONLY);
    volume->releaseFile("/docs/a.txt", h);
    const std::string copy = local("/docs/a.txt");
    ASSERT_EQ(readAll(copy), "server text");

    server->putFile("/docs/a.txt", "newer", 1600000000);
    volume = std::make_unique<VTVolume>(params);  // a fresh cache sees the server's new date
    server->failDownloads = true;
    void* none = nullptr;
    EXPECT_EQ(volume->openFile("/docs/a.txt", O_RDONLY, &none), EIO);
    EXPECT_EQ(readAll(copy), "server text");  // untouched, not stamped as current

    EXPECT_EQ(volume->openFile("/docs/b.txt", O_RDONLY, &none), EIO);
    EXPECT_FALSE(platform::FileManager::shared().fileExists(local("/docs/b.txt")));
    EXPECT_EQ(volume->openFile("/docs/nothing", O_RDONLY, &none), ENOENT);
}

TEST_F(VTVolumeTest, ListingAFileAndTheRootAndACreateInAnUnlistedFolder) {
    std::vector<std::string> names;
    EXPECT_EQ(volume->contentsOfDirectory("/docs/a.txt", names), ENOTDIR);
    EXPECT_TRUE(names.empty());

    server->putFolder("/other");
    void* h = create("/other/first.txt");
    volume->releaseFile("/other/first.txt", h);
    platform::Dict attrs;
    EXPECT_EQ(volume->attributesOfItem("/other/first.txt", nullptr, attrs), 0);

    ASSERT_EQ(volume->contentsOfDirectory("/", names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"docs", "other"}));
}

TEST_F(VTVolumeTest, ReadsAndWritesWithoutAHandleFail) {
    char buf[4];
    EXPECT_LT(volume->readFile("/docs/a.txt", nullptr, buf, sizeof buf, 0), 0);
    EXPECT_LT(volume->writeFile("/docs/a.txt", nullptr, buf, sizeof buf, 0), 0);
    volume->releaseFile("/docs/a.txt", nullptr);  // logged, nothing else
}

TEST_F(VTVolumeTest, FilesStillOpenWhenTheVolumeGoesAwayAreFreed) {
    // The kernel sends no release for files that are open when the helper stops.
    void* created = create("/docs/new.txt");
    void* opened = open("/docs/a.txt", O_RDONLY);
    ASSERT_TRUE(created && opened);
    std::vector<std::weak_ptr<VTFileSystemObject>> records;
    for (const char* path : {"/docs/new.txt", "/docs/a.txt"})
        records.push_back(volume->pCacheMgr->findObjectInCache(path).get());
    // As the helper does when it stops: the new file waits for the next start, unsent.
    EXPECT_EQ(volume->keepPendingChanges(), 1);
    EXPECT_TRUE(volume->pCacheMgr->dirtyJournal().isDirty("/docs/new.txt"));
    EXPECT_EQ(server->uploads.load(), 0);
    volume.reset();
    for (const auto& record : records) EXPECT_TRUE(record.expired());
}

TEST_F(VTVolumeTest, ManyThreadsWritingTheirOwnFiles) {
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const std::string path = "/docs/t" + std::to_string(t);
            for (int round = 0; round < 5; ++round) {
                void* h = nullptr;
                if (volume->createFile(path, {{platform::NSFilePosixPermissions, 0644}}, O_RDWR | O_CREAT, &h) != 0)
                    continue;
                std::string text = path + " round " + std::to_string(round);
                volume->writeFile(path, h, text.data(), text.size(), 0);
                volume->releaseFile(path, h);
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        const std::string path = "/docs/t" + std::to_string(t);
        EXPECT_EQ(server->data(path), path + " round 4");
    }
    EXPECT_EQ(server->uploads, kThreads * 5);
}

}  // namespace

namespace {

// A server that stops answering is waited for once: from then on the volume answers from
// its cache at once (a cached file is read from its copy, a listed folder shows its
// names), fails at once with EIO where nothing is cached, keeps what is written for later,
// and asks the server again once the probe in the background gets an answer.
TEST_F(VTVolumeTest, AServerThatStopsAnsweringIsWaitedForOnceThenTheCacheAnswers) {
    std::vector<std::string> names;
    ASSERT_EQ(volume->contentsOfDirectory("/docs", names), 0);
    void* h = open("/docs/a.txt", O_RDONLY);
    EXPECT_EQ(read("/docs/a.txt", h), "server text");
    volume->releaseFile("/docs/a.txt", h);

    // Every record expires; the server accepts and never answers.
    const platform::Date later = VTClock::now() + std::chrono::hours(1);
    VTClock::setForTesting([later] { return later; });
    // No probe while the cache answers: its tries would count as waits of the volume.
    volume->pCacheMgr->setProbeInterval(std::chrono::hours(1));
    server->silent = true;
    vttest::LogCapture log;

    platform::Dict attrs;
    EXPECT_EQ(volume->attributesOfItem("/docs/a.txt", nullptr, attrs), 0);  // waits once, keeps the record
    const int waited = server->unanswered.load();
    EXPECT_GE(waited, 1);
    h = open("/docs/a.txt", O_RDONLY);
    EXPECT_EQ(read("/docs/a.txt", h), "server text");
    volume->releaseFile("/docs/a.txt", h);
    names.clear();
    EXPECT_EQ(volume->contentsOfDirectory("/docs", names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(volume->attributesOfItem("/elsewhere/b.txt", nullptr, attrs), EIO);  // nothing known there
    EXPECT_EQ(volume->attributesOfItem("/docs/b.txt", nullptr, attrs), ENOENT);   // the folder's names say so
    // A new file is written and kept for later.
    void* c = create("/docs/new.txt");
    EXPECT_EQ(write("/docs/new.txt", c, "kept"), 4);
    volume->releaseFile("/docs/new.txt", c);
    EXPECT_TRUE(volume->pCacheMgr->dirtyJournal().isDirty("/docs/new.txt"));
    // None of that waited for the server again (the probe may have asked meanwhile).
    EXPECT_LE(server->unanswered.load(), waited + 1 + server->properties.load());
    EXPECT_TRUE(log.contains("the volume stops waiting for it"));
    EXPECT_TRUE(log.contains("its cached copy is used and may be stale"));

    // The server answers again: the probe finds out, and what waited is sent.
    server->silent = false;
    volume->pCacheMgr->setProbeInterval(std::chrono::milliseconds(10));
    EXPECT_TRUE(vttest::eventually([&] { return !volume->pCacheMgr->serverNotAnswering(); }, std::chrono::seconds(30)))
        << "the probe never found the server answering again";
    EXPECT_TRUE(vttest::eventually([&] { return server->data("/docs/new.txt") == std::optional<std::string>("kept"); }, std::chrono::seconds(30)))
        << "the file written meanwhile was not sent";
    EXPECT_TRUE(log.contains("The server answers again"));
    VTClock::setForTesting(nullptr);
    volume.reset();  // its background work ends before the log capture does
}

// A cache disk that is full gives up the copies the server has: a write that meets it
// removes them (never a copy with changes of its own, never one that is open) and is
// tried once more, instead of answering ENOSPC while the cache holds what the server has.
TEST_F(VTVolumeTest, AFullCacheDiskGivesUpCleanCopiesBeforeAWriteFails) {
    // The folder of the site's cache (its copies, journal and partial downloads) on a
    // tmpfs of 1 MiB.
    const std::string caches = platform::path::parentOf(VTUTIL_DelSlash(volume->localRootPath_));
    volume.reset();
    if (::mount("tmpfs", caches.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    struct Unmount {
        std::unique_ptr<VTVolume>& volume;
        std::string path;
        ~Unmount() {
            volume.reset();
            ::umount2(path.c_str(), MNT_DETACH);
        }
    } unmount{volume, caches};
    volume = std::make_unique<VTVolume>(params);
    const std::string chunk(64 * 1024, 'x');
    server->putFile("/docs/clean.bin", std::string(600 * 1024, 'c'));
    void* clean = open("/docs/clean.bin", O_RDWR);  // a copy the server has, downloaded whole
    EXPECT_EQ(read("/docs/clean.bin", clean, 4).size(), 4u);
    volume->releaseFile("/docs/clean.bin", clean);
    ASSERT_TRUE(platform::FileManager::shared().fileExists(local("/docs/clean.bin")));
    server->failUploads = true;  // what is written stays dirty
    void* kept = create("/docs/kept.txt");  // changes of its own
    EXPECT_EQ(write("/docs/kept.txt", kept, "mine"), 4);
    volume->releaseFile("/docs/kept.txt", kept);
    void* h = create("/docs/new.bin");
    for (int i = 0; i < 8; ++i) ASSERT_EQ(write("/docs/new.bin", h, chunk, i * 64 * 1024), 64 * 1024) << "chunk " << i;
    EXPECT_FALSE(platform::FileManager::shared().fileExists(local("/docs/clean.bin")));
    EXPECT_EQ(readAll(local("/docs/kept.txt")), "mine");
    volume->releaseFile("/docs/new.bin", h);
}

class VTVolumeChangesTest : public VTVolumeTest {
protected:
    void* h_ = nullptr;  // a handle that a case opened, released after it
    bool dirty(const std::string& path) { return volume->pCacheMgr->dirtyJournal().isDirty(path); }
};

TEST_F(VTVolumeChangesTest, ATruncateByPathReachesTheServer) {
    struct Case {
        const char* name;
        int64_t size;
        bool cachedBefore;  // a current copy is in the cache already
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/docs/cut", 6, false, "server"},
        {"/docs/empty", 0, false, ""},
        {"/docs/grown", 13, false, std::string("server text\0\0", 13)},
        {"/docs/cached", 4, true, "serv"},
    };
    for (const Case& c : cases) server->putFile(c.name, "server text");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cachedBefore) volume->releaseFile(c.name, open(c.name, O_RDONLY));
        ASSERT_EQ(volume->setAttributes(c.name, nullptr, {{platform::NSFileSize, c.size}}), 0);
        EXPECT_EQ(server->data(c.name), c.expected);
        EXPECT_EQ(recordedSize(c.name), c.size);
        EXPECT_FALSE(dirty(c.name));
    }
    // The server refuses: the cut copy waits as a change, and stays the file.
    server->failUploads = true;
    ASSERT_EQ(volume->setAttributes("/docs/a.txt", nullptr, {{platform::NSFileSize, 3}}), 0);
    EXPECT_TRUE(dirty("/docs/a.txt"));
    EXPECT_EQ(readAll(local("/docs/a.txt")), "ser");
}

// A helper starts again while the server still refuses the changes an earlier one left:
// each copy is an item of the volume, as it is here, until it has reached the server.
TEST_F(VTVolumeChangesTest, ACopyNotSentYetIsAnItemAfterARestart) {
    server->failUploads = true;
    void* h = create("/docs/new.txt");
    ASSERT_EQ(write("/docs/new.txt", h, "first part"), 10);
    volume->releaseFile("/docs/new.txt", h);
    h = open("/docs/a.txt", O_RDWR);
    ASSERT_EQ(write("/docs/a.txt", h, "longer than the server's"), 24);
    volume->releaseFile("/docs/a.txt", h);
    volume = std::make_unique<VTVolume>(params);
    EXPECT_EQ(volume->uploadDirtyCopies(), 2);

    std::vector<std::string> names;
    ASSERT_EQ(volume->contentsOfDirectory("/docs", names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "new.txt"}));
    EXPECT_EQ(recordedSize("/docs/new.txt"), 10);
    EXPECT_EQ(recordedSize("/docs/a.txt"), 24);

    // The kernel may still send a create for a name it did not see: the copy stays.
    void* again = nullptr;
    ASSERT_EQ(volume->createFile("/docs/new.txt", {}, O_RDWR | O_CREAT, &again), 0);
    EXPECT_EQ(read("/docs/new.txt", again), "first part");
    ASSERT_EQ(write("/docs/new.txt", again, " and second", 10), 11);
    server->failUploads = false;
    volume->releaseFile("/docs/new.txt", again);
    EXPECT_EQ(server->data("/docs/new.txt"), "first part and second");

    // Emptying is done when asked for.
    server->failUploads = true;
    h = open("/docs/a.txt", O_RDONLY);
    EXPECT_EQ(read("/docs/a.txt", h), "longer than the server's");
    volume->releaseFile("/docs/a.txt", h);
    ASSERT_EQ(volume->createFile("/docs/a.txt", {}, O_RDWR | O_CREAT | O_TRUNC, &again), 0);
    EXPECT_EQ(read("/docs/a.txt", again), "");
    volume->releaseFile("/docs/a.txt", again);
}

// A copy with changes that have not reached the server is the file, whatever its date
// says (a program in the cache folder or a clock change may have touched it): neither
// an open nor a size change downloads over it.
TEST_F(VTVolumeChangesTest, ADirtyCopyIsNeverDownloadedOver) {
    struct Case {
        const char* what;
        std::function<void()> use;
        std::string copyAfter;
    };
    const std::vector<Case> cases = {
        {"open", [&] { EXPECT_EQ(read("/docs/a.txt", h_ = open("/docs/a.txt", O_RDONLY)), "MINEer text"); },
         "MINEer text"},
        {"truncate by path",
         [&] { EXPECT_EQ(volume->setAttributes("/docs/a.txt", nullptr, {{platform::NSFileSize, 6}}), 0); },
         "MINEer"},
    };
    server->failUploads = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server->putFile("/docs/a.txt", "server text");
        volume->pCacheMgr->dirtyJournal().markClean("/docs/a.txt");
        ::unlink(local("/docs/a.txt").c_str());
        volume = std::make_unique<VTVolume>(params);
        void* h = open("/docs/a.txt", O_RDWR);
        ASSERT_EQ(write("/docs/a.txt", h, "MINE"), 4);
        volume->releaseFile("/docs/a.txt", h);
        const struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, local("/docs/a.txt").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        server->putFile("/docs/a.txt", "someone else's", 1600000000);

        h_ = nullptr;
        c.use();
        if (h_) volume->releaseFile("/docs/a.txt", h_);
        EXPECT_EQ(readAll(local("/docs/a.txt")), c.copyAfter);
        EXPECT_TRUE(dirty("/docs/a.txt"));
        EXPECT_EQ(server->downloads.exchange(0), 1);  // the first open's only
    }
}

TEST_F(VTVolumeChangesTest, PurgingTheCacheKeepsCopiesNotSentYet) {
    server->putFolder("/docs/sub");
    server->putFile("/docs/sub/clean.txt", "clean");
    server->putFolder("/other");
    server->putFile("/other/clean.txt", "clean");
    for (const char* path : {"/docs/a.txt", "/docs/sub/clean.txt", "/other/clean.txt"})
        volume->releaseFile(path, open(path, O_RDONLY));
    server->failUploads = true;
    void* h = create("/docs/sub/unsent.txt");
    ASSERT_EQ(write("/docs/sub/unsent.txt", h, "unsent"), 6);
    volume->releaseFile("/docs/sub/unsent.txt", h);

    EXPECT_TRUE(volume->purgeCache());
    EXPECT_EQ(readAll(local("/docs/sub/unsent.txt")), "unsent");
    EXPECT_TRUE(dirty("/docs/sub/unsent.txt"));
    for (const char* gone : {"/docs/a.txt", "/docs/sub/clean.txt", "/other/clean.txt", "/other"})
        EXPECT_FALSE(platform::FileManager::shared().fileExists(local(gone))) << gone;
}

TEST_F(VTVolumeChangesTest, AHiddenNamesFileIsUploaded) {
    void* h = create("/docs/.hidden");
    ASSERT_EQ(write("/docs/.hidden", h, "a.txt\n"), 6);
    volume->releaseFile("/docs/.hidden", h);
    EXPECT_EQ(server->data("/docs/.hidden"), "a.txt\n");
}

// The journal cannot be stored (as on a full disk): every change that it would have to
// announce is refused, and the copy stays as it was, clean.
TEST_F(VTVolumeChangesTest, AChangeThatTheJournalCannotRecordIsRefused) {
    server->failUploads = true;
    void* reader = open("/docs/a.txt", O_RDWR);  // the copy is in the cache
    const std::string journal = volume->pCacheMgr->dirtyJournal().file();
    // A folder stands where the journal's new version is written.
    ASSERT_EQ(::mkdir((journal + ".tmp").c_str(), 0700), 0);

    struct Case {
        const char* what;
        std::function<int()> change;  // answers the errno
    };
    const std::vector<Case> cases = {
        {"write", [&] { return static_cast<int>(-write("/docs/a.txt", reader, "MINE")); }},
        {"truncate by path",
         [&] { return volume->setAttributes("/docs/a.txt", nullptr, {{platform::NSFileSize, 2}}); }},
        {"open that empties", [&] {
             void* h = nullptr;
             return volume->openFile("/docs/a.txt", O_WRONLY | O_TRUNC, &h);
         }},
        {"create over it", [&] {
             void* h = nullptr;
             return volume->createFile("/docs/a.txt", {}, O_RDWR | O_CREAT | O_TRUNC, &h);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.change(), EIO);
        EXPECT_EQ(readAll(local("/docs/a.txt")), "server text");
        EXPECT_FALSE(dirty("/docs/a.txt"));
    }

    // Once the journal can be stored again, the same handle writes, and the change waits.
    ASSERT_EQ(::rmdir((journal + ".tmp").c_str()), 0);
    EXPECT_EQ(write("/docs/a.txt", reader, "MINE"), 4);
    EXPECT_TRUE(dirty("/docs/a.txt"));
    volume->releaseFile("/docs/a.txt", reader);
    EXPECT_TRUE(VTDirtyJournal(journal).isDirty("/docs/a.txt"));  // what the next start reads
}

// On a cache disk that is really full, a change the journal cannot record is refused with
// ENOSPC (what the program's user can act on), and the copy stays as it was.
TEST_F(VTVolumeChangesTest, AFullCacheDiskRefusesAChangeWithNoSpace) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const std::string cacheDir = std::filesystem::path(volume->localRootPath_).parent_path().string();
    ASSERT_EQ(::mount("tmpfs", cacheDir.c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0) << std::strerror(errno);
    struct Unmount {
        std::string dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{cacheDir};
    ASSERT_EQ(::mkdir(volume->localRootPath_.c_str(), 0700), 0);
    server->failUploads = true;
    void* handle = open("/docs/a.txt", O_RDWR);  // the copy is made on the small disk
    ASSERT_EQ(readAll(local("/docs/a.txt")), "server text");
    {
        std::ofstream filler(cacheDir + "/filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size())) filler.flush();
    }
    EXPECT_EQ(-write("/docs/a.txt", handle, "MINE"), ENOSPC);
    EXPECT_EQ(readAll(local("/docs/a.txt")), "server text");
    EXPECT_FALSE(dirty("/docs/a.txt"));
    volume->releaseFile("/docs/a.txt", handle);
}

// A copy whose upload failed reaches the server, after a restart of the helper, under the
// name the user gave it (a name typed in NFC, as Linux programs make them), not under the
// volume's form of that name.
TEST_F(VTVolumeChangesTest, ACopyLeftForTheNextStartIsSentUnderTheNameItWasGiven) {
    using platform::text::nfc;
    using platform::text::nfd;
    const std::string folder = "/docs/" + nfc("Entw\xC3\xBCrfe");
    auto writeNew = [&](const std::string& path) {
        void* h = create(path);
        ASSERT_EQ(write(path, h, "new"), 3);
        volume->releaseFile(path, h);
    };
    struct Case {
        const char* what;
        std::string name;                                   // as given, in NFC
        std::function<void(const std::string& name)> change;  // the server refuses it
    };
    const std::vector<Case> cases = {
        {"created", "/docs/" + nfc("caf\xC3\xA9.txt"), writeNew},
        {"changed, then moved", "/docs/" + nfc("cr\xC3\xA8me.txt"),
         [&](const std::string& name) {
             void* h = open("/docs/a.txt", O_RDWR);
             ASSERT_EQ(write("/docs/a.txt", h, "new"), 3);
             volume->releaseFile("/docs/a.txt", h);
             ASSERT_EQ(volume->moveItem("/docs/a.txt", name, 0), 0);
         }},
        {"created, then respelled", "/docs/" + nfc("se\xC3\xB1or.txt"),
         [&](const std::string& name) {
             writeNew(nfd(name));
             ASSERT_EQ(volume->moveItem(nfd(name), name, 0), 0);
         }},
        {"created in a new folder", folder + "/" + nfc("na\xC3\xAFve.txt"),
         [&](const std::string& name) {
             ASSERT_EQ(volume->createDirectory(folder, {}), 0);
             writeNew(name);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server->failUploads = true;
        c.change(c.name);
        volume.reset();
        params->setPrecomposeMap({});  // what a new helper knows of names: the journal only
        server->failUploads = false;
        volume = std::make_unique<VTVolume>(params);
        EXPECT_EQ(volume->uploadDirtyCopies(), 0);
        EXPECT_TRUE(volume->pCacheMgr->dirtyJournal().allDirty().empty());
        EXPECT_EQ(server->data(c.name).value_or("<none>").substr(0, 3), "new");
        EXPECT_FALSE(server->has(nfd(c.name)));
        server->putFile("/docs/a.txt", "server text");
    }
}

// A move that the journal cannot record is refused before the server is asked, and
// leaves everything as it was: a change not sent yet never looks sent after a restart.
TEST_F(VTVolumeChangesTest, AMoveThatTheJournalCannotRecordIsRefused) {
    server->failUploads = true;
    void* h = open("/docs/a.txt", O_RDWR);
    ASSERT_EQ(write("/docs/a.txt", h, "MINE"), 4);
    volume->releaseFile("/docs/a.txt", h);
    ASSERT_TRUE(dirty("/docs/a.txt"));
    const std::string journal = volume->pCacheMgr->dirtyJournal().file();

    struct Case {
        const char* source;
        const char* destination;
    };
    for (const Case& c : {Case{"/docs/a.txt", "/docs/b.txt"}, Case{"/docs", "/moved"}}) {
        SCOPED_TRACE(c.source);
        ASSERT_EQ(::mkdir((journal + ".tmp").c_str(), 0700), 0);
        EXPECT_EQ(volume->moveItem(c.source, c.destination, 0), EIO);
        ASSERT_EQ(::rmdir((journal + ".tmp").c_str()), 0);
        EXPECT_EQ(server->paths(), (std::set<std::string>{"/docs", "/docs/a.txt"}));
        EXPECT_EQ(readAll(local("/docs/a.txt")), "MINEer text");
        EXPECT_FALSE(platform::FileManager::shared().fileExists(local(c.destination)));
        EXPECT_EQ(VTDirtyJournal(journal).allDirty(), (std::set<std::string>{"/docs/a.txt"}));
        EXPECT_EQ(volume->pCacheMgr->dirtyJournal().allDirty(), (std::set<std::string>{"/docs/a.txt"}));
    }

    // Once the journal can be stored, the move is made, and the change follows it.
    ASSERT_EQ(volume->moveItem("/docs", "/moved", 0), 0);
    EXPECT_EQ(VTDirtyJournal(journal).allDirty(), (std::set<std::string>{"/moved/a.txt"}));
    server->failUploads = false;
    EXPECT_EQ(volume->uploadDirtyCopies(), 0);
    EXPECT_EQ(server->data("/moved/a.txt"), "MINEer text");
}

}  // namespace

namespace {

// The volume's clock stands still unless a test moves it.
class VTVolumeRetryTest : public VTVolumeChangesTest {
protected:
    void SetUp() override {
        VTClock::setForTesting([this] { return platform::Date{std::chrono::seconds(seconds_.load())}; });
        VTVolumeChangesTest::SetUp();
    }
    void TearDown() override {
        VTVolumeChangesTest::TearDown();  // the volume, and its threads, go first
        VTClock::setForTesting(nullptr);
    }
    void advance(std::chrono::seconds by) { seconds_ += by.count(); }
    platform::Date now() const { return platform::Date{std::chrono::seconds(seconds_.load())}; }
    // Waits (with a generous limit) until the condition holds.
    static bool eventually(const std::function<bool()>& condition) {
        for (int i = 0; i < 6000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return condition();
    }

    std::atomic<int64_t> seconds_{1700000000};
};

TEST_F(VTVolumeRetryTest, AFailedListingAnswersTheFailureOrWhatWasKnownNeverAnEmptyFolder) {
    auto list = [&](const std::string& path, std::vector<std::string>& names) {
        names.clear();
        const int error = volume->contentsOfDirectory(path, names);
        std::sort(names.begin(), names.end());
        return error;
    };
    std::vector<std::string> names;
    // A folder whose listing never worked: nothing of it is known, and an empty answer
    // would tell the caller that it is empty.
    server->failListingsOf({"/docs"});
    EXPECT_EQ(list("/docs", names), EIO);
    EXPECT_TRUE(names.empty());

    server->failListingsOf({});
    ASSERT_EQ(list("/docs", names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
    // Names that live here: a file whose upload failed and a local-only name.
    server->failUploads = true;
    for (const std::string path : {"/docs/new.txt", "/docs/.DS_Store"}) {
        void* h = create(path);
        write(path, h, "here");
        volume->releaseFile(path, h);
    }
    server->failUploads = false;

    // The folder changed on the server; after its time-out it is listed again, and that
    // listing fails: the entries known from before show, beside the names made here.
    server->touch("/docs", 1500000000);
    server->failListingsOf({"/docs"});
    advance(std::chrono::seconds(params->iInetCacheFolderTimeout + 1));
    EXPECT_EQ(list("/docs", names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{".DS_Store", "a.txt", "new.txt"}));

    // The next listing that works shows the server's names again.
    server->failListingsOf({});
    server->putFile("/docs/b.txt", "b");
    EXPECT_EQ(list("/docs", names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{".DS_Store", "a.txt", "b.txt", "new.txt"}));
}

TEST_F(VTVolumeRetryTest, AFailedUploadIsTriedAgainInTheBackgroundUntilItReachesTheServer) {
    vttest::LogCapture log(1);
    server->failUploads = true;
    void* h = open("/docs/a.txt", O_RDWR);
    ASSERT_EQ(write("/docs/a.txt", h, "MINE"), 4);
    volume->releaseFile("/docs/a.txt", h);
    ASSERT_EQ(server->uploads, 1);

    // The next try comes a few seconds after the failure, and each failed try doubles
    // the delay up to a few minutes.
    auto due = volume->nextRetry();
    ASSERT_TRUE(due);
    EXPECT_EQ(*due - now(), VTVolume::kFirstRetryDelay);
    std::chrono::seconds delay = VTVolume::kFirstRetryDelay;
    for (int tries = 2; tries <= 9; ++tries) {
        SCOPED_TRACE(tries);
        const platform::Date tried = *due;
        seconds_ = VTDate::secondsSince1970(tried);
        ASSERT_TRUE(eventually([&] {
            due = volume->nextRetry();
            return server->uploads >= tries && due && *due > tried;
        }));
        delay = std::min(delay * 2, VTVolume::kLongestRetryDelay);
        EXPECT_EQ(*due - tried, delay);
    }
    EXPECT_EQ(delay, VTVolume::kLongestRetryDelay);
    EXPECT_EQ(log.count("Failed file upload"), 1) << log.all();  // said once, not once per try
    EXPECT_TRUE(dirty("/docs/a.txt"));

    server->failUploads = false;
    advance(VTVolume::kLongestRetryDelay);
    EXPECT_TRUE(eventually([&] { return !dirty("/docs/a.txt"); }));
    EXPECT_EQ(server->data("/docs/a.txt"), "MINEer text");
    EXPECT_TRUE(eventually([&] { return !volume->nextRetry(); }));  // nothing is left to try

    // A later failure starts the tries again; the volume going away stops them.
    server->failUploads = true;
    h = open("/docs/a.txt", O_RDWR);
    ASSERT_EQ(write("/docs/a.txt", h, "more"), 4);
    volume->releaseFile("/docs/a.txt", h);
    const int before = server->uploads;
    advance(VTVolume::kLongestRetryDelay);
    EXPECT_TRUE(eventually([&] { return server->uploads > before; }));
    const std::string journal = volume->pCacheMgr->dirtyJournal().file();
    volume.reset();
    EXPECT_TRUE(VTDirtyJournal(journal).isDirty("/docs/a.txt"));
}

// A background try that is sending a copy when its folder is moved: the move waits for
// it, and the copy reaches the server under the name it has after the move (neither an
// upload to the old name nor a record of it as sent there).
TEST_F(VTVolumeRetryTest, AFolderMoveWaitsForABackgroundTryOfAFileInIt) {
    vttest::LogCapture log(1);
    server->failUploads = true;
    void* h = open("/docs/a.txt", O_RDWR);
    ASSERT_EQ(write("/docs/a.txt", h, "MINE"), 4);
    volume->releaseFile("/docs/a.txt", h);
    ASSERT_TRUE(volume->nextRetry());

    std::thread mover;
    std::atomic<int> moved{-1};
    std::atomic<bool> renamedDuringUpload{false};
    server->duringUpload = [&](const std::string& path) {
        if (path != "/docs/a.txt" || mover.joinable()) return;
        mover = std::thread([&] { moved = volume->moveItem("/docs", "/moved", 0); });
        // The move either waits for this upload, or (unguarded) renames the folder on the
        // server meanwhile.
        EXPECT_TRUE(eventually([&] { return log.contains("waits for /docs/a.txt") || server->has("/moved"); }));
        renamedDuringUpload = server->has("/moved");
    };
    server->failUploads = false;
    advance(VTVolume::kFirstRetryDelay);
    ASSERT_TRUE(eventually([&] { return moved != -1; }));
    mover.join();
    server->duringUpload = nullptr;

    EXPECT_EQ(moved, 0);
    EXPECT_FALSE(renamedDuringUpload);
    EXPECT_TRUE(eventually([&] { return !dirty("/moved/a.txt"); }));
    EXPECT_EQ(server->paths(), (std::set<std::string>{"/moved", "/moved/a.txt"}));
    EXPECT_EQ(server->data("/moved/a.txt"), "MINEer text");
    EXPECT_TRUE(volume->pCacheMgr->dirtyJournal().allDirty().empty());
    // The background try logs that it sent the copy after it has cleared the record: the
    // volume, and with it that thread, goes before the log it writes to.
    volume.reset();
}

}  // namespace
