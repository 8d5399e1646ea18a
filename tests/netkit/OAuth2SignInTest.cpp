// The OAuth 2.0 component's sign-in in the browser: a loopback listener, state and S256
// PKCE, one redirect, and the code exchange, against the fake cloud service and a
// stand-in for the browser.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "netkit/NetkitTestSupport.h"
#include "platform/crypto/Crypto.h"
#include "platform/netkit/OAuth2Component.h"
#include "support/CloudFake.h"
#include "support/FakeBrowser.h"

using namespace platform::netkit;
using vttest::CloudFake;
using vttest::errorCodeOf;
using vttest::FakeBrowser;
using vttest::LoopbackServer;
using vttest::queryValue;

namespace {

// Turns the browser sign-in on for one test, and trusts the fake's authority.
class SignInTest : public ::testing::Test {
protected:
    void SetUp() override { OAuth2Component::setInteractiveSignInAllowed(true); }
    // Both settings are static and outlive the component, so they are reset here, where it happens
    // even after a failed assertion has left the test body early.
    void TearDown() override {
        OAuth2Component::setInteractiveSignInAllowed(false);
        HttpComponent::setTrustedAuthoritiesFileForTesting("");
    }
    // Call this before getAuthorization: the fake speaks TLS under its own authority, and the
    // exchange needs both addresses. The secret holds "+", "&" and "=" so that a missing escape in
    // the form body shows up as a changed value.
    void configure(OAuth2Component& k, const CloudFake& fake) {
        HttpComponent::setTrustedAuthoritiesFileForTesting(fake.caFile());
        k.setClientId("vantora-test");
        k.setClientSecret("s3cret+&=");
        k.setServerAuthURL(fake.apiUrl("/oauth2/authorize"));
        k.setServerTokenURL(fake.apiUrl("/oauth2/token"));
    }
};

std::map<std::string, std::string> formFields(const std::string& body) {
    std::map<std::string, std::string> fields;
    size_t pos = 0;
    // The comparison includes the end of the body, so an empty last pair is still visited; it has
    // no "=" and adds nothing. Each pass moves pos beyond the "&" it found, or beyond the end,
    // which stops the loop.
    while (pos <= body.size()) {
        size_t end = body.find('&', pos);
        if (end == std::string::npos) end = body.size();
        std::string pair = body.substr(pos, end - pos);
        // Blanks are restored before the percent decoding, so that "s3cret%2B%26%3D" comes out as
        // "s3cret+&=" with its plus sign intact.
        for (char& c : pair) c = c == '+' ? ' ' : c;
        size_t eq = pair.find('=');
        if (eq != std::string::npos)
            fields[vttest::decodePath(pair.substr(0, eq))] = vttest::decodePath(pair.substr(eq + 1));
        pos = end + 1;
    }
    return fields;
}

// Encodes with the URL alphabet and without "=" padding, the form PKCE prescribes for a challenge.
// A 32-byte hash has 256 bits, which makes 42 full groups of six and 4 bits over, so 43
// characters.
std::string base64Url(const platform::crypto::Bytes& bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (uint8_t b : bytes) {
        // Bits already written stay in the upper part of acc until they are shifted out. That is
        // harmless, because the arithmetic is unsigned and the mask with 63 picks only the six
        // bits wanted.
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) out += a[(acc >> (bits -= 6)) & 63];
    }
    // The bits left over are filled up with zeros on the right: 4 remaining bits are shifted left
    // by 2 to make the last character.
    if (bits > 0) out += a[(acc << (6 - bits)) & 63];
    return out;
}

