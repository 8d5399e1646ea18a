// The Dropbox back end against the fake Dropbox service: uploads in one request and in
// pieces, the token rule, replacing renames, listings and the service's date form.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "VTInetCloud.h"
#include "VTResultCodes.h"
#include "backends/VTInetDropBox.h"
#include "support/CloudBackendTest.h"
#include "support/DropboxBackendUnderTest.h"
#include "support/LogCapture.h"

using vttest::CloudFake;

namespace {

// Each test runs against a fake holding one file in /a and one in /b. Tests act through an engine,
// then compare the fake's journal, its tree or a downloaded copy with what they expect.
class VTInetDropBoxTest : public vttest::CloudBackendTest<VTInetDropBox> {
protected:
    VTInetDropBoxTest() : CloudBackendTest(vttest::dropboxFakeService()) {}
    void SetUp() override {
        fake.seed({{"a", {{"x.txt", "content of x"}}}, {"b", {{"y.txt", "content of y"}}}});
        // The tests count requests, so the journal has to start empty once the tree is in place.
        fake.clearJournal();
    }
    // The limits are set through a static call and would carry over into the next test, so they
    // are set back to 0 after each one.
    void TearDown() override { VTInetDropBox::setUploadLimitsForTesting(0, 0); }
    // Uploads and downloads share the counter, so each call gets a new file name and never reads
    // back an earlier copy.
    std::string writeLocal(const std::string& text) { return local("upload-" + std::to_string(++counter), text); }
    // A failed download gives the text "<failed>", so it can't pass for an empty file when
    // contents are compared.
    std::string download(VTInet& b, const std::string& path) {
        const std::string copy = home.file("down-" + std::to_string(++counter));
        if (b.inetDownload(path, copy) != 0) return "<failed>";
        return readText(copy);
    }
    // The i / 13 term shifts the letters every 13 bytes. With 7 * i alone the text would repeat
    // every 26 bytes; with it, byte 0 is 'a' and byte 26 is 'c'. Bytes 300 apart always differ, so
    // neighbouring 300-byte pieces that trade places change the content.
    static std::string pattern(size_t size) {
        std::string s(size, '\0');
        for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
        return s;
    }

