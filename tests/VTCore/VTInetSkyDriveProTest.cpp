// The OneDrive for Business back end against the fake service: addresses, the probe and
// token refresh, moves and renames, identifiers learnt and kept, uploads from disk, the
// content host's redirect, encoded names and identifiers, and tokens kept out of the log.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "VTResultCodes.h"
#include "VTSiteWizardRules.h"
#include "backends/VTInetSkyDrivePro.h"
#include "support/CloudBackendTest.h"
#include "support/LogCapture.h"
#include "support/OneDriveBusinessBackendUnderTest.h"

using nlohmann::json;
using vttest::CloudFake;

namespace {

// The children of a folder of the fake's tree without the ones in its recycle bin.
json live(const json& children) {
    // Items deleted in the fake stay in its tree under a name containing " (trashed)", so a plain
    // look at a folder's children still finds them. Starting from an empty object lets a folder
    // with nothing left test as empty. One level is filtered: the children of a nested folder are
    // copied as they are.
    json out = json::object();
    for (const auto& [name, item] : children.items())
        if (name.find(" (trashed)") == std::string::npos) out[name] = item;
    return out;
}

// The fake, the profile and the home folder used below are inherited; the constructor picks the
// business service's settings for them. The helpers here add a second profile on the same fake, a
// download read back as text and a shorter way into the request journal.
class VTInetSkyDriveProTest : public vttest::CloudBackendTest<VTInetSkyDrivePro> {
protected:
    VTInetSkyDriveProTest() : CloudBackendTest(vttest::oneDriveBusinessFakeService()) {}
    // Request counts in the tests start from here. A test that counts the requests of a later step
    // has to clear the journal again itself.
    void SetUp() override { fake.clearJournal(); }
    // Gives a further site on the same fake service. Assign it to profile before calling engine()
    // when a test must not profit from identifiers learnt through the earlier profile.
    std::shared_ptr<VTSiteParams> newProfile() {
        return vttest::makeCloudProfile(vttest::oneDriveBusinessFakeService(), fake);
    }
    // The counter gives every download a file of its own (copy-1, copy-2), so a copy left by an
    // earlier call can never pass for the result of this one. A failed download is recorded
    // without ending the test, and the read still follows.
    std::string download(VTInet& e, const std::string& path) {
        const std::string copy = home.file("copy-" + std::to_string(++copies));
        EXPECT_EQ(0u, e.inetDownload(path, copy)) << path;
        return readText(copy);
    }
    // Callers leave part out to count by method alone, and name a piece of the address to single
    // out listings, probes or token requests.
    std::vector<json> requests(const std::string& method, const std::string& part = "") {
        return fake.requests(method, part);
    }

