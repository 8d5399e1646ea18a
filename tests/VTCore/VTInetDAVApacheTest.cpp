// The WebDAV back end against Apache httpd with mod_dav on loopback: log-on with Basic and
// Digest, TLS with a trusted and an untrusted certificate, listings of names the server
// holds in either Unicode form, redirects, shared cookies and the protocol trace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "VTSiteParams.h"
#include "VTUtil.h"
#include "backends/VTInetDAV.h"
#include "VTEncoder.h"
#include "platform/foundation/Text.h"
#include "support/ApachePeer.h"
#include "support/TestHome.h"

namespace {

namespace fs = std::filesystem;
using vttest::ApachePeer;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The port of an address "scheme://127.0.0.1:PORT/...".
std::string portOf(const std::string& url) {
    size_t colon = url.rfind(':');
    size_t slash = url.find('/', colon);
    return url.substr(colon + 1, slash - colon - 1);
}

class VTInetDAVApacheTest : public ::testing::Test {
protected:
    void TearDown() override { VTInetDAV::setTrustedAuthoritiesFileForTesting(""); }

    // A profile for a folder of the peer ("/basic", "/digest", "/dav", "/cookie").
    std::shared_ptr<VTSiteParams> profile(const std::string& folder, int authScheme = 0, bool tls = false,
                                          const std::string& password = ApachePeer::kPassword) {
        auto p = std::make_shared<VTSiteParams>();
        p->strSiteName = "Apache";
        p->strSiteGUID = VTSiteParams::CreateGUID();
        p->strSiteServerType = tls ? "6" : "1";
        p->iHttpSslMode = tls ? 2 : 0;
        p->strSiteHostNameOrIP = "127.0.0.1" + folder;
        p->strSitePort = portOf(tls ? peer.tlsUrl("/") : peer.url("/"));
        p->setStrSiteUsername(ApachePeer::kUser);
        p->SetSitePassword(password);
        p->iHttpAuthScheme = authScheme;
        p->iInetCmdRetryCnt = 0;
        return p;
    }

    // The access-log lines that hold the text, once there are atLeast of them. Apache
    // writes a line just after its reply, so a test waits for the lines it counts.
    std::vector<std::string> logWith(const std::string& text, size_t atLeast = 1) {
        return peer.awaitLog([&](const std::string& line) { return line.find(text) != std::string::npos; }, atLeast);
    }

