// Site profiles: server types, protocol names, server addresses, the engine factory and
// the fields that engines share between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "VTInetFactory.h"
#include "VTSiteParams.h"
#include "support/TestHome.h"

namespace {

// Builds a profile owned by a shared pointer, which createInetEngine needs in order to hand it to
// an engine. A nonzero httpSsl turns on TLS for the HTTP types, while ftpSsl matters for type 2,
// where 1 keeps port 21 and 3 or 4 mean port 990.
std::shared_ptr<VTSiteParams> makeSite(const std::string& type, const std::string& host, const std::string& port,
                                       int httpSsl, int ftpSsl, const std::string& remoteDir) {
    auto p = std::make_shared<VTSiteParams>();
    p->strSiteServerType = type;
    p->strSiteHostNameOrIP = host;
    p->strSitePort = port;
    p->iHttpSslMode = httpSsl;
    p->iSiteFtpSslMode = ftpSsl;
    // The current and the initial remote folder start out the same. They part when a server's
    // answer changes the current one, and resetSiteRemoteDir goes back to the initial one.
    p->setStrSiteRemoteDir(remoteDir);
    p->setStrInitialRemoteDir(remoteDir);
    return p;
}

// Returns the names of the type checks that say yes. Comparing the whole set catches a check that
// answers yes when it should not as well as one that is missing.
std::set<std::string> typeTests(const VTSiteParams& p) {
    std::set<std::string> out;
    // Pairs a name with a pointer to a member function, so one loop can call them all on the same
    // profile. A new type check is covered only after it gets a row here.
    struct Test {
        const char* name;
        bool (VTSiteParams::*test)() const;
    } tests[] = {
        {"FTP", &VTSiteParams::isServerFTP},          {"FTPS", &VTSiteParams::isServerFTPS},
        {"FTPS990", &VTSiteParams::isServerFTPS990},  {"SFTP", &VTSiteParams::isServerSFTP},
        {"DAV", &VTSiteParams::isServerDAV},          {"Orvalen", &VTSiteParams::isServerOrvalen},
        {"DAVS", &VTSiteParams::isServerDAVS},        {"HTTPX", &VTSiteParams::isServerHTTPX},
        {"S3", &VTSiteParams::isServerS3},            {"GDrive", &VTSiteParams::isServerGDrive},
        {"DropBox", &VTSiteParams::isServerDropBox},  {"SkyDrive", &VTSiteParams::isServerSkyDrive},
        {"SkyDrivePro", &VTSiteParams::isServerSkyDrivePro}, {"Box", &VTSiteParams::isServerBox},
    };
    for (const Test& t : tests)
        if ((p.*t.test)()) out.insert(t.name);
    return out;
}

class ServerTypeTest : public ::testing::Test {
protected:
    vttest::TestHome home;
};

TEST_F(ServerTypeTest, TypeTable) {
    // The last three names are what GetSiteProtocolName, GetProtocolName(false) and
    // GetProtocolName(true) return. Type 6 is the special one: its URL protocol stays https
    // without TLS, while its port falls to 80 and none of the checks accepts it. A type that is
    // not a number counts as 0, which is FTP.
    struct Case {
        std::string type;
        int httpSsl, ftpSsl;
        int port;
        std::string siteProtocol, protocol, urlProtocol;
        std::set<std::string> tests;
    } cases[] = {
        {"0", 0, 0, 21, "ftp", "ftp", "ftp", {"FTP"}},
        {"1", 0, 0, 80, "DAV", "WebDAV", "http", {"DAV", "HTTPX"}},
        {"1", 2, 0, 443, "DAVS", "WebDAV", "https", {"DAV", "DAVS", "HTTPX"}},
        {"2", 0, 1, 21, "ftps", "ftps", "ftps", {"FTPS"}},
        {"2", 0, 3, 990, "ftps", "ftps", "ftps", {"FTPS", "FTPS990"}},
        {"2", 0, 4, 990, "ftps", "ftps", "ftps", {"FTPS", "FTPS990"}},
        {"4", 0, 0, 22, "sftp", "sftp", "sftp", {"SFTP"}},
        {"5", 2, 0, 443, "Amazon S3", "http", "https", {"S3"}},
        {"6", 0, 0, 80, "DAV", "WebDAVS", "https", {}},
        {"6", 2, 0, 443, "DAVS", "WebDAVS", "https", {"DAVS", "HTTPX"}},
        {"7", 2, 0, 443, "GoogleDrive", "http", "https", {"GDrive"}},
        {"9", 2, 0, 443, "Dropbox", "http", "https", {"DropBox"}},
        {"10", 2, 0, 443, "OneDrive", "http", "https", {"SkyDrive"}},
        {"11", 2, 0, 443, "OneDrive for Business", "http", "https", {"SkyDrivePro"}},
        {"12", 2, 0, 443, "Box", "http", "https", {"Box"}},
        {"13", 0, 0, 80, "Orvalen", "WebDAV", "http", {"DAV", "Orvalen", "HTTPX"}},
        {"13", 1, 0, 443, "Orvalen", "WebDAV", "https", {"DAV", "Orvalen", "DAVS", "HTTPX"}},
        {"99", 0, 0, 0, "LBFS", "", "", {}},
        {"3", 2, 0, 0, "", "", "", {}},
        {"8", 2, 0, 0, "", "", "", {}},
        {"not a number", 0, 0, 21, "ftp", "ftp", "ftp", {"FTP"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type + " http " + std::to_string(c.httpSsl) + " ftp " + std::to_string(c.ftpSsl));
        // The port is given as 1, which no row expects, so a default port copied from the profile
        // would show up at once.
        auto p = makeSite(c.type, "h", "1", c.httpSsl, c.ftpSsl, "");
        EXPECT_EQ(p->GetDefPortForServerType(), c.port);
        EXPECT_EQ(p->GetSiteProtocolName(), c.siteProtocol);
        EXPECT_EQ(p->GetProtocolName(false), c.protocol);
        EXPECT_EQ(p->GetProtocolName(true), c.urlProtocol);
        EXPECT_EQ(typeTests(*p), c.tests);
    }
}

TEST_F(ServerTypeTest, SiteTypeFromProtocolName) {
    // Upper and lower case make no difference, but blanks do: "WebDAV " is not recognised. Unknown
    // and empty names fall back to "0", which is FTP. So does "LBFS", so the name of type 99 does
    // not lead back to its own type.
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"ftp", "0"},       {"FTPS", "2"},        {"sftp", "4"},        {"WebDAV", "1"},
        {"webdavs", "6"},   {"Amazon S3", "5"},   {"googledrive", "7"}, {"Dropbox", "9"},
        {"OneDrive", "10"}, {"onedrive for business", "11"}, {"BOX", "12"}, {"Orvalen", "13"},
        {"LBFS", "0"},      {"", "0"},            {"WebDAV ", "0"},
    };
    for (const Case& c : cases) EXPECT_EQ(VTSiteParams::SiteTypeFromProtocolName(c.name), c.type) << c.name;
}

