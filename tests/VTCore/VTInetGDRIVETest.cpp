// The Google Drive back end against the fake Drive service: paging, Google documents and
// their link texts, both upload forms, deletes, renames and where the token goes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "VTDate.h"
#include "VTResultCodes.h"
#include "backends/VTInetGDRIVE.h"
#include "support/CloudBackendTest.h"
#include "support/GDriveBackendUnderTest.h"

using vttest::CloudFake;
using nlohmann::json;

namespace {

// Runs the Google Drive engine through its inet calls against a seeded fake service, then checks
// the result code, the fake's tree and the journal of requests. A seeded string is a file's
// content, an object with "data" is a file with attributes, and another object is a folder. Most
// checks depend on order: a listing first tells the engine the items' ids, and clearing the
// journal afterwards makes a request count cover just the step under test.
class VTInetGDRIVETest : public vttest::CloudBackendTest<VTInetGDRIVE> {
protected:
    VTInetGDRIVETest() : CloudBackendTest(vttest::gdriveFakeService()) {}
    void SetUp() override {
        fake.seed({{"docs", {{"@id", "d1"}, {"a.txt", "hello"}}},
                   {"Budget", {{"data", ""}, {"id", "sheet1"},
                               {"attrs", {{"mime", "application/vnd.google-apps.spreadsheet"}}}}}});
        // Request counts in a test start from zero, whatever the seeding recorded.
        fake.clearJournal();
    }
    // The children of the folder at the path in the fake's tree, by name.
    json childrenOf(const std::vector<std::string>& folders) {
        // This is a copy, so the operator[] calls below cannot alter the fake. A missing name
        // yields null instead of an error, and an empty list of folders returns the whole tree.
        json node = fake.tree();
        for (const auto& f : folders) node = node[f]["children"];
        return node;
    }
};

TEST_F(VTInetGDRIVETest, AFolderListsEveryChildAcrossPages) {
    json many = json::object();
    // Adding 10000 gives names of equal width, f10000 to f11499, so all 1500 are distinct.
    for (int i = 0; i < 1500; ++i) many["f" + std::to_string(10000 + i)] = "x";
    fake.seed({{"big", many}});
    auto e = engine();
    EXPECT_EQ(1500u, names(*e, "/big").size());
    // Three listing requests are expected, 3 - 1 = 2: the one taken off is the root's, and the
    // 1500 children need two pages.
    EXPECT_EQ(2u, fake.requests("GET", "/drive/v2/files?").size() - 1) << "the root and two pages of the folder";
}

TEST_F(VTInetGDRIVETest, AGoogleDocumentIsItsLinkTextAndNeverDownloaded) {
    auto e = engine();
    std::vector<VTFileSystemObjectPtr> records;
    // The fake knows the item as "Budget"; the engine adds .gsheet because of its mime type. The
    // record at index 0 is taken as this item below.
    const auto listed = names(*e, "/", &records);
    EXPECT_EQ((std::vector<std::string>{"Budget.gsheet", "docs"}), listed);
    const std::string link = VTInetGDRIVE::linkText("https://docs.example/open?id=sheet1", "sheet1");
    // The literal fixes every byte, spaces included, because the length of this text is also the
    // file size the listing reports.
    EXPECT_EQ("{\"url\": \"https://docs.example/open?id=sheet1\", \"resource_id\": \"spreadsheet:sheet1\"}", link);
    VTFileSystemObjectPtr budget = records[0];
    EXPECT_EQ(link.size(), budget->fileSize().value_or(0));
    EXPECT_EQ(link, readText(budget->strCachePathAndName)) << "the listing writes the link text into the cache";

    const std::string copy = home.file("budget-copy");
    // The target is not the cache path, so the text found there must have been written by this
    // call.
    ASSERT_EQ(0u, e->inetDownload("/Budget.gsheet", copy));
    EXPECT_EQ(link, readText(copy));
    EXPECT_TRUE(fake.requests("GET", "alt=media").empty());
    // Entries without an origin count as "" and pass; one request to the content host would fail
    // the test.
    for (const auto& entry : fake.journal()) EXPECT_NE("content", entry.value("origin", "")) << entry.dump();
}

TEST_F(VTInetGDRIVETest, AListingNeverReplacesACopyInTheCache) {
    auto e = engine();
    std::vector<VTFileSystemObjectPtr> records;
    names(*e, "/", &records);
    const std::string cached = records[0]->strCachePathAndName;
    // The temporary stream closes at the end of this statement, so the notes are on disk before
    // the second listing runs. Had that listing written the link text again, the comparison would
    // show it.
    std::ofstream(cached, std::ios::binary | std::ios::trunc) << "the user's unsaved notes";
    names(*e, "/");
    EXPECT_EQ("the user's unsaved notes", readText(cached));
}

TEST_F(VTInetGDRIVETest, RenamesStripOnlyTheOwnExtensionOfAGoogleDocument) {
    fake.seed({{"x.txt", "plain"},
               {"Budget", {{"data", ""}, {"attrs", {{"mime", "application/vnd.google-apps.spreadsheet"}}}}},
               {"Notes", {{"data", ""}, {"attrs", {{"mime", "application/vnd.google-apps.document"}}}}}});
    // The suffix goes only if it belongs to the item's own type. A spreadsheet loses .gsheet, so
    // Plan.gsheet becomes the title Plan; a plain file and a text document, whose own suffix is
    // .gdoc, keep .gsheet as part of the title.
    struct Case {
        const char* from;
        const char* to;
        const char* title;
    } cases[] = {
        {"/Budget.gsheet", "/Plan.gsheet", "Plan"},
        {"/x.txt", "/x.gsheet", "x.gsheet"},
        {"/Notes.gdoc", "/Notes.gsheet", "Notes.gsheet"},
    };
    auto e = engine();
    names(*e, "/");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        // Cleared for each case, so that the single PATCH found below belongs to this rename.
        fake.clearJournal();
        ASSERT_EQ(0u, e->inetRename(c.from, c.to));
        auto patches = fake.requests("PATCH", "/drive/v2/files/");
        ASSERT_EQ(1u, patches.size());
        // The journal keeps the request body as text, so it has to be parsed before the title can
        // be read.
        EXPECT_EQ(c.title, json::parse(patches[0]["body"].get<std::string>())["title"]);
    }
    EXPECT_TRUE(fake.tree().contains("x.gsheet")) << "an ordinary file keeps its full name";
}

