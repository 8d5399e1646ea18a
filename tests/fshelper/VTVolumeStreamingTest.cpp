// Read-only opens that follow the download of their copy: reads are answered as soon as
// their bytes are in the temporary file, from the same download, and nothing of an
// incomplete download ever becomes the copy.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "VTInetFactory.h"
#include "VTUtil.h"
#include "VTVolume.h"
#include "platform/foundation/FileManager.h"
#include "support/FileText.h"
#include "support/MemoryInet.h"
#include "support/MemoryVolumeFixture.h"

namespace {

using namespace std::chrono_literals;
using vttest::MemoryServer;
using vttest::readAll;

// How far the server's downloads may go: the test hands out bytes, or makes the
// transfer fail where it stands.
struct Tap {
    std::mutex lock;
    std::condition_variable changed;
    size_t allowed = 0;
    bool fail = false;
    std::atomic<int> requests{0};

    void allow(size_t bytes) {
        {
            std::lock_guard<std::mutex> g(lock);
            allowed = bytes;
        }
        changed.notify_all();
    }
    void allowAll() { allow(SIZE_MAX); }
    void failNow() {
        {
            std::lock_guard<std::mutex> g(lock);
            fail = true;
        }
        changed.notify_all();
    }
};

// The in-memory server, but each download writes its bytes as the tap lets them through,
// each piece straight to the file; it stops on the engine's cancel request and, on a
// failure, removes what it wrote (as the HTTP component does).
class TappedInet : public vttest::MemoryInet {
public:
    TappedInet(std::shared_ptr<VTSiteParams> params, std::shared_ptr<MemoryServer> server, std::shared_ptr<Tap> tap)
        : MemoryInet(std::move(params), server), server_(std::move(server)), tap_(std::move(tap)) {}
    ~TappedInet() override { shutdown(); }

protected:
    uint64_t inetDownloadEx() override {
        ++tap_->requests;
        const std::optional<std::string> data = server_->data(strInetRemotePathAndNameRAW);
        if (!data) return VT_E_INET_DOWNLOAD;
        const int fd = ::open(strInetLocalCachePathAndName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return VT_E_INET_DOWNLOAD;
        size_t written = 0;
        while (written < data->size()) {
            size_t until = 0;
            {
                std::unique_lock<std::mutex> g(tap_->lock);
                // The cancel request comes without a notification: look again now and then.
                tap_->changed.wait_for(g, 5ms, [&] { return tap_->fail || tap_->allowed > written; });
                if (tap_->fail || bCancelOperation) {
                    ::close(fd);
                    ::unlink(strInetLocalCachePathAndName.c_str());
                    return tap_->fail ? uint64_t(VT_E_INET_DOWNLOAD) : uint64_t(VT_E_CANCELLED);
                }
                until = std::min(tap_->allowed, data->size());
            }
            if (until > written) {
                if (::pwrite(fd, data->data() + written, until - written, static_cast<off_t>(written)) !=
                    static_cast<ssize_t>(until - written)) {
                    ::close(fd);
                    return VT_E_INET_DOWNLOAD;
                }
                written = until;
            }
        }
        ::close(fd);
        return 0;
    }

private:
    std::shared_ptr<MemoryServer> server_;
    std::shared_ptr<Tap> tap_;
};

class VTVolumeStreamingTest : public vttest::MemoryVolumeFixture {
protected:
    static constexpr size_t kSize = 300000;
    static constexpr const char* kPath = "/docs/big.bin";

    void SetUp() override {
        MemoryVolumeFixture::SetUp();
        for (size_t i = 0; i < kSize; ++i) content.push_back(static_cast<char>((i * 7919 + i / 251) & 0xff));
        server->putFile(kPath, content);
        auto theServer = server;
        auto theTap = tap;
        VTInetFactory::setFactoryForTesting([theServer, theTap](int, const std::shared_ptr<VTSiteParams>& p) {
            return std::make_shared<TappedInet>(p, theServer, theTap);
        });
    }
    void TearDown() override {
        tap->allowAll();  // a test that failed half-way must not leave a download blocked
        MemoryVolumeFixture::TearDown();
    }