    int counter = 0;
};

TEST_F(VTInetDropBoxTest, FilesUpToTheLimitGoInOneRequestLargerOnesInPieces) {
    // The first value is the largest size sent in one request, the second the piece size. 1000
    // bytes still go whole; 1001 become 300 + 300 + 300 + 101.
    VTInetDropBox::setUploadLimitsForTesting(1000, 300);
    auto b = engine();
    const std::string atLimit = pattern(1000), above = pattern(1001);
    ASSERT_EQ(0u, b->inetUpload("/a/limit.bin", writeLocal(atLimit)));
    EXPECT_EQ(1u, fake.requests("PUT", "/1/files_put/dropbox/a/limit.bin").size());
    EXPECT_TRUE(fake.requests("PUT", "/1/chunked_upload").empty());
    EXPECT_EQ(atLimit, download(*b, "/a/limit.bin"));

    fake.clearJournal();
    ASSERT_EQ(0u, b->inetUpload("/a/above.bin", writeLocal(above)));
    EXPECT_TRUE(fake.requests("PUT", "/1/files_put").empty());
    auto pieces = fake.requests("PUT", "/1/chunked_upload");
    ASSERT_EQ(4u, pieces.size());
    // The first piece has no upload_id to name yet, so it goes to the bare path; the later ones
    // carry offsets 300, 600 and 900, the bytes sent before them.
    EXPECT_EQ("/1/chunked_upload", pieces[0]["path"]);
    for (int i = 1; i < 4; ++i)
        EXPECT_NE(std::string::npos, pieces[i]["path"].get<std::string>().find("&offset=" + std::to_string(i * 300)))
            << pieces[i]["path"];
    EXPECT_EQ(101, pieces[3]["body_size"]);
    auto commits = fake.requests("POST", "/1/commit_chunked_upload/dropbox/a/above.bin?upload_id=");
    ASSERT_EQ(1u, commits.size());
    EXPECT_EQ(0, commits[0]["body_size"]) << "the commit carries no piece of its own";
    EXPECT_EQ(above, download(*b, "/a/above.bin"));
}

// An upload in pieces stops at the first piece the service does not take as sent, and
// commits nothing; the next attempt starts a new upload.
TEST_F(VTInetDropBoxTest, APieceTheServiceDoesNotConfirmStopsTheUpload) {
    // 150 bytes exceed the limit of 100 and go as pieces of 40, 40, 40 and 30 at offsets 0, 40, 80
    // and 120. The faults below hit the first, the last and the third of them.
    VTInetDropBox::setUploadLimitsForTesting(100, 40);
    // Without retries the one faulted reply decides the result of the upload.
    profile->iInetCmdRetryCnt = 0;
    // The text in what also selects the extra check in the loop, so the first entry's text and
    // that comparison must change together.
    struct Case {
        const char* what;
        nlohmann::json fault;
    } cases[] = {
        {"first reply without upload_id",
         {{"origin", "content"}, {"method", "PUT"}, {"path", "^/1/chunked_upload$"}, {"status", 200}, {"body", R"({"offset":40})"}}},
        {"the last piece confirmed at another offset",
         {{"origin", "content"}, {"method", "PUT"}, {"path", "offset=120"}, {"status", 200}, {"body", R"({"upload_id":"u","offset":7})"}}},
        {"a piece answered 400",
         {{"origin", "content"}, {"method", "PUT"}, {"path", "offset=80"}, {"status", 400}, {"body", R"({"error":"misaligned","offset":40})"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.clearJournal();
        // No call removes the fault again; the second upload below relies on it being used up by
        // the first.
        fake.fault(c.fault);
        auto b = engine();
        const std::string data = pattern(150);
        EXPECT_EQ(VT_E_INET_UPLOAD, b->inetUpload("/a/big.bin", writeLocal(data)));
        EXPECT_TRUE(fake.requests("POST", "commit_chunked_upload").empty());
        EXPECT_EQ(std::vector<std::string>{"x.txt"}, names(*b, "/a"));
        if (std::string(c.what) == "first reply without upload_id") {
            EXPECT_EQ(1u, fake.requests("PUT", "/1/chunked_upload").size()) << "no piece after a missing upload_id";
        }

        fake.clearJournal();
        ASSERT_EQ(0u, b->inetUpload("/a/big.bin", writeLocal(data)));
        auto pieces = fake.requests("PUT", "/1/chunked_upload");
        ASSERT_FALSE(pieces.empty());
        EXPECT_EQ("/1/chunked_upload", pieces[0]["path"]) << "a new upload";
        EXPECT_EQ(data, download(*b, "/a/big.bin"));
        // The next case expects x.txt alone in /a after its failed upload, so the finished file
        // has to go.
        ASSERT_EQ(0u, b->inetDeleteFile("/a/big.bin"));
    }
}

TEST_F(VTInetDropBoxTest, ARefusedTokenIsRefreshedWithTheStoredRefreshToken) {
    profile = vttest::makeCloudProfile(vttest::dropboxFakeService(), fake, "at-old", "rt-kept");
    // The first listing request now meets a refused token, which makes the engine refresh it and
    // ask again within the same call.
    fake.expireAccessTokens();
    auto b = engine();
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), names(*b, "/"));
    auto refreshes = fake.requests("POST", "/1/oauth2/token");
    ASSERT_EQ(1u, refreshes.size());
    EXPECT_NE(std::string::npos, refreshes[0]["body"].get<std::string>().find("refresh_token=rt-kept"));
    // The user name holds both tokens as "access|refresh". The part from the bar on must stay as
    // it was, the part before it must be new, and the password must be "Bearer " plus that new
    // part.
    const std::string user = profile->strSiteUsername();
    EXPECT_EQ("|rt-kept", user.substr(user.find('|'))) << "the refresh token stays stored";
    EXPECT_NE("at-old", user.substr(0, user.find('|')));
    EXPECT_EQ("Bearer " + user.substr(0, user.find('|')), profile->GetSitePassword());
}

TEST_F(VTInetDropBoxTest, MovesGiveTheItemItsNewFolderAndName) {
    auto b = engine();
    ASSERT_EQ(0u, b->inetRename("/a/x.txt", "/b/z.txt"));
    EXPECT_EQ(1u, fake.requests("POST", "/1/fileops/move").size());
    EXPECT_EQ((std::vector<std::string>{"y.txt", "z.txt"}), names(*b, "/b"));
    EXPECT_EQ("content of x", download(*b, "/b/z.txt"));
}

// An editor saves by writing a new file and renaming it over the old one.
TEST_F(VTInetDropBoxTest, ARenameOntoAnExistingFileReplacesIt) {
    // The name is taken, so the engine has to move the old file aside first. A listing of y.txt
    // alone also shows that nothing set aside is left in the folder.
    auto b = engine();
    ASSERT_EQ(0u, b->inetRename("/a/x.txt", "/b/y.txt"));
    EXPECT_EQ((std::vector<std::string>{"y.txt"}), names(*b, "/b"));
    EXPECT_TRUE(names(*b, "/a").empty());
    EXPECT_EQ("content of x", download(*b, "/b/y.txt"));
}

TEST_F(VTInetDropBoxTest, AReplacingRenameThatFailsPutsTheOldFileBack) {
    // A retry could get past the single 500 and complete the rename, so none is allowed.
    profile->iInetCmdRetryCnt = 0;
    // The first move is refused for the existing name; the one after the old file moved
    // aside fails.
    fake.fault({{"method", "POST"}, {"path", "from_path=%2Fa%2Fx.txt"}, {"skip", 1}, {"status", 500}});
    auto b = engine();
    EXPECT_EQ(VT_E_INET_RENAME, b->inetRename("/a/x.txt", "/b/y.txt"));
    EXPECT_EQ((std::vector<std::string>{"y.txt"}), names(*b, "/b"));
    EXPECT_EQ("content of y", download(*b, "/b/y.txt"));
    EXPECT_EQ("content of x", download(*b, "/a/x.txt"));
}

// Only the entries that lie directly in the listed folder are its children, whatever
// their last path component says; the others are skipped and logged.
TEST_F(VTInetDropBoxTest, ListingsSkipEntriesOutsideTheListedFolder) {
    // The folder is compared without regard to case, so "/HOSTILE/Other Case.txt" counts as a
    // child. The entries in /elsewhere, in /hostile/sub and in the root are skipped, which makes
    // the three log lines expected below.
    const std::string listing = R"({"path": "/hostile", "is_dir": true, "contents": [
        {"path": "/hostile/in.txt", "is_dir": false, "bytes": 1},
        {"path": "/elsewhere/outside.txt", "is_dir": false, "bytes": 2},
        {"path": "/hostile/sub/deeper.txt", "is_dir": false, "bytes": 3},
        {"path": "/outside-root.txt", "is_dir": false, "bytes": 4},
        {"path": "/HOSTILE/Other Case.txt", "is_dir": false, "bytes": 5}]})";
    fake.fault({{"method", "GET"}, {"path", "^/1/metadata/dropbox/hostile\\?"}, {"status", 200}, {"body", listing}});
    vttest::LogCapture log;
    auto b = engine();
    std::vector<std::string> entries;
    ASSERT_EQ(0u, b->inetDirectory("/hostile", &entries, nullptr));
    EXPECT_EQ((std::vector<std::string>{"in.txt", "Other Case.txt"}), entries);
    EXPECT_EQ(3, log.count("outside the listed folder"));
}