    int copies = 0;
};

TEST_F(VTInetSkyDriveProTest, RequestsGoOverTlsToTheHostWhateverTheProfileWrites) {
    struct Case {
        const char* host;
        const char* port;
        int tlsMode;
        const char* base;
    } cases[] = {
        {"tenant-my.sharepoint.com", "443", 0, "https://tenant-my.sharepoint.com"},
        {"https://tenant-my.sharepoint.com/personal/me_tenant_com", "443", 2, "https://tenant-my.sharepoint.com"},
        {"http://tenant-my.sharepoint.com/", "8443", 0, "https://tenant-my.sharepoint.com:8443"},
        {"tenant-my.sharepoint.com", "80", 0, "https://tenant-my.sharepoint.com:80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        auto p = newProfile();
        p->strSiteHostNameOrIP = c.host;
        p->strSitePort = c.port;
        p->iHttpSslMode = c.tlsMode;
        VTInetSkyDrivePro e(p);
        EXPECT_EQ(c.base, e.getBaseUrl());
        EXPECT_EQ(std::string(c.base) + "/_api/v1.0/me/drive", e.getRequestUrlWithEndpoint("drive"));
    }
    // The fake's profile has its TLS mode off: the service is still reached (over TLS only).
    fake.seed({{"docs", {{"a.txt", "a"}}}});
    auto e = engine();
    EXPECT_EQ((std::vector<std::string>{"docs"}), names(*e, "/"));
    for (const json& entry : fake.journal()) EXPECT_FALSE(entry.contains("tls_refused")) << entry.dump();
}

TEST_F(VTInetSkyDriveProTest, AMoveIsOneRequestCarryingTheNewNameAndFolder) {
    const json seeded = fake.seed({{"a", {{"x", "moved"}}}, {"b", json::object()}});
    // The seeded tree comes back with the identifier the fake gave each item. The move must name
    // its target folder by that identifier, not by its path.
    const std::string b = seeded["b"]["@id"];
    auto e = engine();
    ASSERT_EQ(0u, e->inetRename("/a/x", "/b/y"));
    // This has to be fatal, because the next line reads the first element. The count also rules
    // out a move sent as two requests, one for the folder and one for the name.
    ASSERT_EQ(1u, requests("PATCH").size());
    json body = json::parse(requests("PATCH")[0]["body"].get<std::string>());
    EXPECT_EQ("y", body["name"]);
    EXPECT_EQ(b, body["parentReference"]["id"]);
    EXPECT_EQ("moved", fake.tree()["b"]["children"]["y"]["data"]) << fake.tree().dump();
    // The tree shows what the service holds; this download shows that the engine itself can find
    // the item at its new path.
    EXPECT_EQ("moved", download(*e, "/b/y"));

    // In place: only the name.
    fake.clearJournal();
    ASSERT_EQ(0u, e->inetRename("/b/y", "/b/z"));
    ASSERT_EQ(1u, requests("PATCH").size());
    body = json::parse(requests("PATCH")[0]["body"].get<std::string>());
    // The whole body is compared, so a parentReference sent along with a rename inside the same
    // folder would fail here.
    EXPECT_EQ(json({{"name", "z"}}), body);
    EXPECT_EQ("moved", fake.tree()["b"]["children"]["z"]["data"]);
}

TEST_F(VTInetSkyDriveProTest, AMovedFolderLeavesNothingBehindUnderItsOldPath) {
    fake.seed({{"a", {{"x", {{"y", "moved"}}}}}});
    auto e = engine();
    // Listing the folder teaches the engine the identifiers below /a before the move. Without it
    // there would be no old entries that could survive the rename, and the test would prove
    // little.
    names(*e, "/a/x");
    ASSERT_EQ(0u, e->inetRename("/a", "/b"));
    // Identifiers stay with an item when it moves. If /a/x were still mapped, this upload would
    // reach the folder now at /b/x and overwrite its y with "stale", which the next check would
    // show.
    EXPECT_NE(0u, e->inetUpload("/a/x/y", local("s", "stale"))) << "the old path is gone";
    EXPECT_EQ("moved", fake.tree()["b"]["children"]["x"]["children"]["y"]["data"]);
    EXPECT_EQ("moved", download(*e, "/b/x/y"));
    // The old paths are built again from nothing. The new /a/x must get its own identifier, so
    // that the last upload makes a second y beside the moved one: "new" under /a and "moved" under
    // /b.
    ASSERT_EQ(0u, e->inetCreateDirectory("/a"));
    ASSERT_EQ(0u, e->inetCreateDirectory("/a/x"));
    ASSERT_EQ(0u, e->inetUpload("/a/x/y", local("y", "new")));
    const json tree = fake.tree();
    EXPECT_EQ("moved", tree["b"]["children"]["x"]["children"]["y"]["data"]) << tree.dump();
    EXPECT_EQ("new", tree["a"]["children"]["x"]["children"]["y"]["data"]) << tree.dump();
}

TEST_F(VTInetSkyDriveProTest, NothingIsSentIntoAFolderThatCannotBeFound) {
    fake.seed({{"docs", {{"a.txt", "a"}}}});
    auto e = engine();
    EXPECT_EQ(VT_E_INET_UPLOAD, e->inetUpload("/nope/x.txt", local("x", "x")));
    EXPECT_EQ(VT_E_INET_RENAME, e->inetRename("/docs/a.txt", "/nope/a.txt"));
    // Failing is not enough: the parent folder has to be looked up before anything is sent, so the
    // journal may hold no request that writes.
    EXPECT_TRUE(requests("PUT").empty());
    EXPECT_TRUE(requests("PATCH").empty());
    const json tree = fake.tree();
    // The root still holds docs alone. An upload that fell back to the root for want of a folder
    // identifier would make this 2.
    EXPECT_EQ(1u, tree.size()) << tree.dump();
    EXPECT_EQ("a", tree["docs"]["children"]["a.txt"]["data"]);
}

TEST_F(VTInetSkyDriveProTest, ANewFileIsKnownByItsIdentifierAtOnce) {
    fake.seed({{"docs", json::object()}});
    auto e = engine();
    // This teaches the engine the folder's identifier but cannot teach it the file's, which does
    // not exist yet. The file's identifier can then only come from the upload.
    names(*e, "/docs");
    ASSERT_EQ(0u, e->inetUpload("/docs/new.txt", local("n", "new")));
    fake.clearJournal();
    ASSERT_EQ(0u, e->inetDeleteFile("/docs/new.txt"));
    EXPECT_TRUE(requests("GET", "/children").empty()) << "no listing to find the new file";
    // The deleted file may still stand in the fake's recycle bin, hence the filtered view.
    EXPECT_TRUE(live(fake.tree()["docs"]["children"]).empty()) << fake.tree().dump();
}

TEST_F(VTInetSkyDriveProTest, OperationsLearnMissingIdentifiersFirst) {
    // Each case pairs an operation with a check of its effect. The check receives the live
    // children of /docs, except that the download case ignores them and reads the local file
    // instead.
    struct Case {
        const char* what;
        std::function<uint64_t(VTInet&)> run;
        std::function<bool(const json&)> done;
    } cases[] = {
        {"download", [&](VTInet& e) { return e.inetDownload("/docs/a.txt", home.file("d")); },
         [&](const json&) { return readText(home.file("d")) == "a"; }},
        {"create", [&](VTInet& e) { return e.inetCreateDirectory("/docs/new"); },
         [](const json& docs) { return docs.contains("new"); }},
        {"remove", [&](VTInet& e) { return e.inetRemoveDirectory("/docs/sub"); },
         [](const json& docs) { return !docs.contains("sub"); }},
        {"delete", [&](VTInet& e) { return e.inetDeleteFile("/docs/a.txt"); },
         [](const json& docs) { return !docs.contains("a.txt"); }},
        {"rename", [&](VTInet& e) { return e.inetRename("/docs/a.txt", "/docs/sub/b.txt"); },
         [](const json& docs) { return docs["sub"]["children"].contains("b.txt"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The tree is seeded again for each case because the cases consume it: "delete" and
        // "rename" both need a.txt, while "remove" and "rename" both need sub.
        fake.seed({{"docs", {{"a.txt", "a"}, {"sub", json::object()}}}});
        profile = newProfile();  // a site whose map knows only the root
        auto e = engine();
        EXPECT_EQ(0u, c.run(*e));
        EXPECT_TRUE(c.done(live(fake.tree()["docs"]["children"]))) << fake.tree().dump();
    }
}

TEST_F(VTInetSkyDriveProTest, DeletesAndRenamesCarryIfMatchForThatRequestOnly) {
    fake.seed({{"docs", {{"a.txt", "a"}, {"b.txt", "b"}, {"sub", json::object()}}}});
    auto e = engine();
    // The fault hits one DELETE. It makes an operation end in failure while the If-Match header is
    // in use, the moment at which a header kept by the engine could leak into the requests that
    // follow.
    fake.fault({{"method", "DELETE"}, {"status", 500}});
    EXPECT_EQ(VT_E_INET_DELETEFILE, e->inetDeleteFile("/docs/b.txt"));
    ASSERT_EQ(0u, e->inetRename("/docs/a.txt", "/docs/c.txt"));
    ASSERT_EQ(0u, e->inetRemoveDirectory("/docs/sub"));
    ASSERT_EQ(0u, e->inetDeleteFile("/docs/b.txt"));
    EXPECT_EQ((std::vector<std::string>{"c.txt"}), names(*e, "/docs"));
    // Entries without a method or headers fall back to empty values and take the second branch, so
    // the probes and listings between the changes are checked for a leftover header too.
    for (const json& entry : fake.journal()) {
        const std::string method = entry.value("method", "");
        const json headers = entry.value("headers", json::object());
        if (method == "DELETE" || method == "PATCH") EXPECT_EQ("*", headers.value("If-Match", "")) << entry.dump();
        else EXPECT_FALSE(headers.contains("If-Match")) << entry.dump();
    }
    // Three are the refused delete of b.txt, the removal of sub and the second delete of b.txt. A
    // fourth would mean that the refused one had been repeated within its own operation.
    EXPECT_EQ(3u, requests("DELETE").size());
}

TEST_F(VTInetSkyDriveProTest, EveryOperationAsksForTheDriveFirst) {
    fake.seed({{"docs", {{"a.txt", "a"}}}});
    auto e = engine();
    names(*e, "/docs");
    names(*e, "/docs");
    // Two listings give two probes: a probe that succeeded does not spare the next operation its
    // own.
    EXPECT_EQ(2u, requests("GET", "/_api/v1.0/me/drive").size());

    // A probe that fails for another reason than the token leaves the operation to run.
    fake.clearJournal();
    // The pattern ends in "$" so that it matches the probe's address but not the longer addresses
    // of items, which must go on working.
    fake.fault({{"method", "GET"}, {"path", "/me/drive$"}, {"status", 500}});
    EXPECT_EQ((std::vector<std::string>{"a.txt"}), names(*e, "/docs"));
    EXPECT_EQ("a", download(*e, "/docs/a.txt"));
    // One probe belongs to the listing, whose probe got the 500, and one to the download. The
    // failed probe is not sent a second time before its operation runs.
    EXPECT_EQ(2u, requests("GET", "/_api/v1.0/me/drive").size());
}

TEST_F(VTInetSkyDriveProTest, ARefusedTokenIsRefreshedWithoutAClientSecret) {
    fake.seed({{"docs", {{"a.txt", "a"}}}});
    auto e = engine();
    // This first listing runs with the token still valid, so the single refresh counted below
    // belongs to the listing after the expiry.
    names(*e, "/docs");
    fake.expireAccessTokens();
    EXPECT_EQ((std::vector<std::string>{"a.txt"}), names(*e, "/docs"));
    const auto refreshes = requests("POST", "/common/oauth2/token");
    ASSERT_EQ(1u, refreshes.size());
    EXPECT_EQ(200, refreshes[0]["status"]);
    const std::string form = refreshes[0]["body"];
    EXPECT_NE(std::string::npos, form.find("grant_type=refresh_token")) << form;
    EXPECT_NE(std::string::npos, form.find(vttest::kOneDriveBusinessClientId)) << form;
    // The form carries the client's identifier alone. A client_secret field, even an empty one,
    // would be found here.
    EXPECT_EQ(std::string::npos, form.find("client_secret")) << form;
    // The profile keeps the access token as the site password and the refresh token as the
    // certificate password. A refresh must replace the first, so that later operations use the new
    // token, and leave the second and the user name as they were.
    EXPECT_NE("at-odb-0", profile->GetSitePassword());
    EXPECT_FALSE(profile->GetSitePassword().empty());
    EXPECT_EQ("rt-odb-0", profile->GetSiteCertPassword());
    EXPECT_EQ("OneDriveBusinessUser", profile->strSiteUsername());
}

TEST_F(VTInetSkyDriveProTest, TheContentHostNeverSeesTheToken) {
    fake.seed({{"docs", {{"a.txt", "hello"}}}});
    auto e = engine();
    EXPECT_EQ("hello", download(*e, "/docs/a.txt"));
    // The loop checks just the requests that reached the content host. Without this flag it would
    // also pass if the download had never gone there.
    bool sawContent = false;
    for (const json& entry : fake.journal()) {
        if (entry.value("origin", "") != "content") continue;
        sawContent = true;
        EXPECT_FALSE(entry.value("headers", json::object()).contains("Authorization")) << entry.dump();
    }
    EXPECT_TRUE(sawContent);
}

TEST_F(VTInetSkyDriveProTest, NamesAndIdentifiersReachTheServiceEncoded) {
    // The identifier is made of characters with a meaning in addresses: a space, "#", "?", "&",
    // "=", "+" and "%". Left unencoded, "#" would cut the address short and "?" would start a
    // query.
    const std::string folderId = "f #1?&=+%x";
    fake.seed({{"odd", {{"@id", folderId}, {"q?x=1&y=2+3#4;5%41.txt", "reserved"}}}});
    auto e = engine();
    // The "%41" belongs to the name. Decoding it once too often, on the way in or out, would turn
    // it into "A".
    EXPECT_EQ((std::vector<std::string>{"q?x=1&y=2+3#4;5%41.txt"}), names(*e, "/odd"));
    EXPECT_EQ("reserved", download(*e, "/odd/q?x=1&y=2+3#4;5%41.txt"));
    // Here "%" is followed by a space, which is no valid escape, so code that took the name for
    // already encoded text would go wrong in another way than with "%41".
    ASSERT_EQ(0u, e->inetUpload("/odd/r&=+#?% .txt", local("r", "written")));
    ASSERT_EQ(0u, e->inetRename("/odd/r&=+#?% .txt", "/odd/s&=+#?% .txt"));
    const json odd = fake.tree()["odd"];
    // The folder still has its seeded identifier, so the upload and the rename went into this
    // folder and not into a new one of a similar name.
    EXPECT_EQ(folderId, odd["@id"]);
    EXPECT_EQ("written", odd["children"]["s&=+#?% .txt"]["data"]) << odd.dump();
}

TEST_F(VTInetSkyDriveProTest, ListedItemsTakeTheirKindSizeAndDates) {
    // The seeds set the type apart from the content. "Album" counts as a folder, while "folder" in
    // lower case does not, so that item stays a file of 3 bytes. The size of big.iso, 5368709120,
    // does not fit 32 bits; cut to them it would read 1073741824.
    fake.seed({{"items",
                {{"album", {{"data", ""}, {"attrs", {{"type", "Album"}}}}},
                 {"lower", {{"data", "abc"}, {"attrs", {{"type", "folder"}}}}},
                 {"big.iso", {{"data", ""}, {"attrs", {{"size", 5368709120LL}}}}},
                 {"sub", json::object()}}}});
    auto e = engine();
    std::vector<VTFileSystemObjectPtr> records;
    const std::vector<std::string> entries = names(*e, "/items", &records);
    // The loop below indexes both lists up to 3, so a wrong count has to end the test here.
    ASSERT_EQ(4u, records.size());
    struct Expected {
        const char* name;
        bool folder;
        uint64_t size;
    } expected[] = {{"album", true, 0}, {"big.iso", false, 5368709120ULL}, {"lower", false, 3}, {"sub", true, 0}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(expected[i].name, entries[i]);
        EXPECT_EQ(expected[i].folder, records[i]->isFolder());
        // Sizes are compared for files alone; the 0 in the folder rows is a filler.
        if (!expected[i].folder) {
            EXPECT_EQ(expected[i].size, records[i]->fileSize());
        }
        // The items were seeded moments ago, so their dates lie close to now. A UTC date read as
        // local time would be off by the zone's offset; abs() catches the error on either side of
        // UTC.
        const auto age = std::chrono::system_clock::now() - records[i]->GetModificationDate();
        EXPECT_LT(std::chrono::abs(age), std::chrono::hours(1)) << "the service's date, read as UTC";
    }
}

TEST_F(VTInetSkyDriveProTest, ALargeFolderIsListedPageByPage) {
    // 450 items: the service answers them in pages of 200, each naming the next.
    json big = json::object();
    std::vector<std::string> expected;
    for (int i = 0; i < 450; ++i) {
        char name[16];
        // Three padded digits make the order by name the same as the order by number (f010 before
        // f100), so the expected list needs no sorting.
        std::snprintf(name, sizeof name, "f%03d.txt", i);
        big[name] = "x";
        expected.push_back(name);
    }
    fake.seed({{"big", big}});
    auto e = engine();
    std::vector<VTFileSystemObjectPtr> records;
    EXPECT_EQ(expected, names(*e, "/big", &records));
    EXPECT_EQ(450u, records.size());
    // 450 items make pages of 200, 200 and 50. The first is asked for without a skiptoken, which
    // leaves two requests that carry one.
    EXPECT_EQ(2u, requests("GET", "skiptoken").size()) << "the two pages after the first";
    // Every item of a later page is known by its identifier.
    EXPECT_EQ("x", download(*e, "/big/f449.txt"));

    // A next page named on another host is never asked for: the token stays here, and
    // the listing fails rather than show a part of the folder.
    fake.clearJournal();
    const std::string elsewhere = fake.contentUrl("/_api/v1.0/me/Files/x/children?$skiptoken=1");
    // The answer is a well-formed empty page whose next link points to the content host. A count
    // of 10 keeps the fault in force if the listing is tried again, so a real page cannot slip in
    // and make it succeed.
    fake.fault({{"method", "GET"}, {"path", "children"}, {"status", 200}, {"count", 10},
                {"body", json{{"value", json::array()}, {"@odata.nextLink", elsewhere}}.dump()}});
    std::vector<std::string> entries;
    EXPECT_EQ(uint64_t(VT_E_INET_DIRECTORY), e->inetDirectory("/big", &entries, nullptr));
    EXPECT_TRUE(entries.empty());
    for (const json& entry : fake.journal()) EXPECT_NE("content", entry.value("origin", "")) << entry.dump();
}

TEST_F(VTInetSkyDriveProTest, ARenameOntoAnExistingFileReplacesIt) {
    fake.seed({{"docs", {{"a.txt", "source"}, {"b.txt", "target"}}}});
    auto e = engine();
    ASSERT_EQ(0u, e->inetRename("/docs/a.txt", "/docs/b.txt"));
    // The replaced file must be gone from the live view; one entry left means that neither the old
    // b.txt nor a.txt remains beside the result.
    const json docs = live(fake.tree()["docs"]["children"]);
    EXPECT_EQ(1u, docs.size()) << docs.dump();
    EXPECT_EQ("source", docs["b.txt"]["data"]) << docs.dump();
    EXPECT_EQ((std::vector<std::string>{"b.txt"}), names(*e, "/docs"));
    // The engine must now connect /docs/b.txt with the identifier of the renamed file. The
    // identifier of the replaced one would not deliver "source".
    EXPECT_EQ("source", download(*e, "/docs/b.txt"));
}

TEST_F(VTInetSkyDriveProTest, AFailedReplacementGivesTheOtherFileItsNameBack) {
    fake.seed({{"docs", {{"a.txt", "source"}, {"b.txt", "target"}}}});
    // With retries allowed, the failed PATCH could be sent again after the fault is used up and
    // succeed, and the path that restores the other file would not run.
    profile->iInetCmdRetryCnt = 0;
    auto e = engine();
    names(*e, "/docs");
    // The first PATCH meets the name in use, the second moves the other file aside, the
    // third (the rename itself) fails.
    fake.fault({{"method", "PATCH"}, {"skip", 2}, {"status", 500}});
    EXPECT_EQ(VT_E_INET_RENAME, e->inetRename("/docs/a.txt", "/docs/b.txt"));
    const json docs = live(fake.tree()["docs"]["children"]);
    EXPECT_EQ("source", docs["a.txt"]["data"]) << docs.dump();
    // The file set aside has to return to its own name with its own content. The fault is spent by
    // then, so the request that gives the name back goes through.
    EXPECT_EQ("target", docs["b.txt"]["data"]) << docs.dump();
    EXPECT_EQ(2u, docs.size()) << docs.dump();
}

TEST_F(VTInetSkyDriveProTest, UploadsRunInBoundedMemory) {
    // Samples the heap at each progress call, while the upload is under way; measuring after the
    // upload would miss a buffer already freed.
    struct Measured : VTInetSkyDrivePro {
        using VTInetSkyDrivePro::VTInetSkyDrivePro;
        void onTransfer(int direction, int64_t bytes, int percent, const char* data, size_t size,
                        int* cancel) override {
            VTInetSkyDrivePro::onTransfer(direction, bytes, percent, data, size, cancel);
            // glibc counts large blocks, which it maps separately, in hblkhd and the others in
            // uordblks. A buffer for the whole file would show up in hblkhd, so the two are added.
            const struct mallinfo2 m = mallinfo2();
            peak = std::max(peak, m.uordblks + m.hblkhd);
        }
        size_t peak = 0;
    };
    constexpr size_t kSize = 48u << 20;
    const std::string path = home.file("large.bin");
    {
        // The inner scope closes the stream, so the file is complete on disk, and frees the 1 MiB
        // block before the baseline is taken. The file is 48 such blocks, each filled with the
        // next letter.
        std::ofstream out(path, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (size_t i = 0; i < kSize / block.size(); ++i) {
            std::fill(block.begin(), block.end(), static_cast<char>('a' + i % 26));
            out << block;
        }
    }
    auto e = std::make_shared<Measured>(profile);
    // Connecting and listing first moves the one-time allocations of the first operation ahead of
    // the baseline.
    names(*e, "/");
    const struct mallinfo2 before = mallinfo2();
    ASSERT_EQ(0u, e->inetUpload("/large.bin", path));
    const size_t baseline = before.uordblks + before.hblkhd;
    // The margin is a quarter of the file, 12 MiB of 48. Buffers for single pieces fit in it, a
    // copy of the whole file does not.
    EXPECT_LT(e->peak, baseline + kSize / 4) << "the file is sent from disk, not from memory";
    VTFileSystemObjectPtr record;
    ASSERT_EQ(0u, e->inetGetProperties("/large.bin", &record));
    ASSERT_TRUE(record);
    EXPECT_EQ(kSize, record->fileSize());
}

TEST_F(VTInetSkyDriveProTest, TokensNeverReachTheLog) {
    // The fake must know these tokens, or the first request would be refused. Their texts are
    // distinctive, so finding one in a log line cannot be chance.
    fake.addTokens({"at-odb-secret-1"}, {"rt-odb-secret-2"});
    profile->SetSitePassword("at-odb-secret-1");
    profile->SetSiteCertPassword("rt-odb-secret-2");
    profile->bInetTraceProtocol = true;
    fake.seed({{"docs", {{"a.txt", "a"}}}});
    vttest::LogCapture log(2);
    {
        // The inner scope releases this reference to the engine before the log is read. The
        // operations cover listing, upload, download, a replacing rename and a delete, with an
        // expiry in between that brings a refresh into the trace.
        auto e = engine();
        EXPECT_EQ((std::vector<std::string>{"a.txt"}), names(*e, "/docs"));
        fake.expireAccessTokens();
        EXPECT_EQ(0u, e->inetUpload("/docs/b.txt", local("b", "b")));
        EXPECT_EQ("a", download(*e, "/docs/a.txt"));
        EXPECT_EQ(0u, e->inetRename("/docs/b.txt", "/docs/a.txt"));
        EXPECT_EQ(0u, e->inetDeleteFile("/docs/a.txt"));
    }
    std::vector<std::string> secrets = {"at-odb-secret-1", "rt-odb-secret-2"};
    for (const json& entry : fake.journal()) {
        const std::string auth = entry.value("headers", json::object()).value("Authorization", "");
        // Skips the 7 characters of "Bearer " to get the bare token. This collects the tokens
        // handed out by the refresh, which the test cannot know beforehand; requests without the
        // header give an empty text and are passed over.
        if (auth.size() > 7) secrets.push_back(auth.substr(7));
    }
    // Two tokens are written above, so more than 3 means that at least two came from the journal.
    // Together with the next check it keeps the search from passing on an empty list or an empty
    // log.
    ASSERT_GT(secrets.size(), 3u);
    ASSERT_TRUE(log.contains("Authorization")) << "the trace was written";
    for (const std::string& line : log.lines())
        for (const std::string& secret : secrets) EXPECT_EQ(std::string::npos, line.find(secret)) << line;
}

TEST_F(VTInetSkyDriveProTest, AProfileAsTheWizardStoresItReachesTheService) {
    fake.seed({{"docs", {{"a.txt", "a"}}}});
    auto site = std::make_shared<VTSiteParams>();
    site->setDefaultValuesForServerType(VTServerTypeSkyDrivePro, true);
    site->strSiteName = "Work files";
    site->strSiteGUID = VTSiteParams::CreateGUID();
    VTSiteWizardRules::HostPage page;
    // The port is written into the host field, as a user might type it, so storing the page has to
    // take the two apart for the engine to reach the fake.
    page.host = "127.0.0.1:" + vttest::oneDriveBusinessFakePort(fake);
    // The access token and the refresh token travel in the user field, separated by "|".
    page.user = "at-odb-0|rt-odb-0";
    ASSERT_EQ("", VTSiteWizardRules::storeHostPage(*site, page));
    std::shared_ptr<VTInet> e = site->createInetEngine();
    // The engine is chosen by the profile's server type. The check is fatal because the following
    // lines dereference the pointer.
    ASSERT_TRUE(std::dynamic_pointer_cast<VTInetSkyDrivePro>(e));
    EXPECT_EQ((std::vector<std::string>{"docs"}), names(*e, "/"));
    EXPECT_EQ("a", download(*e, "/docs/a.txt"));
}

}  // namespace
