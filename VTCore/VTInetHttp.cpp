// The engine's handlers of network-component events, the settings every HTTP-based
// component receives, and the HTTP protocol trace.
//
// The handlers run on the thread inside the component's blocking call, that is inside a
// hook of the operation in progress, so they read and change the engine's fields without
// locks. They never start another operation on the same engine.
#include "VTInet.h"

#include <algorithm>
#include <cctype>
#include <cxxabi.h>
#include <typeinfo>

#include "VTSiteParams.h"
#include "VTSystemParams.h"
#include "platform/foundation/LogMask.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Text.h"
#include "platform/netkit/HttpComponent.h"

namespace {

// TLS 1.0, 1.1 and 1.2 (192 + 768 + 3072), the protocols an HTTP TLS mode of 1 asks for.
constexpr unsigned kTlsProtocols10To12 = 4032;
// TLS 1.3. The kit never goes below TLS 1.2, so asking for 1.0 to 1.2 would leave 1.2
// alone; 1.3 stays allowed next to it.
constexpr unsigned kTlsProtocol13 = 12288;

// Most bytes of a reply body the trace writes: its head shows what came, and a listing
// of many megabytes never goes to the log (and standard error) whole.
constexpr size_t kTraceBodyHead = 4096;

// The head of a body of `size` bytes in all (at least its text's), with what was left
// out said at its end.
std::string bodyHead(const std::string& body, size_t size) {
    size = std::max(size, body.size());
    if (size <= kTraceBodyHead) return body;
    return body.substr(0, kTraceBodyHead) + platform::format(" ... (%@ bytes in all)", static_cast<uint64_t>(size));
}

std::string className(const VTInet& engine) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(engine).name(), nullptr, nullptr, &status);
    std::string out = (status == 0 && name) ? name : typeid(engine).name();
    std::free(name);
    return out;
}

using platform::isSecretHeader;
using platform::text::equalsIgnoringCase;

std::string trimmed(std::string_view text) {
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    size_t e = text.find_last_not_of(" \t");
    return std::string(text.substr(b, e - b + 1));
}

// One line of a request or reply with a credential header's value masked, and every
// other credential the log's mask knows (tokens in addresses and bodies).
std::string maskedLine(const std::string& line) {
    size_t colon = line.find(':');
    if (colon != std::string::npos && isSecretHeader(trimmed(std::string_view(line).substr(0, colon))))
        return line.substr(0, colon) + ": " + std::string(platform::kSecretMask);
    return VTLogMaskSecrets(line);
}

std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
        text.replace(pos, what.size(), with);
    return text;
}

// CR LF becomes LF, then the text is split at every CR and LF.
std::vector<std::string> traceLines(const std::string& text) {
    std::string unified = replaceAll(text, "\r\n", "\n");
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t end = unified.find_first_of("\r\n", start);
        pieces.push_back(unified.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return pieces;
}

}  // namespace

// ---- Event handlers ----

void VTInet::onConnectionStatus(const std::string& connectionEvent, int statusCode, const std::string& description) {
    if (siteParams && siteParams->bInetTraceProtocol)
        VTLogMsgDebug("%@:onConnectionStatus(connectionEvent=%@, statusCode=%d, description=%@)", className(*this),
                      connectionEvent, statusCode, description);
}

void VTInet::onConnected(int statusCode, const std::string& description) {
    if (siteParams && siteParams->bInetTraceProtocol)
        VTLogMsgDebug("%@:onConnected(statusCode=%d, description=%@)", className(*this), statusCode, description);
}

void VTInet::onDisconnected(int statusCode, const std::string& description) {
    if (siteParams && siteParams->bInetTraceProtocol)
        VTLogMsgDebug("%@:onDisconnected(statusCode=%d,description=%@", className(*this), statusCode, description);
}

void VTInet::onStartTransfer(int direction) {
    VTLogMsgDebug("%@:onStartTransfer(direction=%d)", className(*this), direction);
    llCurrentBytes = 0;
    iPercentComplete = 0;
    llTotalBytes = 0;
}

void VTInet::onTransfer(int direction, int64_t bytesTransferred, int percentDone, const char*, size_t, int* cancel) {
    VTLogMsgDebug("%@:onTransfer(direction=%d,bytesTransferred=%qu,percentDone=%d)", className(*this), direction,
                  bytesTransferred, percentDone);
    if (!bIsConnecting) {
        llCurrentBytes = bytesTransferred;
        if (percentDone != 0) iPercentComplete = percentDone;
        else if (llTotalBytes != 0) iPercentComplete = bytesTransferred * 100 / llTotalBytes;
    }
    if (cancel) *cancel = bCancelOperation ? 1 : 0;
}

