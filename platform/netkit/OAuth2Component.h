// The OAuth 2.0 component of the network kit: it turns stored tokens into the value of an
// "Authorization" header, refreshing the access token at the token address when needed.
//
// Token requests are form-encoded POSTs (every value percent-encoded) sent through the
// HTTP component this class is, so its events report them. A refresh reply without a
// refresh token keeps the one the component holds (a service may issue a new one, or
// not). Only a reply with the error "invalid_grant" means that the refresh token is
// dead (kErrGrantRefused); any other failure leaves both tokens as they were.
//
// The sign-in in the user's browser is allowed only where the process switched it on
// (the application); elsewhere a component without tokens fails with kErrNoToken.
#pragma once

#include <cstdint>
#include <string>

#include "platform/netkit/HttpComponent.h"

namespace platform::netkit {

class OAuth2Component : public HttpComponent {
public:
    OAuth2Component();
    ~OAuth2Component() override;

    // Whether this process may start a sign-in in the browser (off unless the application
    // switches it on).
    static void setInteractiveSignInAllowed(bool allowed);
    static bool interactiveSignInAllowed();

    const std::string& clientId() const { return clientId_; }
    void setClientId(const std::string& value) { clientId_ = value; }
    const std::string& clientSecret() const { return clientSecret_; }
    void setClientSecret(const std::string& value) { clientSecret_ = value; }
    const std::string& serverAuthURL() const { return serverAuthURL_; }
    void setServerAuthURL(const std::string& value) { serverAuthURL_ = value; }
    const std::string& serverTokenURL() const { return serverTokenURL_; }
    void setServerTokenURL(const std::string& value) { serverTokenURL_ = value; }
    const std::string& authorizationScope() const { return scope_; }
    void setAuthorizationScope(const std::string& value) { scope_ = value; }
    int clientProfile() const { return clientProfile_; }
    void setClientProfile(int value) { clientProfile_ = value; }
    const std::string& accessToken() const { return accessToken_; }
    void setAccessToken(const std::string& value) { accessToken_ = value; }
    const std::string& refreshToken() const { return refreshToken_; }
    void setRefreshToken(const std::string& value) { refreshToken_ = value; }
    // Seconds the last token reply gave the access token (0 when it said nothing).
    int64_t expiresIn() const { return expiresIn_; }
    // The "error" element of the last refused token request ("" when none).
    const std::string& tokenError() const { return tokenError_; }

    // Besides the HTTP component's keys: "WebServerPort=<n>", the loopback port of the
    // browser sign-in's redirect (0: any free port).
    std::string config(const std::string& setting);

    // The "Authorization" header value ("Bearer <access token>"): from the access token
    // held; else from a refresh with the refresh token held; else from a sign-in in the
    // browser where the process allows one. Throws NetkitError: kErrGrantRefused,
    // kErrNoToken, or the token request's failure.
    std::string getAuthorization();
    // Asks the token address for a new access token with the refresh token held.
    void refresh();

private:
    std::string clientId_, clientSecret_, serverAuthURL_, serverTokenURL_, scope_;
    std::string accessToken_, refreshToken_, tokenError_;
    int clientProfile_ = 0;
    int webServerPort_ = 0;
    int64_t expiresIn_ = 0;
};

}  // namespace platform::netkit
