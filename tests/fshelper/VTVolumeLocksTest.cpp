// Who waits for whom: a server call that takes its time holds up only the operations
// that need its answer. Each test holds one server call on a latch and checks what
// completes meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Path.h"
#include "support/MemoryVolumeFixture.h"

namespace {

using namespace std::chrono_literals;

// Generous: only a volume that stalls ever waits this long.
constexpr auto kLimit = 30s;

class VTVolumeLocksTest : public vttest::MemoryVolumeFixture {
protected:
    void TearDown() override {
        server->release();  // a test that failed half-way must not leave a call held
        MemoryVolumeFixture::TearDown();
    }
    // Waits for a condition that other threads bring about, up to the generous limit.
    template <typename Condition>
    static bool eventually(Condition condition) {
        const auto end = std::chrono::steady_clock::now() + kLimit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::yield();
        }
        return true;
    }
};

TEST_F(VTVolumeLocksTest, AHeldLookupStallsNoOperationOnOtherPaths) {
    server->putFolder("/other");
    server->putFile("/other/b.txt", "b");
    server->putFolder("/slow");
    server->putFile("/slow/x.txt", "x");
    server->putFile("/slow/y.txt", "y");
    platform::Dict attrs;
    ASSERT_EQ(volume->attributesOfItem("/docs/a.txt", nullptr, attrs), 0);
    void* open = this->open("/docs/a.txt", O_RDONLY);
    ASSERT_NE(open, nullptr);
    ASSERT_EQ(read("/docs/a.txt", open), "server text");

    // A lookup of a path the cache has never seen, its server call held.
    server->holdCalls("properties", "/slow/x.txt");
    auto held = std::async(std::launch::async, [&] {
        platform::Dict slow;
        return volume->attributesOfItem("/slow/x.txt", nullptr, slow);
    });
    ASSERT_TRUE(server->awaitHeld());

    auto others = std::async(std::launch::async, [&] {
        platform::Dict cached, sibling;
        std::vector<std::string> names;
        return volume->attributesOfItem("/docs/a.txt", nullptr, cached) == 0 &&
               volume->attributesOfItem("/slow/y.txt", nullptr, sibling) == 0 &&
               volume->contentsOfDirectory("/other", names) == 0 && names == std::vector<std::string>{"b.txt"} &&
               read("/docs/a.txt", open) == "server text";
    });
    const bool completed = others.wait_for(kLimit) == std::future_status::ready;
    server->release();
    EXPECT_TRUE(completed) << "operations on other paths waited for the held server call";
    EXPECT_TRUE(others.get());
    EXPECT_EQ(held.get(), 0);
    volume->releaseFile("/docs/a.txt", open);
}

TEST_F(VTVolumeLocksTest, LookupsOfOneColdPathShareOneRequest) {
    server->putFolder("/new");
    server->putFile("/new/x.txt", "x");
    server->putFile("/new/y.txt", "y");
    const int properties = server->properties, listings = server->listings;

    server->holdCalls("properties", "/new");
    auto first = std::async(std::launch::async, [&] {
        platform::Dict attrs;
        return volume->attributesOfItem("/new/x.txt", nullptr, attrs);
    });
    ASSERT_TRUE(server->awaitHeld());
    auto second = std::async(std::launch::async, [&] {
        platform::Dict attrs;
        return volume->attributesOfItem("/new/x.txt", nullptr, attrs);
    });
    // The second lookup waits for the request in flight instead of making its own.
    EXPECT_TRUE(eventually([&] { return volume->pCacheMgr->waitingLookups() == 1; }));
    server->release();
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(second.get(), 0);
    // The folder's record, its listing and the item's record: once each.
    EXPECT_EQ(server->properties - properties, 2);
    EXPECT_EQ(server->listings - listings, 1);
}

TEST_F(VTVolumeLocksTest, AWriteDuringAnUploadLeavesTheCopyDirty) {
    const std::string path = "/docs/new.txt";
    void* first = create(path);
    ASSERT_EQ(write(path, first, "one"), 3);
    server->holdCalls("upload", path);
    auto release = std::async(std::launch::async, [&] { volume->releaseFile(path, first); });
    ASSERT_TRUE(server->awaitHeld());

    // While its copy is sent, the file is looked up, opened and written.
    auto during = std::async(std::launch::async, [&]() -> void* {
        platform::Dict attrs;
        void* second = nullptr;
        if (volume->attributesOfItem(path, nullptr, attrs) != 0 || volume->openFile(path, O_RDWR, &second) != 0)
            return nullptr;
        EXPECT_EQ(write(path, second, "two", 3), 3);
        return second;
    });
    const bool completed = during.wait_for(kLimit) == std::future_status::ready;
    server->release();
    release.get();
    void* second = during.get();
    ASSERT_TRUE(completed) << "the file waited for its upload";
    ASSERT_NE(second, nullptr);
    // Whatever the upload sent, the write came after it began: the copy stays changed.
    EXPECT_TRUE(volume->pCacheMgr->dirtyJournal().isDirty(path));
    volume->releaseFile(path, second);
    EXPECT_FALSE(volume->pCacheMgr->dirtyJournal().isDirty(path));
    EXPECT_EQ(server->data(path), "onetwo");
}

