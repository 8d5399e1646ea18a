// The machinery shared by the cloud back ends, run against the shared fake cloud service
// through a small back end written for it (the fake's "generic" service).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "VTDate.h"
#include "VTInetCloud.h"
#include "VTInetEngine.h"
#include "VTInetOAuth2.h"
#include "VTResultCodes.h"
#include "VTSiteParams.h"
#include "platform/netkit/FormEncoding.h"
#include "support/CloudFake.h"
#include "support/LogCapture.h"
#include "support/TestHome.h"

namespace nk = platform::netkit;
using vttest::CloudFake;

namespace {

// The JSON component with its events passed to the back end.
using GenericEngine = VTInetEngine<nk::JsonComponent, VTInet>;

// A back end of the fake's generic service, built on the shared machinery.
class GenericCloud : public VTInetCloud {
public:
    // Describes the service to the shared machinery. Tokens live in the profile's two password
    // fields, which the fixture's storeTokens fills, and the root has the fixed identifier "0", so
    // its listing can be requested before anything has been learnt.
    static VTCloudService service() {
        VTCloudService s;
        s.backendClass = "GenericCloud";
        s.tokenLayout = VTCloudTokenLayout::PasswordFields;
        s.userNamePlaceholder = "GenericCloudUser";
        s.rootId = "0";
        s.missingDateIsNow = true;
        return s;
    }
    // The back end keeps only a reference to the fake, so the fake must outlive it; the fixture
    // owns the fake and each test owns its back ends.
    GenericCloud(std::shared_ptr<VTSiteParams> params, const CloudFake& fake)
        : VTInetCloud(std::move(params), service()), fake_(fake), engine_(this) {}
    // Shutting down here, and not in the base destructor, matters because engine_ and the
    // overrides of this class still exist at this point.
    ~GenericCloud() override { shutdown(); }

    nk::JsonComponent& jsonEngine() override { return engine_; }
    std::string description() const override { return "GenericCloud"; }

    using VTInetCloud::inetGetElementValue;
    using VTInetCloud::inetFSOFromJSON;

protected:
    // The order is identifier, name, size, creation date, modification date and trash mark, each
    // being the member name in the service's JSON items.
    VTCloudItemKeys itemKeys() const override {
        return {"id", "name", "size", "created_at", "modified_at", "trashed"};
    }
    // An item without a type reads as empty text and so counts as a file.
    bool inetItemIsFolder(const std::string& path) override { return inetGetElementValue(path + "/type", "") == "folder"; }
    void inetConfigureOAuth(VTInetOAuth2& oauth) override {
        oauth.setClientId(serviceSetting("GenericClientID"));
        oauth.setClientSecret(serviceSetting("GenericClientSecret"));
        oauth.setServerTokenURL(fake_.apiUrl("/oauth2/token"));
    }
    // A small request that needs a valid token. When the service refuses it, the connect fails
    // with VT_E_INET_CONNECT.
    void inetProbe() override { engine_.jsonRequest("GET", api("/2/account")); }

