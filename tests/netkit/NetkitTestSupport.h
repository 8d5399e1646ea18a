// Helpers of the network-kit tests: a component that records its events, a tiny loopback
// HTTP server with canned behaviour, and small file and URL helpers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/netkit/WebDavComponent.h"

namespace vttest {

// A WebDAV component that keeps what its events report.
class RecordingComponent : public platform::netkit::WebDavComponent {
public:
    struct Progress {
        int direction;
        int64_t bytes;
        int percent;
    };
    // acceptPreset is the value of accept as the event arrived, before the flags below change it.
    struct Tls {
        std::string subject, issuer, status;
        bool acceptPreset;
        bool certificatePresent;
    };

    // The digit after "start" and "end" is the direction passed to the event.
    std::vector<std::string> events;  // "connected", "disconnected", "start0", "end1", ...
    std::vector<platform::netkit::HttpHeader> headers;
    std::vector<int> statuses;
    std::vector<std::string> redirects;
    std::vector<Progress> progress;
    std::vector<Tls> tls;
    std::vector<platform::netkit::DavEntry> entries;
    std::vector<std::pair<int, std::string>> errors;
    std::vector<std::string> cookiesSet;

    bool acceptRedirects = false;
    bool refuseCertificates = false;
    // Applied after refuseCertificates, so it wins when both are set; with neither set the preset
    // answer stands.
    bool tryToAcceptCertificates = false;
    // Called for each transfer chunk; its answer is the event's answer.
    std::function<bool(int direction, int64_t bytes)> onChunk;
    // Called for each header line.
    std::function<void(const std::string& field)> onHeaderHook;

    // Counts exact matches only: "start" does not count "start0".
    int count(const std::string& event) const {
        int n = 0;
        for (const auto& e : events) n += e == event;
        return n;
    }

    void onConnected(int, const std::string&) override { events.push_back("connected"); }
    void onDisconnected(int, const std::string&) override { events.push_back("disconnected"); }
    void onStartTransfer(int direction) override { events.push_back("start" + std::to_string(direction)); }
    void onEndTransfer(int direction) override { events.push_back("end" + std::to_string(direction)); }
    bool onTransfer(int direction, int64_t bytes, int percent, const char*, size_t) override {
        // Recorded before the hook runs, so a chunk that the hook refuses still appears in
        // progress.
        progress.push_back({direction, bytes, percent});
        return onChunk ? onChunk(direction, bytes) : true;
    }
    void onError(int code, const std::string& description) override { errors.emplace_back(code, description); }
    void onStatus(const std::string&, int statusCode, const std::string&) override { statuses.push_back(statusCode); }
    void onSSLServerAuthentication(const std::string& cert, const std::string& subject, const std::string& issuer,
                                   const std::string& status, bool& accept) override {
        tls.push_back({subject, issuer, status, accept, !cert.empty()});
        if (refuseCertificates) accept = false;
        if (tryToAcceptCertificates) accept = true;
    }
    void onHeader(const std::string& field, const std::string& value) override {
        headers.push_back({field, value});
        if (onHeaderHook) onHeaderHook(field);
    }
    void onRedirect(const std::string& location, bool& accept) override {
        redirects.push_back(location);
        accept = acceptRedirects;
    }
    void onSetCookie(const std::string& name, const std::string&, const std::string&, const std::string&,
                     const std::string&, bool) override {
        cookiesSet.push_back(name);
    }
    void onDirList(const platform::netkit::DavEntry& entry) override { entries.push_back(entry); }

    // The first header of that name (any case) among all replies of the last calls.
    std::string headerSeen(const std::string& field) const {
        // An absent header and one with an empty value both give an empty string.
        for (const auto& h : headers)
            if (strcasecmp(h.field.c_str(), field.c_str()) == 0) return h.value;
        return {};
    }
};

// Runs a call that must throw NetkitError and answers its code (0 when nothing was thrown).
template <typename F>
int errorCodeOf(F&& call) {
    // Only NetkitError is turned into a code; an exception of another type passes through to the
    // test.
    try {
        call();
    } catch (const platform::netkit::NetkitError& e) {
        return e.code();
    }
    return 0;
}

// A tiny HTTP server on 127.0.0.1 for behaviour Apache does not show: it reads each
// request (headers and a Content-Length body) and answers from a handler, which returns
// the raw reply, or stalls, or trickles a body slowly.
class LoopbackServer {
public:
    // A Stall sends nothing, not even text. A Trickle sends text at once as the head, then
    // trickleBody byte by byte.
    struct Answer {
        enum Kind { Reply, Stall, Trickle } kind = Reply;
        std::string text;                                      // whole reply (Reply) or head (Trickle)
        std::string trickleBody;                               // sent one byte per interval
        std::chrono::milliseconds interval{0};
    };
    using Handler = std::function<Answer(const std::string& request)>;