// Removing a file, or moving another file over it, while its upload runs: the upload
// stops (nothing of it stays on the server) instead of being waited for.
TEST_F(VTVolumeLocksTest, RemovingOrReplacingAFileStopsItsUpload) {
    struct Case {
        const char* name;
        std::function<int(VTVolume&)> change;
        std::optional<std::string> left;  // what the server then holds under the name
    };
    const std::string path = "/docs/big.bin";
    const std::vector<Case> cases = {
        {"unlink", [&](VTVolume& v) { return v.removeItem(path); }, std::nullopt},
        {"rename over it", [&](VTVolume& v) { return v.moveItem("/docs/other.txt", path, 0); }, "other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->putFile("/docs/other.txt", "other");
        platform::Dict attrs;
        ASSERT_EQ(volume->attributesOfItem("/docs/other.txt", nullptr, attrs), 0);
        void* h = create(path);
        ASSERT_EQ(write(path, h, "half sent"), 9);
        server->holdCalls("upload", path);
        auto release = std::async(std::launch::async, [&] { volume->releaseFile(path, h); });
        ASSERT_TRUE(server->awaitHeld());

        auto change = std::async(std::launch::async, [&] { return c.change(*volume); });
        const bool completed = change.wait_for(kLimit) == std::future_status::ready;
        server->release();
        release.get();
        ASSERT_TRUE(completed) << "the change waited for the upload to end";
        EXPECT_EQ(change.get(), 0);
        EXPECT_EQ(server->data(path), c.left);
        EXPECT_FALSE(volume->pCacheMgr->dirtyJournal().isDirty(path));
        std::vector<std::string> names;
        ASSERT_EQ(volume->contentsOfDirectory("/docs", names), 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), "big.bin"), c.left ? 1 : 0);
        // A new file of the name is sent as usual.
        void* again = create(path);
        ASSERT_EQ(write(path, again, "new"), 3);
        volume->releaseFile(path, again);
        EXPECT_EQ(server->data(path), "new");
        ASSERT_EQ(volume->removeItem(path), 0);
    }
}

// A namespace change whose server call is held: lookups, listings and reads of other
// names complete meanwhile (a sibling of the changed name included), and the change
// completes once the server answers.
TEST_F(VTVolumeLocksTest, AHeldNamespaceCallStallsNoOperationOnOtherNames) {
    struct Case {
        const char* name;
        const char* hook;  // the server call held, on the server path given
        const char* heldPath;
        std::function<int(VTVolume&)> change;
    };
    const std::vector<Case> cases = {
        {"mkdir", "mkdir", "/work/new", [](VTVolume& v) { return v.createDirectory("/work/new", {}); }},
        {"rmdir", "rmdir", "/work/empty", [](VTVolume& v) { return v.removeDirectory("/work/empty"); }},
        {"rename", "rename", "/work/f.txt", [](VTVolume& v) { return v.moveItem("/work/f.txt", "/work/g.txt", 0); }},
        {"unlink", "delete", "/work/f.txt", [](VTVolume& v) { return v.removeItem("/work/f.txt"); }},
        {"link", "link", "/work/f.txt", [](VTVolume& v) { return v.linkItem("/work/f.txt", "/work/h.txt"); }},
    };
    server->putFolder("/other");
    server->putFile("/other/b.txt", "b");
    void* open = this->open("/docs/a.txt", O_RDONLY);
    ASSERT_NE(open, nullptr);
    ASSERT_EQ(read("/docs/a.txt", open), "server text");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->putFolder("/work");
        server->putFolder("/work/empty");
        server->putFile("/work/f.txt", "f");
        server->putFile("/work/sibling.txt", "s");
        platform::Dict attrs;
        std::vector<std::string> names;
        ASSERT_EQ(volume->attributesOfItem("/work/f.txt", nullptr, attrs), 0);
        ASSERT_EQ(volume->attributesOfItem("/work/empty", nullptr, attrs), 0);
        ASSERT_EQ(volume->attributesOfItem("/work/sibling.txt", nullptr, attrs), 0);
        ASSERT_EQ(volume->contentsOfDirectory("/other", names), 0);

        server->holdCalls(c.hook, c.heldPath);
        auto held = std::async(std::launch::async, [&] { return c.change(*volume); });
        ASSERT_TRUE(server->awaitHeld());
        auto others = std::async(std::launch::async, [&] {
            platform::Dict cached, sibling;
            std::vector<std::string> listed;
            return volume->attributesOfItem("/docs/a.txt", nullptr, cached) == 0 &&
                   volume->attributesOfItem("/work/sibling.txt", nullptr, sibling) == 0 &&
                   volume->contentsOfDirectory("/other", listed) == 0 && listed == std::vector<std::string>{"b.txt"} &&
                   read("/docs/a.txt", open) == "server text";
        });
        const bool completed = others.wait_for(kLimit) == std::future_status::ready;
        server->release();
        EXPECT_TRUE(completed) << "operations on other names waited for the held server call";
        EXPECT_TRUE(others.get());
        EXPECT_EQ(held.get(), 0);
        // The next case starts from the same server and a cache that has forgotten /work.
        ASSERT_EQ(volume->moveItem("/work", "/done-" + std::string(c.name), 0), 0);
    }
    volume->releaseFile("/docs/a.txt", open);
}