TEST_F(VTInetGDRIVETest, UploadsUseMediaForKnownFilesAndTheResumableFormForNewOnes) {
    auto e = engine();
    // The listing makes the id of a.txt known, which is what leads the next upload to the media
    // form instead of creating an item.
    names(*e, "/docs");
    ASSERT_EQ(0u, e->inetUpload("/docs/a.txt", local("a", "changed")));
    auto media = fake.requests("PUT", "uploadType=media");
    ASSERT_EQ(1u, media.size());
    // The media form sends the bare bytes, so no JSON type may be announced. A missing header
    // reads as "" and passes too.
    EXPECT_EQ(std::string::npos, media[0]["headers"].value("Content-Type", "").find("json"));

    fake.clearJournal();
    ASSERT_EQ(0u, e->inetUpload("/docs/new.txt", local("n", "new")));
    // The resumable form takes two requests: the POST opens a session, and the PUT carrying its
    // upload_id sends the content.
    EXPECT_EQ(1u, fake.requests("POST", "uploadType=resumable").size());
    EXPECT_EQ(1u, fake.requests("PUT", "upload_id=").size());
    fake.clearJournal();
    ASSERT_EQ(0u, e->inetUpload("/docs/new.txt", local("n2", "newer")));
    EXPECT_EQ(1u, fake.requests("PUT", "uploadType=media").size()) << "the new item's id was known at once";
    // The query may encode its spaces as "+" or as "%20", so both spellings are looked for;
    // neither may appear, as the folder needs no new listing.
    EXPECT_TRUE(fake.requests("GET", "in+parents").empty() && fake.requests("GET", "%20in%20parents").empty());
    auto docs = childrenOf({"docs"});
    EXPECT_EQ("changed", docs["a.txt"]["data"]);
    EXPECT_EQ("newer", docs["new.txt"]["data"]);
    // Two entries, a.txt and new.txt: the repeated uploads changed the items and added none.
    EXPECT_EQ(2u, docs.size());
}

