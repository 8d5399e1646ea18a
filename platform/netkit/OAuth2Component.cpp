#include "platform/netkit/OAuth2Component.h"

#include "platform/netkit/FormEncoding.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>

namespace platform::netkit {

namespace {
std::atomic<bool> g_interactiveSignInAllowed{false};
}

OAuth2Component::OAuth2Component() = default;
OAuth2Component::~OAuth2Component() = default;

void OAuth2Component::setInteractiveSignInAllowed(bool allowed) { g_interactiveSignInAllowed = allowed; }
bool OAuth2Component::interactiveSignInAllowed() { return g_interactiveSignInAllowed; }

std::string OAuth2Component::config(const std::string& setting) {
    size_t eq = setting.find('=');
    std::string key = setting.substr(0, eq);
    if (key == "WebServerPort") {
        if (eq == std::string::npos) return std::to_string(webServerPort_);
        char* end = nullptr;
        long port = std::strtol(setting.c_str() + eq + 1, &end, 10);
        if (end == setting.c_str() + eq + 1 || *end != '\0' || port < 0 || port > 65535)
            throw NetkitError(kErrBadSetting, "Not a port for WebServerPort");
        webServerPort_ = static_cast<int>(port);
        return {};
    }
    return HttpComponent::config(setting);
}

std::string OAuth2Component::getAuthorization() {
    if (accessToken_.empty()) {
        if (!refreshToken_.empty()) {
            refresh();
        } else if (interactiveSignInAllowed()) {
            fail(kErrNoToken, "No token is held, and the sign-in in the browser is not available here");
        } else {
            fail(kErrNoToken, "No token is held; sign in again in the application");
        }
    }
    return "Bearer " + accessToken_;
}

void OAuth2Component::refresh() {
    tokenError_.clear();
    if (refreshToken_.empty()) fail(kErrNoToken, "No refresh token is held");
    if (serverTokenURL_.empty()) fail(kErrBadSetting, "No token address is set");
    std::vector<std::pair<std::string, std::string>> fields{{"grant_type", "refresh_token"},
                                                            {"refresh_token", refreshToken_},
                                                            {"client_id", clientId_}};
    if (!clientSecret_.empty()) fields.emplace_back("client_secret", clientSecret_);
    try {
        post(serverTokenURL_, formBody(fields), "application/x-www-form-urlencoded");
    } catch (const NetkitError& e) {
        if (e.code() == kErrHttpStatus) {
            auto reply = nlohmann::json::parse(transferredData(), nullptr, false);
            if (reply.is_object() && reply.contains("error") && reply["error"].is_string())
                tokenError_ = reply["error"].get<std::string>();
            if (tokenError_ == "invalid_grant")
                fail(kErrGrantRefused, "The token address refused the refresh token (invalid_grant)");
        }
        throw;
    }
    auto reply = nlohmann::json::parse(transferredData(), nullptr, false);
    if (!reply.is_object() || !reply.contains("access_token") || !reply["access_token"].is_string() ||
        reply["access_token"].get<std::string>().empty())
        fail(kErrBadReply, "The token reply holds no access token");
    accessToken_ = reply["access_token"].get<std::string>();
    // A service need not issue a new refresh token: the one held stays valid then.
    if (reply.contains("refresh_token") && reply["refresh_token"].is_string() &&
        !reply["refresh_token"].get<std::string>().empty())
        refreshToken_ = reply["refresh_token"].get<std::string>();
    expiresIn_ = reply.contains("expires_in") && reply["expires_in"].is_number_integer()
                     ? reply["expires_in"].get<int64_t>()
                     : 0;
}

}  // namespace platform::netkit
