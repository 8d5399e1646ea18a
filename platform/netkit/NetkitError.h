// The one exception type of the network kit. Every blocking call of a component that
// fails throws it, carrying the component's error number and a description.
#pragma once

#include <stdexcept>
#include <string>

namespace platform::netkit {

// Error numbers of the network kit. They are the kit's own numbers, not the transport
// library's; the description names the underlying cause.
enum NetkitErrorCode : int {
    kErrNone = 0,
    kErrBadSetting = 101,      // config() key unknown or value malformed; bad property value
    kErrBadUrl = 102,          // the address is malformed or uses a scheme other than http/https
    kErrBusy = 103,            // a blocking call is already running on this component
    kErrLocalFile = 104,       // the local file could not be opened, read or written
    kErrResolve = 111,         // the host name could not be resolved
    kErrConnect = 112,         // the TCP connection could not be made
    kErrTimeout = 113,         // no data moved within the inactivity limit
    kErrTls = 114,             // TLS handshake failed
    kErrCertificate = 115,     // the server certificate was not accepted
    kErrSend = 116,            // sending failed (connection dropped)
    kErrReceive = 117,         // receiving failed (connection dropped, malformed reply)
    kErrTransport = 118,       // any other transport failure
    kErrAborted = 121,         // a transfer event answered false
    kErrInterrupted = 122,     // interrupt() was called
    kErrHttpStatus = 151,      // the server answered with a failure status (>= 400);
                               // statusCode() of the component holds it
    kErrRedirect = 152,        // a redirect reply that was not followed, or one that may not be
                               // followed (too many hops, https to http, bad location)
    kErrBadReply = 153,        // a reply body that could not be parsed (e.g. malformed multistatus),
                               // or one larger than the component takes (MaxReplyBody)
    kErrDavStatus = 154,       // a 207 multistatus reply reporting a failure for some resource
                               // or property (see the entries delivered by the events)
    kErrGrantRefused = 161,    // the token endpoint refused the grant (invalid_grant): the
                               // refresh token or code is dead, a new sign-in is needed
    kErrNoToken = 162,         // no token was given and none can be obtained without a
                               // sign-in in the browser, which this process may not start
    kErrSignInRefused = 163,   // the sign-in in the browser came back with an error (the user
                               // or the service refused it) or with a state it was not sent
    kErrBrowser = 164,         // the browser could not be started for the sign-in
};

class NetkitError : public std::runtime_error {
public:
    NetkitError(int code, const std::string& description)
        : std::runtime_error(description), code_(code) {}

    // The kit's error number (NetkitErrorCode).
    int code() const noexcept { return code_; }
    // The description (same as what()).
    std::string description() const { return what(); }

private:
    int code_;
};

}  // namespace platform::netkit