    vttest::TestHome home;
    ApachePeer peer;
};

TEST_F(VTInetDAVApacheTest, LogOnWithBasicAndDigest) {
    struct Case {
        const char* folder;
        int scheme;
        const char* password;
        uint64_t result;
    } cases[] = {
        {"/basic", 0, ApachePeer::kPassword, 0},
        {"/basic", 0, "wrong", VT_W_INET_LOGONFAILED},
        {"/digest", 1, ApachePeer::kPassword, 0},
        {"/digest", 1, "wrong", VT_W_INET_LOGONFAILED},
        // The server offers another scheme than the profile's.
        {"/basic", 1, ApachePeer::kPassword, VT_W_INET_LOGONFAILED_BADAUTHSCHEME},
        {"/digest", 0, ApachePeer::kPassword, VT_W_INET_LOGONFAILED_BADAUTHSCHEME},
        {"/dav", 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " scheme " + std::to_string(c.scheme) + " " + c.password);
        auto p = profile(c.folder, c.scheme, false, c.password);
        std::shared_ptr<VTInet> engine = p->createInetEngine();
        EXPECT_EQ(engine->inetConnect(), c.result);
        std::vector<std::string> names;
        EXPECT_EQ(engine->inetDirectory("/", &names, nullptr), c.result == 0 ? 0u : c.result);
    }
}

TEST_F(VTInetDAVApacheTest, AFailedLogOnIsNotConnectedAfterwards) {
    auto p = profile("/basic", 0, false, "wrong");
    std::shared_ptr<VTInet> engine = p->createInetEngine();
    EXPECT_EQ(engine->inetConnect(), VT_W_INET_LOGONFAILED);
    EXPECT_EQ(engine->inetCreateDirectory("/x/"), VT_W_INET_LOGONFAILED) << "every operation probes again";
    EXPECT_FALSE(fs::exists(peer.localPath("/basic/x")));

    p->SetSitePassword(ApachePeer::kPassword);
    EXPECT_EQ(engine->inetCreateDirectory("/x/"), 0u);
    EXPECT_TRUE(fs::is_directory(peer.localPath("/basic/x")));
    // The failed calls stopped at their probe: the one MKCOL is the one that made the
    // folder, and the lines of the requests before it are in once its line is.
    std::vector<std::string> mkcols = logWith("|MKCOL ");
    ASSERT_EQ(mkcols.size(), 1u);
    EXPECT_NE(mkcols[0].find("|201|"), std::string::npos) << mkcols[0];
}

TEST_F(VTInetDAVApacheTest, TlsWithTrustedAndUntrustedCertificates) {
    {
        // The test authority is not trusted: the certificate is refused.
        auto p = profile("/basic", 0, true);
        EXPECT_EQ(p->createInetEngine()->inetConnect(), VT_E_INET_CONNECT);
    }
    VTInetDAV::setTrustedAuthoritiesFileForTesting(peer.caFile());
    // Basic and Digest log-on over TLS.
    for (const auto& [folder, scheme] : {std::pair<std::string, int>{"/basic", 0}, {"/digest", 1}}) {
        SCOPED_TRACE(folder);
        auto p = profile(folder, scheme, true);
        std::shared_ptr<VTInet> engine = p->createInetEngine();
        EXPECT_EQ(engine->inetConnect(), 0u) << engine->m_strQLLastSubErrorStr();
        writeFile(home.file("up"), "over tls");
        EXPECT_EQ(engine->inetUpload("/t.txt", home.file("up")), 0u);
        EXPECT_EQ(readFile(peer.localPath(folder + "/t.txt")), "over tls");
    }
    {
        // Trusted authority, but the certificate names another host.
        auto p = profile("/basic", 0, true);
        p->strSitePort = portOf(peer.wrongNameTlsUrl("/"));
        EXPECT_EQ(p->createInetEngine()->inetConnect(), VT_E_INET_CONNECT);
    }
}

TEST_F(VTInetDAVApacheTest, ListingsOfNamesTheServerHolds) {
    const std::string nfcName = platform::text::nfc("Caf\xC3\xA9 cr\xC3\xA8me.txt");
    const std::string nfdName = platform::text::nfd(nfcName);
    const std::vector<std::string> plain = {"with blank.txt", "hash#tag.txt", "100% sure %41.txt", "a+b.txt",
                                            "semi;colon.txt", "amp&amp;lt;.txt", "\xC3\x86r\xC3\xB8sk\xC3\xB8""bing"};
    // Written by another client: on the server's disk.
    fs::create_directories(peer.localPath("/basic/sub dir"));
    for (const std::string& name : plain) writeFile(peer.localPath("/basic/sub dir/" + name), name);
    writeFile(peer.localPath("/basic/sub dir/" + nfcName), "composed");
    writeFile(peer.localPath("/basic/sub dir/n" + nfdName), "decomposed");

    auto p = profile("/basic");
    std::shared_ptr<VTInet> engine = p->createInetEngine();
    std::vector<std::string> names;
    std::vector<VTFileSystemObjectPtr> records;
    ASSERT_EQ(engine->inetDirectory("/sub dir", &names, &records), 0u);
    std::vector<std::string> expected = plain;
    expected.push_back(nfcName);  // each name in the bytes the server holds
    expected.push_back("n" + nfdName);
    std::sort(expected.begin(), expected.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
    ASSERT_EQ(records.size(), expected.size());
    for (const VTFileSystemObjectPtr& r : records) {
        EXPECT_EQ(r->strVolumePathAndName, "/sub dir/" + r->strDisplayName);
        EXPECT_FALSE(r->isFolder());
    }
    EXPECT_TRUE(p->precomposeObjects().empty());

    // Each listed name reaches its item.
    for (const std::string& name : expected) {
        SCOPED_TRACE(name);
        const std::string local = home.file("down/" + std::to_string(&name - expected.data()));
        ASSERT_EQ(engine->inetDownload("/sub dir/" + name, local), 0u);
        if (name == nfcName) EXPECT_EQ(readFile(local), "composed");
        else if (name == "n" + nfdName) EXPECT_EQ(readFile(local), "decomposed");
        else EXPECT_EQ(readFile(local), name);
        VTFileSystemObjectPtr record;
        ASSERT_EQ(engine->inetGetProperties("/sub dir/" + name, &record), 0u);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->fileSize(), fs::file_size(local));
    }

    // The root lists the folder, and the folder itself is not one of its entries.
    ASSERT_EQ(engine->inetDirectory("/", &names, nullptr), 0u);
    EXPECT_EQ(names, (std::vector<std::string>{"sub dir"}));
}

TEST_F(VTInetDAVApacheTest, RemoteFolderAndPathInTheHostField) {
    fs::create_directories(peer.localPath("/basic/docs/docs"));
    writeFile(peer.localPath("/basic/docs/docs/inner.txt"), "inner");
    auto p = profile("/basic");
    p->strSiteHostNameOrIP = "http://127.0.0.1/basic/";
    p->setStrSiteRemoteDir("docs");
    std::shared_ptr<VTInet> engine = p->createInetEngine();
    std::vector<VTFileSystemObjectPtr> records;
    ASSERT_EQ(engine->inetDirectory("/docs", nullptr, &records), 0u);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->strVolumePathAndName, "/docs/inner.txt");
    ASSERT_EQ(engine->inetDirectory("/", nullptr, &records), 0u);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->strVolumePathAndName, "/docs");
    EXPECT_TRUE(records[0]->isFolder());
}

