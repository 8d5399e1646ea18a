// Who waits for whom: a server call that takes its time holds up only the operations
// that need its answer. Each test holds one server call on a latch and checks what
// completes meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
