// The shared fake of the cloud services: seeding, faults, journal and OAuth endpoints.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "netkit/NetkitTestSupport.h"
#include "platform/netkit/FormEncoding.h"
#include "platform/netkit/JsonComponent.h"
#include "support/CloudFake.h"

using namespace platform::netkit;
using vttest::CloudFake;
using vttest::errorCodeOf;

namespace {

// Each group of three bytes becomes 24 bits, read out as four 6-bit table indexes. A short last
// group gives only the characters it has bits for, without "=" padding: the single byte 0x66 gives
// indexes 25 and 32, so "Zg". An S256 challenge must have this unpadded form.
std::string base64Url(const unsigned char* data, size_t size) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (size_t i = 0; i < size; i += 3) {
        // Bytes past the end count as zero bits; the bounds checks keep a short last group from
        // reading beyond the buffer.
        uint32_t n = data[i] << 16 | (i + 1 < size ? data[i + 1] << 8 : 0) | (i + 2 < size ? data[i + 2] : 0);
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
        if (i + 1 < size) out += table[(n >> 6) & 63];
        if (i + 2 < size) out += table[n & 63];
    }
    return out;
}

class CloudFakeTest : public ::testing::Test {
protected:
    // Without the fake's own CA file the TLS handshake would fail before any request got through.
    // A0 is the access token and R0 the refresh token the tests present.
    void SetUp() override {
        k.config("SSLCAFile=" + fake.caFile());
        fake.addTokens({"A0"}, {"R0"});
    }
    CloudFake fake;
    JsonComponent k;
};

TEST_F(CloudFakeTest, ServesTheSeededTreeToValidTokensAndJournalsEachRequest) {
    // "@id" fixes the folder's id, so the test can write d1 into URLs without looking it up first.
    fake.seed({{"Docs", {{"@id", "d1"}, {"a.txt", "hello"}}}});
    // The comma operator runs header, request and status check in that order and compares only the
    // last value; the error code itself is dropped.
    EXPECT_EQ(401, (k.setOtherHeaders("Authorization: Bearer nope"),
                    errorCodeOf([&] { k.jsonRequest("GET", fake.apiUrl("/2/items/0/children")); }), k.statusCode()));
    k.setOtherHeaders("Authorization: Bearer A0");
    ASSERT_NO_THROW(k.jsonRequest("GET", fake.apiUrl("/2/items/d1/children")));
    // Entries count from one in this path, while the journal below is indexed from zero.
    EXPECT_EQ("a.txt", k.elementText("/json/entries/[1]/name"));
    // Names compare without regard to case.
    EXPECT_EQ(kErrHttpStatus, errorCodeOf([&] {
        k.jsonRequest("POST", fake.apiUrl("/2/items/d1/files?name=A.TXT"), "x", "application/octet-stream");
    }));
    EXPECT_EQ(409, k.statusCode());

    auto journal = fake.journal();
    // Refused requests are journaled too: the 401, the listing and the 409 make three, so the
    // listing is journal[1].
    ASSERT_EQ(3u, journal.size());
    EXPECT_EQ("GET", journal[1]["method"]);
    EXPECT_EQ("/2/items/d1/children", journal[1]["path"]);
    EXPECT_EQ("Bearer A0", journal[1]["headers"]["Authorization"]);
    EXPECT_EQ(200, journal[1]["status"]);
    fake.clearJournal();
    EXPECT_TRUE(fake.journal().empty());
}

TEST_F(CloudFakeTest, FaultsMatchByMethodAndPathWithCountAndSkip) {
    k.setOtherHeaders("Authorization: Bearer A0");
    // With skip 1 and count 1 the first listing passes, the second gets the 503 and the third
    // passes again.
    fake.fault({{"method", "GET"}, {"path", "/children$"}, {"status", 503}, {"headers", {{"Retry-After", "7"}}},
                {"skip", 1}, {"count", 1}});
    // No count is given, yet the fault fires just once: the first account request below fails and
    // the next succeeds.
    fake.fault({{"method", "GET"}, {"path", "/2/account"}, {"kind", "cut_body"}});
    EXPECT_EQ(0, errorCodeOf([&] { k.jsonRequest("GET", fake.apiUrl("/2/items/0/children")); }));
    EXPECT_EQ(kErrHttpStatus, errorCodeOf([&] { k.jsonRequest("GET", fake.apiUrl("/2/items/0/children")); }));
    EXPECT_EQ(503, k.statusCode());
    EXPECT_EQ("7", k.replyHeader("Retry-After"));
    EXPECT_EQ(0, errorCodeOf([&] { k.jsonRequest("GET", fake.apiUrl("/2/items/0/children")); }));
    EXPECT_NE(0, errorCodeOf([&] { k.jsonRequest("GET", fake.apiUrl("/2/account")); }));
    EXPECT_EQ(0, errorCodeOf([&] { k.jsonRequest("GET", fake.apiUrl("/2/account")); }));
}