TEST_F(SignInTest, SignsInThroughTheBrowserAndTheLoopbackRedirect) {
    CloudFake fake;
    OAuth2Component k;
    configure(k, fake);
    k.setAuthorizationScope("files.all offline");
    k.addAuthorizationParameter("access_type", "offline");
    FakeBrowser browser;
    k.setBrowserLauncher(browser.launcher());

    // The call returns only once the redirect has come in and the code has been exchanged, so
    // everything below looks at a completed sign-in.
    const std::string authorization = k.getAuthorization();
    // Checked before anything is read from browser.seen, since the browser's own record must be
    // complete by then.
    ASSERT_TRUE(browser.finished());
    EXPECT_EQ("Bearer " + k.accessToken(), authorization);
    EXPECT_EQ(0u, k.accessToken().rfind("at-", 0));
    EXPECT_EQ(0u, k.refreshToken().rfind("rt-", 0));

    // The authorisation address: the standard parameters, the scope and the extras.
    const std::string url = browser.seen->authorizationUrl;
    EXPECT_EQ("code", queryValue(url, "response_type"));
    EXPECT_EQ("vantora-test", queryValue(url, "client_id"));
    // queryValue returns the value still escaped, so this also checks that a blank is sent as
    // "%20" and not as "+".
    EXPECT_EQ("files.all%20offline", queryValue(url, "scope"));
    EXPECT_EQ("offline", queryValue(url, "access_type"));
    EXPECT_EQ("S256", queryValue(url, "code_challenge_method"));
    // Base64url without padding turns 32 bytes into 43 characters, as 256 bits need 43 groups of
    // six.
    EXPECT_EQ(43u, queryValue(url, "state").size()) << "32 random bytes";
    const std::string redirect = vttest::decodePath(queryValue(url, "redirect_uri"));
    EXPECT_EQ(k.redirectURI(), redirect);
    EXPECT_EQ(0u, redirect.rfind("http://127.0.0.1:", 0));
    // "/callback" has 9 characters, so finding it at size minus 9 means that the address ends
    // there, with no query or slash behind it.
    EXPECT_EQ(redirect.size() - 9, redirect.find("/callback"));

    // The page answered to the browser holds nothing of the sign-in.
    EXPECT_EQ(200, browser.seen->callbackStatus);
    const std::string code = queryValue(browser.seen->location, "code");
    // An empty string is found in every page at position 0, so an empty code would make the loop
    // below fail for a misleading reason.
    ASSERT_FALSE(code.empty());
    for (const std::string& secret : {code, k.accessToken(), k.refreshToken(), queryValue(url, "state")})
        EXPECT_EQ(std::string::npos, browser.seen->callbackPage.find(secret));

    // The exchange: form-encoded, with the verifier of the challenge and the redirect.
    auto posts = fake.requests("POST", "/oauth2/token");
    ASSERT_EQ(1u, posts.size());
    EXPECT_EQ("application/x-www-form-urlencoded", posts[0]["headers"].value("Content-Type", ""));
    auto fields = formFields(posts[0].value("body", ""));
    EXPECT_EQ("authorization_code", fields["grant_type"]);
    EXPECT_EQ(code, fields["code"]);
    // OAuth requires the exchange to repeat the redirect address of the authorisation request
    // exactly, including the port chosen for this sign-in.
    EXPECT_EQ(redirect, fields["redirect_uri"]);
    EXPECT_EQ("vantora-test", fields["client_id"]);
    EXPECT_EQ("s3cret+&=", fields["client_secret"]);
    // The challenge is the hash of the verifier's text as sent, that is of its 43 characters and
    // not of the bytes they encode.
    EXPECT_EQ(queryValue(url, "code_challenge"),
              base64Url(platform::crypto::sha256(platform::crypto::bytesOf(fields["code_verifier"]))));
    // 43 characters is also the shortest verifier that PKCE allows.
    EXPECT_EQ(43u, fields["code_verifier"].size());
}

