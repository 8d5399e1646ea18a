// The sign-in button's work without the window: the component set up per service, the
// fields it fills, and what Cancel, a refusal and a missing tenant host leave.
#include <gtest/gtest.h>

#include <thread>

#include "VTCloudSignIn.h"
#include "VTInetCloud.h"
#include "VTInetOAuth2.h"
#include "VTSiteParams.h"
#include "support/CloudFake.h"
#include "support/FakeBrowser.h"
#include "support/LogCapture.h"

namespace nk = platform::netkit;
using vttest::queryValue;

namespace {

// Runs the sign-in against a local fake of the services. The settings, the trusted authorities and
// the permission to sign in are static, so SetUp changes them for the whole process and TearDown
// has to undo each of them.
class VTCloudSignInTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake's certificates come from its own authority, which must be accepted before the
        // first token request.
        nk::HttpComponent::setTrustedAuthoritiesFileForTesting(fake.caFile());
        nk::OAuth2Component::setInteractiveSignInAllowed(true);
        // Setting names are the prefix plus a fixed ending, and the values carry the prefix too:
        // "BoxClientID" holds "Box-client". A service that picked up another one's settings would
        // show in the address.
        for (const char* prefix : {"GDrive", "Dropbox", "Box", "OneDrive", "OneDriveBusiness"}) {
            const std::string p = prefix;
            VTInetCloud::setServiceSettingForTesting(p + "ClientID", p + "-client");
            VTInetCloud::setServiceSettingForTesting(p + "ClientSecret", p + "-secret");
            VTInetCloud::setServiceSettingForTesting(p + "AuthURL", fake.apiUrl("/oauth2/authorize"));
            VTInetCloud::setServiceSettingForTesting(p + "TokenURL", fake.apiUrl("/oauth2/token"));
            // Any free port: tests run side by side (the deployment names fixed ones).
            VTInetCloud::setServiceSettingForTesting(p + "RedirectPort", "0");
        }
        // Only this scope comes from the settings; the one expected for OneDrive below is not set
        // here.
        VTInetCloud::setServiceSettingForTesting("GDriveScope", "https://drive.example/auth/drive");
    }
    void TearDown() override {
        VTInetCloud::clearServiceSettingsForTesting();
        nk::OAuth2Component::setInteractiveSignInAllowed(false);
        nk::HttpComponent::setTrustedAuthoritiesFileForTesting("");
    }
    vttest::CloudFake fake;
};