// While a folder's move is held at the server, a lookup below its old name and a removal
// below its new one wait for it, then see what it did.
TEST_F(VTVolumeLocksTest, ChangesInsideAFolderBeingMovedWaitForTheMove) {
    server->putFolder("/d");
    server->putFile("/d/x.txt", "x");
    platform::Dict attrs;
    ASSERT_EQ(volume->attributesOfItem("/d/x.txt", nullptr, attrs), 0);

    server->holdCalls("rename", "/d");
    auto move = std::async(std::launch::async, [&] { return volume->moveItem("/d", "/e", 0); });
    ASSERT_TRUE(server->awaitHeld());
    auto lookup = std::async(std::launch::async, [&] {
        platform::Dict found;
        return volume->attributesOfItem("/d/x.txt", nullptr, found);
    });
    ASSERT_TRUE(eventually([&] { return volume->pCacheMgr->namespaceLock().waitingForClaims() == 1; }));
    auto removal = std::async(std::launch::async, [&] { return volume->removeItem("/e/x.txt"); });
    EXPECT_TRUE(eventually([&] { return volume->pCacheMgr->namespaceLock().waitingForClaims() == 2; }));
    server->release();
    EXPECT_EQ(move.get(), 0);
    EXPECT_EQ(lookup.get(), ENOENT);
    EXPECT_EQ(removal.get(), 0);
    EXPECT_EQ(server->paths(), (std::set<std::string>{"/docs", "/docs/a.txt", "/e"}));
    std::vector<std::string> names;
    ASSERT_EQ(volume->contentsOfDirectory("/e", names), 0);
    EXPECT_TRUE(names.empty());
}

// Two changes of one name: the second waits for the first and answers as after it.
TEST_F(VTVolumeLocksTest, TwoChangesOfOneNameRunOneAfterTheOther) {
    platform::Dict attrs;
    ASSERT_EQ(volume->attributesOfItem("/docs/a.txt", nullptr, attrs), 0);
    server->holdCalls("delete", "/docs/a.txt");
    auto removal = std::async(std::launch::async, [&] { return volume->removeItem("/docs/a.txt"); });
    ASSERT_TRUE(server->awaitHeld());
    auto move = std::async(std::launch::async, [&] { return volume->moveItem("/docs/a.txt", "/docs/b.txt", 0); });
    auto folderMove = std::async(std::launch::async, [&] { return volume->moveItem("/docs", "/papers", 0); });
    EXPECT_TRUE(eventually([&] { return volume->pCacheMgr->namespaceLock().waitingForClaims() == 2; }));
    server->release();
    EXPECT_EQ(removal.get(), 0);
    EXPECT_EQ(move.get(), ENOENT);
    EXPECT_EQ(folderMove.get(), 0);
    EXPECT_EQ(server->paths(), (std::set<std::string>{"/papers"}));
    EXPECT_EQ(volume->attributesOfItem("/docs/a.txt", nullptr, attrs), ENOENT);
    EXPECT_EQ(volume->attributesOfItem("/papers/a.txt", nullptr, attrs), ENOENT);
}

}  // namespace