void VTInet::onEndTransfer(int direction) {
    if (siteParams && siteParams->bInetTraceProtocol)
        VTLogMsgDebug("%@:onEndTransfer(direction=%d)", className(*this), direction);
}

void VTInet::onError(int errorCode, const std::string& description) {
    if (siteParams && siteParams->bInetTraceProtocol)
        VTLogMsgError("%@:onError(errorCode=%u/0x%x,description=%@)", className(*this),
                      static_cast<uint32_t>(errorCode), static_cast<uint32_t>(errorCode), description);
    if (bIsConnecting) {
        VTLogMsgError("Error during connection!");
        setM_iQLLastSubError(errorCode);
        setM_strQLLastSubErrorStr(description);
    }
}

void VTInet::onStatus(const std::string& httpVersion, int statusCode, const std::string& description) {
    if (siteParams && siteParams->bInetTraceProtocol)
        VTLogMsgDebug("%@:onStatus(HTTPVersion=%@,statusCode=%d,description=%@)", className(*this), httpVersion,
                      statusCode, description);
}

void VTInet::onSSLStatus(const std::string& message) {
    if (siteParams && siteParams->bInetTraceProtocol)
        VTLogMsgDebug("%@:onSSLStatus(message=%@)", className(*this), message);
}

void VTInet::onSSHStatus(const std::string& message) {
    if (siteParams && siteParams->bInetTraceProtocol)
        VTLogMsgDebug("%@:onSSHStatus(message=%@)", className(*this), message);
}

void VTInet::onSSLServerAuthentication(const std::string&, const std::string& certSubject, const std::string&,
                                       const std::string&, bool*) {
    // The answer stays as the component set it from the system's trust settings.
    if (siteParams && siteParams->bInetTraceProtocol)
        VTLogMsgDebug("%@:onSSLServerAuthentication(certSubject=%@)", className(*this), certSubject);
}

void VTInet::onHeader(const std::string& field, const std::string& value) {
    if (siteParams && siteParams->bInetTraceProtocol)
        VTLogMsgDebug("%@:onHeader(field=%@,value=%@)", className(*this), field,
                      isSecretHeader(field) ? std::string(platform::kSecretMask) : value);
    // Servers spell header names as they like ("Www-Authenticate").
    if (bAuthSchemeSupported || !equalsIgnoringCase(field, "WWW-Authenticate") || !siteParams) return;
    const char* word = "Basic";
    const char* line = "%@ Supports BASIC authentication";
    switch (siteParams->iHttpAuthScheme) {
        case 1: word = "Digest", line = "%@ Supports DIGEST authentication"; break;
        case 2: word = "NTLM", line = "%@ Supports NTLM authentication"; break;
        case 3: word = "Negotiate", line = "%@ Supports NEGOTIATE authentication"; break;
        default: break;
    }
    if (value.rfind(word, 0) == 0) {
        VTLogMsgDebug(line, strInetLogPrefix);
        bAuthSchemeSupported = true;
    }
}

void VTInet::onRedirect(const std::string& location, bool* accept) {
    if (siteParams && siteParams->bInetTraceProtocol)
        VTLogMsgDebug("%@:onRedirect(location=%@)", className(*this), VTLogMaskSecrets(location));
    if (accept) *accept = false;
}

void VTInet::onSetCookie(const std::string& name, const std::string&, const std::string& expires,
                         const std::string& domain, const std::string& path, bool secure) {
    if (siteParams && siteParams->bInetTraceProtocol)
        VTLogMsgDebug("%@:onSetCookie(name=%@, value=%@, expires=%@, domain=%@, path=%@, secure=%d)",
                      className(*this), name, platform::kSecretMask, expires, domain, path, secure ? 1 : 0);
}

// ---- HTTP settings ----

std::string VTInet::inetGetUserAgentString() const {
    if (siteParams && !siteParams->strHttpUserAgent.empty()) return siteParams->strHttpUserAgent;
    VTSystemParams* system = VTSystemParams::GetSystemParams();
    return platform::format("%@/%u.%u", VTSystemParams::GetProductNameShort(),
                            static_cast<unsigned>(system->GetProductVersionMajor()),
                            static_cast<unsigned>(system->GetProductVersionMinor()));
}