TEST_F(SignInTest, ARefusedOrForgedRedirectEndsTheSignInWithoutTokens) {
    struct Case {
        const char* name;
        bool deny;
        // Changes the redirect address before the browser follows it; null asks for no change.
        std::function<std::string(const std::string&)> rewrite;
        int expected;
        // A part of the error's description, which tells the cases apart although they share one
        // error code.
        const char* reasonPart;
    } cases[] = {
        {"user denies", true, nullptr, kErrSignInRefused, "access_denied"},
        {"another state", false,
         [](const std::string& location) {
             std::string state = queryValue(location, "state");
             std::string changed = location;
             // The replacement has the same length, so the redirect differs from a good one in
             // nothing but the value of the state.
             changed.replace(changed.find(state), state.size(), std::string(state.size(), 'A'));
             return changed;
         },
         kErrSignInRefused, "state"},
        {"no state", false,
         [](const std::string& location) {
             std::string state = queryValue(location, "state");
             std::string changed = location;
             // The 6 is the length of "state=", so name and value both go and the parameter is
             // absent, not merely empty.
             changed.erase(changed.find("state=" + state), 6 + state.size());
             return changed;
         },
         kErrSignInRefused, "state"},
    };
    CloudFake fake;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.setDenySignIn(c.deny);
        // The fake is shared by all cases. Clearing its journal makes the check for token requests
        // below speak of this case alone, just as the deny flag is set anew each time.
        fake.clearJournal();
        OAuth2Component k;
        configure(k, fake);
        FakeBrowser browser;
        browser.rewrite = c.rewrite;
        k.setBrowserLauncher(browser.launcher());
        // Zero stays in place if nothing is thrown, and the comparison below then fails. The
        // exception is caught by hand because both its code and its description are needed.
        int error = 0;
        std::string reason;
        try {
            k.getAuthorization();
        } catch (const NetkitError& e) {
            error = e.code();
            reason = e.description();
        }
        EXPECT_EQ(c.expected, error);
        EXPECT_NE(std::string::npos, reason.find(c.reasonPart)) << reason;
        EXPECT_EQ("", k.accessToken());
        EXPECT_EQ("", k.refreshToken());
        // The redirect must be rejected before the exchange: a code that arrives with the wrong
        // state never reaches the token address.
        EXPECT_TRUE(fake.requests("POST", "/oauth2/token").empty());
        ASSERT_TRUE(browser.finished());
    }
}

TEST_F(SignInTest, OtherPathsAreAnsweredNotFoundAndTheSignInGoesOn) {
    CloudFake fake;
    FakeBrowser browser;
    browser.before = "/favicon.ico";
    struct Recorder : OAuth2Component {
        std::vector<std::pair<std::string, std::string>> returns;
        // Called once for each request the listener answers, including those it answers with 404.
        // Only the first line of the answer's headers is kept, which is the status line.
        void onReturnURL(const std::string& path, const std::string&, const std::string& headers,
                         const std::string&) override {
            returns.emplace_back(path, headers.substr(0, headers.find("\r\n")));
        }
    } r;
    configure(r, fake);
    r.setBrowserLauncher(browser.launcher());
    EXPECT_NO_THROW(r.getAuthorization());
    ASSERT_TRUE(browser.finished());
    // Two entries in this order show that the stray request neither ended the wait nor was taken
    // for the redirect.
    ASSERT_EQ(2u, r.returns.size());
    EXPECT_EQ("/favicon.ico", r.returns[0].first);
    EXPECT_EQ("HTTP/1.1 404 Not Found", r.returns[0].second);
    EXPECT_EQ("/callback", r.returns[1].first);
    EXPECT_EQ("HTTP/1.1 200 OK", r.returns[1].second);
    EXPECT_FALSE(r.accessToken().empty());
}