TEST_F(VTInetGDRIVETest, DownloadsSendTheTokenOnlyToTheApiAndFailuresLeaveTheCopy) {
    auto e = engine();
    const std::string copy = home.file("copy");
    // No listing comes first, so the engine has to find the item's id within this call. Those
    // lookups are in the journal too and are checked with the download itself.
    ASSERT_EQ(0u, e->inetDownload("/docs/a.txt", copy));
    EXPECT_EQ("hello", readText(copy));
    for (const auto& entry : fake.journal()) {
        EXPECT_EQ("api", entry.value("origin", "")) << entry.dump();
        EXPECT_EQ(std::string::npos, entry.value("path", "").find("access_token")) << entry.dump();
    }
    for (const char* kind : {"status", "cut_body"}) {
        SCOPED_TRACE(kind);
        const std::string helperCopy = local(std::string("helper-") + kind, "kept");
        fake.fault({{"method", "GET"}, {"path", "alt=media"}, {"kind", kind}, {"status", 503}, {"count", 5}});
        EXPECT_NE(0u, e->inetDownload("/docs/a.txt", home.file(std::string("tmp-") + kind)));
        EXPECT_EQ("kept", readText(helperCopy));
    }
}

TEST_F(VTInetGDRIVETest, ADeleteAnsweredWithAnEmptyObjectSucceeds) {
    auto e = engine();
    names(*e, "/docs");
    EXPECT_EQ(0u, e->inetDeleteFile("/docs/a.txt"));
    EXPECT_FALSE(childrenOf({"docs"}).contains("a.txt"));
    // If the engine still held the deleted item's id, this upload would go out as a media PUT to
    // it. The resumable POST below shows that the id was forgotten.
    ASSERT_EQ(0u, e->inetUpload("/docs/a.txt", local("a", "again")));
    EXPECT_EQ(1u, fake.requests("POST", "uploadType=resumable").size()) << "a new item";
}

TEST_F(VTInetGDRIVETest, ARenameOntoAnExistingNameReplacesIt) {
    fake.seed({{"docs", {{"a.txt", "source"}, {"b.txt", "target"}}}});
    auto e = engine();
    names(*e, "/docs");
    ASSERT_EQ(0u, e->inetRename("/docs/a.txt", "/docs/b.txt"));
    auto docs = childrenOf({"docs"});
    // Drive tells items apart by id and allows two of one name in a folder, so changing the title
    // alone would leave two called b.txt.
    EXPECT_EQ(1u, docs.size()) << docs.dump();
    EXPECT_EQ("source", docs["b.txt"]["data"]);
    EXPECT_EQ((std::vector<std::string>{"b.txt"}), names(*e, "/docs"));
}

TEST_F(VTInetGDRIVETest, ANewFolderReplacesTheEntryOfAnEarlierOneOfItsName) {
    fake.seed({{"a", {{"@id", "old-a"}, {"old.txt", "x"}}}});
    auto e = engine();
    names(*e, "/a");
    // The engine is not told, so it still connects /a with the id old-a when the new folder is
    // made.
    fake.removeElsewhere("/a", true);  // to the trash, by another client
    ASSERT_EQ(0u, e->inetCreateDirectory("/a"));
    ASSERT_EQ(0u, e->inetUpload("/a/x.txt", local("x", "into the new folder")));
    const json tree = fake.tree();
    EXPECT_TRUE(tree["a"]["children"].contains("x.txt")) << tree.dump();
    EXPECT_FALSE(tree["a (trashed)"]["children"].contains("x.txt")) << tree.dump();
}

