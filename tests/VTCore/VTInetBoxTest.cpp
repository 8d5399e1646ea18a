// The Box back end against the fake Box service: paging, moves and renames, uploads onto
// taken names, the content host's redirect and folder removal.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "VTDate.h"
#include "VTResultCodes.h"
#include "backends/VTInetBox.h"
#include "support/BoxBackendUnderTest.h"
#include "support/CloudBackendTest.h"

using vttest::CloudFake;
using nlohmann::json;

namespace {

// Runs the Box back end against a fake started with the Box service description. Tests seed a
// tree, act through an engine, then check both the resulting tree and the journal of requests.
class VTInetBoxTest : public vttest::CloudBackendTest<VTInetBox> {
protected:
    VTInetBoxTest() : CloudBackendTest(vttest::boxFakeService()) {}
    // Request counts in the tests rely on a journal that holds nothing from the set-up.
    void SetUp() override { fake.clearJournal(); }
};

TEST_F(VTInetBoxTest, AFolderListsEveryEntryInPagesWithoutARequestPerEntry) {
    // One page of 1,000 and a last page that holds a single entry.
    json many = json::object();
    // Starting at 10000 gives every name the same length, from f10000 to f11000.
    for (int i = 0; i < 1001; ++i) many["f" + std::to_string(10000 + i)] = "x";
    fake.seed({{"big", many}});
    auto e = engine();
    EXPECT_EQ(1001u, names(*e, "/big").size());
    // Three listings in all: one of the root to find the folder, one page of 1,000 entries and one
    // page with the last entry. The count is unsigned, so no requests at all would wrap round and
    // fail too.
    EXPECT_EQ(2u, fake.requests("GET", "/items?").size() - 1) << "the root and two pages of the folder";
    EXPECT_TRUE(fake.requests("GET", "/2.0/files/").empty());
}

TEST_F(VTInetBoxTest, AMoveToAnotherFolderTakesTheNewName) {
    fake.seed({{"a", {{"x", "moved"}}}, {"b", json::object()}});
    auto e = engine();
    ASSERT_EQ(0u, e->inetRename("/a/x", "/b/y"));
    const json tree = fake.tree();
    EXPECT_EQ("moved", tree["b"]["children"]["y"]["data"]) << tree.dump();
    // The new parent and the new name travel in a single PUT, so the item is never seen half
    // moved.
    EXPECT_EQ(1u, fake.requests("PUT", "/2.0/files/").size());
}

TEST_F(VTInetBoxTest, AMovedFolderLeavesNothingBehindUnderItsOldPath) {
    fake.seed({{"a", {{"x", {{"y", "moved"}}}}}});
    auto e = engine();
    // Listing the inner folder first makes the engine learn identifiers below /a, which the rename
    // then has to forget.
    names(*e, "/a/x");
    ASSERT_EQ(0u, e->inetRename("/a", "/b"));
    // If the old identifier of /a/x were still remembered, this upload would land inside the moved
    // folder, now /b/x.
    EXPECT_NE(0u, e->inetUpload("/a/x/y", local("s", "stale"))) << "the old path is gone";
    EXPECT_EQ("moved", fake.tree()["b"]["children"]["x"]["children"]["y"]["data"]);
    ASSERT_EQ(0u, e->inetCreateDirectory("/a"));
    ASSERT_EQ(0u, e->inetCreateDirectory("/a/x"));
    // The same path now names a different folder, so the new text must go there and the moved file
    // must keep its own.
    ASSERT_EQ(0u, e->inetUpload("/a/x/y", local("y", "new")));
    const json tree = fake.tree();
    EXPECT_EQ("moved", tree["b"]["children"]["x"]["children"]["y"]["data"]) << tree.dump();
    EXPECT_EQ("new", tree["a"]["children"]["x"]["children"]["y"]["data"]) << tree.dump();
}

TEST_F(VTInetBoxTest, ANonEmptyFolderIsNotRemoved) {
    fake.seed({{"d", {{"keep.txt", "k"}}}});
    auto e = engine();
    EXPECT_EQ(VT_E_INET_RMDIR, e->inetRemoveDirectory("/d"));
    EXPECT_TRUE(fake.tree()["d"]["children"].contains("keep.txt"));
    // The refusal must not depend on a recursive delete having been tried.
    EXPECT_TRUE(fake.requests("DELETE", "recursive=true").empty());
}

TEST_F(VTInetBoxTest, UploadsSendAttributesFirstAndTakeNamesAlreadyInUseAsNewVersions) {
    fake.seed({{"docs", {{"a.txt", "old"}, {"list-b.txt", "old"}}}});
    for (const char* name : {"new.txt", "a.txt", "list-b.txt"}) {
        SCOPED_TRACE(name);
        auto e = engine();  // knows no identifiers: the names in use are learnt from the service
        ASSERT_EQ(0u, e->inetUpload(std::string("/docs/") + name, local("u", std::string("content of ") + name)));
        EXPECT_EQ(std::string("content of ") + name, fake.tree()["docs"]["children"][name]["data"]);
    }
    // Two uploads replaced existing files and one added new.txt, so a fourth child would mean a
    // renamed duplicate.
    EXPECT_EQ(3u, fake.tree()["docs"]["children"].size());
    // At least one request is demanded first, as the loop below would pass on an empty list.
    EXPECT_TRUE(fake.requests("POST", "/api/2.0/files/content").size() >= 1);
    for (const auto& entry : fake.requests("POST", "/api/2.0/files/content")) EXPECT_NE(400, entry["status"]);
}

TEST_F(VTInetBoxTest, ARenameOntoAnExistingNameReplacesIt) {
    fake.seed({{"docs", {{"a.txt", "source"}, {"b.txt", "target"}}}});
    auto e = engine();
    // The listing gives the engine the identifiers of both the source and the target before the
    // rename.
    names(*e, "/docs");
    ASSERT_EQ(0u, e->inetRename("/docs/a.txt", "/docs/b.txt"));
    const json docs = fake.tree()["docs"]["children"];
    EXPECT_EQ("source", docs["b.txt"]["data"]) << docs.dump();
    EXPECT_FALSE(docs.contains("a.txt"));
    EXPECT_EQ((std::vector<std::string>{"b.txt"}), names(*e, "/docs"));
}

TEST_F(VTInetBoxTest, ItemsInTheTrashAreNotListed) {
    fake.seed({{"docs", {{"gone.txt", {{"data", "x"}, {"trashed", true}}}, {"here.txt", "y"}}}});
    auto e = engine();
    EXPECT_EQ((std::vector<std::string>{"here.txt"}), names(*e, "/docs"));
    VTFileSystemObjectPtr record;
    // The second argument puts the item in the trash instead of deleting it outright.
    fake.removeElsewhere("/docs/here.txt", true);
    // Absence is not an error: the call answers 0 and leaves the record null.
    EXPECT_EQ(0u, e->inetGetProperties("/docs/here.txt", &record));
    EXPECT_FALSE(record) << "an item in the trash does not exist on the volume";
}

TEST_F(VTInetBoxTest, OperationsLearnMissingIdentifiersFirst) {
    fake.seed({{"docs", {{"a.txt", "a"}, {"sub", json::object()}}}});
    struct Case {
        const char* what;
        std::function<uint64_t(VTInet&)> run;
    } cases[] = {
        {"download", [&](VTInet& e) { return e.inetDownload("/docs/a.txt", home.file("d")); }},
        {"create", [&](VTInet& e) { return e.inetCreateDirectory("/docs/new"); }},
        {"remove", [&](VTInet& e) { return e.inetRemoveDirectory("/docs/sub"); }},
        {"delete", [&](VTInet& e) { return e.inetDeleteFile("/docs/a.txt"); }},
    };
    // Each case gets a new engine that has listed nothing, but all share one tree, so the order
    // matters: the download of a.txt has to come before its deletion.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto e = engine();
        EXPECT_EQ(0u, c.run(*e));
    }
}