// One path on the volume, whether its address is to be percent-encoded, and the address expected
// for it.
struct Resource {
    std::string path;
    bool encoded;
    std::string expected;
};

TEST_F(ServerTypeTest, Addresses) {
    struct Case {
        const char* what;
        std::shared_ptr<VTSiteParams> site;
        std::string base, root, rootEncoded;
        // What happens to a trailing slash depends on the type: "/d/" becomes "/d" for FTP but
        // keeps its slash for WebDAV, SFTP and S3. Local folders ignore the request to encode, so
        // "/a b" keeps its blank. A type that nothing serves gives an empty address.
        std::vector<Resource> resources;
    } cases[] = {
        {"WebDAV with a path in the host field",
         makeSite("1", "H/dav", "443", 2, 0, "docs"),
         "https://H",
         "https://H/dav/docs/",
         "https://H/dav/docs/",
         {{"/a b/c.txt", true, "https://H/dav/docs/a%20b/c.txt"},
          {"/a b/c.txt", false, "https://H/dav/docs/a b/c.txt"},
          {"/sub/", true, "https://H/dav/docs/sub/"},
          {"/a/./b", false, "https://H/dav/docs/a/b"},
          {"", true, "https://H/dav/docs/"}}},
        {"WebDAV on another port",
         makeSite("1", "H/dav", "8443", 2, 0, "docs"),
         "https://H:8443",
         "https://H:8443/dav/docs/",
         "https://H:8443/dav/docs/",
         {{"/x", true, "https://H:8443/dav/docs/x"}}},
        {"WebDAV over TLS with TLS off",
         makeSite("6", "H", "80", 0, 0, ""),
         "http://H",
         "http://H/",
         "http://H/",
         {{"/f", true, "http://H/f"}}},
        {"WebDAV host field with a scheme and a trailing slash",
         makeSite("1", "https://H/dav/", "443", 2, 0, "my docs"),
         "https://H",
         "https://H/dav/my docs/",
         "https://H/dav/my%20docs/",
         {{"/f", false, "https://H/dav/my docs/f"}}},
        {"Orvalen over http",
         makeSite("13", "H", "80", 0, 0, ""),
         "http://H",
         "http://H/",
         "http://H/",
         {{"/d/", false, "http://H/d/"}}},
        {"SFTP",
         makeSite("4", "H", "22", 0, 0, "/home/u"),
         "/",
         "/home/u/",
         "/home/u/",
         {{"/x/", true, "/home/u/x/"}, {"/a b", true, "/home/u/a%20b"}, {"/a b", false, "/home/u/a b"}}},
        {"SFTP without a remote folder", makeSite("4", "H", "22", 0, 0, ""), "/", "/", "/", {{"/x", false, "/x"}}},
        {"Amazon S3",
         makeSite("5", "s3.amazonaws.com", "443", 2, 0, "/bucket/"),
         "",
         "/bucket/",
         "/bucket/",
         {{"/a", true, "/bucket/a"}, {"/d/", true, "/bucket/d/"}, {"/a b", true, "/bucket/a%20b"}}},
        {"FTP without a remote folder",
         makeSite("0", "H", "21", 0, 0, ""),
         "",
         "/",
         "/",
         {{"/a b", true, "/a%20b"}, {"/a b", false, "/a b"}, {"/d/", false, "/d"}}},
        {"FTP with a relative remote folder",
         makeSite("2", "H", "21", 0, 1, "pub"),
         "",
         "pub/",
         "pub/",
         {{"/x", false, "pub/x"}}},
        {"Google Drive",
         makeSite("7", "www.googleapis.com", "443", 2, 0, ""),
         "https://www.googleapis.com",
         "/",
         "/",
         {{"/f/", true, "/f/"}, {"/a b", true, "/a%20b"}, {"/", false, "/"}}},
        {"Box on a port of its own",
         makeSite("12", "api.box.com", "8443", 2, 0, "/Shared/"),
         "https://api.box.com:8443",
         "/Shared/",
         "/Shared/",
         {{"/x", true, "/Shared/x"}}},
        {"local folder",
         makeSite("99", "", "0", 0, 0, "/tmp/l"),
         "",
         "/tmp/l/",
         "/tmp/l/",
         {{"/a", false, "/tmp/l/a"}, {"/a b", true, "/tmp/l/a b"}}},
        {"a type without a back end", makeSite("3", "H", "21", 0, 0, "x"), "", "", "", {{"/a", true, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.site->GetBaseURI(), c.base);
        EXPECT_EQ(c.site->GetRootURI(false), c.root);
        EXPECT_EQ(c.site->GetRootURI(true), c.rootEncoded);
        // A row may ask for the same path in both forms, so the encoded and the plain address are
        // checked on one profile.
        for (const Resource& r : c.resources)
            EXPECT_EQ(c.site->GetResourceURI(r.path, r.encoded), r.expected) << r.path << " encoded " << r.encoded;
    }
}

// Joining collapses the "//" after the scheme and puts it back; a path segment ending
// in ":" stays as it is.
TEST_F(ServerTypeTest, SchemeRepairLeavesPathSegmentsAlone) {
    auto dav = makeSite("1", "H/dav", "443", 2, 0, "docs");
    EXPECT_EQ(dav->GetResourceURI("/a:/b", false), "https://H/dav/docs/a:/b");
    EXPECT_EQ(dav->GetResourceURI("/a:/b", true), "https://H/dav/docs/a:/b");
    // Here the colon ends the remote folder itself, so the closing slash of the root address also
    // follows a ":".
    auto davRoot = makeSite("1", "H", "80", 0, 0, "c:");
    EXPECT_EQ(davRoot->GetRootURI(false), "http://H/c:/");
    // The addresses of S3 and Google Drive resources begin with a slash and have no scheme, so
    // nothing in them may be repaired.
    auto s3 = makeSite("5", "h", "443", 2, 0, "bucket");
    EXPECT_EQ(s3->GetResourceURI("/x:/y", false), "/bucket/x:/y");
    auto drive = makeSite("7", "h", "443", 2, 0, "");
    // Even a folder that is named like a scheme keeps its single slash.
    EXPECT_EQ(drive->GetResourceURI("/http:/x", false), "/http:/x");
}

// A name that the server spells precomposed is sent precomposed; others keep the bytes
// of the decomposed form that the volume shows.
TEST_F(ServerTypeTest, PrecomposedNamesInWebDAVAddresses) {
    const std::string decomposed = "cafe\xCC\x81.txt";  // "café.txt" in NFD
    auto p = makeSite("1", "H", "443", 2, 0, "");
    // Nothing is recorded yet, so the two code points "e" and U+0301 are sent as they are: 65 as a
    // plain letter, then CC 81.
    EXPECT_EQ(p->GetResourceURI("/d/" + decomposed, true), "https://H/d/cafe%CC%81.txt");
    // The name is recorded alone, without its folder. From here on the address has the single code
    // point U+00E9, whose bytes are C3 A9.
    p->addPrecomposeObject(decomposed);
    EXPECT_EQ(p->GetResourceURI("/d/" + decomposed, true), "https://H/d/caf%C3%A9.txt");
    // The plain form keeps the decomposed bytes even for a recorded name. The change applies only
    // to encoded addresses.
    EXPECT_EQ(p->GetResourceURI("/d/" + decomposed, false), "https://H/d/" + decomposed);
    // This name merely ends in the recorded one. The comparison has to cover the whole segment, or
    // unrelated files would get an address that the server does not know.
    EXPECT_EQ(p->GetResourceURI("/d/other" + decomposed, true), "https://H/d/othercafe%CC%81.txt");
}

TEST_F(ServerTypeTest, InitialRemoteDirectory) {
    // The path part of the host field comes first, then the remote folder, and runs of slashes
    // shrink to one. "H//a///b/" with "c" gives "/a/b/c/".
    struct Case {
        std::string host, remote, expected;
    } cases[] = {
        {"H/dav", "docs", "/dav/docs/"},
        {"H", "", "//"},
        {"H", "/docs/", "/docs/"},
        {"https://H/dav", "", "/H/dav/"},
        {"H//a///b/", "c", "/a/b/c/"},
    };
    for (const Case& c : cases) {
        auto p = makeSite("1", c.host, "80", 0, 0, c.remote);
        EXPECT_EQ(p->GetInitialRemoteDirectory(), c.expected) << c.host << " + " << c.remote;
    }
}

TEST_F(ServerTypeTest, ActiveCiphersAndMacs) {
    // An entry that ends in "_junk" is switched off and left out, and the others keep their order.
    // The marker counts only at the end, so "x_junk_not" stays. When every entry is switched off,
    // the result is an empty list.
    struct Case {
        std::string list, active;
    } cases[] = {
        {"aes128-ctr,arcfour_junk,aes256-ctr", "aes128-ctr,aes256-ctr"},
        {"", ""},
        {"a_junk,b_junk", ""},
        {"x_junk_not", "x_junk_not"},
    };
    for (const Case& c : cases) {
        VTSiteParams p;
        // Both fields get the same list, because ciphers and MACs have to follow the same rule.
        p.strSiteSftpCiphers = c.list;
        p.strSiteSftpMacs = c.list;
        EXPECT_EQ(p.activeCiphers(), c.active) << c.list;
        EXPECT_EQ(p.activeMacs(), c.active) << c.list;
    }
    VTSiteParams fresh;
    // A new profile offers the default list unchanged, which also shows that no entry in it is
    // marked as switched off.
    EXPECT_EQ(fresh.activeCiphers(), VTSiteParams::kDefaultSftpCiphers);
}

TEST_F(ServerTypeTest, RemoteFolderResetsToItsInitialValue) {
    auto p = makeSite("0", "H", "21", 0, 0, "");
    // Loading a profile sets the initial folder as well, replacing the empty one from makeSite.
    ASSERT_EQ(p->siteParamsFromDictionary(platform::Value(platform::Dict{{"RemoteDir", "/start"}})), 0u);
    // Changes only the current folder, as an engine does when the server reports another one.
    // Addresses follow it at once.
    p->setStrSiteRemoteDir("/home/server");
    EXPECT_EQ(p->GetRootURI(false), "/home/server/");
    // Must bring back "/start" from the loaded profile, not the empty folder the profile was made
    // with.
    p->resetSiteRemoteDir();
    EXPECT_EQ(p->strSiteRemoteDir(), "/start");
}

// ---- The engine factory ----

class InetFactoryTest : public ServerTypeTest {
protected:
    // The tests also write this number out as the text "4242", so the two have to change together.
    static constexpr int kTestType = 4242;  // no back end will ever use it
    // The registry, the test factory and the log handler belong to the whole process. The
    // callbacks that the tests install refer to local variables of a test body, so they must not
    // stay in place for the next test.
    void TearDown() override {
        VTInetFactory::registerType(kTestType, nullptr);
        VTInetFactory::setFactoryForTesting(nullptr);
        auto* h = VTErrorHandler::GetErrorHandler();
        h->VTLogSetCB(nullptr, nullptr);
        h->setM_bLoggingEnabled(false);
    }
};

TEST_F(InetFactoryTest, TypesWithoutABackEndHaveNoEngine) {
    // Covers gaps in the numbering, a number nobody registered and a negative one. In each case
    // the answer is an empty pointer.
    for (const char* type : {"3", "8", "4242", "-1"})
        EXPECT_FALSE(makeSite(type, "h", "1", 0, 0, "")->createInetEngine()) << type;
}

TEST_F(InetFactoryTest, RegisteredCreatorGetsTheProfile) {
    auto p = makeSite(std::to_string(kTestType), "h", "1", 0, 0, "");
    std::shared_ptr<VTSiteParams> seen;
    int calls = 0;
    // Returns no engine on purpose, since only the call and its argument matter. The result is
    // therefore empty both with and without the creator, and the counter is what tells the two
    // apart.
    VTInetFactory::registerType(kTestType, [&](const std::shared_ptr<VTSiteParams>& params) {
        ++calls;
        seen = params;
        return std::shared_ptr<VTInet>();
    });
    EXPECT_FALSE(p->createInetEngine());
    EXPECT_EQ(calls, 1);
    // Compares the pointers and not the contents. An engine working on a copy would miss later
    // changes to the shared remote folder and maps.
    EXPECT_EQ(seen, p) << "the engine shares the profile object";

    // Registering null removes the creator. The counter staying at 1 shows that the old one is no
    // longer called.
    VTInetFactory::registerType(kTestType, nullptr);
    EXPECT_FALSE(p->createInetEngine());
    EXPECT_EQ(calls, 1);
}

TEST_F(InetFactoryTest, TestFactoryAnswersForEveryType) {
    std::vector<int> types;
    VTInetFactory::setFactoryForTesting([&](int type, const std::shared_ptr<VTSiteParams>&) {
        types.push_back(type);
        return std::shared_ptr<VTInet>();
    });
    // Registered for a type that is asked for below, so the test fails if the registry is still
    // consulted.
    VTInetFactory::registerType(kTestType, [](const std::shared_ptr<VTSiteParams>&) -> std::shared_ptr<VTInet> {
        ADD_FAILURE() << "the registry is replaced while a test factory is installed";
        return nullptr;
    });
    // The engines are not needed, only the recorded numbers. Type 3 reaches the factory although
    // nothing serves it, so the factory is asked before any check for a back end.
    for (const char* type : {"0", "3", "13", "4242"}) makeSite(type, "h", "1", 0, 0, "")->createInetEngine();
    EXPECT_EQ(types, (std::vector<int>{0, 3, 13, kTestType}));
}

// The log handler hands back the context pointer it was given, here the test's vector. The cast is
// valid only as long as VTLogSetCB is called with a vector of that exact type.
long captureLines(void* context, const VTLogEntry& entry) {
    static_cast<std::vector<std::string>*>(context)->push_back(entry.m_strMsg);
    return 0;
}

TEST_F(InetFactoryTest, FailureWhileMakingAnEngineIsLoggedAndAnswersNone) {
    std::vector<std::string> lines;
    auto* h = VTErrorHandler::GetErrorHandler();
    h->setM_bLoggingEnabled(true);
    h->VTLogSetCB(&captureLines, &lines);
    // The exception must end inside createInetEngine. The caller gets an empty pointer, and the
    // reason is found only in the log.
    VTInetFactory::setFactoryForTesting([](int, const std::shared_ptr<VTSiteParams>&) -> std::shared_ptr<VTInet> {
        throw std::runtime_error("no component");
    });
    EXPECT_FALSE(makeSite("1", "h", "80", 0, 0, "")->createInetEngine());
    // An ASSERT and not an EXPECT, because the next lines read the first element.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("<VTSiteParams:createInetEngine:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("no component"), std::string::npos) << lines[0];

    // A profile that no shared_ptr owns cannot be shared with an engine.
    VTInetFactory::setFactoryForTesting(
        [](int, const std::shared_ptr<VTSiteParams>&) { return std::shared_ptr<VTInet>(); });
    // This profile lives on the stack. The factory installed above would give an empty pointer
    // without logging anything, so the second log line is what proves that the attempt failed
    // earlier.
    VTSiteParams unshared;
    EXPECT_FALSE(unshared.createInetEngine());
    EXPECT_EQ(lines.size(), 2u);
}

// ---- Fields shared by the engines of a site ----

// The helper's engines record names and links and rewrite the remote folder from their
// own threads while others read: run under the thread sanitizer, this shows any access
// that the profile does not guard.
TEST_F(ServerTypeTest, SharedFieldsAreSafeToUseFromSeveralThreads) {
    auto p = makeSite("4", "h", "22", 0, 0, "/start");
    // The counts checked at the end follow from these: 8 threads with 500 rounds make 4000 keys.
    constexpr int kThreads = 8, kRounds = 500;
    // Holds back the threads that start first, so that they all work at the same time and really
    // compete for the fields.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop goes on changing it. The rest is captured
        // by reference, which holds because the threads are joined before the test ends.
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                // Thread and round together make a key such as "/t3/9" that no other thread
                // writes. A lost insert therefore shows up as a missing entry.
                const std::string key = "/t" + std::to_string(t) + "/" + std::to_string(i);
                p->addPrecomposeObject(key);
                p->setPrecomposeMapValue(key, key + "-nfc");
                p->setSymlinkMapValue(key, "/target" + key);
                // This field, unlike the maps, is one value that all threads overwrite. Its final
                // content depends on timing and is not checked.
                p->setStrSiteRemoteDir("/home/" + std::to_string(t));
                if (i % 7 == 0) p->resetSiteRemoteDir();
                // Sixteen equal bytes, not a password encrypted with the site's key. What
                // GetSitePassword makes of them is ignored, as only the simultaneous access
                // counts.
                p->setPSitePassword(platform::Data(16, static_cast<uint8_t>(t)));
                (void)p->GetResourceURI(key, true);
                (void)p->precomposeMapValueForKey(key);
                (void)p->symlinkMapValueForKey("/t0/0");
                (void)p->strSiteRemoteDir();
                (void)p->GetSitePassword();
            }
        });
    }
    go = true;
    // The checks below need the finished state, so every thread has to end first.
    for (auto& th : threads) th.join();
    // All three containers must hold exactly 4000 entries, one for each key.
    EXPECT_EQ(p->precomposeObjects().size(), size_t(kThreads * kRounds));
    EXPECT_EQ(p->precomposeMap().size(), size_t(kThreads * kRounds));
    EXPECT_EQ(p->symlinkMap().size(), size_t(kThreads * kRounds));
    // Spot checks from thread 3, round 9, show that a key still leads to its own value and not to
    // that of another thread.
    EXPECT_EQ(p->precomposeMapValueForKey("/t3/9"), "/t3/9-nfc");
    EXPECT_EQ(p->symlinkMapValueForKey("/t3/9"), "/target/t3/9");
    // After the removal a lookup has to give no value at all, which is different from an empty
    // text.
    p->removeSymlinkMapValueForKey("/t3/9");
    p->removePrecomposeMapValueForKey("/t3/9");
    EXPECT_FALSE(p->symlinkMapValueForKey("/t3/9"));
    EXPECT_FALSE(p->precomposeMapValueForKey("/t3/9"));
}

}  // namespace