TEST_F(SignInTest, TheTokenAddressRefusesAReplayedCodeAndAWrongVerifier) {
    CloudFake fake;
    // A first sign-in whose code the browser keeps.
    OAuth2Component first;
    configure(first, fake);
    FakeBrowser firstBrowser;
    first.setBrowserLauncher(firstBrowser.launcher());
    first.getAuthorization();
    ASSERT_TRUE(firstBrowser.finished());
    // This code has already been exchanged by the sign-in above, so it is spent when the case
    // below presents it again.
    const std::string oldCode = queryValue(firstBrowser.seen->location, "code");

    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> rewrite;
    } cases[] = {
        // The old code comes back to a new sign-in, with the new state.
        {"replayed code",
         [oldCode](const std::string& location) {
             std::string code = queryValue(location, "code");
             std::string changed = location;
             // Only the code is replaced and the new state stays, so the listener accepts the
             // redirect and the refusal has to come from the token address.
             changed.replace(changed.find(code), code.size(), oldCode);
             return changed;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OAuth2Component k;
        configure(k, fake);
        FakeBrowser browser;
        browser.rewrite = c.rewrite;
        k.setBrowserLauncher(browser.launcher());
        EXPECT_EQ(kErrGrantRefused, errorCodeOf([&] { k.getAuthorization(); }));
        // The error name from the reply's JSON stays readable on the component after the
        // exception.
        EXPECT_EQ("invalid_grant", k.tokenError());
        EXPECT_EQ("", k.accessToken());
        ASSERT_TRUE(browser.finished());
    }

    // A code issued for another challenge: the verifier of this sign-in does not fit it.
    OAuth2Component k;
    configure(k, fake);
    // The launcher is taken from a temporary FakeBrowser that is gone when the sign-in runs, so a
    // launcher must not depend on the object that made it.
    k.setBrowserLauncher([firstLauncher = FakeBrowser().launcher()](const std::string& signInUrl) {
        std::string challenge = queryValue(signInUrl, "code_challenge");
        std::string other = signInUrl;
        // The authorisation request now carries a challenge of "B"s, while the component keeps its
        // own verifier. The code is issued for the false challenge, so the hash of the verifier
        // sent later cannot match it.
        other.replace(other.find(challenge), challenge.size(), std::string(challenge.size(), 'B'));
        return firstLauncher(other);
    });
    EXPECT_EQ(kErrGrantRefused, errorCodeOf([&] { k.getAuthorization(); }));
    // The journal also holds the exchanges of the earlier sign-ins in this test, so the last entry
    // is the one that belongs to this refusal.
    auto refusals = fake.requests("POST", "/oauth2/token");
    ASSERT_FALSE(refusals.empty());
    EXPECT_EQ(400, refusals.back().value("status", 0));
    EXPECT_EQ("", k.accessToken());
}

// The listener as the system sees it: bound to 127.0.0.1, never to every address.
std::string listenerAddress(int port) {
    // The kernel's table of IPv4 sockets, one line for each. The line read first holds the column
    // titles and is dropped.
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    char want[8];
    // The kernel writes ports as four upper-case hexadecimal digits: port 8080 becomes ":1F90",
    // which with its closing zero takes 6 of the 8 characters.
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State "0A" is a listening socket; connections on the same port have other states and
        // must not count. For "0100007F:1F90" the last five characters are compared and the
        // address before them is returned. The size test keeps the subtraction from going below
        // zero.
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want)
            return local.substr(0, local.size() - 5);
    }
    // No address can look like this, so callers can tell a closed port from one bound elsewhere.
    return "none";
}

TEST_F(SignInTest, TheListenerIsBoundToLoopbackOnlyAndClosedAfterTheRedirect) {
    CloudFake fake;
    OAuth2Component k;
    configure(k, fake);
    // Shared, because the component holds its own copy of the launcher and the test still has to
    // read what that copy wrote.
    auto seenAddress = std::make_shared<std::string>();
    auto browser = FakeBrowser().launcher();
    // The lookup happens inside the launcher, when the listener is already bound and still
    // waiting. After getAuthorization there would be nothing left to find.
    k.setBrowserLauncher([seenAddress, browser](const std::string& url) {
        std::string redirect = vttest::decodePath(queryValue(url, "redirect_uri"));
        int port = std::atoi(redirect.c_str() + std::string("http://127.0.0.1:").size());
        *seenAddress = listenerAddress(port);
        return browser(url);
    });
    k.getAuthorization();
    EXPECT_EQ("0100007F", *seenAddress) << "127.0.0.1 in the kernel's byte order";
    // The component still reports the address it used after the listener has closed, which makes
    // this second lookup possible.
    const int port = std::atoi(k.redirectURI().c_str() + std::string("http://127.0.0.1:").size());
    EXPECT_EQ("none", listenerAddress(port)) << "one redirect only: the listener is gone";

    // A port asked for (Dropbox's registered redirect) is the one used.
    OAuth2Component fixed;
    configure(fixed, fake);
    // The port just released by the first sign-in is asked for again, as it is likely to be free.
    // An empty answer from config means that the setting was accepted.
    ASSERT_EQ("", fixed.config("WebServerPort=" + std::to_string(port)));
    fixed.setBrowserLauncher(FakeBrowser().launcher());
    fixed.getAuthorization();
    EXPECT_EQ("http://127.0.0.1:" + std::to_string(port) + "/callback", fixed.redirectURI());
}

