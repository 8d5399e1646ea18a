// A stand-in for the user's browser in sign-in tests: a launcher for OAuth2Component that
// asks the authorisation address (the fake cloud service consents or refuses at once),
// takes the address of its redirect and opens that on the sign-in's loopback listener.
// Hooks may change the redirect address or ask other pages first. The launcher runs on
// the component's thread for it; the test waits for finished() before it looks at what
// the browser saw.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/netkit/HttpComponent.h"
#include "platform/netkit/OAuth2Component.h"

namespace vttest {

class FakeBrowser {
public:
    struct Seen {
        std::mutex lock;
        std::string authorizationUrl;  // the address the sign-in opened
        std::string location;          // where the authorisation address redirected
        int callbackStatus = 0;        // the listener's answer to the redirect
        std::string callbackPage;      // and its page
        std::atomic<bool> finished{false};
    };

    // rewrite: changes the redirect address before it is opened (empty: as it came).
    // before: opened on the listener first, with the listener's origin prefixed
    // ("/favicon.ico").
    std::function<std::string(const std::string& location)> rewrite;
    std::string before;

    std::shared_ptr<Seen> seen = std::make_shared<Seen>();

    platform::netkit::OAuth2Component::BrowserLauncher launcher() const {
        auto state = seen;
        auto change = rewrite;
        auto first = before;
        return [state, change, first](const std::string& url) {
            struct Done {
                Seen& s;
                ~Done() { s.finished = true; }
            } done{*state};
            {
                std::lock_guard<std::mutex> g(state->lock);
                state->authorizationUrl = url;
            }
            platform::netkit::HttpComponent authorize;
            try {
                authorize.request("GET", url);
            } catch (const platform::netkit::NetkitError&) {
                // A redirect that is not followed throws; the Location is what counts.
            }
            std::string location = authorize.replyHeader("Location");
            if (location.empty()) return true;  // the page a user would look at
            if (change) location = change(location);
            {
                std::lock_guard<std::mutex> g(state->lock);
                state->location = location;
            }
            platform::netkit::HttpComponent listener;
            if (!first.empty()) {
                std::string origin = location.substr(0, location.find('/', std::string("http://").size()));
                try {
                    listener.request("GET", origin + first);
                } catch (const platform::netkit::NetkitError&) {
                }
            }
            try {
                listener.request("GET", location);
            } catch (const platform::netkit::NetkitError&) {
            }
            std::lock_guard<std::mutex> g(state->lock);
            state->callbackStatus = listener.statusCode();
            state->callbackPage = listener.transferredData();
            return true;
        };
    }

    // Waits (with a generous limit) until the launcher has returned.
    bool finished() const {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!seen->finished) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

// The value of a query parameter of an address (percent-decoding is the test's own).
inline std::string queryValue(const std::string& url, const std::string& name) {
    size_t q = url.find('?');
    if (q == std::string::npos) return {};
    std::string query = url.substr(q + 1);
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t end = query.find('&', pos);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(pos, end - pos);
        if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
        pos = end + 1;
    }
    return {};
}

}  // namespace vttest