TEST_F(VTInetDropBoxTest, ListingsReadTheServiceRecords) {
    // 5368709120 needs more than 32 bits. 01:55:38 +0400 on 20 July is the same moment as 21:55:38
    // UTC on 19 July. A missing or unreadable date gives an empty one and not an error, and the
    // deleted entry gives no record.
    const std::string listing = R"({"path": "/l", "is_dir": true, "contents": [
        {"path": "/l/big.bin", "is_dir": false, "bytes": 5368709120, "modified": "Tue, 19 Jul 2011 21:55:38 +0000"},
        {"path": "/l/east.txt", "is_dir": false, "bytes": 1, "modified": "Wed, 20 Jul 2011 01:55:38 +0400"},
        {"path": "/l/undated.txt", "is_dir": false, "bytes": 2},
        {"path": "/l/bad date.txt", "is_dir": false, "bytes": 3, "modified": "19 Jul 2011"},
        {"path": "/l/caf\u00e9 & #?=+%", "is_dir": true, "bytes": 0, "modified": "Tue, 19 Jul 2011 21:55:38 +0000"},
        {"path": "/l/gone.txt", "is_dir": false, "is_deleted": true, "bytes": 4}]})";
    fake.fault({{"method", "GET"}, {"path", "^/1/metadata/dropbox/l\\?"}, {"status", 200}, {"body", listing}});
    auto b = engine();
    std::vector<std::string> entries;
    std::vector<VTFileSystemObjectPtr> records;
    ASSERT_EQ(0u, b->inetDirectory("/l", &entries, &records));
    const platform::Date july19{std::chrono::seconds(1311112538)};
    struct Expected {
        std::string name;
        bool folder;
        uint64_t size;
        platform::Date modified;
    } expected[] = {
        {"big.bin", false, 5368709120ULL, july19},
        {"east.txt", false, 1, july19},
        {"undated.txt", false, 2, platform::Date{}},
        {"bad date.txt", false, 3, platform::Date{}},
        {"caf\xc3\xa9 & #?=+%", true, 0, july19},
    };
    // The loop indexes expected by record, so a wrong count must end the test here.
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
}