TEST_F(SignInTest, TimeLimitCancelFromAnotherThreadAndAMissingBrowserEndTheWait) {
    CloudFake fake;
    {
        SCOPED_TRACE("time limit");
        OAuth2Component k;
        configure(k, fake);
        k.setBrowserLauncher([](const std::string&) { return true; });  // the user never comes back
        auto calls = std::make_shared<int>(0);
        const auto start = std::chrono::steady_clock::now();
        // The first reading gives the start and each later one lies a full time limit ahead, so
        // the limit has run out at the second look and the test does not wait in real time. The
        // counter is shared so that copies of the clock count together.
        k.setClockForTesting([calls, start] {
            return (*calls)++ == 0 ? start : start + std::chrono::seconds(OAuth2Component::kDefaultSignInTimeLimit);
        });
        EXPECT_EQ(kErrTimeout, errorCodeOf([&] { k.getAuthorization(); }));
        EXPECT_EQ("", k.accessToken());
    }
    {
        SCOPED_TRACE("cancel from another thread");
        OAuth2Component k;
        configure(k, fake);
        // Atomic, since the launcher writes it while the cancelling thread polls it.
        auto opened = std::make_shared<std::atomic<bool>>(false);
        k.setBrowserLauncher([opened](const std::string&) {
            *opened = true;
            return true;
        });
        // The thread interrupts only after the launcher has been called, so the cancel meets a
        // sign-in under way and not one that has yet to begin.
        std::thread cancel([&k, opened] {
            while (!*opened) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            k.interrupt();  // the sheet's Cancel
        });
        EXPECT_EQ(kErrInterrupted, errorCodeOf([&] { k.getAuthorization(); }));
        // The thread uses k by reference, so it must end before k leaves the scope; destroying a
        // thread that has not been joined would also terminate the process.
        cancel.join();
        EXPECT_EQ("", k.accessToken());
    }
    {
        SCOPED_TRACE("no browser");
        OAuth2Component k;
        configure(k, fake);
        // A launcher that returns false reports that no browser could be started. The sign-in then
        // ends at once instead of waiting for the time limit.
        k.setBrowserLauncher([](const std::string&) { return false; });
        EXPECT_EQ(kErrBrowser, errorCodeOf([&] { k.getAuthorization(); }));
    }
    // All three blocks share the fake, so this covers each of them: no way of ending the wait
    // early may lead to an exchange.
    EXPECT_TRUE(fake.requests("POST", "/oauth2/token").empty());
}