TEST_F(VTCloudSignInTest, EachServiceSignsInAndFillsTheFields) {
    // A row holds what differs between the services. The extras are written percent-encoded
    // because they are compared with the raw text of the address.
    struct Case {
        int type;
        const char* host;
        const char* prefix;
        bool passwordIsRefreshToken;
        std::vector<std::pair<std::string, std::string>> extras;  // in the authorisation address
        bool sendsSecret;
    } cases[] = {
        {VTServerTypeGDrive, "www.googleapis.com", "GDrive", false,
         {{"scope", "https%3A%2F%2Fdrive.example%2Fauth%2Fdrive"}, {"access_type", "offline"}}, true},
        {VTServerTypeDropBox, "api.dropbox.com", "Dropbox", false, {}, true},
        {VTServerTypeBox, "api.box.com", "Box", false, {}, true},
        {VTServerTypeSkyDrive, "apis.live.net", "OneDrive", true,
         {{"scope", "wl.skydrive_update%20wl.offline_access"}}, true},
        {VTServerTypeSkyDrivePro, "tenant.sharepoint.example", "OneDriveBusiness", true,
         {{"resource", "https%3A%2F%2Ftenant.sharepoint.example"}, {"prompt", "login"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        // Without this, the count of token requests below would include those of the services
        // before.
        fake.clearJournal();
        VTCloudSignIn signIn(c.type, c.host);
        vttest::FakeBrowser browser;
        signIn.setBrowserLauncher(browser.launcher());
        VTCloudSignIn::Result r = signIn.run();
        // The browser must be done before its record of the address is read further down.
        ASSERT_TRUE(browser.finished());
        ASSERT_EQ(VTCloudSignIn::Outcome::SignedIn, r.outcome) << r.error;

        // The user name field carries both tokens as "access|refresh", for instance "at-1|rt-1",
        // and is split at the first bar.
        const size_t bar = r.userName.find('|');
        ASSERT_NE(std::string::npos, bar);
        const std::string access = r.userName.substr(0, bar), refresh = r.userName.substr(bar + 1);
        // rfind with position 0 can only match at the start, so this is a prefix test.
        EXPECT_EQ(0u, access.rfind("at-", 0));
        EXPECT_EQ(0u, refresh.rfind("rt-", 0));
        // The two OneDrive services put the refresh token into the password field; the others put
        // the access token there, with "Bearer " in front.
        EXPECT_EQ(c.passwordIsRefreshToken ? refresh : "Bearer " + access, r.password);

        const std::string url = browser.seen->authorizationUrl;
        EXPECT_EQ(std::string(c.prefix) + "-client", queryValue(url, "client_id"));
        EXPECT_EQ("S256", queryValue(url, "code_challenge_method"));
        EXPECT_FALSE(queryValue(url, "state").empty());
        for (const auto& [name, value] : c.extras) EXPECT_EQ(value, queryValue(url, name)) << name;
        auto posts = fake.requests("POST", "/oauth2/token");
        // The code from the browser is exchanged exactly once per sign-in.
        ASSERT_EQ(1u, posts.size());
        const std::string body = posts[0].value("body", "");
        // The question mark makes the form body look like the query of an address, which is what
        // queryValue reads. SetUp gives OneDriveBusiness a secret as well, so the empty result
        // means that it was held back.
        EXPECT_EQ(c.sendsSecret ? std::string(c.prefix) + "-secret" : "", queryValue("?" + body, "client_secret"));
    }
}

TEST_F(VTCloudSignInTest, OneDriveForBusinessWithoutAHostAndOtherTypesDoNothing) {
    // The resource parameter of this service is made from the tenant host, so there is nothing to
    // ask for without one.
    EXPECT_FALSE(VTCloudSignIn::canSignIn(VTServerTypeSkyDrivePro, ""));
    EXPECT_TRUE(VTCloudSignIn::canSignIn(VTServerTypeSkyDrivePro, "tenant.example"));
    EXPECT_FALSE(VTCloudSignIn::canSignIn(VTServerTypeDAV, "dav.example"));
    EXPECT_FALSE(VTCloudSignIn::canSignIn(VTServerTypeS3, "s3.example"));
    EXPECT_EQ(nullptr, VTCloudSignIn::makeComponent(VTServerTypeSkyDrivePro, ""));
    VTCloudSignIn signIn(VTServerTypeSkyDrivePro, "");
    auto opened = std::make_shared<bool>(false);
    // The assignment notes the call and also returns true, which reports the browser as opened.
    signIn.setBrowserLauncher([opened](const std::string&) { return *opened = true; });
    EXPECT_EQ(VTCloudSignIn::Outcome::Failed, signIn.run().outcome);
    EXPECT_FALSE(*opened);
}

TEST_F(VTCloudSignInTest, DropboxKeepsItsRedirectPortAndEveryCurrentTls) {
    // Replaces the "0" from SetUp and has to come before the component is made.
    VTInetCloud::setServiceSettingForTesting("DropboxRedirectPort", "52162");
    auto k = VTCloudSignIn::makeComponent(VTServerTypeDropBox, "api.dropbox.com");
    ASSERT_TRUE(k);
    EXPECT_EQ("52162", k->config("WebServerPort"));
    const long protocols = std::stol(k->config("SSLEnabledProtocols"));
    // The mask keeps only the bits of these two versions, 3072 + 12288 = 15360, so other bits may
    // be set without failing the test.
    EXPECT_EQ(3072 | 12288, protocols & (3072 | 12288)) << "TLS 1.2 and 1.3";
}

TEST_F(VTCloudSignInTest, CancelFromAnotherThreadAndARefusalLeaveTheFieldsAlone) {
    {
        SCOPED_TRACE("cancel while the browser is open");
        VTCloudSignIn signIn(VTServerTypeBox, "api.box.com");
        // Written by the launcher and read by the cancelling thread, hence atomic; the shared
        // pointer lets both lambdas own it.
        auto opened = std::make_shared<std::atomic<bool>>(false);
        // Nothing ever answers the redirect here, so run() can only end through the cancel.
        signIn.setBrowserLauncher([opened](const std::string&) { return *opened = true; });
        // Waits for the launcher so that the cancel arrives during the wait for the browser and
        // not before the start, which the next block covers.
        std::thread cancel([&signIn, opened] {
            while (!*opened) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            signIn.cancel();
        });
        VTCloudSignIn::Result r = signIn.run();
        cancel.join();
        EXPECT_EQ(VTCloudSignIn::Outcome::Cancelled, r.outcome);
        EXPECT_EQ("", r.userName);
        EXPECT_EQ("", r.password);
    }
    {
        SCOPED_TRACE("cancel before the sign-in starts");
        VTCloudSignIn signIn(VTServerTypeBox, "api.box.com");
        // A cancel that comes first is remembered, so the run() after it ends as Cancelled.
        signIn.cancel();
        EXPECT_EQ(VTCloudSignIn::Outcome::Cancelled, signIn.run().outcome);
    }
    {
        SCOPED_TRACE("the user denies");
        // Stays on for the rest of this test only, since each test gets a new fixture with its own
        // fake.
        fake.setDenySignIn(true);
        vttest::LogCapture log(1);
        VTCloudSignIn signIn(VTServerTypeGDrive, "www.googleapis.com");
        vttest::FakeBrowser browser;
        signIn.setBrowserLauncher(browser.launcher());
        VTCloudSignIn::Result r = signIn.run();
        ASSERT_TRUE(browser.finished());
        EXPECT_EQ(VTCloudSignIn::Outcome::Failed, r.outcome);
        // A denial counts as Failed and not as Cancelled, and the error passes on the code the
        // server sent.
        EXPECT_NE(std::string::npos, r.error.find("access_denied")) << r.error;
        EXPECT_EQ("", r.userName);
        EXPECT_TRUE(log.contains("Exception: caught"));
    }
}

}  // namespace