TEST_F(VTInetDAVApacheTest, RedirectsToAnotherOriginCarryNoCredentials) {
    auto p = profile("/basic");
    auto engine = std::dynamic_pointer_cast<VTInetDAV>(p->createInetEngine());
    ASSERT_EQ(engine->inetConnect(), 0u);
    // The component of a connected engine, as a hook uses it.
    engine->getEngine().getResource(peer.url("/away"), home.file("landed"));
    EXPECT_EQ(readFile(home.file("landed")), "landed\n");
    std::vector<std::string> landings = logWith("/landing.txt");
    EXPECT_FALSE(landings.empty());
    for (const std::string& line : landings)
        EXPECT_NE(line.rfind("|-|-"), std::string::npos) << "credentials or cookies went to another origin: " << line;
}

TEST_F(VTInetDAVApacheTest, EnginesOfASiteShareOneCookieStore) {
    auto p = profile("/cookie");
    auto first = std::dynamic_pointer_cast<VTInetDAV>(p->createInetEngine());
    ASSERT_EQ(first->inetConnect(), 0u);
    ASSERT_FALSE(first->getEngine().cookies().empty());

    auto second = std::dynamic_pointer_cast<VTInetDAV>(p->createInetEngine());
    second->inetCopyCookies(*first);
    EXPECT_EQ(second->getEngine().cookieStore(), first->getEngine().cookieStore());
    ASSERT_EQ(second->inetCreateDirectory("/made/"), 0u);
    std::vector<std::string> made = logWith("MKCOL /cookie/made/");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_NE(made[0].find(std::string(ApachePeer::kCookieName) + "=c00k1e-v4lue"), std::string::npos) << made[0];
}

TEST_F(VTInetDAVApacheTest, RetryRule) {
    auto p = profile("/basic");
    p->iInetCmdRetryCnt = 3;
    std::shared_ptr<VTInet> engine = p->createInetEngine();
    ASSERT_EQ(engine->inetConnect(), 0u);
    // 404 and 409 replies are answers, not accidents: one request each.
    EXPECT_EQ(engine->inetDownload("/missing.txt", home.file("never")), VT_E_INET_DOWNLOAD);
    EXPECT_EQ(engine->GetLastReplyCode(), 404);
    EXPECT_EQ(engine->inetCreateDirectory("/no/such/parent/"), VT_E_INET_CREATEDIR);
    EXPECT_EQ(engine->GetLastReplyCode(), 409);
    // A last request that succeeds: once its line is in, so are the lines of every try
    // before it.
    EXPECT_EQ(engine->inetCreateDirectory("/settled/"), 0u);
    ASSERT_EQ(logWith("MKCOL /basic/settled/").size(), 1u);
    EXPECT_EQ(logWith("/basic/missing.txt", 0).size(), 1u);
    EXPECT_EQ(logWith("/basic/no/such/parent/", 0).size(), 1u);
}

TEST_F(VTInetDAVApacheTest, TheTraceAtLevelTwoHoldsNoSecret) {
    VTErrorHandler* shared = VTErrorHandler::GetErrorHandler();
    VTErrorHandler::SetLogFileName("dav-trace", home.file("logs"));
    shared->setM_bLoggingEnabled(true);
    shared->setM_iLoggingLevel(2);
    for (const auto& [folder, scheme] : {std::pair<const char*, int>{"/basic", 0}, {"/digest", 1}, {"/cookie", 0}}) {
        auto p = profile(folder, scheme);
        p->bInetTraceProtocol = true;
        std::shared_ptr<VTInet> engine = p->createInetEngine();
        ASSERT_EQ(engine->inetConnect(), 0u) << folder;
        writeFile(home.file("up"), "traced");
        EXPECT_EQ(engine->inetUpload("/f.txt", home.file("up")), 0u);
        EXPECT_EQ(engine->inetDirectory("/", nullptr, nullptr), 0u);
        EXPECT_EQ(engine->inetDownload("/f.txt", home.file("down")), 0u);
        EXPECT_EQ(engine->inetConnect(), 0u);
    }
    shared->setM_bLoggingEnabled(false);
    shared->setM_iLoggingLevel(0);
    const std::string log = readFile(home.file("logs/dav-trace.log"));
    VTErrorHandler::SetLogFileName("vantora-tests", home.file("logs"));

    ASSERT_NE(log.find("****** HTTP REQUEST ******"), std::string::npos);
    ASSERT_NE(log.find("PROPFIND"), std::string::npos);
    const std::string userPass = std::string(ApachePeer::kUser) + ":" + ApachePeer::kPassword;
    const std::string basic = VTEncoder::encode(platform::Data(userPass.begin(), userPass.end()));
    for (const std::string& secret :
         {std::string(ApachePeer::kPassword), basic, VTUTIL_URLEncode(ApachePeer::kPassword), std::string("c00k1e-v4lue")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    // No Authorization value, Basic or Digest, in the clear.
    for (size_t at = log.find("uthorization:"); at != std::string::npos; at = log.find("uthorization:", at + 1)) {
        std::string rest = log.substr(at + 13, log.find('\n', at) - at - 13);
        EXPECT_TRUE(rest.find("Basic ") == std::string::npos && rest.find("response=") == std::string::npos) << rest;
    }
}

}  // namespace
