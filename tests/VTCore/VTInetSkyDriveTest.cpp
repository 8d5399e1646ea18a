// The OneDrive back end against the fake OneDrive service: the root alias and the probe,
// identifiers learnt and kept, moves and replacing renames, the token rule, the content
// host's redirect and the service's records.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "VTClock.h"
#include "VTInetCloud.h"
#include "VTResultCodes.h"
#include "VTSiteWizardRules.h"
#include "backends/VTInetSkyDrive.h"
#include "support/CloudFake.h"
#include "support/LogCapture.h"
#include "support/OneDriveBackendUnderTest.h"
#include "support/TestHome.h"

using vttest::CloudFake;
using nlohmann::json;

namespace {

// The identifier the probe reports for the root. Its part after the dot also stands in the
// identifiers of the other items, see wireId().
constexpr const char* kRootId = "folder.8c8ce076ca27823f";

// Tests build their back end late, through backend(), so that they can first change the profile,
// the fake's tree or its faults. A new profile stands for another site, with nothing learnt about
// the tree.
class VTInetSkyDriveTest : public ::testing::Test {
protected:
    // The journal is cleared last, so that nothing done while preparing counts as a request of the
    // test. The member seeded keeps the identifiers of this first tree; a test that seeds again
    // must read the new ones from fake.tree().
    void SetUp() override {
        profile = vttest::makeOneDriveProfile(fake);
        seeded = fake.seed({{"a", {{"x.txt", "content of x"}}}, {"b", {{"y.txt", "content of y"}}}});
        fake.clearJournal();
    }
    std::shared_ptr<VTInetSkyDrive> backend() { return std::make_shared<VTInetSkyDrive>(profile); }
    std::string writeLocal(const std::string& text) {
        const std::string path = home.file("upload-" + std::to_string(++counter));
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed on.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string download(VTInet& b, const std::string& path) {
        const std::string local = home.file("down-" + std::to_string(++counter));
        // A failure becomes a text that no seeded file contains, so the caller's comparison fails
        // and shows it. The counter is shared with writeLocal(), and no two calls use the same
        // local file.
        if (b.inetDownload(path, local) != 0) return "<failed>";
        std::ifstream in(local, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::vector<std::string> names(VTInet& b, const std::string& path) {
        std::vector<std::string> entries;
        // Not fatal, since a function that returns a value cannot use ASSERT. After a failure the
        // caller goes on with whatever entries were filled in.
        EXPECT_EQ(0u, b.inetDirectory(path, &entries, nullptr)) << path;
        return entries;
    }
    // The requests sent since the journal was cleared, as "METHOD path".
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const auto& entry : fake.journal())
            if (entry.contains("method")) out.push_back(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>());
        return out;
    }
    size_t sentMatching(const std::string& method, const std::string& pathPart) {
        return fake.requests(method, pathPart).size();
    }
    // Folder listings sent since the journal was cleared.
    size_t listings() {
        // Counts GET requests to the API whose address ends in "/files" or continues with a query.
        // An upload goes to "/files/" plus a name and is a PUT, so it does not count.
        size_t n = 0;
        for (const auto& entry : fake.journal()) {
            const std::string path = entry.value("path", "");
            if (entry.value("origin", "") == "api" && entry.value("method", "") == "GET" &&
                (path.ends_with("/files") || path.find("/files?") != std::string::npos))
                ++n;
        }
        return n;
    }
    // The address form of the item's id ("file.CID!i1001" with "!" encoded).
    static std::string wireId(const json& item, bool folder) {
        // With the identifier i1001 a file gives "file.8c8ce076ca27823f%21i1001". Tests put the
        // result into fault patterns, where it has to match the address as sent, with the "!"
        // already encoded.
        return std::string(folder ? "folder" : "file") + ".8c8ce076ca27823f%21" + item["@id"].get<std::string>();
    }

    vttest::TestHome home;
    CloudFake fake{"onedrive"};
    // Built from the fake, so it must be declared after it: members are constructed in this order
    // and destroyed in reverse, which keeps the fake alive for as long as the settings exist.
    vttest::OneDriveFakeSettings settings{fake};
    std::shared_ptr<VTSiteParams> profile;
    json seeded;
    int counter = 0;
};

TEST_F(VTInetSkyDriveTest, TheRootIsTheAliasUntilAProbeSucceedsAndAFailedProbeRunsAgain) {
    // The anchors limit the fault to the probe. Without the "$" it could also hit
    // "/me/skydrive/files", the listing that has to succeed in spite of the failed probe.
    fake.fault({{"method", "GET"}, {"path", "^/v5.0/me/skydrive$"}, {"status", 500}});
    auto b = backend();
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), names(*b, "/"));
    EXPECT_EQ((std::vector<std::string>{"GET /v5.0/me/skydrive", "GET /v5.0/me/skydrive/files"}), sent());
    // The empty base address shows that the engine does not count itself as connected, although
    // the listing worked. That is what makes the next operation probe again.
    EXPECT_EQ("", b->baseURI());