TEST_F(CloudFakeTest, TokenEndpointRefreshesRotatesAndRefuses) {
    auto refresh = [&](const std::string& token) {
        return errorCodeOf(
            [&] { k.post(fake.apiUrl("/oauth2/token"), formBody({{"grant_type", "refresh_token"}, {"refresh_token", token}})); });
    };
    EXPECT_EQ(0, refresh("R0"));
    // The match includes the space after the colon, so it depends on how the fake formats its
    // JSON.
    EXPECT_NE(std::string::npos, k.transferredData().find("\"refresh_token\": \"R0\""));
    // The reply now leaves the refresh token out, and R0 stays valid, as the next step needs.
    fake.setRefreshBehaviour(false, true);
    EXPECT_EQ(0, refresh("R0"));
    EXPECT_EQ(std::string::npos, k.transferredData().find("refresh_token"));
    // With rotation on, R0 works one last time and is refused after that.
    fake.setRefreshBehaviour(true, false);
    EXPECT_EQ(0, refresh("R0"));
    EXPECT_EQ(kErrHttpStatus, refresh("R0")) << "a rotated refresh token is single-use";
    EXPECT_NE(std::string::npos, k.transferredData().find("invalid_grant"));
}

TEST_F(CloudFakeTest, AuthorizationCodeWithPkce) {
    // PKCE asks for a verifier of 43 to 128 characters; this one has 45.
    const std::string verifier = "verifier-0123456789-0123456789-0123456789-abc";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    // The 32 digest bytes give 43 characters, all usable in a URL without percent-encoding.
    const std::string challenge = base64Url(digest, sizeof digest);
    const std::string redirect = "http://127.0.0.1:53682/callback";
    // Returns the status and Location of the authorize reply itself. The redirect is not followed,
    // so nothing has to listen on the callback port.
    auto authorize = [&](const std::string& redirectUri, const std::string& method) {
        HttpComponent a;
        a.config("SSLCAFile=" + fake.caFile());
        (void)errorCodeOf([&] {
            a.request("GET", fake.apiUrl("/oauth2/authorize?response_type=code&client_id=c&state=s1&redirect_uri=" +
                                         percentEncode(redirectUri) + "&code_challenge=" + challenge +
                                         "&code_challenge_method=" + method));
        });
        return std::pair{a.statusCode(), a.replyHeader("Location")};
    };
    EXPECT_EQ(400, authorize("https://example.com/cb", "S256").first);
    EXPECT_EQ(400, authorize(redirect, "plain").first);
    auto [status, location] = authorize(redirect, "S256");
    ASSERT_EQ(302, status);
    // rfind from position 0 is a prefix test. It is an ASSERT because the code is cut from this
    // string next, as everything after "code=".
    ASSERT_EQ(0u, location.rfind(redirect + "?state=s1&code=", 0)) << location;
    const std::string code = location.substr(location.find("code=") + 5);
    // Bound to the first code, which is why the exchange of the second code is written out below.
    auto exchange = [&](const std::string& v) {
        return errorCodeOf([&] {
            k.post(fake.apiUrl("/oauth2/token"), formBody({{"grant_type", "authorization_code"}, {"code", code},
                                                           {"redirect_uri", redirect}, {"code_verifier", v}}));
        });
    };
    EXPECT_EQ(kErrHttpStatus, exchange("wrong")) << "a wrong verifier spends the code";
    // The failed exchange used up the first code, so the successful one starts from a new
    // authorization.
    std::tie(status, location) = authorize(redirect, "S256");
    const std::string second = location.substr(location.find("code=") + 5);
    EXPECT_EQ(0, errorCodeOf([&] {
        k.post(fake.apiUrl("/oauth2/token"), formBody({{"grant_type", "authorization_code"}, {"code", second},
                                                       {"redirect_uri", redirect}, {"code_verifier", verifier}}));
    }));
    EXPECT_NE(std::string::npos, k.transferredData().find("refresh_token"));
}

// Builds its own fake, since the fixture's one is not started with "--deny".
TEST(CloudFakeDenyTest, DeniedConsentAndRefusedHandshakes) {
    CloudFake fake("generic", {"--deny"});
    HttpComponent a;
    a.config("SSLCAFile=" + fake.caFile());
    (void)errorCodeOf([&] {
        a.request("GET", fake.apiUrl("/oauth2/authorize?state=x&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb"
                                     "&code_challenge=abc&code_challenge_method=S256"));
    });
    // A denial still travels as a redirect to the client's callback, with the error in the query,
    // and not as an HTTP error status.
    EXPECT_EQ(302, a.statusCode());
    EXPECT_NE(std::string::npos, a.replyHeader("Location").find("error=access_denied"));

    // A client that does not trust the fake's authority is refused, and the fake notes it.
    HttpComponent untrusting;
    // With no CA file configured, the client gives up during the handshake, before any HTTP
    // request is sent.
    EXPECT_EQ(kErrCertificate, errorCodeOf([&] { untrusting.request("GET", fake.apiUrl("/2/account")); }));
    // The fake notes the refusal in its own thread, soon after the client gave up.
    auto refusals = [&] {
        int n = 0;
        // contains() adds 0 or 1, so ordinary request entries don't count; the journal is fetched
        // anew on each call.
        for (const auto& entry : fake.journal()) n += entry.contains("tls_refused");
        return n;
    };
    // Waits up to 1000 times 10 ms, about ten seconds, and stops at the first refusal seen. If
    // none arrives, the check below reports 0.
    for (int i = 0; i < 1000 && refusals() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(1, refusals());
}

}  // namespace