TEST_F(SignInTest, TheCodeIsReadFromTheQueryAndTheWholeReplyIsParsed) {
    // A service whose redirect carries an escaped code and further parameters, and whose
    // token reply arrives a byte at a time.
    const std::string reply = R"({"access_token":"A+1","refresh_token":"R/2","expires_in":3600})";
    LoopbackServer tokens([&](const std::string&) {
        LoopbackServer::Answer a;
        // The headers go out as text and the body follows in single bytes, one each millisecond.
        // The client has to collect the full Content-Length before parsing, as any shorter piece
        // is not valid JSON.
        a.kind = LoopbackServer::Answer::Trickle;
        a.text = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(reply.size()) + "\r\n\r\n";
        a.trickleBody = reply;
        a.interval = std::chrono::milliseconds(1);
        return a;
    });
    OAuth2Component k;
    k.setClientId("id");
    // The address already has a query, so the component must append its parameters with "&" and
    // not with a second "?". Names under ".invalid" never resolve, which is fine because the
    // launcher does not visit this address.
    k.setServerAuthURL("https://login.invalid/authorize?tenant=x");
    k.setServerTokenURL(tokens.url("/token"));
    auto opened = std::make_shared<std::string>();
    // The launcher plays both service and browser by requesting the redirect address itself. It
    // does so before it returns, so the listener must be able to answer while the launcher is
    // still running.
    k.setBrowserLauncher([opened](const std::string& url) {
        *opened = url;
        std::string redirect = vttest::decodePath(queryValue(url, "redirect_uri"));
        HttpComponent browser;
        // The escaped code reads "c+1/2=&x" when decoded. The second "code" at the end checks that
        // the first one counts, and the state is passed on just as it stood in the address.
        browser.request("GET", redirect + "?code=c%2B1%2F2%3D%26x&state=" + queryValue(url, "state") +
                                   "&session_state=abc&code=second");
        return true;
    });
    EXPECT_EQ("Bearer A+1", k.getAuthorization());
    EXPECT_EQ("R/2", k.refreshToken());
    EXPECT_EQ(3600, k.expiresIn());
    EXPECT_EQ(0u, opened->rfind("https://login.invalid/authorize?tenant=x&response_type=code&", 0));

    ASSERT_EQ(1u, tokens.requests().size());
    const std::string request = tokens.requests()[0];
    auto fields = formFields(request.substr(request.find("\r\n\r\n") + 4));
    EXPECT_EQ("c+1/2=&x", fields["code"]) << "the code decoded, the other parameters left out";
    // Uses count and not [], which would add the name and spoil the number of fields checked
    // below.
    EXPECT_EQ(0u, fields.count("session_state"));
    EXPECT_EQ(0u, fields.count("client_secret")) << "none is set";
    // The five are grant_type, code, redirect_uri, client_id and code_verifier.
    EXPECT_EQ(5u, fields.size());
}

TEST_F(SignInTest, ATokenReplyWithoutTokensLeavesThemAndSaysWhy) {
    struct Case {
        const char* name;
        const char* status;
        const char* body;
        int expected;
        // For an error reply the description joins the reply's two fields, as in "invalid_client:
        // bad secret".
        const char* reasonPart;
    } cases[] = {
        {"refused client", "401 Unauthorized", R"({"error":"invalid_client","error_description":"bad secret"})",
         kErrHttpStatus, "invalid_client: bad secret"},
        {"no access token", "200 OK", R"({"token_type":"bearer"})", kErrBadReply, "no access token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The redirect is good in both cases, so the sign-in gets as far as the exchange and the
        // failure comes from this reply alone.
        LoopbackServer tokens([&](const std::string&) {
            LoopbackServer::Answer a;
            a.text = std::string("HTTP/1.1 ") + c.status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(std::strlen(c.body)) + "\r\n\r\n" + c.body;
            return a;
        });
        OAuth2Component k;
        k.setClientId("id");
        k.setServerAuthURL("https://login.invalid/authorize");
        k.setServerTokenURL(tokens.url("/token"));
        k.setBrowserLauncher([](const std::string& url) {
            HttpComponent browser;
            // The redirect address is decoded to be usable as a target, while the state stays
            // escaped because it goes straight into another query.
            browser.request("GET", vttest::decodePath(queryValue(url, "redirect_uri")) +
                                       "?code=c1&state=" + queryValue(url, "state"));
            return true;
        });
        int error = 0;
        std::string reason;
        try {
            k.getAuthorization();
        } catch (const NetkitError& e) {
            error = e.code();
            reason = e.description();
        }
        EXPECT_EQ(c.expected, error);
        EXPECT_NE(std::string::npos, reason.find(c.reasonPart)) << reason;
        EXPECT_EQ("", k.accessToken());
        EXPECT_EQ("", k.refreshToken());
    }
}

}  // namespace