    // keepRequests false: requests() stays empty (a server for many requests).
    explicit LoopbackServer(Handler handler, bool keepRequests = true)
        : handler_(std::move(handler)), keepRequests_(keepRequests) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The port stays 0 from the zeroed struct, so the system picks a free one and servers do
        // not collide; getsockname then reports which.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("loopback server: cannot listen");
        port_ = ntohs(a.sin_port);
        if (::pipe(stopPipe_) != 0) throw std::runtime_error("pipe failed");
        // Started last, because run() uses the listening socket and the stop pipe at once.
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackServer() {
        // This byte is never read, so the pipe stays readable and each later poll in the server
        // thread sees the stop, however deep in serve() it is.
        char c = 'x';
        (void)!::write(stopPipe_[1], &c, 1);
        // The descriptors and the members may go only once the thread that uses them has ended.
        thread_.join();
        ::close(listen_);
        ::close(stopPipe_[0]);
        ::close(stopPipe_[1]);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Returns a copy taken under the lock, since the server thread may be appending.
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> g(mutex_);
        return requests_;
    }

private:
    // Waits until fd is readable or the server stops; false on stop.
    bool waitReadable(int fd, int timeoutMs = -1) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        int n = ::poll(p, 2, timeoutMs);
        // A timeout counts as readable, while a failed poll counts as a stop.
        if (n <= 0) return n == 0;
        // The stop pipe has priority even when fd has data. A hang-up on fd also gives true, and
        // the read that follows then reports the end.
        return !(p[1].revents & POLLIN);
    }
    bool stopped() {
        // A zero timeout makes this a check that does not block, for the trickle loop, which
        // sleeps instead of polling.
        pollfd p{stopPipe_[0], POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    void run() {
        while (waitReadable(listen_)) {
            int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            serve(c);
            ::close(c);
        }
    }

    // Serves one connection until the client closes it, a send fails or the server stops.
    // Connections are handled one after another on the single thread, so a second client waits in
    // the backlog meanwhile.
    void serve(int c) {
        std::string buffer;
        for (;;) {
            // One request: headers, then Content-Length bytes.
            size_t end;
            // A read may end in the middle of the headers, so the search runs again over the whole
            // buffer after each chunk.
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                if (!waitReadable(c)) return;
                char chunk[4096];
                ssize_t n = ::read(c, chunk, sizeof chunk);
                if (n <= 0) return;
                buffer.append(chunk, static_cast<size_t>(n));
            }
            size_t length = 0;
            std::string head = buffer.substr(0, end + 4);
            std::string lower = head;
            // Lowercasing keeps the length, so an offset found in lower is valid in head. The 17
            // skips "\r\ncontent-length:", and strtoul skips the space after it.
            for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
                length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
            // With end at 100 and a length of 50 the request takes 154 bytes: headers, the four
            // bytes of the blank line, and the body. Without a Content-Length the body is taken as
            // empty.
            while (buffer.size() < end + 4 + length) {
                if (!waitReadable(c)) return;
                char chunk[4096];
                ssize_t n = ::read(c, chunk, sizeof chunk);
                if (n <= 0) return;
                buffer.append(chunk, static_cast<size_t>(n));
            }
            std::string request = buffer.substr(0, end + 4 + length);
            // Bytes past this request stay in the buffer as the start of the next one.
            buffer.erase(0, end + 4 + length);
            if (keepRequests_) {
                std::lock_guard<std::mutex> g(mutex_);
                // Stored before any reply goes out, so a test that has received its answer finds
                // the request in requests().
                requests_.push_back(request);
            }
            // Runs on the server thread, without the lock held.
            Answer a = handler_(request);
            if (a.kind == Answer::Stall) {
                // Input is read and dropped so that the client's close is noticed; otherwise this
                // lasts until the server stops.
                while (waitReadable(c)) {
                    char chunk[4096];
                    if (::read(c, chunk, sizeof chunk) <= 0) return;
                }
                return;
            }
            if (!sendAll(c, a.text)) return;
            if (a.kind == Answer::Trickle) {
                for (char ch : a.trickleBody) {
                    std::this_thread::sleep_for(a.interval);
                    // The stop is checked before each byte, so the destructor waits for about one
                    // interval at most, not for the rest of the body.
                    if (stopped() || !sendAll(c, std::string(1, ch))) return;
                }
            }
        }
    }

    static bool sendAll(int c, const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE
            // would end the test process by default.
            ssize_t n = ::send(c, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            // send may take only part of the data, so the next round continues after what was
            // accepted.
            done += static_cast<size_t>(n);
        }
        return true;
    }

    Handler handler_;
    bool keepRequests_ = true;
    int listen_ = -1;
    int stopPipe_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
    // Guards requests_, which the server thread and the test share; mutable so that the const
    // requests() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFileBytes(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// The same size and seed give the same bytes, so a test can build its expected data again.
inline std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// Percent-encodes every byte but the unreserved ones and "/".
inline std::string encodePath(const std::string& path) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes from 0x80 up are valid for isalnum and index digits correctly: 0xC3
    // becomes "%C3", from 12 and 3.
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// Reverses encodePath. A "%" without two hex digits after it is copied as it stands, and "+" is
// not turned into a space.
inline std::string decodePath(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            // Skips the two digits; the loop's own step passes the "%".
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace vttest