    fake.clearJournal();
    EXPECT_EQ((std::vector<std::string>{"x.txt"}), names(*b, "/a"));
    EXPECT_EQ("GET /v5.0/me/skydrive", sent().at(0)) << "the next operation probes again";
    EXPECT_EQ(VTInetSkyDrive::kConnectedMark, b->baseURI());
    // The successful probe supplies the root's real identifier, which replaces the alias from here
    // on.
    EXPECT_EQ(kRootId, b->rootFolderID());

    fake.clearJournal();
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), names(*b, "/"));
    EXPECT_EQ((std::vector<std::string>{std::string("GET /v5.0/") + kRootId + "/files"}), sent())
        << "connected: no probe, and the root goes by its own identifier";
}

// A refused probe forgets the access token and obtains a new one at once with the stored
// refresh token: the connect, and the operation, succeed.
TEST_F(VTInetSkyDriveTest, ARefusedProbeRefreshesTheTokenAndProbesAgain) {
    profile = vttest::makeOneDriveProfile(fake, "at-old", "rt-onedrive-0");
    // With no retries, the recovery has to come from the refresh inside the connect and not from
    // running the whole operation again.
    profile->iInetCmdRetryCnt = 0;
    fake.expireAccessTokens();
    auto b = backend();
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), names(*b, "/"));
    auto refreshes = fake.requests("POST", "/oauth20_token.srf");
    ASSERT_EQ(1u, refreshes.size());
    const std::string form = refreshes[0]["body"];
    EXPECT_NE(std::string::npos, form.find("refresh_token=rt-onedrive-0")) << form;
    // In a form a bare "+" means a space, so each "+" of the client's secret must arrive as "%2B"
    // or the service would read a different secret.
    EXPECT_NE(std::string::npos, form.find("client_secret=onedrive%2Bsecret%2B0123456789abcdef")) << form;
    EXPECT_EQ("rt-onedrive-0", profile->GetSiteCertPassword());
    // The new access token has to be stored in the profile, while the refresh token checked above
    // stays as it was.
    EXPECT_NE("at-old", profile->GetSitePassword());
    EXPECT_FALSE(profile->GetSitePassword().empty());
}

// With the sign-in's redirect port fixed, a refresh names the registered redirect address
// first, as the token address expects of this service.
TEST_F(VTInetSkyDriveTest, ARefreshNamesTheRegisteredRedirectAddress) {
    VTInetCloud::setServiceSettingForTesting("OneDriveRedirectPort", "52170");
    // With no access token stored, the first operation needs a refresh, which puts the form under
    // test into the journal.
    profile->SetSitePassword("");
    auto b = backend();
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), names(*b, "/"));
    auto refreshes = fake.requests("POST", "/oauth20_token.srf");
    ASSERT_EQ(1u, refreshes.size());
    const std::string form = refreshes[0]["body"];
    // Position 0 is required, not just presence: redirect_uri must be the first field, with its
    // address encoded, and grant_type must follow it directly.
    EXPECT_EQ(0u, form.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A52170%2Fcallback&grant_type=refresh_token&"))
        << form;
}

