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
// (the application); elsewhere a component without tokens fails with kErrNoToken. It is
// the native-application form of OAuth 2.0: the component listens on 127.0.0.1 (the
// port of "WebServerPort", or a free one), opens the authorisation address with a random
// state and an S256 PKCE challenge in the browser, accepts one "GET /callback" whose
// state matches (any other path is answered 404), answers a small page that holds no
// credential, closes the listener and exchanges the code (form-encoded, with the
// verifier and the redirect address). It gives up after a time limit, or when
// interrupt() is called.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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
    // The redirect address registered for the client, sent first in a refresh's form when
    // set (services that check it on refresh want the address of the sign-in).
    const std::string& refreshRedirectURI() const { return refreshRedirectURI_; }
    void setRefreshRedirectURI(const std::string& value) { refreshRedirectURI_ = value; }
    // Seconds the last token reply gave the access token (0 when it said nothing).
    int64_t expiresIn() const { return expiresIn_; }
    // The "error" element of the last refused token request ("" when none).
    const std::string& tokenError() const { return tokenError_; }

    // Further parameters of the authorisation address (the service's extras, such as
    // access_type=offline or resource=...), added after the standard ones.
    void addAuthorizationParameter(const std::string& name, const std::string& value) {
        authParameters_.emplace_back(name, value);
    }
    const std::vector<std::pair<std::string, std::string>>& authorizationParameters() const {
        return authParameters_;
    }
    // The most seconds a sign-in in the browser may take (default kDefaultSignInTimeLimit).
    int signInTimeLimit() const { return signInTimeLimit_; }
    void setSignInTimeLimit(int seconds) { signInTimeLimit_ = seconds; }
    static constexpr int kDefaultSignInTimeLimit = 300;
    // The redirect address of the last sign-in ("http://127.0.0.1:<port>/callback").
    const std::string& redirectURI() const { return redirectURI_; }
    // The redirect address of a sign-in whose listener is on that loopback port.
    static std::string loopbackRedirectURI(int port);

    // Opens an address in the user's browser. It runs on a thread of its own and may
    // block for as long as the browser program runs; a launcher still running when the
    // sign-in ends is left to finish by itself, so it must own what it uses. It answers
    // false when the browser could not be started, which ends the sign-in.
    using BrowserLauncher = std::function<bool(const std::string& url)>;
    // Replaces the launcher (tests); an empty one restores openInSystemBrowser.
    void setBrowserLauncher(BrowserLauncher launcher) { launcher_ = std::move(launcher); }
    // The default launcher: "xdg-open URL", the address as its one argument, no shell.
    static bool openInSystemBrowser(const std::string& url);
    // The clock of the sign-in's time limit (tests).
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    void setClockForTesting(Clock clock) { clock_ = std::move(clock); }

    // Besides the HTTP component's keys: "WebServerPort=<n>", the loopback port of the
    // browser sign-in's redirect (0: any free port).
    std::string config(const std::string& setting);

    // The "Authorization" header value ("Bearer <access token>"): from the access token
    // held; else from a refresh with the refresh token held; else from a sign-in in the
    // browser where the process allows one. Throws NetkitError: kErrGrantRefused,
    // kErrNoToken, or the token request's failure; a sign-in also kErrSignInRefused,
    // kErrBrowser, kErrTimeout (the time limit) and kErrInterrupted (interrupt()).
    // The tokens held change only when a token reply holds an access token.
    std::string getAuthorization();
    // Asks the token address for a new access token with the refresh token held.
    void refresh();

    // Stops the blocking call in progress, as the HTTP component's does; it also ends a
    // sign-in in the browser that is waiting for its redirect, or one that another
    // thread is about to begin (the request is kept until a sign-in has ended).
    void interrupt() override;

    // The request that reached the redirect listener and what it was answered (the
    // query holds the code: mask it before it reaches a log).
    virtual void onReturnURL(const std::string& urlPath, const std::string& queryString,
                             const std::string& responseHeaders, const std::string& responseBody) {
        (void)urlPath, (void)queryString, (void)responseHeaders, (void)responseBody;
    }

private:
    void signInInBrowser();
    void exchangeCode(const std::string& code, const std::string& verifier);
    // Posts the token request; on a refusal, keeps the service's error and throws.
    void postTokenRequest(const std::vector<std::pair<std::string, std::string>>& fields);
    // Reads a whole token reply; throws kErrBadReply without an access token. A
    // sign-in's reply replaces the refresh token even when it holds none.
    void takeTokenReply(bool fromSignIn);

    std::string clientId_, clientSecret_, serverAuthURL_, serverTokenURL_, scope_;
    std::string accessToken_, refreshToken_, tokenError_, refreshRedirectURI_;
    int clientProfile_ = 0;
    int webServerPort_ = 0;
    int64_t expiresIn_ = 0;
    std::vector<std::pair<std::string, std::string>> authParameters_;
    int signInTimeLimit_ = kDefaultSignInTimeLimit;
    std::string redirectURI_;
    BrowserLauncher launcher_;
    Clock clock_;
    // Lock: wakeMutex_ guards wake_ alone; nothing else is taken while it is held.
    struct WakePipe;
    std::mutex wakeMutex_;
    std::shared_ptr<WakePipe> wake_;  // while a sign-in waits: interrupt() writes to it
    std::atomic<bool> signInInterrupted_{false};
};

}  // namespace platform::netkit