    // A read through the volume: the bytes, or "<errno N>".
    std::string readAt(void* handle, off_t offset, size_t size) {
        std::string buffer(size, '\0');
        const ssize_t n = volume->readFile(kPath, handle, buffer.data(), size, offset);
        if (n < 0) return "<errno " + std::to_string(-n) + ">";
        buffer.resize(static_cast<size_t>(n));
        return buffer;
    }
    // A read the way the FUSE layer splices it: the descriptor, then the bytes in it.
    std::string readThroughDescriptor(void* handle, off_t offset, size_t size) {
        int fd = -1;
        const int error = volume->descriptorForReading(kPath, handle, size, offset, fd);
        if (error == ENOTSUP) return readAt(handle, offset, size);
        if (error != 0) return "<errno " + std::to_string(error) + ">";
        std::string buffer(size, '\0');
        const ssize_t n = ::pread(fd, buffer.data(), size, offset);
        if (n < 0) return "<errno " + std::to_string(errno) + ">";
        buffer.resize(static_cast<size_t>(n));
        return buffer;
    }
    std::string expected(size_t offset, size_t size) const {
        return offset >= content.size() ? std::string() : content.substr(offset, size);
    }
    // The temporary files of downloads left in the ".partial" folder.
    int temporaryFiles() const {
        auto names = platform::FileManager::shared().contentsOfDirectory(VTUTIL_DelSlash(volume->localRootPath_) +
                                                                         ".partial");
        int count = 0;
        if (names)
            for (const std::string& name : *names) count += name.rfind("download.", 0) == 0 ? 1 : 0;
        return count;
    }
    // Descriptors of this process on temporary download files (removed ones included).
    static int openTemporaryFiles() {
        int count = 0;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
            count += !ec && target.find(".partial/download.") != std::string::npos ? 1 : 0;
        }
        return count;
    }
    bool copyExists() const { return platform::FileManager::shared().fileExists(local(kPath)); }
    // Waits (a while at most) until no temporary file is left.
    bool temporaryFilesGone() {
        for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
            if (temporaryFiles() == 0) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    int useCount() {
        VTLockedRecord record = volume->pCacheMgr->findObjectInCache(kPath);
        return record ? record->iUseCount : -1;
    }

    std::string content;
    std::shared_ptr<Tap> tap = std::make_shared<Tap>();
};

// A read that has not answered within this time is taken as waiting.
constexpr auto kStillWaiting = 50ms;

TEST_F(VTVolumeStreamingTest, ReadsAnswerTheServersBytesAsSoonAsTheyArrive) {
    tap->allow(65536);
    void* h = open(kPath, O_RDONLY);
    ASSERT_NE(h, nullptr);
    // The download is held back, and the first bytes are there already.
    EXPECT_EQ(readAt(h, 0, 100), expected(0, 100));
    int early = -1;
    ASSERT_EQ(volume->descriptorForReading(kPath, h, 100, 0, early), 0);
    EXPECT_FALSE(copyExists());  // only a complete download becomes the copy
    // The size is the server's, and a read at or past it answers nothing at once.
    platform::Dict attrs;
    ASSERT_EQ(volume->attributesOfItem(kPath, h, attrs), 0);
    EXPECT_EQ(attrs[platform::NSFileSize].longLongValue(), static_cast<int64_t>(kSize));
    EXPECT_EQ(readAt(h, kSize, 4096), "");
    EXPECT_EQ(readThroughDescriptor(h, kSize + 10, 4096), "");

    struct Case {
        const char* what;
        off_t offset;
        size_t size;
        bool throughDescriptor;
    };
    // In the order the bytes arrive; each read needs bytes that have not arrived yet.
    const Case cases[] = {
        {"straddles what arrived", 65536 - 50, 100, false},
        {"straddles through the descriptor", 100000 - 10, 4096, true},
        {"the middle", static_cast<off_t>(kSize / 2), 8192, false},
        {"the end, asked for beyond it", static_cast<off_t>(kSize - 300), 4096, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto reader = std::async(std::launch::async, [&] {
            return c.throughDescriptor ? readThroughDescriptor(h, c.offset, c.size) : readAt(h, c.offset, c.size);
        });
        EXPECT_EQ(reader.wait_for(kStillWaiting), std::future_status::timeout);
        tap->allow(std::min(kSize, static_cast<size_t>(c.offset) + c.size));
        EXPECT_EQ(reader.get(), expected(static_cast<size_t>(c.offset), c.size));
    }
    // The descriptor handed out first is the copy's once that is in place.
    for (auto end = std::chrono::steady_clock::now() + 5s; !copyExists() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(copyExists());
    std::string tail(100, '\0');
    EXPECT_EQ(::pread(early, tail.data(), tail.size(), static_cast<off_t>(kSize - 100)), 100);
    EXPECT_EQ(tail, expected(kSize - 100, 100));
    volume->releaseFile(kPath, h);
    EXPECT_EQ(readAll(local(kPath)), content);
    EXPECT_EQ(tap->requests, 1);
    EXPECT_EQ(temporaryFiles(), 0);
    EXPECT_EQ(useCount(), 0);

    // The copy is current now: the next open downloads nothing.
    void* again = open(kPath, O_RDONLY);
    EXPECT_EQ(readAt(again, kSize - 10, 10), expected(kSize - 10, 10));
    volume->releaseFile(kPath, again);
    EXPECT_EQ(tap->requests, 1);
}

TEST_F(VTVolumeStreamingTest, ADownloadThatFailsHalfwayAnswersEIOAndLeavesNoCopy) {
    // An older copy is in the cache: it must never stand in for the file.
    tap->allowAll();
    void* old = open(kPath, O_RDONLY);
    // Its last bytes are there before the release: a release before they are cancels the
    // download, and no copy is left.
    ASSERT_EQ(readAt(old, kSize - 100, 100), expected(kSize - 100, 100));
    volume->releaseFile(kPath, old);
    ASSERT_EQ(readAll(local(kPath)), content);
    const std::string newer(kSize, 'N');
    server->putFile(kPath, newer, 1600000000);
    volume = std::make_unique<VTVolume>(params);  // a fresh cache sees the server's new date
    tap->allow(kSize / 2);

    void* h = open(kPath, O_RDONLY);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(readAt(h, 0, 100), std::string(100, 'N'));
    auto waiting = std::async(std::launch::async, [&] { return readAt(h, kSize / 2 - 10, 100); });
    EXPECT_EQ(waiting.wait_for(kStillWaiting), std::future_status::timeout);
    tap->failNow();
    EXPECT_EQ(waiting.get(), "<errno 5>");
    EXPECT_EQ(readAt(h, kSize - 100, 100), "<errno 5>");
    EXPECT_EQ(readThroughDescriptor(h, kSize - 100, 100), "<errno 5>");
    EXPECT_EQ(readAt(h, 0, 100), std::string(100, 'N'));  // what was served stays as served

    // While the failed handle is still open, another open finds no usable copy: its own
    // download fails at once, and so does the open.
    void* none = nullptr;
    EXPECT_EQ(volume->openFile(kPath, O_RDONLY, &none), EIO);
    volume->releaseFile(kPath, h);
    EXPECT_EQ(readAll(local(kPath)), content);  // the old copy is untouched, and was never served
    EXPECT_EQ(temporaryFiles(), 0);
    EXPECT_EQ(useCount(), 0);
    EXPECT_EQ(tap->requests, 3);
}

// On a full disk the removed temporary file of a failed download holds the space the
// user needs: it is let go as soon as no handle can read from it.
TEST_F(VTVolumeStreamingTest, AFailedDownloadLetsGoOfItsTemporaryFileWithItsLastHandle) {
    tap->allow(kSize / 2);
    void* h = open(kPath, O_RDONLY);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(readAt(h, 0, 100), expected(0, 100));
    tap->failNow();
    EXPECT_EQ(readAt(h, kSize - 100, 100), "<errno 5>");
    EXPECT_EQ(readAt(h, 0, 100), expected(0, 100));  // the open handle still reads what arrived
    EXPECT_EQ(openTemporaryFiles(), 1);
    volume->releaseFile(kPath, h);
    EXPECT_EQ(openTemporaryFiles(), 0);

    // A download that fails before its first bytes fails the open, and lets go as well.
    void* none = nullptr;
    EXPECT_EQ(volume->openFile(kPath, O_RDONLY, &none), EIO);
    EXPECT_EQ(openTemporaryFiles(), 0);
    EXPECT_EQ(temporaryFiles(), 0);
    EXPECT_EQ(useCount(), 0);
}

TEST_F(VTVolumeStreamingTest, AWriterOpeningDuringTheDownloadWorksOnTheCompleteFile) {
    tap->allow(4096);
    void* reader = open(kPath, O_RDONLY);
    ASSERT_NE(reader, nullptr);
    auto writerOpen = std::async(std::launch::async, [&] {
        void* w = nullptr;
        const int error = volume->openFile(kPath, O_RDWR, &w);
        return std::make_pair(error, w);
    });
    EXPECT_EQ(writerOpen.wait_for(kStillWaiting), std::future_status::timeout);
    // The writer waits without the record: lookups of the file go on meanwhile.
    platform::Dict attrs;
    EXPECT_EQ(volume->attributesOfItem(kPath, nullptr, attrs), 0);
    tap->allowAll();
    auto [error, writer] = writerOpen.get();
    ASSERT_EQ(error, 0);
    EXPECT_EQ(readAt(writer, 0, kSize), content);
    EXPECT_EQ(volume->writeFile(kPath, writer, "XY", 2, 10), 2);
    EXPECT_EQ(readAt(reader, 10, 2), "XY");  // the reader follows the same copy
    volume->releaseFile(kPath, reader);
    volume->releaseFile(kPath, writer);
    std::string changed = content;
    changed.replace(10, 2, "XY");
    EXPECT_EQ(server->data(kPath), changed);
    EXPECT_EQ(tap->requests, 1);
}

TEST_F(VTVolumeStreamingTest, ManyReadersOpeningAtOnceShareOneDownload) {
    tap->allow(1000);
    constexpr int kReaders = 4;
    std::vector<std::future<void*>> opens;
    for (int i = 0; i < kReaders; ++i)
        opens.push_back(std::async(std::launch::async, [&] { return open(kPath, O_RDONLY); }));
    std::vector<void*> handles;
    for (auto& o : opens) handles.push_back(o.get());
    for (void* h : handles) ASSERT_NE(h, nullptr);
    EXPECT_EQ(tap->requests, 1);

    std::vector<std::future<std::string>> reads;
    for (int i = 0; i < kReaders; ++i) {
        const off_t at = static_cast<off_t>(kSize - 1000 * (i + 1));
        reads.push_back(std::async(std::launch::async, [&, i, at] { return readAt(handles[i], at, 1000); }));
    }
    tap->allowAll();
    for (int i = 0; i < kReaders; ++i) EXPECT_EQ(reads[i].get(), expected(kSize - 1000 * (i + 1), 1000));
    for (void* h : handles) volume->releaseFile(kPath, h);
    EXPECT_EQ(tap->requests, 1);
    EXPECT_EQ(readAll(local(kPath)), content);
    EXPECT_EQ(useCount(), 0);
}

TEST_F(VTVolumeStreamingTest, LookupsGoOnWhileADownloadRuns) {
    tap->allow(10);
    void* h = open(kPath, O_RDONLY);
    ASSERT_NE(h, nullptr);
    auto lookups = std::async(std::launch::async, [&] {
        platform::Dict attrs, other;
        std::vector<std::string> names;
        return volume->attributesOfItem(kPath, nullptr, attrs) == 0 &&
               volume->attributesOfItem("/docs/a.txt", nullptr, other) == 0 &&
               volume->contentsOfDirectory("/docs", names) == 0;
    });
    ASSERT_EQ(lookups.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(lookups.get());
    tap->allowAll();
    volume->releaseFile(kPath, h);
}

TEST_F(VTVolumeStreamingTest, ReleasingDuringTheDownloadLeavesNothingBehind) {
    tap->allow(1000);
    void* h = open(kPath, O_RDONLY);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(readAt(h, 0, 10), expected(0, 10));
    volume->releaseFile(kPath, h);  // the last reader: the download is cancelled
    EXPECT_TRUE(temporaryFilesGone());
    EXPECT_FALSE(copyExists());
    EXPECT_EQ(useCount(), 0);

    // A new open starts over, and gets the whole file.
    void* again = open(kPath, O_RDONLY);
    tap->allowAll();
    EXPECT_EQ(readAt(again, 0, kSize), content);
    volume->releaseFile(kPath, again);
    EXPECT_EQ(tap->requests, 2);
    EXPECT_EQ(readAll(local(kPath)), content);
}

TEST_F(VTVolumeStreamingTest, ANameRemovedOrMovedDuringItsDownloadGetsNoCopy) {
    struct Case {
        const char* path;
        std::function<int(VTVolume&, const std::string&)> change;
    };
    const Case cases[] = {
        {"/docs/removed.bin", [](VTVolume& v, const std::string& p) { return v.removeItem(p); }},
        {"/docs/moved.bin", [](VTVolume& v, const std::string& p) { return v.moveItem(p, "/docs/elsewhere.bin", 0); }},
    };
    for (const Case& c : cases) server->putFile(c.path, content);
    volume = std::make_unique<VTVolume>(params);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        tap->allow(1000);
        void* h = open(c.path, O_RDONLY);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(c.change(*volume, c.path), 0);
        tap->allowAll();
        EXPECT_EQ(readAt(h, 0, kSize), content);  // the handle still gets the whole file
        volume->releaseFile(c.path, h);
        // The old name never gets the download's copy.
        EXPECT_FALSE(platform::FileManager::shared().fileExists(local(c.path)));
        EXPECT_EQ(temporaryFiles(), 0);
    }
}

TEST_F(VTVolumeStreamingTest, ShutdownWithADownloadRunningCancelsItCleanly) {
    tap->allow(1000);
    void* h = open(kPath, O_RDONLY);
    ASSERT_NE(h, nullptr);
    auto waiting = std::async(std::launch::async, [&] { return readAt(h, kSize - 10, 10); });
    EXPECT_EQ(waiting.wait_for(kStillWaiting), std::future_status::timeout);
    EXPECT_EQ(volume->keepPendingChanges(), 0);  // as the helper does when it stops
    EXPECT_EQ(waiting.get(), "<errno 5>");
    EXPECT_EQ(temporaryFiles(), 0);
    EXPECT_FALSE(copyExists());
    volume->releaseFile(kPath, h);
    volume.reset();
}

TEST_F(VTVolumeStreamingTest, AHelperEndedMidDownloadLeavesNoTemporaryFileForTheNext) {
    const std::string partial = VTUTIL_DelSlash(volume->localRootPath_) + ".partial";
    VTUTIL_CreatePath(partial);
    std::ofstream(partial + "/download.Ab12Cd") << "half a file";
    std::ofstream(partial + "/removed-kept") << "moved aside, not a download";
    volume.reset();
    volume = std::make_unique<VTVolume>(params);
    EXPECT_EQ(temporaryFiles(), 0);
    EXPECT_TRUE(platform::FileManager::shared().fileExists(partial + "/removed-kept"));
}

}  // namespace
