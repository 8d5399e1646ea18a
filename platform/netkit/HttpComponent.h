// CHANGED: connected() is now cleared by a transport failure or a 401/407 reply, not by
// any failure status (a 404 keeps the connection); disconnect() may also be called from
// another thread; a request may have a time limit as a whole (setTimeLimit), besides the
// inactivity limit; a subclass may copy its settings to another component
// (copySettingsTo). Nothing else changed.
//
// The HTTP component of the network kit, over libcurl.
//
// A component has properties (setters and getters), blocking methods that throw
// NetkitError on failure, a config("Key=value") method, and events: virtual methods with
// empty bodies that a subclass overrides. Events are delivered on the thread that is
// inside the blocking call, while the call runs. An event handler must not start another
// blocking call on the same component (it would fail with kErrBusy).
//
// One component holds one libcurl easy handle, so its connection is kept between
// requests. A component is used by one thread at a time; interrupt() alone may be called
// from any thread.
//
// Redirects are not followed on their own: onRedirect reports the location with accept
// preset to false. When a handler accepts, the component follows at most
// kMaxRedirects hops, never from https to http, never to another origin for a request
// that changes the server (PUT, MOVE, COPY, DELETE, MKCOL, PROPPATCH), and sends
// credentials, the extra authorization/cookie headers and the cookie store's cookies
// only to the origin (scheme, host, port) of the first address.
//
// HTTP/2 is used over TLS when the server offers it, except under Digest, NTLM and
// Negotiate authentication, which keep to HTTP/1.1.
//
// TLS: at least TLS 1.2; the server certificate is checked against the system CA store
// (or the CA file set by config("SSLCAFile=...")), and the host name against the
// certificate. Checking is never switched off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/netkit/NetkitError.h"

namespace platform::netkit {

// Authentication schemes (property authScheme). Any other value counts as Basic.
enum AuthScheme : int {
    kAuthBasic = 0,
    kAuthDigest = 1,
    kAuthNtlm = 2,
    kAuthNegotiate = 3,
};

// Direction of a transfer event.
enum TransferDirection : int {
    kDirectionUpload = 0,    // request body, client to server
    kDirectionDownload = 1,  // response body, server to client
};

// Most redirect hops followed by one request, when handlers accept them.
inline constexpr int kMaxRedirects = 5;

// Most bytes of a reply body read into memory (config "MaxReplyBody"). A listing of
// 100,000 entries takes a few tens of MB.
inline constexpr size_t kDefaultMaxReplyBody = 128u * 1024u * 1024u;

// The slowest rate (bytes per second) at which a request's bodies are given time under a
// time limit (config "FloorRate"): about a 128 kbit/s line.
inline constexpr int64_t kDefaultFloorRate = 16 * 1024;

// One cookie of a cookie store.
struct Cookie {
    std::string name;
    std::string value;
    std::string domain;    // host the cookie belongs to; required when adding
    std::string path = "/";
    int64_t expires = 0;   // seconds since 1970 (UTC); 0 for a session cookie
    bool secure = false;   // sent over https only
    bool includeSubdomains = false;
};

// A Set-Cookie header value as read for onSetCookie: the name and value of its first
// "name=value" part, and the expires, domain, path and secure attributes (names in any
// case; later ones win). expires is the attribute's text, empty for a session cookie.
struct SetCookieHeader {
    std::string name;
    std::string value;
    std::string expires;
    std::string domain;
    std::string path = "/";
    bool secure = false;
};

// Reads a Set-Cookie header value; the domain is defaultDomain unless the header names one.
SetCookieHeader parseSetCookie(const std::string& header, const std::string& defaultDomain);

// The cookies of one site, shared by all components of that site (setCookieStore). It has
// its own lock: a component may use it while another thread lists or adds cookies.
class CookieStore {
public:
    CookieStore();
    ~CookieStore();
    CookieStore(const CookieStore&) = delete;
    CookieStore& operator=(const CookieStore&) = delete;

