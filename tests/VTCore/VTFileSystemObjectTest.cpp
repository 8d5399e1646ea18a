/*
 * Checks how a VTFileSystemObject is built from an attribute dictionary and three paths, and what
 * it answers afterwards. The tests construct records with chosen attributes, then read the public
 * fields and getters to pin down path tidying, date fallbacks, the deleted mark, the cache age and
 * the description text. No test shares state with another, and those that depend on the clock
 * allow a few seconds of slack.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "VTFileSystemObject.h"

namespace {

using namespace std::chrono_literals;
using platform::Date;

// Small values such as at(1000) lie decades in the past, so an expected date cannot be confused
// with a fallback to the present.
Date at(int64_t seconds) { return Date(std::chrono::seconds(seconds)); }

// A date in the future gives a negative difference and fails, so only the last five seconds count
// as now.
bool isNow(Date d) {
    auto diff = std::chrono::system_clock::now() - d;
    return diff >= 0s && diff < 5s;
}

TEST(VTFileSystemObject, PathsAndDisplayNames) {
    struct Case {
        std::string volume, remote;
        std::string displayAttr;  // QLT_NSFileDisplayName, when non-empty "-" means absent
        std::string wantVolume, wantRemote, wantDisplay;
    } cases[] = {
        {"/", "/", "-", "/", "/", ""},
        {"", "", "-", "/", "", ""},
        {"a/b/", "x//", "-", "/a/b", "/x/", "b"},
        {"/docs/report.txt", "/srv/docs/report.txt", "-", "/docs/report.txt", "/srv/docs/report.txt", "report.txt"},
        {"a", "b", "-", "a", "b", "a"},                   // one character: no "/" added
        {"/a//b", "/r", "-", "/a//b", "/r", "b"},          // repeated slashes stay
        {"/dav/x", "/dav/x", "Shown Name", "/dav/x", "/dav/x", "Shown Name"},
        {"/dav/x", "/dav/x", "", "/dav/x", "/dav/x", "x"},  // empty display name is ignored
    };
    for (const Case& c : cases) {
        platform::Dict attrs;
        // The "-" mark leaves the key out altogether, which keeps the empty string free to test a
        // name that is present but blank.
        if (c.displayAttr != "-") attrs[QLT_NSFileDisplayName] = c.displayAttr;
        VTFileSystemObject o(attrs, c.volume, "/cache" + c.volume, c.remote);
        EXPECT_EQ(o.strVolumePathAndName, c.wantVolume) << c.volume;
        EXPECT_EQ(o.strRemotePathAndName, c.wantRemote) << c.remote;
        EXPECT_EQ(o.strDisplayName, c.wantDisplay) << c.volume;
        // The cache path is kept as given while the volume path is tidied: for "a/b/" the volume
        // path becomes "/a/b" and the cache path stays "/cachea/b/".
        EXPECT_EQ(o.strCachePathAndName, "/cache" + c.volume);
    }
}

TEST(VTFileSystemObject, DatesFillEachOther) {
    {
        platform::Dict attrs{{platform::NSFileModificationDate, at(1000)}};
        VTFileSystemObject o(attrs, "/f", "", "/f");
        EXPECT_EQ(o.GetCreationDate(), at(1000));
        EXPECT_EQ(o.GetLastAccessDate(), at(1000));
        // The access date is filled in inside the dictionary too, not merely worked out by the
        // getter.
        EXPECT_EQ(*o.dictAttributes.at(NSFileAccessDate).date(), at(1000));
    }
    {
        platform::Dict attrs{{platform::NSFileCreationDate, at(2000)}};
        VTFileSystemObject o(attrs, "/f", "", "/f");
        EXPECT_EQ(o.GetModificationDate(), at(2000));
        EXPECT_EQ(*o.dictAttributes.at(NSFileAccessDate).date(), at(2000));
    }
    {
        platform::Dict attrs{{platform::NSFileModificationDate, at(10)}, {NSFileAccessDate, at(20)}};
        VTFileSystemObject o(attrs, "/f", "", "/f");
        EXPECT_EQ(o.GetLastAccessDate(), at(20));
    }
    {
        // With no date at all the getters answer the present, but the dictionary stays empty: that
        // fallback is not stored.
        VTFileSystemObject o(platform::Dict{}, "/f", "", "/f");
        EXPECT_TRUE(isNow(o.GetModificationDate()));
        EXPECT_TRUE(isNow(o.GetCreationDate()));
        EXPECT_TRUE(isNow(o.GetLastAccessDate()));
        EXPECT_TRUE(o.dictAttributes.empty());
    }
}

TEST(VTFileSystemObject, TypeSizeAndTrash) {
    VTFileSystemObject empty;
    EXPECT_FALSE(empty.isFolder());
    EXPECT_EQ(empty.fileType(), platform::NSFileTypeUnknown);
    EXPECT_FALSE(empty.fileSize().has_value());
    empty.setFileType(platform::NSFileTypeDirectory);
    // Larger than 4294967295, so a size squeezed into 32 bits would fail the check below.
    empty.setFileSize(5000000000ULL);
    EXPECT_TRUE(empty.isFolder());
    EXPECT_EQ(empty.fileSize(), 5000000000ULL);

    struct Case {
        const char* value;
        bool deleted;
    } cases[] = {{"true", true}, {"TRUE", true}, {"True", true}, {"yes", false}, {"1", false}, {"false", false}};
    for (const Case& c : cases) {
        VTFileSystemObject o(platform::Dict{{NSFileDeleted, c.value}}, "/f", "", "/f");
        EXPECT_EQ(o.isDeleted(), c.deleted) << c.value;
    }
    // Only text counts: a boolean true under the same key does not mark the record as deleted.
    EXPECT_FALSE(VTFileSystemObject(platform::Dict{{NSFileDeleted, true}}, "/f", "", "/f").isDeleted());
}

TEST(VTFileSystemObject, TimeInCache) {
    VTFileSystemObject fresh;
    EXPECT_EQ(fresh.iUseCount, 0);
    EXPECT_FALSE(fresh.setOfEntries.has_value());
    uint32_t age = fresh.GetTimeInCache();
    EXPECT_GE(age, 3600u);
    EXPECT_LE(age, 3602u);
    VTFileSystemObject made(platform::Dict{}, "/f", "", "/f");
    EXPECT_GE(made.GetTimeInCache(), 3600u);
    made.dtCacheDate.reset();
    // Asking a record without a cache date for its age has a side effect: it answers 0 and sets
    // the date to the present.
    EXPECT_EQ(made.GetTimeInCache(), 0u);
    ASSERT_TRUE(made.dtCacheDate.has_value());
    EXPECT_TRUE(isNow(*made.dtCacheDate));
    made.dtCacheDate = std::chrono::system_clock::now() + 100s;  // a date ahead counts too
    // The age is a distance without sign, so 100 seconds ahead reads as about 100; 99 allows for
    // time passing before the call.
    EXPECT_GE(made.GetTimeInCache(), 99u);
}

TEST(VTFileSystemObject, DescriptionNamesEveryField) {
    VTFileSystemObject o(platform::Dict{{platform::NSFileSize, 3}}, "/a/b", "/c/a/b", "/r/a/b");
    o.dtCacheDate.reset();
    std::string d = o.description();
    // rfind with position 0 can match only at the start, so a result of 0 means that the
    // description begins with this text.
    EXPECT_EQ(d.rfind("VTFileSystemObject: strDisplayName=b, strVolumePathAndName=/a/b, "
                      "strCachePathAndName=/c/a/b, strRemotePathAndName=/r/a/b, dtCacheDate=None, "
                      "dictAttributes=",
                      0),
              0u)
        << d;
    EXPECT_NE(d.find("NSFileSize = 3"), std::string::npos);
}

}  // namespace