TEST_F(VTInetDropBoxTest, AFolderOfMoreThanTenThousandItemsLists) {
    nlohmann::json many = nlohmann::json::object();
    for (int i = 0; i < 10001; ++i) many["f" + std::to_string(i)] = "";
    fake.seed({{"many", many}});
    auto b = engine();
    EXPECT_EQ(10001u, names(*b, "/many").size());
}

TEST_F(VTInetDropBoxTest, ReservedCharactersInNamesReachTheServiceEncoded) {
    auto b = engine();
    // Left unescaped, '?' and '#' would cut the URL path short, '&' and '=' would split the form
    // fields of the rename, '+' could turn into a space and "%41" into "A".
    const std::string name = "/a/q?x=1&y=2+3#4;5%41.txt";
    ASSERT_EQ(0u, b->inetUpload(name, writeLocal("reserved")));
    // The service's own tree is read too, because a name garbled the same way on upload and
    // download would still round-trip.
    auto tree = fake.tree().dump();
    EXPECT_NE(std::string::npos, tree.find("q?x=1&y=2+3#4;5%41.txt")) << tree;
    EXPECT_EQ("reserved", download(*b, name));
    ASSERT_EQ(0u, b->inetRename(name, "/b/r&=+#?.txt"));
    EXPECT_EQ("reserved", download(*b, "/b/r&=+#?.txt"));
}

TEST_F(VTInetDropBoxTest, TokensNeverReachTheLog) {
    VTInetDropBox::setUploadLimitsForTesting(1000, 300);
    profile = vttest::makeCloudProfile(vttest::dropboxFakeService(), fake, "at-db-secret-1", "rt-db-secret-2");
    profile->bInetTraceProtocol = true;
    vttest::LogCapture log(2);
    {
        auto b = engine();
        EXPECT_EQ(0u, b->inetUpload("/a/small.bin", writeLocal(pattern(10))));
        // Expiring the token between the uploads puts a refresh into the trace, besides the upload
        // in one request, the one in pieces and the replacing rename.
        fake.expireAccessTokens();
        EXPECT_EQ(0u, b->inetUpload("/a/large.bin", writeLocal(pattern(1001))));
        EXPECT_EQ(pattern(1001), download(*b, "/a/large.bin"));
        EXPECT_EQ(0u, b->inetRename("/a/large.bin", "/a/small.bin"));
    }
    std::vector<std::string> secrets = {"at-db-secret-1", "rt-db-secret-2", "dbappsecret0001"};
    for (const auto& entry : fake.journal()) {
        // "Bearer " is 7 characters long, so the rest is the token, including those issued during
        // the run. Shorter values are left out: an empty secret would be found in every line.
        const std::string auth = entry.contains("headers") ? entry["headers"].value("Authorization", "") : "";
        if (auth.size() > 7) secrets.push_back(auth.substr(7));
    }
    // More than the three fixed entries means the journal did supply tokens; with the check for a
    // non-empty log it keeps the search below from passing on nothing.
    ASSERT_GT(secrets.size(), 3u);
    ASSERT_FALSE(log.lines().empty());
    for (const std::string& line : log.lines())
        for (const std::string& secret : secrets) EXPECT_EQ(std::string::npos, line.find(secret)) << line;
}

}  // namespace