TEST_F(VTInetBoxTest, TheContentHostNeverSeesTheToken) {
    fake.seed({{"docs", {{"a.txt", "hello"}}}});
    auto e = engine();
    const std::string copy = home.file("copy");
    ASSERT_EQ(0u, e->inetDownload("/docs/a.txt", copy));
    EXPECT_EQ("hello", readText(copy));
    bool sawContent = false;
    for (const auto& entry : fake.journal()) {
        // The token must not be put in an address on any host, while the header check below
        // concerns the content host alone.
        EXPECT_EQ(std::string::npos, entry.value("path", "").find("access_token")) << entry.dump();
        if (entry.value("origin", "") != "content") continue;
        sawContent = true;
        EXPECT_FALSE(entry["headers"].contains("Authorization")) << entry.dump();
    }
    // Without this flag the test would pass even if the download never reached the content host.
    EXPECT_TRUE(sawContent);
}

TEST_F(VTInetBoxTest, ItemDatesWithAnOffsetAreRead) {
    auto when = VTDate::readMoment("2012-12-12T10:53:43-08:00");
    ASSERT_TRUE(when);
    // 10:53:43 at eight hours behind UTC is 18:53:43 UTC; ignoring the offset would give a value
    // 28800 seconds too small.
    EXPECT_EQ(1355338423u, VTDate::secondsSince1970(*when));
}

}  // namespace