TEST_F(VTInetGDRIVETest, AMovedFolderLeavesNothingBehindUnderItsOldPath) {
    fake.seed({{"a", {{"x", {{"y", "moved"}}}}}, {"c", {{"a", json::object()}}}});
    auto e = engine();
    // These two listings teach the engine the paths below /a and the separate folder /c/a before
    // the rename.
    names(*e, "/a/x");
    names(*e, "/c");
    ASSERT_EQ(0u, e->inetRename("/a", "/b"));
    ASSERT_EQ(0u, e->inetCreateDirectory("/a"));
    ASSERT_EQ(0u, e->inetCreateDirectory("/a/x"));
    // With a stale id for /a/x/y this upload would overwrite the moved file, and "moved" would be
    // lost from /b/x/y.
    ASSERT_EQ(0u, e->inetUpload("/a/x/y", local("y", "new")));
    const json tree = fake.tree();
    EXPECT_EQ("moved", tree["b"]["children"]["x"]["children"]["y"]["data"]) << tree.dump();
    EXPECT_EQ("new", tree["a"]["children"]["x"]["children"]["y"]["data"]) << tree.dump();
    // /c/a also ends in "/a" but is another folder, so the rename must not touch it.
    EXPECT_TRUE(tree["c"]["children"].contains("a"));
}

TEST_F(VTInetGDRIVETest, ANonEmptyFolderIsNotRemoved) {
    fake.seed({{"d", {{"keep.txt", "k"}}}});
    auto e = engine();
    EXPECT_EQ(VT_E_INET_RMDIR, e->inetRemoveDirectory("/d"));
    EXPECT_TRUE(fake.tree()["d"]["children"].contains("keep.txt"));
    // Deleting a folder in Drive takes its contents along, so the refusal has to come before any
    // DELETE is sent.
    EXPECT_TRUE(fake.requests("DELETE", "/drive/v2/files/").empty());
}

TEST_F(VTInetGDRIVETest, NamesRoundTripByteForByte) {
    // These characters carry meaning in JSON strings or URLs. The last name holds a literal
    // backslash and "u00e9", which must not turn into the accented letter that the name before it
    // has as UTF-8 bytes.
    const std::vector<std::string> special = {"q\"uote", "back\\slash", "#hash", "100%", "a+b", "semi;colon",
                                              "caf\xC3\xA9", "lit\\u00e9"};
    auto e = engine();
    ASSERT_EQ(0u, e->inetCreateDirectory("/n"));
    for (const auto& name : special) ASSERT_EQ(0u, e->inetUpload("/n/" + name, local("n", name))) << name;
    // A second engine knows nothing of the uploads, so its names must come from the service's
    // answers.
    auto fresh = engine();
    auto listed = names(*fresh, "/n");
    std::sort(listed.begin(), listed.end());
    auto expected = special;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, listed);
    for (const auto& name : special) {
        const std::string copy = home.file("c");
        ASSERT_EQ(0u, fresh->inetDownload("/n/" + name, copy)) << name;
        // Each file contains its own name, so a mix-up of two items, or text left from the
        // previous round, would show here.
        EXPECT_EQ(name, readText(copy));
    }
}

TEST_F(VTInetGDRIVETest, ItemDatesAreRead) {
    auto when = VTDate::readMoment("2013-01-01T12:00:00.000Z");
    ASSERT_TRUE(when);
    // Midnight UTC on that day is 1356998400; twelve hours add 43200, which gives 1357041600.
    EXPECT_EQ(1357041600u, VTDate::secondsSince1970(*when));
}

}  // namespace