    // All cookies held now (expired ones left out).
    std::vector<Cookie> cookies() const;
    // Adds a cookie or replaces the one with the same name, domain and path. Throws
    // NetkitError (kErrBadSetting) when name or domain is empty.
    void add(const Cookie& cookie);
    // Removes every cookie.
    void clear();

    struct Impl;
    Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// One header line of a reply, as the server sent it (field name with its case).
struct HttpHeader {
    std::string field;
    std::string value;
};

// Events of an HTTP component. Every method is a no-op; override the ones needed.
class HttpEvents {
public:
    virtual ~HttpEvents() = default;

    // A new connection to the server is established (after TLS, when used).
    virtual void onConnected(int statusCode, const std::string& description) {
        (void)statusCode, (void)description;
    }
    // A connection was closed (by disconnect(), a failure, or the server).
    virtual void onDisconnected(int statusCode, const std::string& description) {
        (void)statusCode, (void)description;
    }
    // Progress of connecting: connectionEvent is "Connecting", "Connected",
    // "Disconnected", "Redirect" or similar short text.
    virtual void onConnectionStatus(const std::string& connectionEvent, int statusCode,
                                    const std::string& description) {
        (void)connectionEvent, (void)statusCode, (void)description;
    }
    // The first byte of a body is about to move in this direction (TransferDirection).
    virtual void onStartTransfer(int direction) { (void)direction; }
    // A chunk of a body moved. bytesTransferred counts this body's bytes so far;
    // percentDone is 0 when the size is unknown. data/size is the chunk (data is null
    // for the body of a multipart form, whose bytes libcurl reads itself). Answer false
    // to abort the transfer: the blocking call then throws kErrAborted.
    virtual bool onTransfer(int direction, int64_t bytesTransferred, int percentDone,
                            const char* data, size_t size) {
        (void)direction, (void)bytesTransferred, (void)percentDone, (void)data, (void)size;
        return true;
    }
    // A body in this direction is complete (or the request ended).
    virtual void onEndTransfer(int direction) { (void)direction; }
    // A failure, reported just before the blocking call throws NetkitError(code, description).
    virtual void onError(int code, const std::string& description) {
        (void)code, (void)description;
    }
    // The status line of a reply (also for an intermediate 401 of Digest or NTLM).
    // httpVersion is "1.1", "2", ...
    virtual void onStatus(const std::string& httpVersion, int statusCode,
                          const std::string& description) {
        (void)httpVersion, (void)statusCode, (void)description;
    }
    // Informational TLS messages (protocol, cipher).
    virtual void onSSLStatus(const std::string& message) { (void)message; }
    // The server certificate (leaf) during the TLS handshake. certEncoded is the
    // certificate in base64 (DER), status the verification result text ("OK" when
    // trusted). accept arrives set from the system's verification (chain trusted and the
    // host name matching); a handler may set it to false to refuse a trusted
    // certificate. Setting it to true does NOT make an untrusted certificate acceptable.
    virtual void onSSLServerAuthentication(const std::string& certEncoded,
                                           const std::string& certSubject,
                                           const std::string& certIssuer,
                                           const std::string& status, bool& accept) {
        (void)certEncoded, (void)certSubject, (void)certIssuer, (void)status, (void)accept;
    }
    // One header line of a reply (every reply, including intermediate ones). The field
    // name keeps the server's case: compare it without regard to case.
    virtual void onHeader(const std::string& field, const std::string& value) {
        (void)field, (void)value;
    }
    // A 3xx reply with a Location. accept arrives false; set it to true to follow (under
    // the rules at the top of this file). Not followed, the call throws kErrRedirect.
    virtual void onRedirect(const std::string& location, bool& accept) {
        (void)location, (void)accept;
    }
    // A Set-Cookie header of a reply, parsed. expires is the attribute's text (empty for
    // a session cookie). The cookie is also stored in the cookie store.
    virtual void onSetCookie(const std::string& name, const std::string& value,
                             const std::string& expires, const std::string& domain,
                             const std::string& path, bool secure) {
        (void)name, (void)value, (void)expires, (void)domain, (void)path, (void)secure;
    }
};

class HttpComponent : public HttpEvents {
public:
    HttpComponent();
    ~HttpComponent() override;
    HttpComponent(const HttpComponent&) = delete;
    HttpComponent& operator=(const HttpComponent&) = delete;