void VTInet::inetConfigHttp(platform::netkit::HttpComponent& k) {
    VTLogMsgDebug("%@ Setting TransferredRequest=[on] (DEBUG MODE)", strInetLogPrefix);
    k.config("TransferredRequest=on");
    bFeatCanUTF8 = true;

    const int sslMode = siteParams->iHttpSslMode;
    VTLogMsgDebug("%@ Setting HTTP/S Mode=[%d]", strInetLogPrefix, sslMode != 0 ? 1 : 0);
    k.setUseTls(sslMode != 0);

    VTLogMsgDebug("%@ Setting HTTP Command Timeout=[%d seconds]", strInetLogPrefix, siteParams->iInetCmdTimeout);
    k.setTimeout(std::max(0, siteParams->iInetCmdTimeout));
    // No request outlasts its limit however its bytes trickle: twice the command time-out
    // (a connect and an answer may each take all of it) plus its size at the floor rate.
    k.setTimeLimit(std::max(0, siteParams->iInetCmdTimeout) * 2);

    const std::string agent = inetGetUserAgentString();
    VTLogMsgDebug("%@ Setting UserAgent=[%@]", strInetLogPrefix, agent);
    k.config("UserAgent=" + agent);

    VTLogMsgDebug("%@ Setting KeepAlive=[%d]", strInetLogPrefix, siteParams->bHttpKeepAlive ? 1 : 0);
    if (siteParams->bHttpKeepAlive) {
        k.config("KeepAlive=true");
        k.setOtherHeaders("Connection: Keep-Alive\r\n");
    } else {
        VTLogMsgWarning("%@ Warning, KeepAlive's have been disabled in the site profile, performance will be slower.",
                        strInetLogPrefix);
    }

    if (sslMode != 0) {
        if (sslMode == 1)
            k.config(platform::format("SSLEnabledProtocols=%u", kTlsProtocols10To12 | kTlsProtocol13));
        VTLogMsgDebug(
            "%@ Setting enabled security protocols to be %u/0x%x "
            "(TLS12=3072/0xC00,TLS11=768/0x300,TLS10=192/0xC0,SSL3=48/0x30)",
            strInetLogPrefix, kTlsProtocols10To12, kTlsProtocols10To12);
    }
}

// ---- Protocol trace ----

void VTInet::inetDumpProtocolSpecifics(const platform::netkit::HttpComponent& k) {
    HttpExchange exchange;
    try {
        exchange.sentHeaders = k.sentHeaders();
        exchange.transferredRequest = k.transferredRequest();
        exchange.statusLine = k.statusLine();
        for (const platform::netkit::HttpHeader& h : k.replyHeaders())
            exchange.responseHeaders.emplace_back(h.field, h.value);
        // Only the head is written: the body of a large reply is not copied whole.
        exchange.transferredData = k.transferredData().substr(0, kTraceBodyHead);
        exchange.transferredDataSize = k.transferredData().size();
    } catch (const std::exception& e) {
        platform::systemLog(VTSystemParams::GetProductNameShort(), platform::format("Exception: %@", e.what()));
        return;
    }
    inetDumpHttpExchange(exchange);
}

void VTInet::inetDumpHttpExchange(const HttpExchange& exchange) {
    try {
        VTErrorHandler* shared = VTErrorHandler::GetErrorHandler();
        if (!siteParams || !siteParams->bInetTraceProtocol || !shared->m_bLoggingEnabled() ||
            shared->m_iLoggingLevel() < 2)
            return;
        if (siteParams->isServerFTPOrSFTP()) return;

        VTLogMsgDebug("%@ ****** HTTP REQUEST ******", strInetLogPrefix);
        for (const std::string& line : traceLines(exchange.sentHeaders))
            if (!line.empty()) VTLogMsgDebug("%@ %@", strInetLogPrefix, maskedLine(line));
        std::vector<std::string> request = traceLines(exchange.transferredRequest);
        if (request.size() <= 19)
            for (const std::string& line : request)
                if (!line.empty()) VTLogMsgDebug("%@ %@", strInetLogPrefix, maskedLine(line));
        VTLogMsgDebug("%@ ****** HTTP REQUEST ******", strInetLogPrefix);
        VTLogMsgDebug("%@ ****** HTTP RESPONSE ******", strInetLogPrefix);
        VTLogMsgDebug("%@ %@", strInetLogPrefix, exchange.statusLine);
        for (const auto& [field, value] : exchange.responseHeaders)
            VTLogMsgDebug("%@ %@: %@", strInetLogPrefix, field,
                          isSecretHeader(field) ? std::string(platform::kSecretMask) : VTLogMaskSecrets(value));
        VTLogMsgDebug("%@ %@", strInetLogPrefix,
                      VTLogMaskSecrets(bodyHead(exchange.transferredData, exchange.transferredDataSize)));
        VTLogMsgDebug("%@ ****** HTTP RESPONSE ******", strInetLogPrefix);
    } catch (const std::exception& e) {
        platform::systemLog(VTSystemParams::GetProductNameShort(), platform::format("Exception: %@", e.what()));
    }
}