TEST_F(VTInetSkyDriveTest, NothingIsSentToAFolderWhoseIdentifierIsUnknown) {
    profile->iInetCmdRetryCnt = 0;
    auto b = backend();
    names(*b, "/");
    fake.clearJournal();
    EXPECT_EQ(VT_E_INET_UPLOAD, b->inetUpload("/nowhere/new.txt", writeLocal("lost")));
    EXPECT_EQ(VT_E_INET_RENAME, b->inetRename("/a/x.txt", "/nowhere/x.txt"));
    // rfind with position 0 tests whether the text begins with "GET ". Lookups are allowed; a PUT,
    // MOVE or other changing request is not.
    for (const std::string& request : sent()) EXPECT_EQ(0u, request.rfind("GET ", 0)) << request;
    const json tree = fake.tree();
    // The root still holds a and b alone, so the upload was not dropped there for want of a
    // folder. The next line shows that x.txt did not leave its folder.
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), names(*b, "/")) << tree.dump();
    EXPECT_TRUE(tree["a"]["children"].contains("x.txt"));
}

TEST_F(VTInetSkyDriveTest, MovesAndRenamesGiveTheItemItsNewFolderAndName) {
    // This service takes a new name and a new folder in separate requests. A change of name is one
    // PUT, a change of folder one MOVE, and a change of both is MOVE first, then PUT.
    struct Case {
        const char* from;
        const char* to;
        std::vector<std::string> methods;  // the requests that change the item
    } cases[] = {
        {"/a/x.txt", "/a/z.txt", {"PUT"}},
        {"/a/x.txt", "/b/x.txt", {"MOVE"}},
        {"/a/x.txt", "/b/z.txt", {"MOVE", "PUT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        // Each case moves x.txt away, so the tree is built again; b is empty, so no target name is
        // taken and no replacement steps mix into the expected methods.
        fake.seed({{"a", {{"x.txt", "content of x"}}}, {"b", json::object()}});
        profile = vttest::makeOneDriveProfile(fake);
        auto b = backend();
        fake.clearJournal();
        ASSERT_EQ(0u, b->inetRename(c.from, c.to));
        std::vector<std::string> methods;
        for (const auto& entry : fake.journal())
            if (entry.value("method", "") != "GET") methods.push_back(entry["method"]);
        EXPECT_EQ(c.methods, methods);
        // Cleared after the rename, so that the count of listings below covers the download alone.
        fake.clearJournal();
        EXPECT_EQ("content of x", download(*b, c.to));
        EXPECT_EQ(0u, listings()) << "the map knows the item at its new path";
        // Splits a path such as "/b/z.txt" into "b" and "z.txt" by position, which works for
        // folders with a name of one letter.
        const std::string folder = std::string(c.to).substr(1, 1), name = std::string(c.to).substr(3);
        const json tree = fake.tree();
        EXPECT_TRUE(tree[folder]["children"].contains(name)) << tree.dump();
        EXPECT_FALSE(tree["a"]["children"].contains("x.txt")) << tree.dump();
    }
}

TEST_F(VTInetSkyDriveTest, AMoveWhoseNewNameIsRefusedIsFoundWhereItWent) {
    profile->iInetCmdRetryCnt = 0;
    const std::string id = wireId(seeded["a"]["children"]["x.txt"], false);
    // The new name goes to the item's own address by PUT, so this fault leaves the MOVE before it
    // alone. The item ends up in /b under its old name.
    fake.fault({{"method", "PUT"}, {"path", "/v5.0/" + id + "$"}, {"status", 500}});
    auto b = backend();
    // The operation reports failure although its first half took effect. The map must therefore be
    // updated right after the MOVE, or the engine would still look for the item in /a.
    EXPECT_EQ(VT_E_INET_RENAME, b->inetRename("/a/x.txt", "/b/z.txt"));
    EXPECT_TRUE(fake.tree()["b"]["children"].contains("x.txt"));
    fake.clearJournal();
    EXPECT_EQ("content of x", download(*b, "/b/x.txt"));
    EXPECT_EQ(0u, listings()) << "the map has the item where it is";
}

// Only the folder's own key would change otherwise: a write to an old path would land in
// the moved folder.
TEST_F(VTInetSkyDriveTest, AMovedFolderLeavesNothingBehindUnderItsOldPath) {
    fake.seed({{"a", {{"x", {{"y", "moved"}}}}}});
    auto b = backend();
    // Teaches the engine the identifiers below /a, so that there are old entries the rename has to
    // clear away.
    names(*b, "/a/x");
    ASSERT_EQ(0u, b->inetRename("/a", "/b"));
    // With an old entry for /a/x this would land in the folder now at /b/x and replace "moved" by
    // "stale".
    EXPECT_NE(0u, b->inetUpload("/a/x/y", writeLocal("stale"))) << "the old path is gone";
    EXPECT_EQ("moved", fake.tree()["b"]["children"]["x"]["children"]["y"]["data"]);
    // New folders at the old paths must be mapped to their own identifiers; otherwise the upload
    // that follows would write into the moved tree.
    ASSERT_EQ(0u, b->inetCreateDirectory("/a"));
    ASSERT_EQ(0u, b->inetCreateDirectory("/a/x"));
    ASSERT_EQ(0u, b->inetUpload("/a/x/y", writeLocal("new")));
    const json tree = fake.tree();
    EXPECT_EQ("moved", tree["b"]["children"]["x"]["children"]["y"]["data"]) << tree.dump();
    EXPECT_EQ("new", tree["a"]["children"]["x"]["children"]["y"]["data"]) << tree.dump();
}

TEST_F(VTInetSkyDriveTest, ANewFileIsKnownAtOnceAndCanBeDeletedRightAway) {
    auto b = backend();
    ASSERT_EQ(0u, b->inetUpload("/a/new.txt", writeLocal("new")));
    fake.clearJournal();
    ASSERT_EQ(0u, b->inetDeleteFile("/a/new.txt"));
    // The upload already connected the engine and learnt the file's identifier from the answer, so
    // neither a probe nor a lookup comes before the delete.
    EXPECT_EQ(1u, sent().size()) << "the delete alone, without a listing";
    EXPECT_FALSE(fake.tree()["a"]["children"].contains("new.txt"));
}

TEST_F(VTInetSkyDriveTest, OperationsLearnMissingIdentifiersFirst) {
    fake.seed({{"docs", {{"a.txt", "a"}, {"sub", json::object()}}}});
    // The tree is seeded once and the cases share it, so their order matters: the download needs
    // a.txt, which the last case deletes. The download case relies on its result code alone.
    struct Case {
        const char* what;
        std::function<uint64_t(VTInet&)> run;
        std::function<bool(const json&)> done;
    } cases[] = {
        {"download", [&](VTInet& e) { return e.inetDownload("/docs/a.txt", home.file("d")); },
         [](const json&) { return true; }},
        {"create", [&](VTInet& e) { return e.inetCreateDirectory("/docs/new"); },
         [](const json& docs) { return docs.contains("new"); }},
        {"remove", [&](VTInet& e) { return e.inetRemoveDirectory("/docs/sub"); },
         [](const json& docs) { return !docs.contains("sub"); }},
        {"delete", [&](VTInet& e) { return e.inetDeleteFile("/docs/a.txt"); },
         [](const json& docs) { return !docs.contains("a.txt"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        profile = vttest::makeOneDriveProfile(fake);  // another site: a map that knows nothing
        auto b = backend();
        EXPECT_EQ(0u, c.run(*b));
        EXPECT_TRUE(c.done(fake.tree()["docs"]["children"])) << fake.tree().dump();
    }
}

TEST_F(VTInetSkyDriveTest, ANonEmptyFolderIsNotRemoved) {
    auto b = backend();
    EXPECT_EQ(VT_E_INET_RMDIR, b->inetRemoveDirectory("/a"));
    EXPECT_TRUE(fake.tree()["a"]["children"].contains("x.txt"));
    // The "/" occurs in each address, so this counts all DELETE requests. There is none: the back
    // end finds the folder occupied and refuses by itself, without leaving the decision to the
    // service.
    EXPECT_EQ(0u, sentMatching("DELETE", "/"));
}

// An editor saves by writing a new file and renaming it over the old one.
TEST_F(VTInetSkyDriveTest, ARenameOntoAnExistingFileReplacesIt) {
    // The three targets meet a taken name on different ways: a new name in the same folder, the
    // same name in another folder, and a new name in another folder, which takes both a move and a
    // rename.
    for (const char* to : {"/a/old.txt", "/b/x.txt", "/b/old.txt"}) {
        SCOPED_TRACE(to);
        fake.seed({{"a", {{"x.txt", "new"}, {"old.txt", "old"}}}, {"b", {{"x.txt", "old"}, {"old.txt", "old"}}}});
        profile = vttest::makeOneDriveProfile(fake);
        auto b = backend();
        ASSERT_EQ(0u, b->inetRename("/a/x.txt", to));
        EXPECT_EQ("new", download(*b, to));
        const json tree = fake.tree();
        EXPECT_FALSE(tree["a"]["children"].contains("x.txt")) << tree.dump();
        // Four files are seeded and one is replaced, so three remain in the two folders together.
        // A fourth would be the replaced file left under some other name.
        EXPECT_EQ(3u, tree["a"]["children"].size() + tree["b"]["children"].size()) << tree.dump();
        // The whole tree is searched as text, so an item with ".vt" in its name would be found at
        // any depth.
        EXPECT_EQ(std::string::npos, tree.dump().find(".vt")) << tree.dump();
    }
}

TEST_F(VTInetSkyDriveTest, AReplacingRenameThatFailsPutsTheOldFileBack) {
    profile->iInetCmdRetryCnt = 0;
    fake.seed({{"a", {{"x.txt", "new"}, {"old.txt", "old"}}}});
    // Read after the second seeding, because the identifiers in the member seeded belong to the
    // earlier tree.
    const json tree = fake.tree();
    // The rename is refused for the taken name; the one after the old file moved aside fails.
    fake.fault({{"method", "PUT"}, {"path", "/v5.0/" + wireId(tree["a"]["children"]["x.txt"], false) + "$"},
                {"skip", 1}, {"status", 500}});
    auto b = backend();
    // The fault matches PUT requests to x.txt's own address. The first is let through and refused
    // for the taken name; setting old.txt aside uses another address; the second PUT to x.txt gets
    // the 500. After that old.txt must get its name back.
    EXPECT_EQ(VT_E_INET_RENAME, b->inetRename("/a/x.txt", "/a/old.txt"));
    EXPECT_EQ((std::vector<std::string>{"old.txt", "x.txt"}), names(*b, "/a"));
    EXPECT_EQ("old", download(*b, "/a/old.txt"));
    EXPECT_EQ("new", download(*b, "/a/x.txt"));
}

TEST_F(VTInetSkyDriveTest, ARenameOfAnItemThatDoesNotExistFails) {
    auto b = backend();
    EXPECT_EQ(VT_E_INET_RENAME, b->inetRename("/a/missing.txt", "/a/other.txt"));
    // Nothing but lookups may be sent for a source that is not found, so no request can change the
    // other items.
    for (const std::string& request : sent()) EXPECT_EQ(0u, request.rfind("GET ", 0)) << request;
}

TEST_F(VTInetSkyDriveTest, ListingsReadTheServiceRecords) {
    const std::string listing = R"({"data": [
        {"id": "folder.c!1", "name": "photos", "type": "album", "parent_id": "folder.c", "size": 0,
         "created_time": "2011-10-12T23:18:23+0000", "updated_time": "2011-10-12T23:18:23+0000"},
        {"id": "file.c!2", "name": "big.bin", "type": "file", "parent_id": "folder.c", "size": 5368709120,
         "created_time": "2011-10-12T23:18:23+0000", "updated_time": "2011-10-13T01:18:23+0200"},
        {"id": "file.c!3", "name": "bad date.txt", "type": "file", "parent_id": "folder.c", "size": 3,
         "created_time": "12 Oct 2011", "updated_time": "yesterday"},
        {"id": "folder.c!4", "name": "SkyDrive", "type": "folder", "parent_id": "folder.c", "size": 0,
         "created_time": "2011-10-12T23:18:23+0000", "updated_time": "2011-10-12T23:18:23+0000"},
        {"id": "file.c!5", "name": "caf\u00e9 & #?=+%", "parent_id": "folder.c", "size": 1,
         "created_time": "2011-10-12T23:18:23+0000", "updated_time": "2011-10-12T23:18:23+0000"}]})";
    // A fault with status 200 replaces the answer to this one listing by the prepared text.
    fake.fault({{"method", "GET"}, {"path", "/v5.0/" + wireId(seeded["a"], true) + "/files$"}, {"status", 200},
                {"body", listing}});
    const platform::Date now{std::chrono::seconds(1700000000)};
    // Unreadable dates fall back to the current time, so the clock is held still to make that
    // value exact.
    VTClock::setForTesting([&] { return now; });
    auto b = backend();
    std::vector<std::string> entries;
    std::vector<VTFileSystemObjectPtr> records;
    const uint64_t listed = b->inetDirectory("/a", &entries, &records);
    // Restored before the ASSERT below, which leaves the function on failure. Otherwise the clock
    // would keep a callback that refers to the local variable now after its end, and later tests
    // would run with it.
    VTClock::setForTesting(nullptr);
    ASSERT_EQ(0u, listed);
    // These seconds are 2011-10-12 23:18:23 UTC. The date of big.bin, 01:18:23 on the 13th with
    // offset +0200, is the same instant, so ignoring the offset would show as two hours.
    const platform::Date oct12{std::chrono::seconds(1318461503)};
    struct Expected {
        std::string name;
        bool folder;
        uint64_t size;
        platform::Date modified;
    } expected[] = {
        {"photos", true, 0, oct12},
        {"big.bin", false, 5368709120ULL, oct12},
        {"bad date.txt", false, 3, now},
        {"SkyDrive", true, 0, oct12},
        {"caf\xc3\xa9 & #?=+%", false, 1, oct12},
    };
    ASSERT_EQ(std::size(expected), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(expected[i].name, entries[i]);
        EXPECT_EQ(expected[i].folder, records[i]->isFolder());
        if (!expected[i].folder) {
            EXPECT_EQ(expected[i].size, records[i]->fileSize());
        }
        EXPECT_EQ(expected[i].modified, records[i]->GetModificationDate());
    }
    // The creation date "12 Oct 2011" can be understood by a person but is not in the service's
    // format, so it falls back to the clock like the modification date.
    EXPECT_EQ(now, records[2]->GetCreationDate());
}

TEST_F(VTInetSkyDriveTest, TheRootFolderHasTheEmptyName) {
    auto b = backend();
    VTFileSystemObjectPtr record;
    ASSERT_EQ(0u, b->inetGetProperties("/", &record));
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->isFolder());
    // The root has no name of its own in a path, so its record must not carry a name supplied by
    // the service.
    EXPECT_EQ("", record->strDisplayName);
}

TEST_F(VTInetSkyDriveTest, NamesAndIdentifiersReachTheServiceEncoded) {
    auto b = backend();
    // Mixes reserved characters, a space, a two-byte letter and "%41", which is part of the name.
    // It must travel as "%2541"; sent as it stands, the service would decode it to "A".
    const std::string name = "q?x=1&y=2+3#4;5%41 caf\xc3\xa9.txt";
    ASSERT_EQ(0u, b->inetUpload("/a/" + name, writeLocal("reserved")));
    auto puts = fake.requests("PUT", "/files/");
    ASSERT_EQ(1u, puts.size());
    EXPECT_NE(std::string::npos,
              puts[0]["path"].get<std::string>().find("/files/q%3Fx%3D1%26y%3D2%2B3%234%3B5%2541%20caf%C3%A9.txt?"))
        << puts[0].dump();
    EXPECT_TRUE(fake.tree()["a"]["children"].contains(name)) << fake.tree().dump();
    // Covers the identifiers in each address sent so far: the "!" in them has to go out as "%21".
    for (const auto& request : fake.journal())
        EXPECT_EQ(std::string::npos, request["path"].get<std::string>().find('!')) << request.dump();
    EXPECT_EQ("reserved", download(*b, "/a/" + name));
    // Changes folder and name together, so the second odd name travels in the rename's own request
    // and the download then looks for it at its new path.
    ASSERT_EQ(0u, b->inetRename("/a/" + name, "/b/r&=+#?%.txt"));
    EXPECT_EQ("reserved", download(*b, "/b/r&=+#?%.txt"));
}

TEST_F(VTInetSkyDriveTest, TokensReachNeitherTheLogNorTheContentHost) {
    profile = vttest::makeOneDriveProfile(fake, "at-od-secret-1", "rt-od-secret-2");
    profile->bInetTraceProtocol = true;
    fake.addTokens({"at-od-secret-1"}, {"rt-od-secret-2"});
    vttest::LogCapture log(2);
    {
        auto b = backend();
        EXPECT_EQ("content of x", download(*b, "/a/x.txt"));
        // The operations after this point need a new token, so the refresh request, with the
        // refresh token and the client's secret in its form, becomes part of the traced traffic.
        fake.expireAccessTokens();
        EXPECT_EQ(0u, b->inetUpload("/a/new.txt", writeLocal("new")));
        EXPECT_EQ(0u, b->inetRename("/a/new.txt", "/a/x.txt"));
        EXPECT_EQ(0u, b->inetCreateDirectory("/a/sub"));
    }
    // The client's secret is searched for in its plain and in its encoded form, since the form
    // sent to the token address holds the second.
    std::vector<std::string> secrets = {"at-od-secret-1", "rt-od-secret-2", "onedrive+secret", "onedrive%2Bsecret"};
    bool sawContent = false;
    for (const auto& entry : fake.journal()) {
        // A token in an address would end up wherever addresses are written, so it may travel in
        // the header alone.
        EXPECT_EQ(std::string::npos, entry.value("path", "").find("access_token")) << entry.dump();
        const std::string auth = entry.contains("headers") ? entry["headers"].value("Authorization", "") : "";
        // Cuts off the 7 characters of "Bearer ", which adds the tokens obtained by the refresh to
        // the search.
        if (auth.size() > 7) secrets.push_back(auth.substr(7));
        if (entry.value("origin", "") != "content") continue;
        sawContent = true;
        EXPECT_TRUE(auth.empty()) << entry.dump();
    }
    EXPECT_TRUE(sawContent);
    // Four texts are given above, so more than 5 means that at least two tokens were collected
    // from the requests.
    ASSERT_GT(secrets.size(), 5u);
    bool traced = false;
    for (const std::string& line : log.lines()) {
        traced = traced || line.find("Authorization") != std::string::npos;
        for (const std::string& secret : secrets) EXPECT_EQ(std::string::npos, line.find(secret)) << line;
    }
    // Without this the search would also pass on a log that holds no request headers at all.
    EXPECT_TRUE(traced) << "the trace writes the requests' headers";
}

TEST_F(VTInetSkyDriveTest, ASiteMadeByTheWizardMountsThroughThisBackEnd) {
    auto site = std::make_shared<VTSiteParams>();
    site->setDefaultValuesForServerType(VTServerTypeSkyDrive, true);
    VTSiteWizardRules::HostPage page;
    // Takes the scheme off the fake's address and leaves the host with its port, in the form the
    // wizard's host field accepts.
    page.host = fake.apiUrl("").substr(std::string("https://").size());
    page.user = "at-onedrive-0|rt-onedrive-0";
    page.password = "signed in";
    // storeHostPage() answers with an empty text when it accepts the page; any message would end
    // the test here and be shown.
    ASSERT_EQ("", VTSiteWizardRules::storeHostPage(*site, page));
    auto engine = site->createInetEngine();
    // The server type set above must lead to this class. The test stops here otherwise, since the
    // next lines dereference the engine.
    ASSERT_TRUE(std::dynamic_pointer_cast<VTInetSkyDrive>(engine));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), names(*engine, "/"));
    EXPECT_EQ("content of y", download(*engine, "/b/y.txt"));
}

}  // namespace
