/*
 * Obtains OAuth 2.0 access tokens and hands them out as a bearer value. getAuthorization() takes
 * the token held, else a refresh, else a browser sign-in where the process allows one. The sign-in
 * listens on loopback, starts the browser with a PKCE challenge, waits in a poll loop for the
 * redirect and then trades the code for tokens. Both grants run postTokenRequest() and then
 * takeTokenReply(), which reads the reply that request left in transferredData(). A sign-in shares
 * signInInterrupted_ and, under wakeMutex_, the pipe in wake_ with interrupt(), which may run on
 * another thread.
 */
#include "platform/netkit/OAuth2Component.h"

#include "platform/crypto/Crypto.h"
#include "platform/foundation/Process.h"
#include "platform/netkit/FormEncoding.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

namespace platform::netkit {

namespace {

// One switch for the whole process, off until it is set. getAuthorization() consults it before it
// starts a browser; signInInBrowser() does not look at it again.
std::atomic<bool> g_interactiveSignInAllowed{false};

// The program that opens an address in the user's preferred browser.
constexpr const char* kXdgOpen = "/usr/bin/xdg-open";
// The path of the redirect address on the loopback listener.
constexpr const char* kCallbackPath = "/callback";
// Most bytes of a request head the listener reads, and most connections it keeps open
// at once (browsers open spare connections that may never carry a request).
constexpr size_t kMaxRequestHead = 16 * 1024;
constexpr size_t kMaxConnections = 16;
// How long one connection may take to send its request.
constexpr std::chrono::seconds kConnectionLimit{30};

// Base64 with the URL alphabet and no "=" padding, so the result needs no escaping in a query.
// Three bytes become four characters; one byte left over becomes two and two bytes become three.
// The 32 bytes of a token or digest give 10 groups and 2 spare bytes: 40 + 3 = 43 characters.
std::string base64Url(const crypto::Bytes& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size, because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    if (i + 1 == bytes.size()) {
        uint32_t v = bytes[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (i + 2 == bytes.size()) {
        uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

// 32 random bytes in base64url without padding: a state or a PKCE verifier.
std::string randomToken() {
    auto bytes = crypto::randomBytes(32);
    // Without random bytes the sign-in ends here, as a predictable state or verifier would protect
    // nothing.
    if (!bytes) throw NetkitError(kErrTransport, "No random bytes are available for the sign-in");
    return base64Url(*bytes);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A query component decoded: "%XX" escapes, "+" a blank.
std::string decodeQueryPart(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            // A "+" that is meant literally arrives as "%2B" and is handled by the escape branch.
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            // For "%4a" this is 4 * 16 + 10 = 74, the letter "J". An escape that is cut short or
            // has a wrong digit, such as "%4" at the end or "%zz", fails the test above and is
            // copied as it stands.
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The query's parameters; the first of a repeated name counts.
std::map<std::string, std::string> parseQuery(std::string_view query) {
    std::map<std::string, std::string> params;
    size_t pos = 0;
    // The bound includes query.size(), so an empty query or one ending in "&" makes a last pass
    // with an empty pair, which is skipped. The pass then moves pos beyond the size and ends the
    // loop.
    while (pos <= query.size()) {
        size_t end = query.find('&', pos);
        if (end == std::string_view::npos) end = query.size();
        std::string_view pair = query.substr(pos, end - pos);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            // Splitting comes before decoding, so an escaped "&" or "=" stays part of its name or
            // value. A pair without "=" is a name with an empty value.
            std::string name = decodeQueryPart(pair.substr(0, eq));
            std::string value = eq == std::string_view::npos ? std::string() : decodeQueryPart(pair.substr(eq + 1));
            // emplace() leaves an existing entry alone: "code=a&code=b" yields "a".
            params.emplace(std::move(name), std::move(value));
        }
        pos = end + 1;
    }
    return params;
}

// The pages the listener answers. None holds anything of the request.
constexpr const char* kPageSignedIn =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Signed in</title></head>"
    "<body><p>The sign-in is complete. You may close this window and return to the application.</p></body></html>";
constexpr const char* kPageNotSignedIn =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Not signed in</title></head>"
    "<body><p>The sign-in was not completed. You may close this window and return to the application.</p></body></html>";
constexpr const char* kPageNotFound =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Not found</title></head><body></body></html>";

// Sole owner of a descriptor, with -1 for none. Moving empties the source, so each descriptor is
// closed once, even when erasing from the vector of connections shifts its elements.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            // The descriptor held so far is closed before the new one is taken, otherwise it would
            // leak.
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// One connection to the listener, until its request head has arrived.
struct Connection {
    Fd fd;
    // Collects the bytes of successive reads, as a request head may arrive in pieces.
    std::string head;
    std::chrono::steady_clock::time_point accepted;
};

// Answers a request and closes the connection.
std::string answer(int fd, int status, const char* reason, const std::string& body) {
    // Only the headers are returned; the callers pass them on to onReturnURL() together with the
    // page. Content-Length counts the bytes of the body.
    std::string headers = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                          "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                          "Connection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n";
    std::string reply = headers + body;
    // The page is small: it fits the socket's buffer, so a short wait suffices.
    size_t sent = 0;
    while (sent < reply.size()) {
        // MSG_NOSIGNAL turns a browser that has already gone into an error return; without it
        // SIGPIPE could end the process. A failed send just stops the loop, since the outcome of
        // the sign-in does not depend on the page being delivered.
        ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            // The socket does not block, so a full buffer is waited for here, up to one second
            // each time.
            if (::poll(&p, 1, 1000) <= 0) break;
        } else {
            break;
        }
    }
    ::shutdown(fd, SHUT_WR);
    return headers;
}

}  // namespace

// The pipe that wakes a waiting sign-in: interrupt() and the launcher's end write to it.
struct OAuth2Component::WakePipe {
    // fd[0] is the end that is polled and read, fd[1] the end that is written.
    int fd[2] = {-1, -1};
    WakePipe() {
        // Both ends are non-blocking: wake() must not hang on a full pipe, and drain() relies on
        // the read failing once the pipe is empty.
        if (::pipe2(fd, O_CLOEXEC | O_NONBLOCK) != 0) throw NetkitError(kErrTransport, "Cannot make a pipe");
    }
    ~WakePipe() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
    void wake() {
        char c = 1;
        ssize_t n = ::write(fd[1], &c, 1);
        (void)n;  // a full pipe wakes the reader as well
    }
    void drain() {
        char buf[64];
        while (::read(fd[0], buf, sizeof buf) > 0) {
        }
    }
};

OAuth2Component::OAuth2Component() = default;
OAuth2Component::~OAuth2Component() = default;

void OAuth2Component::setInteractiveSignInAllowed(bool allowed) { g_interactiveSignInAllowed = allowed; }
bool OAuth2Component::interactiveSignInAllowed() { return g_interactiveSignInAllowed; }

// A bare "WebServerPort" returns the current value and "WebServerPort=8080" sets it, returning an
// empty string. Other keys go to the HTTP component.
std::string OAuth2Component::config(const std::string& setting) {
    size_t eq = setting.find('=');
    std::string key = setting.substr(0, eq);
    if (key == "WebServerPort") {
        if (eq == std::string::npos) return std::to_string(webServerPort_);
        char* end = nullptr;
        long port = std::strtol(setting.c_str() + eq + 1, &end, 10);
        // Refuses an empty value, trailing characters as in "80x", and numbers outside 0 to 65535.
        // Port 0 is allowed and lets the system pick a free port when the listener binds.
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
            // A refresh that fails throws out of here; it does not fall through to a browser
            // sign-in.
            refresh();
        } else if (interactiveSignInAllowed()) {
            signInInBrowser();
        } else {
            fail(kErrNoToken, "No token is held; sign in again in the application");
        }
    }
    return "Bearer " + accessToken_;
}

void OAuth2Component::interrupt() {
    // The flag is set before the pipe is looked up. signInInBrowser() does the reverse, publishing
    // the pipe and then testing the flag, so an interrupt that finds no pipe is still noticed by
    // the sign-in.
    signInInterrupted_ = true;
    {
        std::lock_guard<std::mutex> g(wakeMutex_);
        // The lock keeps the sign-in from dropping wake_ between the test and the write.
        if (wake_) wake_->wake();
    }
    HttpComponent::interrupt();
}

bool OAuth2Component::openInSystemBrowser(const std::string& url) {
    // Returns after the program has ended, with its exit status, which is why the sign-in calls it
    // on a separate thread.
    ProcessResult r = runProcess(kXdgOpen, {url});
    return r.started && r.exitStatus == 0;
}

std::string OAuth2Component::loopbackRedirectURI(int port) {
    return "http://127.0.0.1:" + std::to_string(port) + kCallbackPath;
}

// Renews the access token with the refresh token held, without a browser. tokenError_ is cleared
// first, so afterwards it speaks of this attempt and not of an earlier one.
void OAuth2Component::refresh() {
    tokenError_.clear();
    if (refreshToken_.empty()) fail(kErrNoToken, "No refresh token is held");
    if (serverTokenURL_.empty()) fail(kErrBadSetting, "No token address is set");
    std::vector<std::pair<std::string, std::string>> fields;
    // The redirect address and the client secret are sent only when they are set.
    if (!refreshRedirectURI_.empty()) fields.emplace_back("redirect_uri", refreshRedirectURI_);
    fields.emplace_back("grant_type", "refresh_token");
    fields.emplace_back("refresh_token", refreshToken_);
    fields.emplace_back("client_id", clientId_);
    if (!clientSecret_.empty()) fields.emplace_back("client_secret", clientSecret_);
    postTokenRequest(fields);
    takeTokenReply(false);
}

void OAuth2Component::postTokenRequest(const std::vector<std::pair<std::string, std::string>>& fields) {
    try {
        post(serverTokenURL_, formBody(fields), "application/x-www-form-urlencoded");
    } catch (const NetkitError& e) {
        if (e.code() == kErrHttpStatus) {
            // Parsing without exceptions: a body that is not JSON gives a value that is not an
            // object, so the tests below fail and the original error goes on to the caller.
            auto reply = nlohmann::json::parse(transferredData(), nullptr, false);
            std::string description;
            if (reply.is_object() && reply.contains("error") && reply["error"].is_string())
                tokenError_ = reply["error"].get<std::string>();
            if (reply.is_object() && reply.contains("error_description") && reply["error_description"].is_string())
                description = reply["error_description"].get<std::string>();
            // This refusal gets its own error number because trying again with the same refresh
            // token or code cannot help; other OAuth errors keep the HTTP status number.
            if (tokenError_ == "invalid_grant")
                fail(kErrGrantRefused, "The token address refused the grant (invalid_grant" +
                                           (description.empty() ? std::string() : ": " + description) + ")");
            if (!tokenError_.empty())
                fail(kErrHttpStatus, "The token address refused the request (" + tokenError_ +
                                         (description.empty() ? std::string() : ": " + description) + ")");
        }
        // Transport failures, and error replies without a usable "error" text, leave with the
        // number and description they came with.
        throw;
    }
}

// Stores the tokens of a successful reply. The access token is checked before any member changes,
// so a bad reply leaves the tokens held as they were.
void OAuth2Component::takeTokenReply(bool fromSignIn) {
    // The reply is read whole before it is parsed.
    auto reply = nlohmann::json::parse(transferredData(), nullptr, false);
    if (!reply.is_object() || !reply.contains("access_token") || !reply["access_token"].is_string() ||
        reply["access_token"].get<std::string>().empty())
        fail(kErrBadReply, "The token reply holds no access token");
    accessToken_ = reply["access_token"].get<std::string>();
    // A refresh need not bring a new refresh token: the one held stays valid then. A
    // sign-in's reply replaces whatever was held.
    if (reply.contains("refresh_token") && reply["refresh_token"].is_string() &&
        !reply["refresh_token"].get<std::string>().empty())
        refreshToken_ = reply["refresh_token"].get<std::string>();
    else if (fromSignIn)
        refreshToken_.clear();
    // A lifetime that is absent or not a JSON integer, such as the string "3600", is stored as 0.
    expiresIn_ = reply.contains("expires_in") && reply["expires_in"].is_number_integer()
                     ? reply["expires_in"].get<int64_t>()
                     : 0;
}

// Trades the code for tokens. redirectURI_ must still be the address sent to the browser, and the
// verifier the one whose digest was sent as the challenge, or the service refuses the grant.
void OAuth2Component::exchangeCode(const std::string& code, const std::string& verifier) {
    tokenError_.clear();
    std::vector<std::pair<std::string, std::string>> fields{{"grant_type", "authorization_code"},
                                                            {"code", code},
                                                            {"redirect_uri", redirectURI_},
                                                            {"client_id", clientId_},
                                                            {"code_verifier", verifier}};
    if (!clientSecret_.empty()) fields.emplace_back("client_secret", clientSecret_);
    postTokenRequest(fields);
    takeTokenReply(true);
}

// Runs the whole sign-in on the calling thread and returns with the tokens stored, or throws. The
// order matters: the listener must be bound before its port can go into the address, and the
// address must be complete before the browser starts.
void OAuth2Component::signInInBrowser() {
    // Declared first and so destroyed last, on success and on every throw: it withdraws the pipe
    // and clears the interrupt flag for the next sign-in.
    struct EndSignIn {
        OAuth2Component& k;
        ~EndSignIn() {
            std::lock_guard<std::mutex> g(k.wakeMutex_);
            k.wake_.reset();
            k.signInInterrupted_ = false;
        }
    } endSignIn{*this};
    // One time source for the deadline and the connection ages, so that the two stay comparable
    // when clock_ is set.
    auto now = [this] { return clock_ ? clock_() : std::chrono::steady_clock::now(); };

    if (serverAuthURL_.empty()) fail(kErrBadSetting, "No authorization address is set");
    if (serverTokenURL_.empty()) fail(kErrBadSetting, "No token address is set");
    if (clientId_.empty()) fail(kErrBadSetting, "No client identifier is set");

    // Shared with the launcher thread, which may write to the pipe after this call has returned;
    // the descriptors stay open until the last holder is gone.
    auto wake = std::make_shared<WakePipe>();
    {
        std::lock_guard<std::mutex> g(wakeMutex_);
        wake_ = wake;
    }
    // Catches an interrupt() that came before the pipe was published.
    if (signInInterrupted_) fail(kErrInterrupted, "The sign-in was cancelled");

    // The listener: loopback only.
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.fd < 0) fail(kErrConnect, std::string("Cannot make the sign-in's listener: ") + std::strerror(errno));
    // SO_REUSEADDR lets a fixed port be bound again while connections of an earlier sign-in linger
    // in the TCP stack.
    int one = 1;
    ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(webServerPort_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener.fd, 8) != 0)
        fail(kErrConnect, "Cannot listen for the sign-in on 127.0.0.1:" + std::to_string(webServerPort_) + ": " +
                              std::strerror(errno));
    // With port 0 the real port is known only after the bind, so it is read back before the
    // redirect address is built.
    socklen_t len = sizeof addr;
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    redirectURI_ = loopbackRedirectURI(ntohs(addr.sin_port));

    // The state travels through the browser and must come back unchanged, which ties the redirect
    // to this sign-in. The verifier stays in this process until the exchange.
    const std::string state = randomToken();
    const std::string verifier = randomToken();
    // The digest is taken over the 43 characters of the verifier, not over the 32 bytes behind
    // them, because the service hashes the text it receives. The temporary digest lives until the
    // end of this statement, long enough to be copied.
    const std::string verifierDigest(reinterpret_cast<const char*>(crypto::sha256(crypto::bytesOf(verifier)).data()), 32);
    const std::string challenge = base64Url(crypto::Bytes(verifierDigest.begin(), verifierDigest.end()));

    std::vector<std::pair<std::string, std::string>> params{{"response_type", "code"},
                                                            {"client_id", clientId_},
                                                            {"redirect_uri", redirectURI_},
                                                            {"state", state},
                                                            {"code_challenge", challenge},
                                                            {"code_challenge_method", "S256"}};
    if (!scope_.empty()) params.emplace_back("scope", scope_);
    params.insert(params.end(), authParameters_.begin(), authParameters_.end());
    const std::string url =
        serverAuthURL_ + (serverAuthURL_.find('?') == std::string::npos ? "?" : "&") + formBody(params);

    // The browser starts on a thread of its own; its end wakes the wait.
    struct Launch {
        std::atomic<bool> done{false};
        std::atomic<bool> started{false};
    };
    // Held jointly with the thread, because a detached launcher still writes its result after this
    // function's locals are gone.
    auto launch = std::make_shared<Launch>();
    BrowserLauncher launcher = launcher_ ? launcher_ : BrowserLauncher(&OAuth2Component::openInSystemBrowser);
    // All captures are copies, so the thread does not depend on this call's stack. Exceptions of
    // the launcher count as a failed start; one leaving the thread would end the process.
    std::thread launchThread([launcher, url, launch, wake] {
        bool ok = false;
        try {
            ok = launcher(url);
        } catch (...) {
        }
        // started must be set before done. The wait reads done first, and in the other order it
        // could see a finished launch that seems to have failed.
        launch->started = ok;
        launch->done = true;
        wake->wake();
    });
    // A std::thread destroyed while still joinable terminates the process, so each way out must
    // join or detach. When done is set, only the final wake remains and the join is short.
    struct LeaveLauncher {
        std::thread& t;
        Launch& l;
        ~LeaveLauncher() {
            // A browser program may run on long after the sign-in: it is left to finish.
            if (l.done) t.join();
            else t.detach();
        }
    } leaveLauncher{launchThread, *launch};

    const auto deadline = now() + std::chrono::seconds(signInTimeLimit_);
    std::vector<Connection> connections;
    std::string code;
    for (;;) {
        // These checks run on each pass, before waiting again. A launcher that ended well does not
        // end the wait, since the browser program may return long before the user has signed in.
        if (signInInterrupted_) fail(kErrInterrupted, "The sign-in was cancelled");
        if (launch->done && !launch->started) fail(kErrBrowser, "The browser could not be started for the sign-in");
        const auto t = now();
        if (t >= deadline)
            fail(kErrTimeout, "The sign-in did not come back from the browser within " +
                                  std::to_string(signInTimeLimit_) + " seconds");
        // Connections that keep silent too long are dropped.
        std::erase_if(connections, [&](const Connection& c) { return t - c.accepted > kConnectionLimit; });

        // Entry 0 is the listener, entry 1 the pipe, and entry 2 + i belongs to connections[i].
        // The reading loop below depends on this layout.
        std::vector<pollfd> fds{{listener.fd, POLLIN, 0}, {wake->fd[0], POLLIN, 0}};
        for (const Connection& c : connections) fds.push_back({c.fd.fd, POLLIN, 0});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - t).count();
        // Waits at most 500 ms, so that the time limits are looked at regularly even when nothing
        // arrives. With 90000 ms left it waits 500, with 120 left it waits 120; a remainder under
        // a millisecond counts as 0 and is raised to 1, which avoids spinning.
        int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(left, 1, 500)));
        if (rc < 0 && errno != EINTR) fail(kErrTransport, std::string("The sign-in's wait failed: ") + std::strerror(errno));
        // After a timeout or a signal there are no events to handle, and the checks at the top run
        // again.
        if (rc <= 0) continue;
        // Bytes left in the pipe would make every later poll return at once.
        if (fds[1].revents) wake->drain();