    // ---- Properties -------------------------------------------------------------------

    const std::string& user() const;
    void setUser(const std::string& user);
    const std::string& password() const;
    void setPassword(const std::string& password);
    // AuthScheme (0 Basic, 1 Digest, 2 NTLM, 3 Negotiate; other values: Basic).
    int authScheme() const;
    void setAuthScheme(int scheme);
    // TLS switch: when on, an "http://" address is sent as "https://" (same host and
    // port). "https://" addresses always use TLS.
    bool useTls() const;
    void setUseTls(bool on);
    // Inactivity limit in seconds: the connect may take this long, and a transfer fails
    // (kErrTimeout) when no byte moves for this long. It never limits a whole transfer.
    // 0: no limit. Default 60.
    int timeout() const;
    void setTimeout(int seconds);
    // Limit on a whole request in seconds, its redirects included, however its bytes
    // trickle: a request fails (kErrTimeout) when it has not ended this long after it
    // began plus the time its bodies take at the floor rate (config "FloorRate"; a body
    // counts with its announced size, or with what has moved of it when that is more).
    // 0: no limit. Default 0.
    int timeLimit() const;
    void setTimeLimit(int seconds);
    // User-Agent header; empty sends none. Also config("UserAgent=...").
    const std::string& userAgent() const;
    void setUserAgent(const std::string& agent);
    // Extra request headers sent with every request: "Name: value" lines, each ended by
    // CR LF (a last line without CR LF is accepted). They replace a header of the same
    // name that the component would send.
    const std::string& otherHeaders() const;
    void setOtherHeaders(const std::string& headers);

    // Cookie store: a new component has its own; components of one site may share one.
    std::shared_ptr<CookieStore> cookieStore() const;
    void setCookieStore(std::shared_ptr<CookieStore> store);
    // Shortcuts to the store.
    std::vector<Cookie> cookies() const;
    void addCookie(const Cookie& cookie);

    // Settings by name. "Key=value" sets and answers ""; "Key" answers the current value.
    // Unknown keys or malformed values throw kErrBadSetting. Keys:
    //   TransferredRequest=on|off  keep the text of each request sent (transferredRequest())
    //   UserAgent=<text>           as setUserAgent
    //   KeepAlive=true|false       keep the connection between requests (default true)
    //   SSLEnabledProtocols=<n>    bit set of protocols (TLS1.0 192, 1.1 768, 1.2 3072,
    //                              1.3 12288); never below TLS 1.2 whatever is asked
    //   SSLCAFile=<path>           trust the CAs of this PEM file instead of the system
    //                              store (tests only); empty: the system store, or the
    //                              file of setTrustedAuthoritiesFileForTesting
    //   MaxReplyText=<n>           bytes of a 2xx body written to a local file (get())
    //                              that are also kept for transferredData() (default 0)
    //   MaxReplyBody=<n>           most bytes of a body read into memory (default
    //                              kDefaultMaxReplyBody): a 2xx body beyond it fails the
    //                              request (kErrBadReply); of a failure's body only the
    //                              first n bytes are kept
    //   FloorRate=<n>              bytes per second that a body is given under the time
    //                              limit (default kDefaultFloorRate; at least 1)
    std::string config(const std::string& setting);

    // The authorities that every component of the process trusts in place of the system
    // store, unless it names its own (SSLCAFile): a PEM file, or "" for none. Only tests
    // set it, to trust the certificate authority of a peer they started.
    static void setTrustedAuthoritiesFileForTesting(const std::string& pemFile);
    static std::string trustedAuthoritiesFileForTesting();

    // ---- State of the last request ------------------------------------------------------

