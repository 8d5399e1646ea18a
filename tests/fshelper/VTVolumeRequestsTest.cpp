// What the volume asks the server: a lookup, a listing or a new folder costs only the
// requests whose answers the helper does not have yet. The site is a WebDAV one, whose
// listings carry the same properties as an item's own request.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "support/MemoryVolumeFixture.h"

namespace {

// Requests the server has seen: properties of one item, and listings.
struct Requests {
    int properties, listings;
    bool operator==(const Requests&) const = default;
};

void PrintTo(const Requests& r, std::ostream* os) {
    *os << "{properties " << r.properties << ", listings " << r.listings << "}";
}

class VTVolumeRequestsTest : public vttest::MemoryVolumeFixture {
protected:
    void SetUp() override {
        MemoryVolumeFixture::SetUp();
        params->strSiteServerType = "1";
        server->putFolder("/docs/sub");
        server->putFile("/docs/sub/b.txt", "b");
    }
    Requests seen() const { return {server->properties.load(), server->listings.load()}; }
    static Requests since(Requests before, Requests now) {
        return {now.properties - before.properties, now.listings - before.listings};
    }
};

TEST_F(VTVolumeRequestsTest, ALookupTakesTheRecordsOfTheListingsItMade) {
    // Cold: the root's own properties and one listing per folder on the way; the items'
    // records come with the listings.
    const Requests before = seen();
    platform::Dict attrs;
    ASSERT_EQ(volume->attributesOfItem("/docs", nullptr, attrs), 0);
    ASSERT_EQ(volume->attributesOfItem("/docs/a.txt", nullptr, attrs), 0);
    EXPECT_EQ(attrs.at(platform::NSFileSize).longLongValue(), 11);
    ASSERT_EQ(volume->attributesOfItem("/docs/sub", nullptr, attrs), 0);
    ASSERT_EQ(volume->attributesOfItem("/docs/sub/b.txt", nullptr, attrs), 0);
    EXPECT_EQ(since(before, seen()), (Requests{1, 3}));

    // Known now: listing the folders and asking for missing names cost nothing.
    const Requests known = seen();
    std::vector<std::string> names;
    ASSERT_EQ(volume->contentsOfDirectory("/docs", names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub"}));
    EXPECT_EQ(volume->attributesOfItem("/docs/missing.txt", nullptr, attrs), ENOENT);
    EXPECT_EQ(volume->attributesOfItem("/docs/sub/missing", nullptr, attrs), ENOENT);
    EXPECT_EQ(since(known, seen()), (Requests{0, 0}));
}

TEST_F(VTVolumeRequestsTest, AFolderMadeOnTheServerIsKnownEmpty) {
    platform::Dict attrs;
    ASSERT_EQ(volume->attributesOfItem("/docs/a.txt", nullptr, attrs), 0);
    ASSERT_EQ(volume->attributesOfItem("/docs/new", nullptr, attrs), ENOENT);
    ASSERT_EQ(volume->createDirectory("/docs/new", {}), 0);
    ASSERT_TRUE(server->item("/docs/new") && server->item("/docs/new")->folder);

    // Its lookup, its listing and a missing name in it ask the server nothing.
    const Requests made = seen();
    ASSERT_EQ(volume->attributesOfItem("/docs/new", nullptr, attrs), 0);
    EXPECT_EQ(attrs.at(platform::NSFileType).stringValue(), platform::NSFileTypeDirectory);
    std::vector<std::string> names{"x"};
    ASSERT_EQ(volume->contentsOfDirectory("/docs/new", names), 0);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(volume->attributesOfItem("/docs/new/file.txt", nullptr, attrs), ENOENT);
    // A file made in it is there and reaches the server.
    void* handle = create("/docs/new/file.txt");
    ASSERT_EQ(write("/docs/new/file.txt", handle, "text"), 4);
    volume->releaseFile("/docs/new/file.txt", handle);
    ASSERT_EQ(volume->contentsOfDirectory("/docs/new", names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"file.txt"});
    EXPECT_EQ(since(made, seen()), (Requests{0, 0}));
    EXPECT_EQ(server->data("/docs/new/file.txt"), "text");
}

}  // namespace