// The last release of a changed file while a move of the file, or of its folder, waits
// for the server: the copy reaches the server under the name the file has once the move
// is done, and nothing is left under the old one.
TEST_F(VTVolumeLocksTest, AReleaseDuringAMoveSendsTheCopyUnderTheNewName) {
    struct Case {
        const char* file;
        const char* source;  // moved, and held at the server
        const char* destination;
        const char* newPath;  // where the file is after the move
    };
    const std::vector<Case> cases = {
        {"/one/a.txt", "/one/a.txt", "/one/b.txt", "/one/b.txt"},
        {"/two/a.txt", "/two", "/papers", "/papers/a.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        server->putFolder(platform::path::parentOf(c.file));
        server->putFile(c.file, "server text");
        void* handle = open(c.file, O_RDWR);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(write(c.file, handle, "NEW"), 3);

        server->holdCalls("rename", c.source);
        auto move = std::async(std::launch::async, [&] { return volume->moveItem(c.source, c.destination, 0); });
        ASSERT_TRUE(server->awaitHeld());
        auto release = std::async(std::launch::async, [&] { volume->releaseFile(c.file, handle); });
        // The release has begun: its handle is no longer counted as open.
        ASSERT_TRUE(eventually([&] { return volume->pFileHandleMgr->countOfOpenFileHandles(local(c.file)) == 0; }));
        server->release();
        EXPECT_EQ(move.get(), 0);
        release.get();

        EXPECT_EQ(server->data(c.newPath), "NEWver text");
        EXPECT_FALSE(server->has(c.file));
        EXPECT_TRUE(volume->pCacheMgr->dirtyJournal().allDirty().empty());
    }
}

// A move onto a file whose last handle is being released, while the move waits for the
// server: the file it replaces is gone with its name, so the release sends nothing, and
// the moved file's own open handle is not taken for a changed one.
TEST_F(VTVolumeLocksTest, AMoveOntoAFileBeingReleasedReplacesItWhole) {
    server->putFile("/docs/b.txt", "old b");
    void* reader = open("/docs/a.txt", O_RDONLY);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(read("/docs/a.txt", reader), "server text");
    void* replaced = open("/docs/b.txt", O_RDWR);
    ASSERT_NE(replaced, nullptr);
    ASSERT_EQ(write("/docs/b.txt", replaced, "B!"), 2);
    const int uploads = server->uploads;

    server->holdCalls("rename", "/docs/a.txt");
    auto move = std::async(std::launch::async, [&] { return volume->moveItem("/docs/a.txt", "/docs/b.txt", 0); });
    ASSERT_TRUE(server->awaitHeld());
    auto release = std::async(std::launch::async, [&] { volume->releaseFile("/docs/b.txt", replaced); });
    ASSERT_TRUE(
        eventually([&] { return volume->pFileHandleMgr->countOfOpenFileHandles(local("/docs/b.txt")) == 0; }));
    server->release();
    EXPECT_EQ(move.get(), 0);
    release.get();

    EXPECT_EQ(server->uploads, uploads) << "the release of the replaced file sent something";
    EXPECT_EQ(server->data("/docs/b.txt"), "server text");
    EXPECT_FALSE(server->has("/docs/a.txt"));
    // The moved file's reader follows it, unchanged: its release sends nothing either.
    EXPECT_EQ(read("/docs/b.txt", reader), "server text");
    volume->releaseFile("/docs/b.txt", reader);
    EXPECT_EQ(server->uploads, uploads);
    EXPECT_TRUE(volume->pCacheMgr->dirtyJournal().allDirty().empty());
}

// A move of a changed file onto an open one, refused by the server while the open file is
// written: the move is taken back whole, and the write stays a change to send.
TEST_F(VTVolumeLocksTest, AMoveOntoAnOpenFileThatTheServerRefusesKeepsItsWrites) {
    server->putFile("/docs/b.txt", "old b");
    // a.txt has changes that the server does not have yet.
    server->failUploads = true;
    void* changed = open("/docs/a.txt", O_RDWR);
    ASSERT_NE(changed, nullptr);
    ASSERT_EQ(write("/docs/a.txt", changed, "A!"), 2);
    volume->releaseFile("/docs/a.txt", changed);
    void* open = this->open("/docs/b.txt", O_RDWR);
    ASSERT_NE(open, nullptr);

    server->failHooks({"rename"});
    server->holdCalls("rename", "/docs/a.txt");
    auto move = std::async(std::launch::async, [&] { return volume->moveItem("/docs/a.txt", "/docs/b.txt", 0); });
    ASSERT_TRUE(server->awaitHeld());
    EXPECT_EQ(write("/docs/b.txt", open, "B!"), 2);
    server->release();
    EXPECT_EQ(move.get(), EIO);
    EXPECT_TRUE(volume->pCacheMgr->dirtyJournal().isDirty("/docs/a.txt"));
    EXPECT_TRUE(volume->pCacheMgr->dirtyJournal().isDirty("/docs/b.txt"));

    // Once the server takes uploads again, both changes reach it.
    server->failHooks({});
    server->failUploads = false;
    volume->releaseFile("/docs/b.txt", open);
    EXPECT_EQ(volume->uploadDirtyCopies(), 0);
    EXPECT_EQ(server->data("/docs/a.txt"), "A!rver text");
    EXPECT_EQ(server->data("/docs/b.txt"), "B!d b");
    EXPECT_TRUE(volume->pCacheMgr->dirtyJournal().allDirty().empty());
}
