// The second engine of a site and the HTTP engines that the cloud back ends drive.
#include <gtest/gtest.h>

#include "VTInetEngineHTTP.h"
#include "VTInetEngineHTTPS.h"
#include "VTSiteParams.h"
#include "backends/VTInetHTTP.h"
#include "netkit/NetkitTestSupport.h"
#include "support/CloudFake.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace nk = platform::netkit;

namespace {

// Builds HTTP components from small site profiles and checks what can be seen from outside: the
// engine class chosen for a site type, the lines that reach the log, and the headers that a
// redirected request carries. Each profile gets a fresh GUID and the loopback address. The log
// captures are opened before the component under test, so its lines are caught from the start.
std::shared_ptr<VTSiteParams> profileOf(const std::string& type, int sslMode = 0) {
    auto p = std::make_shared<VTSiteParams>();
    p->strSiteName = "Http";
    p->strSiteGUID = VTSiteParams::CreateGUID();
    p->strSiteServerType = type;
    p->iHttpSslMode = sslMode;
    p->strSiteHostNameOrIP = "127.0.0.1";
    return p;
}

TEST(VTInetHTTPTest, TheComponentSpeaksTlsForTheSitesThatNeedIt) {
    // Types 5, 7, 9 and 12 get TLS although their mode is 0, type 6 is tried with mode 1, and
    // types 1 and 10 stay plain.
    struct Case {
        const char* type;
        int sslMode;
        bool tls;
    } cases[] = {{"1", 0, false}, {"6", 1, true}, {"5", 0, true}, {"7", 0, true},
                 {"9", 0, true},  {"12", 0, true}, {"10", 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        VTInetHTTP http(profileOf(c.type, c.sslMode));
        EXPECT_EQ(c.tls, http.usesTls());
        EXPECT_EQ(c.tls, http.getEngine().useTls());
        // The cast gives null for a plain engine, so this ties the flags above to the class that
        // was really created.
        EXPECT_EQ(c.tls, dynamic_cast<VTInetEngineHTTPS*>(&http.getEngine()) != nullptr);
    }
}

TEST(VTInetHTTPTest, ReleasingItWritesNoFatalLine) {
    // Declared outside the inner block, so it still listens while the component is destroyed at
    // the block's end.
    vttest::LogCapture log(2);
    { VTInetHTTP http(profileOf("7")); }
    EXPECT_EQ(0, log.count("not implemented"));
}

TEST(VTInetHTTPTest, APlainComponentKeepsItsCookiesToItself) {
    vttest::LoopbackServer server([](const std::string&) {
        vttest::LoopbackServer::Answer a;
        a.text = "HTTP/1.1 200 OK\r\nSet-Cookie: sess=topsecret; Path=/\r\nContent-Length: 2\r\n\r\nok";
        return a;
    });
    auto profile = profileOf("1");
    // The cookie line counted below belongs to the protocol trace.
    profile->bInetTraceProtocol = true;
    vttest::LogCapture log(2);
    VTInetHTTP http(profile);
    http.strInetLogPrefix = "inetDownload";
    http.getEngine().request("GET", server.url("/"));
    // The name stays readable and the value is masked; the text stops at the comma because the
    // rest of the line is not under test.
    EXPECT_EQ(1, log.count("inetDownload onSetCookie(name=sess,value=********,"));
    EXPECT_EQ(0, log.count("VTInetHTTP:onSetCookie")) << "the back end's handler is not reached";
    EXPECT_EQ(0, log.count("topsecret"));
}

// A back end that follows redirects, as the cloud back ends do for downloads.
class FollowingHTTP : public VTInetHTTP {
public:
    using VTInetHTTP::VTInetHTTP;
    // The target is ignored, so every redirect is followed, even to another host. Nothing here
    // removes the credentials.
    void onRedirect(const std::string&, bool* accept) override { *accept = true; }
};

TEST(VTInetHTTPTest, ADownloadRedirectedToAnotherOriginCarriesNoCredentials) {
    vttest::CloudFake fake;
    fake.addTokens({"at-download-1"}, {});
    fake.seed({{"f.bin", {{"data", "payload"}, {"id", "f1"}}}});
    // The setting is static and outlives the component, which is why it is set again after the
    // block.
    nk::HttpComponent::setTrustedAuthoritiesFileForTesting(fake.caFile());
    vttest::TempDir temp;
    {
        FollowingHTTP http(profileOf("12"));
        http.getEngine().setOtherHeaders("Authorization: Bearer at-download-1");
        EXPECT_NO_THROW(http.getEngine().get(fake.apiUrl("/2/items/f1/content"), temp.file("f.bin")));
        EXPECT_EQ("payload", vttest::readFileBytes(temp.file("f.bin")));
    }
    nk::HttpComponent::setTrustedAuthoritiesFileForTesting("");
    auto journal = fake.journal();
    // One entry is the API's redirect and the other the fetch from the content host, so the checks
    // by index depend on exactly these two.
    ASSERT_EQ(2u, journal.size());
    EXPECT_EQ("Bearer at-download-1", journal[0]["headers"].value("Authorization", ""));
    EXPECT_EQ("content", journal[1]["origin"]);
    EXPECT_FALSE(journal[1]["headers"].contains("Authorization"));
}

}  // namespace