    // Status code of the last final reply (0 when none arrived).
    int statusCode() const;
    // Its status line, e.g. "HTTP/1.1 404 Not Found" ("HTTP/2 404" under HTTP/2).
    const std::string& statusLine() const;
    // Header lines of the last final reply, in order. Values are as received (Set-Cookie
    // included): mask credentials before writing them to a log.
    const std::vector<HttpHeader>& replyHeaders() const;
    // Value of the first reply header of this name, compared without regard to case;
    // "" when there is none.
    std::string replyHeader(const std::string& field) const;
    // Header lines of the last request sent, CR LF separated; values of Authorization,
    // Proxy-Authorization and Cookie are masked.
    const std::string& sentHeaders() const;
    // With TransferredRequest=on: the last request's headers (masked as above) and its
    // body when it was sent from memory; "" otherwise.
    const std::string& transferredRequest() const;
    // The last reply body when it was read into memory (request(), post(), WebDAV
    // methods other than getResource), or the error body of a failed get()/put().
    const std::string& transferredData() const;
    // True after a request got a final reply other than 401/407, until a request fails in
    // transport (no reply, interrupted, aborted, TLS refused), gets 401 or 407, or
    // disconnect() or reset() is called. It does not depend on the authentication scheme.
    bool connected() const;

    // ---- Methods --------------------------------------------------------------------------

    // Stops the blocking call in progress: it throws kErrInterrupted soon. Safe from any
    // thread, and from an event handler. Without a call in progress, nothing happens.
    virtual void interrupt();
    // Drops the connection (onDisconnected when one was open). Settings stay. From an event
    // handler or another thread during a blocking call, it interrupts that call, which
    // drops the connection before it throws kErrInterrupted.
    void disconnect();
    // disconnect(), then every property and setting back to its default. The cookie store
    // stays.
    void reset();

    // GET into localFile (created or truncated; written only from a 2xx body; removed
    // again when the call fails).
    void get(const std::string& url, const std::string& localFile);
    // PUT with localFile as the body.
    void put(const std::string& url, const std::string& localFile);
    // POST of body; the reply body lands in transferredData().
    void post(const std::string& url, const std::string& body,
              const std::string& contentType = "application/x-www-form-urlencoded");
    // Any method with an optional body from memory; the reply body lands in
    // transferredData(). contentType empty: no Content-Type header (unless in
    // otherHeaders).
    void request(const std::string& method, const std::string& url,
                 const std::string& body = "", const std::string& contentType = "");

protected:
    // One part of a multipart/form-data body: a variable with its value from memory, or a
    // file streamed from disk while the request runs.
    struct FormPart {
        std::string name;
        std::string value;        // the variable's value ...
        std::string localFile;    // ... or this file's bytes (when not empty)
        std::string fileName;     // the file name sent for a file part; empty: localFile's last component
        std::string contentType;  // empty: libcurl's choice (application/octet-stream for files)
    };
    // One request as the subclasses describe it.
    struct Request {
        std::string method;
        std::string url;
        std::vector<std::string> headers;  // extra "Name: value" lines for this request
        std::string body;                  // body from memory ...
        bool hasBody = false;
        std::string bodyFile;              // ... or from this file (when not empty)
        int64_t bodyFileOffset = 0;        // the part of bodyFile sent: from this offset,
        int64_t bodyFileLength = -1;       // this many bytes (-1: to the end)
        bool pathAsIs = false;             // send "/./" and "/../" in the path as they are
        std::string responseFile;          // 2xx body into this file (when not empty)
        std::vector<FormPart> form;        // a multipart/form-data body (in place of the above)
    };
    // Sends the request (following accepted redirects), keeps the reply state and
    // throws NetkitError on failure, including a final status >= 400 and a 3xx that is
    // not followed. A 2xx or 1xx final status returns normally.
    void perform(const Request& request);
    // Reports onError(code, text) and throws NetkitError(code, text).
    [[noreturn]] void fail(int code, const std::string& text);
    // Gives other this component's properties and settings, so that it can open a second
    // connection to the same server; other keeps its own cookie store, connection and
    // last-request state. Neither component may be inside a call.
    void copySettingsTo(HttpComponent& other) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::netkit