    uint64_t inetDirectoryEx() override {
        // The shared code finds the identifier and calls back with it; the callback sends the
        // request and returns where in the reply the entries are. It must use the id it is handed,
        // since it can be called again with a new one when the old one answers 404.
        return inetListFolder([&](const std::string& id) {
            engine_.jsonRequest("GET", api("/2/items/" + nk::percentEncode(id) + "/children"));
            return std::string("/json/entries");
        });
    }
    uint64_t inetGetPropertiesEx(VTFileSystemObjectPtr* out) override {
        return inetPropertiesOfItem(out, [&](const std::string& id) {
            engine_.jsonRequest("GET", api("/2/items/" + nk::percentEncode(id)));
            // Here the whole reply is the item, so the path is the root of the document and not a
            // list inside it.
            return std::string("/json");
        });
    }
    // Replaces the content of an item that still exists, or else creates a new file in the parent
    // folder. The target is checked with the service first, so a remembered identifier is not
    // trusted blindly.
    uint64_t inetUploadEx() override {
        return cloudHook("inetUploadEx", VT_E_INET_UPLOAD, [&]() -> uint64_t {
            // The whole file is read into memory before any request is sent, which suits the small
            // files of these tests.
            std::ifstream in(strInetLocalCachePathAndName, std::ios::binary);
            std::stringstream body;
            body << in.rdbuf();
            const std::string raw = strInetRemotePathAndNameRAW;
            // Answers an identifier only when the item can still take new content; a deleted or
            // trashed item gives no target, and the upload goes on to create a new file.
            auto target = inetUploadTarget(raw, [&](const std::string& id) {
                engine_.jsonRequest("GET", api("/2/items/" + nk::percentEncode(id)));
                return std::string("/json");
            });
            if (!target) {
                // Learn the folder's children (and so the folder's own identifier).
                if (!pathMap()->lookup(raw)) inetCacheParentDir();
                // Asked again because the listing may have found an existing item of this name,
                // which has to be replaced and not duplicated.
                target = inetUploadTarget(raw, [&](const std::string& id) {
                    engine_.jsonRequest("GET", api("/2/items/" + nk::percentEncode(id)));
                    return std::string("/json");
                });
            }
            if (target) {
                // The item keeps its identifier and gets new content.
                engine_.jsonRequest("PUT", api("/2/items/" + nk::percentEncode(*target) + "/content"), body.str(),
                                    "application/octet-stream");
            } else {
                // For "/docs/a.txt" the last slash is at 5, so the folder part is "/docs" and the
                // name is "a.txt".
                const size_t slash = raw.rfind('/');
                auto parent = pathMap()->lookup(VTInetPathMap::folderKey(raw.substr(0, slash)));
                if (!parent) throw std::runtime_error("No identifier is known for the folder");
                // The name is part of the query, so it is percent-encoded; a bare "&" in a file
                // name would otherwise end the parameter early.
                engine_.jsonRequest("POST",
                                    api("/2/items/" + nk::percentEncode(*parent) +
                                        "/files?name=" + nk::percentEncode(raw.substr(slash + 1))),
                                    body.str(), "application/octet-stream");
            }
            // The reply carries the item's identifier. Remembering it replaces a stale entry, so
            // the next upload to this path starts from the right item.
            pathMap()->set(raw, inetGetElementValue("/json/id", ""));
            return 0;
        });
    }
    uint64_t inetDeleteFileEx() override {
        return cloudHook("inetDeleteFileEx", VT_E_INET_DELETEFILE, [&]() -> uint64_t {
            // The identifier is looked up for the path and handed to the callback, as for
            // listings.
            inetRequestById(strInetRemotePathAndNameRAW, [&](const std::string& id) {
                engine_.jsonRequest("DELETE", api("/2/items/" + nk::percentEncode(id)));
            });
            // Forgetting the path after the request keeps later operations from aiming at the
            // deleted item.
            pathMap()->remove(strInetRemotePathAndNameRAW);
            return 0;
        });
    }

private:
    std::string api(const std::string& path) const { return fake_.apiUrl(path); }
    const CloudFake& fake_;
    GenericEngine engine_;
};

// Gives each test a fake service holding a small tree, a stored site profile with valid tokens,
// and a record of the waits that retries asked for. Back ends made by one test share the profile,
// and with it the tokens.
class VTInetCloudTest : public ::testing::Test {
protected:
    void SetUp() override {
        VTInetCloud::setServiceSettingForTesting("GenericClientID", "generic-client");
        // The plus, ampersand and equals signs have a meaning in form bodies, so a secret sent
        // without encoding would arrive changed.
        VTInetCloud::setServiceSettingForTesting("GenericClientSecret", "s+cret&=");
        // The fake's certificate is accepted only because its own authority file is named here.
        nk::HttpComponent::setTrustedAuthoritiesFileForTesting(fake.caFile());
        // Retries report their wait here and do not sleep, so tests stay quick and can check the
        // exact durations.
        VTInetCloud::setRetryWaitForTesting([this](std::chrono::milliseconds wait) { waits.push_back(wait); });
        profile = std::make_shared<VTSiteParams>();
        profile->strSiteName = "Generic";
        profile->strSiteGUID = VTSiteParams::CreateGUID();
        profile->strSiteServerType = "12";
        profile->strSiteHostNameOrIP = "127.0.0.1";
        // One retry means that a request is sent at most twice, which the fault counts in the
        // tests build on.
        profile->iInetCmdRetryCnt = 1;
        // The same pair is registered with the fake and stored in the profile; if they differed,
        // the first request would already be refused.
        fake.addTokens({"at-seed-A0"}, {"R+0/x=&y"});
        storeTokens("at-seed-A0", "R+0/x=&y");
        // The "@id" entry fixes the identifier of docs, so tests can look for d1 in request paths.
        // The nested folders serve the test that learns identifiers level by level.
        fake.seed({{"docs", {{"@id", "d1"}, {"a.txt", "hello"}, {"one", {{"two", {{"three", {{"deep.txt", "deep"}}}}}}}}}});
        fake.clearJournal();
    }
    void TearDown() override {
        // The hook captures the fixture, so leaving it installed would let a later retry write
        // into a destroyed object. The other two calls undo settings that are likewise shared by
        // the whole process.
        VTInetCloud::setRetryWaitForTesting(nullptr);
        nk::HttpComponent::setTrustedAuthoritiesFileForTesting("");
        VTInetCloud::clearServiceSettingsForTesting();
    }
    // The access token goes in the site password and the refresh token in the certificate
    // password, matching the PasswordFields layout.
    void storeTokens(const std::string& access, const std::string& refresh) {
        profile->SetSitePassword(access);
        profile->SetSiteCertPassword(refresh);
    }
    std::unique_ptr<GenericCloud> backend() { return std::make_unique<GenericCloud>(profile, fake); }
    // The return value is optional: tests that check only the entries leave the pointer out.
    std::vector<std::string> names(GenericCloud& b, const std::string& path, uint64_t* result = nullptr) {
        std::vector<std::string> entries;
        uint64_t r = b.inetDirectory(path, &entries, nullptr);
        if (result) *result = r;
        return entries;
    }
    size_t tokenRequests() { return fake.requests("POST", "/oauth2/token").size(); }
    // The same file is overwritten on every call, so a path from an earlier call shows the newest
    // text.
    std::string writeLocal(const std::string& text) {
        const std::string path = home.file("upload.txt");
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    vttest::TestHome home;
    CloudFake fake;
    std::shared_ptr<VTSiteParams> profile;
    std::vector<std::chrono::milliseconds> waits;
};

TEST_F(VTInetCloudTest, AnExpiredAccessTokenIsRefreshedOnceAndBothOperationsSucceed) {
    auto b = backend();
    EXPECT_EQ((std::vector<std::string>{"a.txt", "one"}), names(*b, "/docs"));
    // The profile still holds the old token, so the next listing is refused first and has to
    // recover by itself.
    fake.expireAccessTokens();
    uint64_t result = 1;
    EXPECT_EQ((std::vector<std::string>{"a.txt", "one"}), names(*b, "/docs", &result));
    EXPECT_EQ(0u, result);
    EXPECT_EQ(1u, tokenRequests());
    EXPECT_NE("at-seed-A0", profile->GetSitePassword()) << "the new access token is stored";
    EXPECT_EQ("R+0/x=&y", profile->GetSiteCertPassword()) << "a reply without a refresh token keeps the stored one";
    // The stored profile holds the new token too.
    auto stored = VTSiteParams::initFromFile("Generic");
    ASSERT_TRUE(stored);
    EXPECT_EQ(profile->GetSitePassword(), stored->GetSitePassword());
}

TEST_F(VTInetCloudTest, RefreshFormValuesArriveIntact) {
    fake.setRefreshBehaviour(false, true);
    // An empty access token makes the connect refresh before anything else, which gives exactly
    // one token request to look at.
    storeTokens("", "R+0/x=&y");
    auto b = backend();
    ASSERT_EQ(0u, b->inetConnect());
    auto requests = fake.requests("POST", "/oauth2/token");
    ASSERT_EQ(1u, requests.size());
    const std::string body = requests[0]["body"];
    // In "R+0/x=&y" the plus becomes %2B, the slash %2F, the equals sign %3D and the ampersand
    // %26. An unencoded plus would be read as a space.
    EXPECT_NE(std::string::npos, body.find("refresh_token=R%2B0%2Fx%3D%26y")) << body;
    EXPECT_NE(std::string::npos, body.find("client_secret=s%2Bcret%26%3D")) << body;
    EXPECT_EQ("R+0/x=&y", profile->GetSiteCertPassword());
}

TEST_F(VTInetCloudTest, ManyEnginesRefreshingAtOnceSendOneTokenRequest) {
    fake.setRefreshBehaviour(true, false);  // single-use refresh tokens, as Box issues them
    std::vector<std::unique_ptr<GenericCloud>> engines;
    for (int i = 0; i < 3; ++i) {
        // All three connect while the token is still valid, so they hold the same token when it
        // expires.
        engines.push_back(backend());
        ASSERT_EQ(0u, engines.back()->inetConnect());
    }
    fake.expireAccessTokens();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (auto& e : engines)
        threads.emplace_back([&failures, engine = e.get(), this] {
            std::vector<std::string> entries;
            // The folder docs has two children, a.txt and one; any other count means a listing
            // that went wrong without an error.
            if (engine->inetDirectory("/docs", &entries, nullptr) != 0 || entries.size() != 2) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, failures.load());
    // With single-use refresh tokens a second request carrying the old one would be refused, so
    // the engines must wait for one refresh and share its result.
    EXPECT_EQ(1u, tokenRequests());
    EXPECT_NE("R+0/x=&y", profile->GetSiteCertPassword()) << "the rotated refresh token is stored";
}

TEST_F(VTInetCloudTest, ARefusedRefreshFailsTheConnectAndKeepsTheRefreshToken) {
    // Neither token is known to the fake, so both the probe and the later refresh are refused.
    storeTokens("stale", "dead");
    auto b = backend();
    // The probe is refused: the connect fails and forgets the access token...
    EXPECT_EQ(VT_E_INET_CONNECT, b->inetConnect());
    EXPECT_EQ("", profile->GetSitePassword());
    // ... and the next connect's refresh is refused: no sign-in is started here.
    EXPECT_EQ(VT_E_INET_CONNECT, b->inetConnect());
    // The refresh token stays in the profile even after the refusal.
    EXPECT_EQ("dead", profile->GetSiteCertPassword());
    EXPECT_FALSE(nk::OAuth2Component::interactiveSignInAllowed());
    EXPECT_GE(tokenRequests(), 1u);

    // Transport or server failures at the token address leave the tokens alone too.
    storeTokens("", "R+0/x=&y");
    // Five failures are more than a request and its single retry use up, so the connect cannot
    // succeed by trying again.
    fake.fault({{"method", "POST"}, {"path", "/oauth2/token"}, {"status", 500}, {"count", 5}});
    EXPECT_EQ(VT_E_INET_CONNECT, b->inetConnect());
    EXPECT_EQ("R+0/x=&y", profile->GetSiteCertPassword());
}

TEST_F(VTInetCloudTest, MissingFolderKeysAreLearntOncePerAncestor) {
    auto b = backend();
    EXPECT_EQ((std::vector<std::string>{"deep.txt"}), names(*b, "/docs/one/two/three"));
    // The root and the folder itself need no listing: docs, one and two are listed once each.
    for (const char* id : {"/2/items/0/children", "/2/items/d1/children"})
        EXPECT_EQ(1u, fake.requests("GET", id).size()) << id;
    // Five listings in all: the root gives the identifier of docs, docs that of one, one that of
    // two, two that of three, and the last lists three itself.
    EXPECT_EQ(5u, fake.requests("GET", "/children").size());
    fake.clearJournal();
    EXPECT_EQ((std::vector<std::string>{"deep.txt"}), names(*b, "/docs/one/two/three"));
    // Every identifier on the way is now known, so only the folder itself is listed.
    EXPECT_EQ(1u, fake.requests("GET", "/children").size());
}

TEST_F(VTInetCloudTest, AnUploadNeverGoesToAnItemDeletedElsewhere) {
    // Both kinds of removal are tried because they look different to the back end: a deleted item
    // is gone, while a trashed one can still have its identifier.
    for (bool trash : {false, true}) {
        SCOPED_TRACE(trash ? "trashed" : "deleted");
        fake.seed({{"docs", {{"@id", "d1"}, {"a.txt", {{"data", "old"}, {"id", "old-a"}}}}}});
        auto b = backend();
        // This listing makes the back end remember old-a for the path, which is what makes the
        // identifier stale after the removal.
        ASSERT_EQ((std::vector<std::string>{"a.txt"}), names(*b, "/docs"));
        fake.removeElsewhere("/docs/a.txt", trash);
        fake.clearJournal();
        ASSERT_EQ(0u, b->inetUpload("/docs/a.txt", writeLocal("new")));
        EXPECT_TRUE(fake.requests("PUT", "old-a").empty());
        // The new file is created in the parent d1 under its name, and the old item gets no
        // content.
        EXPECT_EQ(1u, fake.requests("POST", "/2/items/d1/files?name=a.txt").size());
        auto tree = fake.tree();
        EXPECT_EQ("new", tree["docs"]["children"]["a.txt"]["data"]);
    }
}

TEST_F(VTInetCloudTest, AStaleIdentifierIsLookedUpAgainOnce) {
    auto b = backend();
    ASSERT_EQ((std::vector<std::string>{"a.txt", "one"}), names(*b, "/docs"));
    // The folder is made again elsewhere under the same name: its old id answers 404.
    fake.seed({{"docs", {{"@id", "d2"}, {"b.txt", "b"}}}});
    // The remembered d1 fails, the path is looked up afresh and gives d2, and the listing is sent
    // again with it.
    EXPECT_EQ((std::vector<std::string>{"b.txt"}), names(*b, "/docs"));
    EXPECT_EQ(1u, fake.requests("GET", "/2/items/d2/children").size());
}

TEST_F(VTInetCloudTest, RepliesThatAreNotListingsFailTheListing) {
    auto b = backend();
    // Listing docs first teaches d1, so the faults below meet the listing itself and not the
    // search for the folder.
    ASSERT_EQ((std::vector<std::string>{"a.txt", "one"}), names(*b, "/docs"));
    // The first three replies must fail the whole listing: an object without entries is not taken
    // for an empty folder. In the last one only the unusable items are dropped, and the listing
    // succeeds with the one good name.
    struct Case {
        const char* name;
        nlohmann::json fault;
        uint64_t expected;
        std::vector<std::string> entries;
    } cases[] = {
        {"a proxy's page", {{"path", "d1/children"}, {"status", 200}, {"body", "<html>portal</html>"}},
         VT_E_INET_DIRECTORY, {}},
        {"no list element", {{"path", "d1/children"}, {"status", 200}, {"body", R"({"total_count":0})"}},
         VT_E_INET_DIRECTORY, {}},
        {"cut short", {{"path", "d1/children"}, {"kind", "cut_body"}}, VT_E_INET_DIRECTORY, {}},
        {"an item without an identifier or a safe name",
         {{"path", "d1/children"},
          {"status", 200},
          {"body", R"({"entries":[{"name":"noid","type":"file"},{"id":"x1","name":"..","type":"file"},
                       {"id":"x2","name":"a/b","type":"file"},{"id":"x3","name":"ok","type":"file"}]})"}},
         0, {"ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = c.fault;
        f["count"] = 2;  // the listing and its retry
        fake.fault(f);
        uint64_t result = 0;
        EXPECT_EQ(c.entries, names(*b, "/docs", &result));
        EXPECT_EQ(c.expected, result);
        fake.control("POST", "/seed", nlohmann::json{{"reset", false}, {"tree", nlohmann::json::object()}});
    }
    auto map = b->pathMap()->entries();
    EXPECT_EQ("x3", map["/docs/ok"]);
    // An item without an identifier must not enter the map, where an empty value would lead to
    // requests with no item in their path.
    for (const auto& [key, id] : map) EXPECT_FALSE(id.empty()) << key;
}

TEST_F(VTInetCloudTest, RetriesWaitForRetryAfterAndADeleteIsNeverRetried) {
    auto b = backend();
    ASSERT_EQ(0u, b->inetConnect());
    fake.fault({{"path", "children"}, {"status", 429}, {"headers", {{"Retry-After", "7"}}}});
    EXPECT_EQ((std::vector<std::string>{"a.txt", "one"}), names(*b, "/docs"));
    fake.fault({{"path", "children"}, {"status", 503}});
    EXPECT_EQ((std::vector<std::string>{"a.txt", "one"}), names(*b, "/docs"));
    // A server that asks for a day is waited for no longer than the cap.
    fake.fault({{"path", "children"}, {"status", 429}, {"headers", {{"Retry-After", "86400"}}}});
    EXPECT_EQ((std::vector<std::string>{"a.txt", "one"}), names(*b, "/docs"));
    // The waits in order: 7 seconds as the header asks, 1 second for the 503 that names no wait,
    // and the cap in place of 86400 seconds.
    EXPECT_EQ((std::vector<std::chrono::milliseconds>{std::chrono::seconds(7), std::chrono::seconds(1),
                                                      VTInetCloud::kMaxRetryWait}),
              waits);

    // The reply even invites a retry, yet exactly one DELETE is sent and the error is returned.
    fake.fault({{"method", "DELETE"}, {"status", 503}, {"headers", {{"Retry-After", "1"}}}});
    fake.clearJournal();
    EXPECT_EQ(VT_E_INET_DELETEFILE, b->inetDeleteFile("/docs/a.txt"));
    EXPECT_EQ(1u, fake.requests("DELETE", "/2/items/").size());
}

TEST_F(VTInetCloudTest, ElementValues) {
    auto b = backend();
    // The text is parsed straight into the engine, so values are read without any request.
    ASSERT_TRUE(b->jsonEngine().parse(R"({"v":{"plain":"abc","quoted":"\"abc\"","inner":"a\"b","null":null,
        "big":18446744073709551615,"flag":false}})"));
    // A missing element and a JSON null both give the default. The large number is the highest
    // 64-bit unsigned value, 2 to the 64th minus 1; its digits must survive exactly, which a
    // detour through a double would not allow.
    struct Case {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/json/v/missing", "default"}, {"/json/v/null", "default"}, {"/json/v/plain", "abc"},
        {"/json/v/quoted", "\"abc\""},  // quotes that belong to the value stay
        {"/json/v/inner", "a\"b"},      {"/json/v/big", "18446744073709551615"},
        {"/json/v/flag", "false"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, b->inetGetElementValue(c.path, "default")) << c.path;
}

TEST_F(VTInetCloudTest, RecordsFromItemsWithTheServiceDefaults) {
    auto b = backend();
    ASSERT_TRUE(b->jsonEngine().parse(R"({"entries":[
        {"id":"f1","name":"big.bin","type":"file","size":5368709120,"created_at":"2015-06-02T14:23:11Z",
         "modified_at":"2016-01-02T03:04:05Z","trashed":false},
        {"id":"f2","name":"d","type":"folder"},
        {"id":"f3","name":"caf\u00e9","type":"file"}]})"));
    // Records take their paths from the folder set here plus the item's name, so "/docs" and
    // "big.bin" give "/docs/big.bin".
    b->strInetVolumePathAndName = "/docs";
    b->strInetRemotePathAndNameRAW = "/docs";
    VTFileSystemObjectPtr file, folder;
    // Positions in element paths count from 1, so [1] is big.bin.
    b->inetFSOFromJSON("/json/entries/[1]", &file, false);
    b->inetFSOFromJSON("/json/entries/[2]", &folder, false);
    ASSERT_TRUE(file && folder);
    // Five times 2 to the 30th, which does not fit in 32 bits.
    EXPECT_EQ(5368709120u, file->fileSize().value_or(0));
    EXPECT_EQ("/docs/big.bin", file->strVolumePathAndName);
    EXPECT_EQ("f1", file->dictAttributes[NSFileGUID].stringValue());
    EXPECT_EQ(1451703845u, VTDate::secondsSince1970(file->GetModificationDate()));
    EXPECT_EQ(1433254991u, VTDate::secondsSince1970(file->GetCreationDate()));
    EXPECT_FALSE(file->isDeleted());
    EXPECT_TRUE(folder->isFolder());
    // The folder item has no trash mark, and the record still gets the text "false" for it.
    EXPECT_EQ("false", folder->dictAttributes[NSFileDeleted].stringValue());
    // A missing date is now for this service.
    EXPECT_GT(VTDate::secondsSince1970(folder->GetModificationDate()), 1700000000u);

    // A name the server holds precomposed: the volume finds it by its decomposed path.
    VTFileSystemObjectPtr composed;
    b->inetFSOFromJSON("/json/entries/[3]", &composed, false);
    ASSERT_TRUE(composed);
    EXPECT_EQ("/docs/caf\xc3\xa9", composed->strVolumePathAndName);
    EXPECT_TRUE(composed->bPrecomposed) << "the record made from the name carries the mark";
    // The accented letter is the two bytes C3 A9 when precomposed, and a plain e followed by CC 81
    // when decomposed. The profile's map leads from the decomposed path to the one the server
    // knows.
    EXPECT_EQ("/docs/caf\xc3\xa9", profile->precomposeMapValueForKey("/docs/cafe\xcc\x81").value_or(""));
    // A plain ASCII name is the same in both forms, so it needs no entry.
    EXPECT_FALSE(profile->precomposeMapValueForKey("/docs/big.bin"));
}

TEST_F(VTInetCloudTest, TokensNeverReachTheLog) {
    // Protocol tracing is turned on so that requests and replies have a chance to reach the log.
    profile->bInetTraceProtocol = true;
    vttest::LogCapture log(2);
    {
        auto b = backend();
        names(*b, "/docs");
        // A refused redirect's failure text holds the address it pointed to.
        fake.fault({{"path", "children"},
                    {"status", 302},
                    {"headers", {{"Location", "http://127.0.0.1:9/elsewhere?access_token=leaked-in-a-location"}}},
                    {"count", 5}});
        uint64_t result = 0;
        names(*b, "/docs", &result);
        EXPECT_NE(0u, result) << "the redirect is refused";
        EXPECT_FALSE(fake.requests("GET", "children").empty());
        fake.expireAccessTokens();
        names(*b, "/docs");
        storeTokens("stale", "R+0/x=&y");
        fake.fault({{"method", "POST"}, {"path", "/oauth2/token"}, {"status", 400},
                    {"body", R"({"error":"invalid_grant","refresh_token":"R+0/x=&y"})"}});
        b->inetDisconnect();
        // The first connect is refused at the probe and drops the access token; the second then
        // tries a refresh, and that reply repeats the refresh token in its body.
        b->inetConnect();
        b->inetConnect();
    }
    // The percent-encoded forms are listed beside the plain ones, since a logged form body would
    // hold only the encoded text.
    std::vector<std::string> secrets = {"at-seed-A0", "R+0/x=&y", "R%2B0", "s+cret&=", "s%2Bcret",
                                        "leaked-in-a-location"};
    // Every access token the fake saw (its own are long random texts).
    for (const auto& entry : fake.journal()) {
        const std::string auth = entry.contains("headers") ? entry["headers"].value("Authorization", "") : "";
        // "Bearer " takes seven characters and the rest is the token. Shorter values are left out,
        // because an empty secret would be found in every line.
        if (auth.size() > 7) secrets.push_back(auth.substr(7));
    }
    ASSERT_GT(secrets.size(), 5u);
    // An empty log would let the loop below pass without checking anything.
    ASSERT_FALSE(log.lines().empty());
    for (const std::string& line : log.lines())
        for (const std::string& secret : secrets) EXPECT_EQ(std::string::npos, line.find(secret)) << line;
}

}  // namespace
