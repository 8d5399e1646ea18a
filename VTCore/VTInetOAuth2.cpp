/*
 * Turns the OAuth component's callbacks into debug log lines and hides credentials before the text
 * is handed to the logger. Values that are secret as a whole are replaced by the fixed mask, free
 * text such as errors, redirect locations and bodies goes through masked, and status codes,
 * counters and connection texts are logged as they arrive. The callbacks keep no state and do not
 * depend on one another.
 */
#include "VTInetOAuth2.h"

#include "VTErrorHandler.h"
#include "platform/foundation/LogMask.h"

namespace {

std::string masked(const std::string& text) { return VTLogMaskSecrets(text); }

}  // namespace

void VTInetOAuth2::onConnected(int statusCode, const std::string& description) {
    VTLogMsgDebug("VTInetOAuth2:onConnected(statusCode=%d,description=%@)", statusCode, description);
}

void VTInetOAuth2::onConnectionStatus(const std::string& connectionEvent, int statusCode,
                                      const std::string& description) {
    VTLogMsgDebug("VTInetOAuth2:onConnectionStatus(connectionEvent=%@,statusCode=%d,description=%@)", connectionEvent,
                  statusCode, description);
}

void VTInetOAuth2::onDisconnected(int statusCode, const std::string& description) {
    VTLogMsgDebug("VTInetOAuth2:onDisconnected(statusCode=%d,description=%@)", statusCode, description);
}

void VTInetOAuth2::onStartTransfer(int direction) {
    (void)direction;
    VTLogMsgDebug("VTInetOAuth2:onStartTransfer()");
}

bool VTInetOAuth2::onTransfer(int direction, int64_t bytesTransferred, int percentDone, const char*, size_t) {
    VTLogMsgDebug("VTInetOAuth2:onTransfer(direction=%d,bytesTransferred=%lld,percentDone=%d)", direction,
                  static_cast<long long>(bytesTransferred), percentDone);
    // The answer is true whatever the progress. The data pointer and size stay unnamed because the
    // transferred bytes are not logged.
    return true;
}

void VTInetOAuth2::onEndTransfer(int direction) {
    (void)direction;
    VTLogMsgDebug("VTInetOAuth2:onEndTransfer()");
}

void VTInetOAuth2::onError(int errorCode, const std::string& description) {
    VTLogMsgDebug("VTInetOAuth2:onError(errorCode=%d,description=%@)", errorCode, masked(description));
}

void VTInetOAuth2::onHeader(const std::string& field, const std::string& value) {
    // The field name decides first: a header that isSecretHeader recognises loses its whole value,
    // and any other value still goes through masked.
    VTLogMsgDebug("VTInetOAuth2:onHeader(field=%@,value=%@)", field,
                  platform::isSecretHeader(field) ? std::string(platform::kSecretMask) : masked(value));
}

void VTInetOAuth2::onRedirect(const std::string& location, bool&) {
    // The accept flag is unnamed and untouched, so it keeps the value the component passed in.
    VTLogMsgDebug("VTInetOAuth2:onRedirect(location=%@)", masked(location));
}

void VTInetOAuth2::onSetCookie(const std::string& name, const std::string&, const std::string&, const std::string&,
                               const std::string&, bool) {
    // The cookie's name stays readable while its value is replaced even when empty.
    VTLogMsgDebug("VTInetOAuth2:onSetCookie(name=%@,value=%@)", name, std::string(platform::kSecretMask));
}

void VTInetOAuth2::onSSLServerAuthentication(const std::string&, const std::string&, const std::string&,
                                             const std::string&, bool&) {
    VTLogMsgDebug("VTInetOAuth2:onSSLServerAuthentication()");
}

void VTInetOAuth2::onSSLStatus(const std::string& message) {
    VTLogMsgDebug("VTInetOAuth2:onSSLStatus(message=%@)", message);
}

void VTInetOAuth2::onStatus(const std::string& httpVersion, int statusCode, const std::string& description) {
    VTLogMsgDebug("VTInetOAuth2:onStatus(httpVersion=%@,statusCode=%d,description=%@)", httpVersion, statusCode,
                  description);
}

void VTInetOAuth2::onReturnURL(const std::string& urlPath, const std::string& queryString,
                               const std::string& responseHeaders, const std::string& responseBody) {
    // An empty query is logged as empty and not as the mask, so the log still shows whether the
    // browser came back with parameters.
    VTLogMsgDebug("VTInetOAuth2:onReturnURL(URLPath=%@,queryString=%@,responseHeaders=%@,responseBody=%@)", urlPath,
                  queryString.empty() ? std::string() : std::string(platform::kSecretMask), masked(responseHeaders),
                  masked(responseBody));
}