        // Requests that have arrived.
        for (size_t i = connections.size(); i-- > 0;) {
            // Walking from the back lets an entry be erased without moving those still to be
            // visited, so index i keeps matching fds[2 + i].
            if (!fds[2 + i].revents) continue;
            Connection& c = connections[i];
            char buf[4096];
            ssize_t n = ::recv(c.fd.fd, buf, sizeof buf, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // The browser closed the connection or it failed before a whole head came. The other
            // connections go on.
            if (n <= 0) {
                connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            c.head.append(buf, static_cast<size_t>(n));
            size_t headEnd = c.head.find("\r\n\r\n");
            if (headEnd == std::string::npos) {
                // A head that has not ended within the limit costs the sender its connection, not
                // the sign-in.
                if (c.head.size() > kMaxRequestHead) connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            // "GET /callback?query HTTP/1.1"
            std::string line = c.head.substr(0, c.head.find("\r\n"));
            size_t sp1 = line.find(' ');
            size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
            std::string method = line.substr(0, sp1);
            // Without a second space the length computed from npos is larger than the line, and
            // substr() stops at the line's end.
            std::string target = sp1 == std::string::npos ? std::string() : line.substr(sp1 + 1, sp2 - sp1 - 1);
            size_t q = target.find('?');
            std::string path = target.substr(0, q);
            std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
            size_t hash = query.find('#');
            if (hash != std::string::npos) query.resize(hash);
            const int fd = c.fd.fd;
            // Browsers also ask for things such as an icon. These get a 404 and the wait
            // continues; the path is compared as sent, without decoding.
            if (method != "GET" || path != kCallbackPath) {
                std::string sent = answer(fd, 404, "Not Found", kPageNotFound);
                onReturnURL(path, query, sent, kPageNotFound);
                connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            auto params = parseQuery(query);
            auto value = [&](const char* name) {
                auto it = params.find(name);
                return it == params.end() ? std::string() : it->second;
            };
            // Tested before the error or the code is read, so that neither is believed from a
            // redirect this sign-in did not cause. A missing state compares as empty and fails
            // too.
            if (value("state") != state) {
                std::string sent = answer(fd, 400, "Bad Request", kPageNotSignedIn);
                onReturnURL(path, query, sent, kPageNotSignedIn);
                fail(kErrSignInRefused, "The browser came back with a state that this sign-in did not send");
            }
            // The presence of the parameter decides, even with an empty value.
            if (params.count("error")) {
                std::string sent = answer(fd, 200, "OK", kPageNotSignedIn);
                onReturnURL(path, query, sent, kPageNotSignedIn);
                std::string reason = value("error");
                if (!value("error_description").empty()) reason += ": " + value("error_description");
                fail(kErrSignInRefused, "The service refused the sign-in (" + reason + ")");
            }
            // Declared outside the wait loop: a code that is not empty is also the sign to leave
            // that loop.
            code = value("code");
            if (code.empty()) {
                std::string sent = answer(fd, 400, "Bad Request", kPageNotSignedIn);
                onReturnURL(path, query, sent, kPageNotSignedIn);
                fail(kErrBadReply, "The browser came back without a code");
            }
            std::string sent = answer(fd, 200, "OK", kPageSignedIn);
            onReturnURL(path, query, sent, kPageSignedIn);
            // Leaves only the loop over the connections; the test after it ends the wait.
            break;
        }
        if (!code.empty()) break;

        // New connections are accepted after the reading, because adding one or dropping the
        // oldest would upset the match with fds. One is taken per pass; the next poll reports
        // those still queued.
        if (fds[0].revents) {
            sockaddr_in peer{};
            socklen_t peerLen = sizeof peer;
            Fd conn(::accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK));
            // The top byte of the peer's address must be 127, the loopback network. A connection
            // that fails the test is closed when conn goes out of scope.
            if (conn.fd >= 0 && peer.sin_family == AF_INET && (ntohl(peer.sin_addr.s_addr) >> 24) == 127) {
                // Connections are kept in the order accepted, so the first is the oldest. Dropping
                // it keeps idle spare connections from shutting out the one that carries the
                // redirect.
                if (connections.size() >= kMaxConnections) connections.erase(connections.begin());
                connections.push_back({std::move(conn), {}, now()});
            }
        }
    }
    // One redirect only: the listener closes before the code is exchanged.
    connections.clear();
    listener.reset();
    // An interrupt that arrived with the redirect stops the sign-in before the code is used.
    if (signInInterrupted_) fail(kErrInterrupted, "The sign-in was cancelled");
    {
        // From here the exchange is a request of the HTTP component: interrupt() stops it.
        std::lock_guard<std::mutex> g(wakeMutex_);
        wake_.reset();
    }
    exchangeCode(code, verifier);
    // An interrupt() between the earlier test and the start of the request may have found nothing
    // to stop. The flag still records it.
    if (signInInterrupted_) {
        // Cancelled while the code was exchanged: the tokens are not taken.
        accessToken_.clear();
        refreshToken_.clear();
        fail(kErrInterrupted, "The sign-in was cancelled");
    }
}

}  // namespace platform::netkit
