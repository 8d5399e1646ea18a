// The sign-in through the system's own launcher, "xdg-open", with a browser that is a
// script: curl follows the authorisation address's redirect to the loopback listener.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "platform/netkit/OAuth2Component.h"
#include "support/CloudFake.h"

using namespace platform::netkit;

namespace {

// Sets or removes environment variables for one scope.
class ScopedEnv {
public:
    // A null value removes the variable, and an empty string sets it to empty, so the two stay
    // distinct. The old value is saved first, because after the change it could no longer be read.
    void set(const char* name, const char* value) {
        keep(name);
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    void keep(const char* name) {
        const char* v = std::getenv(name);
        // The value is copied into a string because a later setenv may invalidate the pointer from
        // getenv. A variable that was unset is kept as nullopt, so the destructor removes it again
        // instead of leaving it empty.
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(OAuth2BrowserTest, XdgOpenHandsTheAddressToTheBrowser) {
    vttest::CloudFake fake;
    const std::string browser = fake.dir() + "/fake-browser";
    {
        // The inner block closes the stream, so the script is fully written and no longer open for
        // writing when it is started. Linux refuses to execute a file that is still open for
        // writing.
        std::ofstream script(browser);
        script << "#!/bin/sh\nexec /usr/bin/curl -s -o /dev/null --cacert '" << fake.caFile()
               << "' -L --max-redirs 3 \"$1\"\n";
    }
    ASSERT_EQ(0, ::chmod(browser.c_str(), 0700));
    ScopedEnv env;
    // Without a display or a desktop name, xdg-open has no desktop opener to prefer and goes by
    // BROWSER.
    env.set("DISPLAY", nullptr);
    env.set("WAYLAND_DISPLAY", nullptr);
    env.set("XDG_CURRENT_DESKTOP", nullptr);
    env.set("BROWSER", browser.c_str());

    HttpComponent::setTrustedAuthoritiesFileForTesting(fake.caFile());
    OAuth2Component::setInteractiveSignInAllowed(true);
    OAuth2Component k;
    k.setClientId("vantora-test");
    k.setServerAuthURL(fake.apiUrl("/oauth2/authorize"));
    k.setServerTokenURL(fake.apiUrl("/oauth2/token"));
    std::string authorization;
    // This expectation does not end the test on a throw, so the two process-wide settings below
    // are put back even when the sign-in fails.
    EXPECT_NO_THROW(authorization = k.getAuthorization());
    OAuth2Component::setInteractiveSignInAllowed(false);
    HttpComponent::setTrustedAuthoritiesFileForTesting("");
    EXPECT_EQ("Bearer " + k.accessToken(), authorization);
    EXPECT_FALSE(k.refreshToken().empty());
    EXPECT_EQ(1u, fake.requests("GET", "/oauth2/authorize").size());
}

}  // namespace
