// The network kit's OAuth 2.0 component as the cloud back ends and the application's
// sign-in use it: made for one refresh or sign-in and released afterwards.
//
// Each event writes one line to the log and does nothing else, so the component's own
// decisions stand (a server certificate is accepted only when the system's trust, or the
// tests' authority, accepts it). Values that carry credentials (cookie values, the
// return address's query with the code, tokens in headers and bodies) are masked.
#pragma once

#include <string>

#include "platform/netkit/OAuth2Component.h"

class VTInetOAuth2 : public platform::netkit::OAuth2Component {
public:
    void onConnected(int statusCode, const std::string& description) override;
    void onConnectionStatus(const std::string& connectionEvent, int statusCode,
                            const std::string& description) override;
    void onDisconnected(int statusCode, const std::string& description) override;
    void onStartTransfer(int direction) override;
    bool onTransfer(int direction, int64_t bytesTransferred, int percentDone, const char* data,
                    size_t size) override;
    void onEndTransfer(int direction) override;
    void onError(int errorCode, const std::string& description) override;
    void onHeader(const std::string& field, const std::string& value) override;
    void onRedirect(const std::string& location, bool& accept) override;
    void onSetCookie(const std::string& name, const std::string& value, const std::string& expires,
                     const std::string& domain, const std::string& path, bool secure) override;
    void onSSLServerAuthentication(const std::string& certEncoded, const std::string& certSubject,
                                   const std::string& certIssuer, const std::string& status,
                                   bool& accept) override;
    void onSSLStatus(const std::string& message) override;
    void onStatus(const std::string& httpVersion, int statusCode, const std::string& description) override;
    // The query of the browser's return carries the code and the state: it is masked whole.
    void onReturnURL(const std::string& urlPath, const std::string& queryString, const std::string& responseHeaders,
                     const std::string& responseBody) override;
};
