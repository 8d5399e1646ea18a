// The OAuth component's log lines during a sign-in in the browser: every event is
// written, no credential is.
#include <gtest/gtest.h>

#include "VTInetOAuth2.h"
#include "support/CloudFake.h"
#include "support/FakeBrowser.h"
#include "support/LogCapture.h"

namespace nk = platform::netkit;

// Runs a whole browser sign-in against a fake cloud while the log is captured, then searches that
// log for the event lines and for each credential of the flow. The credentials are collected
// afterwards from the component, the posted token request and the location the browser saw.
TEST(VTInetOAuth2Test, ASignInLogsItsEventsAndNoCredential) {
    vttest::CloudFake fake;
    nk::HttpComponent::setTrustedAuthoritiesFileForTesting(fake.caFile());
    nk::OAuth2Component::setInteractiveSignInAllowed(true);
    std::string log;
    VTInetOAuth2 k;
    vttest::FakeBrowser browser;
    {
        vttest::LogCapture capture(2);
        k.setClientId("vantora-test");
        k.setClientSecret("client-secret-value");
        k.setServerAuthURL(fake.apiUrl("/oauth2/authorize"));
        k.setServerTokenURL(fake.apiUrl("/oauth2/token"));
        k.setBrowserLauncher(browser.launcher());
        k.getAuthorization();
        ASSERT_TRUE(browser.finished());
        log = capture.all();
    }
    // Both settings are made on the classes, not on k, so they are put back for the tests that
    // follow.
    nk::OAuth2Component::setInteractiveSignInAllowed(false);
    nk::HttpComponent::setTrustedAuthoritiesFileForTesting("");

    EXPECT_NE(std::string::npos, log.find("VTInetOAuth2:onReturnURL(URLPath=/callback,queryString=********"));
    EXPECT_NE(std::string::npos, log.find("VTInetOAuth2:onStatus("));
    auto posts = fake.requests("POST", "/oauth2/token");
    ASSERT_EQ(1u, posts.size());
    std::string verifier = vttest::queryValue("?" + posts[0].value("body", ""), "code_verifier");
    const std::string secrets[] = {k.accessToken(), k.refreshToken(), "client-secret-value", verifier,
                                   vttest::queryValue(browser.seen->location, "code"),
                                   vttest::queryValue(browser.seen->location, "state")};
    for (const std::string& secret : secrets) {
        // An empty value would be found at position 0 of any log, and a very short one could match
        // by chance, so the length is checked before the search.
        ASSERT_GE(secret.size(), 16u);
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
    }
}
