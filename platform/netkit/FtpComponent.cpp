/*
 * Speaks FTP, in clear or over TLS, as a client on non-blocking sockets. A sign-in opens the
 * control connection and settles protection, transfer type and home folder; after it, a command is
 * one line sent and one final reply read, while a listing or transfer also opens a data
 * connection, moves its bytes and then reads the final reply. Operations that wait on the server
 * run inside a Call, whose deadline a watchdog thread keeps by shutting the sockets down;
 * interrupt() uses the same means. TLS sessions are collected on the way so that later data
 * connections can resume them. Failures travel as exceptions.
 */
#include "platform/netkit/FtpComponent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <cstring>
#include <regex>

namespace platform::netkit {

namespace {

// Longest reply line, most lines and most bytes of one reply; longest listing line.
constexpr size_t kMaxLine = 64 * 1024;
// This bound and the next are tested after a line was added and found not to be the last, so a
// reply that ends just past them is still taken.
constexpr size_t kMaxReplyLines = 10000;
constexpr size_t kMaxReplyBytes = 1024 * 1024;
// Buffer size of a file transfer and the most that one sendfile call is asked for; between two
// pieces the loops look for an interrupt and report progress.
constexpr size_t kChunk = 256 * 1024;
// A data connection that moves at least this much within the time-out gets the whole
// time-out again; one that trickles slower ends when its deadline passes.
constexpr int64_t kProgressStep = 64 * 1024;

// ---- Windows code page 1252 ----

// Code points of the bytes 0x80 to 0x9F; the undefined bytes stand for themselves.
constexpr char32_t kHigh1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Writes one code point as one, two or three UTF-8 bytes. No four-byte form is needed, since the
// callers pass characters of code page 1252, the highest being 0x2122. The euro sign, 0x20AC,
// becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// ---- Errors ----

[[noreturn]] void fail(int code, const std::string& text) { throw NetkitError(code, text); }

// Empties this thread's OpenSSL error queue into one text, the oldest entry first. The result can
// be empty, as when the peer simply drops the connection, so some callers test for that before
// they append it.
std::string sslErrors() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

// The length is passed because the set itself holds a NUL, at which a plain literal would end. A
// CR or LF inside a text would end the command early and make the rest a command of its own.
bool hasBadControlCharacter(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// The parameter is an unsigned char because std::tolower is undefined for negative values, which
// bytes above 0x7F would give where char is signed.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Decides in startTls how the certificate is matched: by address for a literal, by host name for
// everything else.
bool isIpLiteral(const std::string& host) {
    in6_addr a6;
    in_addr a4;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// An unknown word answers false and leaves *out as it was, so that a bad setting changes nothing.
bool parseBool(const std::string& value, bool* out) {
    std::string v = lower(value);
    if (v == "true" || v == "1" || v == "yes" || v == "on") return *out = true, true;
    if (v == "false" || v == "0" || v == "no" || v == "off") return *out = false, true;
    return false;
}

// Keeps SIGPIPE from ending the process while a socket is written through OpenSSL
// (which writes with write(2)); a signal the write raised is taken back.
class NoSigpipe {
public:
    // Whether a SIGPIPE was already pending is noted first, so that the destructor takes back only
    // one that appeared during this object's life and leaves an earlier one to its receiver.
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~NoSigpipe() {
        if (!wasPending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                // A zero time-out takes the pending signal off without waiting for one.
                timespec zero{0, 0};
                sigtimedwait(&pipe_, nullptr, &zero);
            }
        }
        // The old mask comes back last: unblocking while the signal was still pending would
        // deliver it after all.
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t pipe_, old_;
    bool wasPending_ = false;
};

// One reply of the control connection, its lines decoded and still carrying their code. Once
// readReply has returned it, lines holds at least one entry, which is why callers may use front()
// and back() without a test.
struct Reply {
    int code = 0;
    std::vector<std::string> lines;
};

}  // namespace

// Cannot fail, since each byte has a code point: 0x80 to 0x9F go through the table, and 0xA0 to
// 0xFF are their own code points, so 0xE9 becomes C3 A9.
std::string fromWindows1252(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (unsigned char b : bytes) {
        if (b < 0x80) out += static_cast<char>(b);
        else if (b < 0xA0) appendUtf8(out, kHigh1252[b - 0x80]);
        else appendUtf8(out, b);
    }
    return out;
}

// Decodes the UTF-8 text and looks up a byte for each character. It answers false at a broken
// sequence or at a character without a byte; *bytes is then untouched, because the result is built
// aside and moved over only at the end.
bool toWindows1252(const std::string& utf8, std::string* bytes) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        unsigned char b = static_cast<unsigned char>(utf8[i]);
        char32_t c;
        size_t n;
        if (b < 0x80) c = b, n = 1;
        else if ((b & 0xE0) == 0xC0) c = b & 0x1F, n = 2;
        else if ((b & 0xF0) == 0xE0) c = b & 0x0F, n = 3;
        else if ((b & 0xF8) == 0xF0) c = b & 0x07, n = 4;
        else return false;
        // A sequence cut off by the end of the text is refused before its continuation bytes are
        // read.
        if (i + n > utf8.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            unsigned char cont = static_cast<unsigned char>(utf8[i + k]);
            if ((cont & 0xC0) != 0x80) return false;
            c = (c << 6) | (cont & 0x3F);
        }
        i += n;
        // ASCII and 0xA0 to 0xFF keep their value as the byte. Code points 0x80 to 0x9F go on to
        // the table, where only the five undefined positions stand for themselves; the others,
        // 0x85 for one, are refused.
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
            out += static_cast<char>(c);
            continue;
        }
        const char32_t* hit = std::find(std::begin(kHigh1252), std::end(kHigh1252), c);
        if (hit == std::end(kHigh1252)) return false;
        // The place in the table is the distance from 0x80: 0x2122 stands at index 25 and gives
        // the byte 0x99.
        out += static_cast<char>(0x80 + (hit - std::begin(kHigh1252)));
    }
    *bytes = std::move(out);
    return true;
}

// ---- Listing lines ----

namespace {

// Knows the English three-letter names alone, in either case. The month is the anchor from which
// parseListLine finds the size before it and the date after it.
bool isMonth(const std::string& t) {
    static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
    std::string l = lower(t);
    return std::any_of(std::begin(months), std::end(months), [&](const char* m) { return l == m; });
}

// An empty text is no number here, which keeps it from std::stoll and std::stoul, where it would
// throw.
bool allDigits(const std::string& t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

// Tries the DOS form first, as one pattern, and then the Unix form, by looking for a month between
// two numbers. Other lines, such as a leading "total 12", answer false and leave *entry as it was.
bool parseListLine(const std::string& line, FtpListEntry* entry) {
    // DOS: "01-02-15  03:04AM       <DIR>          name" or "... 1234 name".
    static const std::regex dos(R"(^(\d{2}-\d{2}-\d{2,4})\s+(\d{1,2}:\d{2}\s*[AaPp][Mm])\s+(<DIR>|\d+)\s+(.+)$)");
    std::smatch m;
    if (std::regex_match(line, m, dos)) {
        entry->isDir = m[3] == "<DIR>";
        entry->size = entry->isDir ? 0 : std::stoll(m[3]);
        entry->time = m[1].str() + " " + m[2].str();
        entry->name = m[4];
        return true;
    }
    // Unix: the type and permissions, then fields up to a month, day, and time or year;
    // the name is everything after the blank that follows them.
    if (line.size() < 10 || std::string("-dlbcps").find(line[0]) == std::string::npos) return false;
    // Offsets are kept and not texts, because the name is later cut from the line itself with its
    // inner blanks intact.
    struct Token {
        size_t begin, end;
    };
    std::vector<Token> tokens;
    // At most twelve words are cut, so a long name with many blanks is not split to its end.
    for (size_t i = 0; i < line.size() && tokens.size() < 12;) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        size_t b = i;
        while (i < line.size() && line[i] != ' ') ++i;
        tokens.push_back({b, i});
    }
    auto text = [&](size_t k) { return line.substr(tokens[k].begin, tokens[k].end - tokens[k].begin); };
    // In "-rw-r--r-- 1 me staff 1234 Jan 5 10:30 a b.txt" the month is word 5, so word 4 is the
    // size, words 6 and 7 the date, and the rest, "a b.txt", the name. Asking for numbers on both
    // sides keeps an owner called "may" from passing as the month.
    for (size_t k = 3; k + 2 < tokens.size(); ++k) {
        if (!isMonth(text(k)) || !allDigits(text(k - 1)) || !allDigits(text(k + 1))) continue;
        std::string when = text(k + 2);
        // The last part of the date must be a four-digit year or a time with a colon; otherwise
        // the search goes on with the next word.
        if (!(allDigits(when) && when.size() == 4) && when.find(':') == std::string::npos) continue;
        // Just one blank is stepped over, so that a name which itself begins with blanks keeps
        // them.
        size_t nameStart = tokens[k + 2].end + 1;
        if (nameStart >= line.size()) return false;
        entry->isDir = line[0] == 'd';
        entry->size = std::stoll(text(k - 1));
        entry->time = text(k) + " " + text(k + 1) + " " + when;
        entry->name = line.substr(nameStart);
        return true;
    }
    return false;
}

// ---- The component ----

struct FtpComponent::Impl {
    // A socket and, while it speaks TLS, the OpenSSL object on top of it. A null ssl means clear
    // text, an fd of -1 a closed connection. closeConn releases both.
    struct Conn {
        int fd = -1;
        SSL* ssl = nullptr;
    };

    explicit Impl(FtpComponent& owner) : self(owner) {}
    // The watchdog is stopped and joined first, since it works on the members that go away here.
    // The connections are freed next, and then the sessions and the context.
    ~Impl() {
        {
            std::lock_guard<std::mutex> g(deadlineLock);
            stopWatchdog = true;
        }
        deadlineWake.notify_all();
        if (watchdog.joinable()) watchdog.join();
        closeConn(data);
        closeConn(ctrl);
        freeSessions();
        if (ctx) SSL_CTX_free(ctx);
    }

    // The owning component, from which host, time-out and passive mode are read and on which the
    // events are raised.
    FtpComponent& self;

    // Settings.
    bool useMLSD = false, useMLST = false;
    unsigned sslProtocols = 0;
    // protWhenImplicit decides whether PBSZ and PROT are sent under implicit TLS, clearDataChannel
    // counts under explicit TLS only, and clearChannel asks for CCC, after which the commands
    // travel in clear text.
    bool oldAuthSsl = false, protWhenImplicit = true, clearDataChannel = false, clearChannel = false;
    // Any value other than kCodePageUtf8 is treated as code page 1252 by codePage().
    int codePage = 0;
    bool calculatePercent = true;
    // Most bytes of one directory listing; file transfers are not bound by it.
    size_t maxReplyBody = kFtpDefaultMaxReplyBody;
    std::string caFile;

    // Connection state (the using thread), but the sockets that interrupt() shuts down.
    Conn ctrl, data;
    std::mutex fdLock;  // guards liveFds against interrupt() from another thread
    // Sockets that another thread may shut down, the listener included. A socket leaves this list
    // before it is closed, so that a late shutdown cannot hit a descriptor number which the system
    // has given out anew.
    std::vector<int> liveFds;
    // Stays set after an interrupt until the next logon() clears it, so that waits in between fail
    // at once.
    std::atomic<bool> interrupted{false};
    // Bytes of the control connection that were received but not yet cut into lines; they may
    // already hold the start of the next reply.
    std::string rbuf;
    // The other end of the control connection. Passive data connections go to this address with
    // only the port changed, and active ones are accepted from it alone.
    sockaddr_storage peer{};
    socklen_t peerLen = 0;
    // Our own address on the control connection, to which the listener for active transfers is
    // bound.
    sockaddr_storage local{};
    socklen_t localLen = 0;
    bool signedIn = false;
    // Whether openData must run a TLS handshake on each data connection; settled by the sign-in.
    bool dataProtected = false;
    // Set by a 5xx answer to EPSV, so that later transfers of this session ask with PASV straight
    // away.
    bool epsvRefused = false;
    bool tls13 = false;          // the control connection speaks TLS 1.3
    std::string currentFolder;   // the folder of the last CWD ("" for the home folder)
    std::vector<std::string> sessionOptions;  // OPTS commands sent, said again after a new sign-in
    SSL_CTX* ctx = nullptr;
    // Sessions the data connections may resume, newest last. A TLS 1.3 session (a
    // ticket) is resumed once: servers that keep their sessions refuse a second use. A
    // TLS 1.2 session stays, for every data connection.
    std::vector<SSL_SESSION*> sessions;
    // Guards the two fields below, so that lastReply() and lastReplyCode() can be asked on another
    // thread while a command runs.
    mutable std::mutex replyLock;
    std::string lastReply;
    int lastCode = 0;

    // A time-out of zero or less means 60 seconds here, not an endless wait.
    int waitMs() const { return (self.timeout_ > 0 ? self.timeout_ : 60) * 1000; }

    // ---- The deadline of the call in progress ----
    // Each command's reply, and each stretch of a transfer, must come within the time-out
    // in all, however its bytes trickle. A watchdog thread keeps the deadline: when it
    // passes, it shuts the sockets down, and the waiting call fails with kErrTimeout.
    using Clock = std::chrono::steady_clock;
    std::mutex deadlineLock;  // taken before fdLock, never under it
    std::condition_variable deadlineWake;
    std::thread watchdog;
    bool stopWatchdog = false;
    int callDepth = 0;  // public calls in progress on the using thread (a sign-in nests)
    // The value max() stands for "no deadline", on which the watchdog sleeps until it is notified.
    Clock::time_point deadline = Clock::time_point::max();
    // Written by the watchdog and read by the waiting thread; cleared only when an outermost call
    // begins.
    std::atomic<bool> timedOut{false};
    int64_t sinceArmed = 0;  // bytes of the data connection since the deadline was set

    // Sleeps until the deadline, or without limit while there is none. A wake-up may be spurious
    // or come from a new deadline, so it acts only if the deadline it slept for still stands and
    // has passed; otherwise it goes round and reads the new one.
    void watch() {
        std::unique_lock<std::mutex> g(deadlineLock);
        while (!stopWatchdog) {
            if (callDepth == 0 || deadline == Clock::time_point::max()) {
                deadlineWake.wait(g);
                continue;
            }
            const Clock::time_point until = deadline;
            deadlineWake.wait_until(g, until);
            if (callDepth > 0 && deadline == until && Clock::now() >= until) {
                // Taken away before the sockets are shut, so that the loop goes back to sleep and
                // does not fire again for the same call.
                deadline = Clock::time_point::max();
                // Set before the shutdown, so that the call which the shutdown wakes finds the
                // flag and reports a time-out, not a lost connection.
                timedOut = true;
                std::lock_guard<std::mutex> f(fdLock);
                // The sockets are shut down and not closed: that wakes a poll on them, while the
                // descriptors stay valid for the thread that uses them.
                for (int fd : liveFds) ::shutdown(fd, SHUT_RDWR);
            }
        }
    }
    // Gives the call in progress the whole time-out again, counted from now. send() uses it for
    // each command and progressed() for a data connection that moves. Outside a call it does
    // nothing.
    void armDeadline() {
        {
            std::lock_guard<std::mutex> g(deadlineLock);
            if (callDepth == 0) return;
            deadline = Clock::now() + std::chrono::milliseconds(waitMs());
            sinceArmed = 0;
        }
        deadlineWake.notify_all();
    }
    // Bytes moved on the data connection.
    void progressed(int64_t bytes) {
        // Small pieces add up: four reads of 16 KiB make 64 KiB, which renews the deadline once
        // and starts the count again at zero.
        sinceArmed += bytes;
        if (sinceArmed >= kProgressStep) armDeadline();
    }
    // Only the outermost call sets the deadline and clears timedOut; a sign-in that openData makes
    // in the middle of a transfer runs nested and just raises the depth. The watchdog thread
    // starts with the first call and then lives until the destructor.
    void beginCall() {
        {
            std::lock_guard<std::mutex> g(deadlineLock);
            if (callDepth++ == 0) {
                timedOut = false;
                deadline = Clock::now() + std::chrono::milliseconds(waitMs());
                sinceArmed = 0;
            }
            if (!watchdog.joinable()) watchdog = std::thread([this] { watch(); });
        }
        deadlineWake.notify_all();
    }
    // With the outermost call the deadline goes too, so that a connection which merely sits idle
    // is not shut down.
    void endCall() {
        std::lock_guard<std::mutex> g(deadlineLock);
        if (--callDepth == 0) deadline = Clock::time_point::max();
    }
    // Ties beginCall and endCall to a scope, so that the depth is right again when an exception
    // leaves the call.
    struct Call {
        explicit Call(Impl& impl) : impl(impl) { impl.beginCall(); }
        ~Call() { impl.endCall(); }
        Impl& impl;
    };

    // ---- Sockets ----

    void track(int fd) {
        std::lock_guard<std::mutex> g(fdLock);
        liveFds.push_back(fd);
        // An interrupt or time-out that came before the socket was listed has missed it. Testing
        // the flags under the same lock closes that gap, and the new socket is shut at once.
        if (interrupted || timedOut) ::shutdown(fd, SHUT_RDWR);
    }
    void untrack(int fd) {
        std::lock_guard<std::mutex> g(fdLock);
        liveFds.erase(std::remove(liveFds.begin(), liveFds.end(), fd), liveFds.end());
    }
    // Takes the socket off the list, closes it and sets fd to -1, so that a second call for the
    // same variable does nothing.
    void closeFd(int& fd) {
        if (fd < 0) return;
        untrack(fd);
        ::close(fd);
        fd = -1;
    }
    // SSL_free leaves the descriptor open, since SSL_set_fd does not hand it over, and so closeFd
    // follows in both cases. A connection that is already closed is left as it is.
    void closeConn(Conn& c) {
        if (c.ssl) {
            // OpenSSL forgets the session of a connection freed before it was shut down,
            // and the data connections that follow could then not resume it.
            SSL_set_shutdown(c.ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
            SSL_free(c.ssl);
            c.ssl = nullptr;
        }
        closeFd(c.fd);
    }
    // May run on any thread: it touches only the flag and the listed sockets, and leaves closing
    // them and the rest of the state to the thread that uses the connection.
    void interruptAll() {
        std::lock_guard<std::mutex> g(fdLock);
        interrupted = true;
        for (int fd : liveFds) ::shutdown(fd, SHUT_RDWR);
    }
    // Called before waits and after failed socket calls. A socket shut by another thread looks
    // like an ordinary end or error, and this puts the real reason in its place. A time-out is
    // reported before an interrupt.
    void checkInterrupted() {
        if (timedOut) {
            // The sockets are shut: the session is over.
            signedIn = false;
            fail(kErrTimeout, "the server did not answer within " + std::to_string(waitMs() / 1000) + " s");
        }
        if (interrupted) fail(kErrInterrupted, "interrupted");
    }

    // Waits until the descriptor is ready, at most the time-out.
    void waitFor(int fd, short events, const char* what) {
        for (;;) {
            checkInterrupted();
            pollfd p{fd, events, 0};
            int r = ::poll(&p, 1, waitMs());
            // An error or hang-up on the socket counts as ready too; the caller's next socket call
            // then finds out what happened. A signal (EINTR) only starts the wait again.
            if (r > 0) return;
            if (r == 0) fail(kErrTimeout, std::string("no ") + what + " within " + std::to_string(waitMs() / 1000) + " s");
            if (errno != EINTR) fail(kErrTransport, std::string("poll: ") + std::strerror(errno));
        }
    }

    // Non-blocking, so that waiting is left to waitFor, and closed on exec, so that child programs
    // do not inherit it. It is listed at once, which lets an interrupt reach it even while it
    // connects.
    int newSocket(int family) {
        int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) fail(kErrConnect, std::string("socket: ") + std::strerror(errno));
        track(fd);
        return fd;
    }

    // Starts the connection and waits until the socket is writable, which says only that the
    // attempt is over; SO_ERROR then tells how it ended. On failure c is closed again, and logon()
    // relies on that when it goes on to the next address.
    void connectTo(Conn& c, const sockaddr* addr, socklen_t len) {
        c.fd = newSocket(addr->sa_family);
        // Switches Nagle's delay off, so that a short command line leaves at once.
        int one = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(c.fd, addr, len) != 0) {
            if (errno != EINPROGRESS) {
                // Saved before closing, which may overwrite errno.
                int e = errno;
                closeConn(c);
                fail(kErrConnect, std::string("connect: ") + std::strerror(e));
            }
            try {
                waitFor(c.fd, POLLOUT, "connection");
            } catch (...) {
                closeConn(c);
                throw;
            }
            int err = 0;
            socklen_t el = sizeof err;
            ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &el);
            if (err != 0) {
                closeConn(c);
                checkInterrupted();
                fail(kErrConnect, std::string("connect: ") + std::strerror(err));
            }
        }
    }

    // Reads some bytes; 0 at a clean end (over TLS: close_notify). An end without
    // close_notify over TLS fails with cutCode.
    size_t readSome(Conn& c, char* buf, size_t n, int cutCode) {
        for (;;) {
            checkInterrupted();
            if (c.ssl) {
                // SSL_get_error also looks at this thread's error queue, so entries left by
                // earlier calls have to go or they would be taken for this one's.
                ERR_clear_error();
                // OpenSSL takes the length as an int, hence the limit of 1 GiB for one call.
                int r = SSL_read(c.ssl, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
                if (r > 0) return static_cast<size_t>(r);
                int e = SSL_get_error(c.ssl, r);
                // The wait follows what OpenSSL asks for and not the direction of the call: TLS
                // may have to write before it can read on.
                if (e == SSL_ERROR_WANT_READ) waitFor(c.fd, POLLIN, "data");
                else if (e == SSL_ERROR_WANT_WRITE) waitFor(c.fd, POLLOUT, "progress");
                else if (e == SSL_ERROR_ZERO_RETURN) return 0;
                else {
                    checkInterrupted();
                    std::string why = sslErrors();
                    fail(cutCode, "the TLS connection ended without close_notify" + (why.empty() ? "" : ": " + why));
                }
            } else {
                ssize_t r = ::recv(c.fd, buf, n, 0);
                if (r > 0) return static_cast<size_t>(r);
                if (r == 0) {
                    // Our own shutdown from another thread also reads as an end of the stream;
                    // only when there was none does it count as the end of the data.
                    checkInterrupted();
                    return 0;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) waitFor(c.fd, POLLIN, "data");
                else if (errno != EINTR) {
                    int e = errno;
                    checkInterrupted();
                    fail(cutCode, std::string("receive: ") + std::strerror(e));
                }
            }
        }
    }

    // Returns once all n bytes were taken and throws otherwise. A partial write moves buf on, and
    // the loop offers the rest.
    void writeAll(Conn& c, const char* buf, size_t n) {
        NoSigpipe guard;
        while (n > 0) {
            checkInterrupted();
            if (c.ssl) {
                ERR_clear_error();
                // After a wait the same call is made again with the same buffer and length, as
                // OpenSSL requires of a write that is tried again.
                int r = SSL_write(c.ssl, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
                if (r > 0) {
                    buf += r, n -= static_cast<size_t>(r);
                    continue;
                }
                int e = SSL_get_error(c.ssl, r);
                if (e == SSL_ERROR_WANT_WRITE) waitFor(c.fd, POLLOUT, "progress");
                else if (e == SSL_ERROR_WANT_READ) waitFor(c.fd, POLLIN, "progress");
                else {
                    checkInterrupted();
                    fail(kErrSend, "TLS send failed: " + sslErrors());
                }
            } else {
                ssize_t r = ::send(c.fd, buf, n, MSG_NOSIGNAL);
                if (r > 0) {
                    buf += r, n -= static_cast<size_t>(r);
                    continue;
                }
                if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) waitFor(c.fd, POLLOUT, "progress");
                else if (r < 0 && errno == EINTR) continue;
                else {
                    int e = errno;
                    checkInterrupted();
                    fail(kErrSend, std::string("send: ") + std::strerror(e));
                }
            }
        }
    }

    // Sends the file from offset to its end on the clear data connection, in pieces of at
    // most chunk bytes, reporting each piece. False, with nothing sent and the file's own
    // position unchanged, when the file cannot be sent this way (its file system offers
    // no sendfile); the caller then copies it through a buffer.
    template <typename Progress>
    bool sendFile(int fd, off_t& offset, size_t chunk, Progress&& progress) {
        // sendfile has no flag like MSG_NOSIGNAL, so the guard is needed on a clear connection as
        // well.
        NoSigpipe guard;
        bool sentAny = false;
        for (;;) {
            checkInterrupted();
            // Given a pointer to an offset, the kernel counts on in offset itself and does not use
            // the position of the file.
            ssize_t r = ::sendfile(data.fd, fd, &offset, chunk);
            if (r > 0) {
                sentAny = true;
                progress(r);
                continue;
            }
            if (r == 0) return true;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waitFor(data.fd, POLLOUT, "progress");
                continue;
            }
            int e = errno;
            // A refusal counts only before the first byte; later, the buffered copy would send the
            // start of the file a second time.
            if (!sentAny && (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP)) return false;
            checkInterrupted();
            fail(kErrSend, std::string("send: ") + std::strerror(e));
        }
    }

    // ---- TLS ----

    static int newSession(SSL* ssl, SSL_SESSION* s) {
        // OpenSSL calls this when a connection has received a session; under TLS 1.3 that happens
        // for each ticket, after the handshake, while data is being read. Answering 1 keeps the
        // reference, which startTls or freeSessions later gives back; answering 0 leaves it with
        // OpenSSL.
        auto* impl = static_cast<Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
        if (!impl || !SSL_SESSION_is_resumable(s)) return 0;
        impl->sessions.push_back(s);
        return 1;  // the reference is kept
    }

    void freeSessions() {
        for (SSL_SESSION* one : sessions) SSL_SESSION_free(one);
        sessions.clear();
    }

    // Whether a data connection would find a session to resume.
    bool haveSession() const { return !sessions.empty(); }

    // Makes a fresh context for a sign-in and drops the old sessions with the old one, so that a
    // connection does not offer what an earlier server or an earlier CA setting brought.
    void makeContext() {
        if (ctx) SSL_CTX_free(ctx);
        freeSessions();
        ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) fail(kErrTls, "cannot make a TLS context: " + sslErrors());
        // TLS 1.2 at least, whatever older protocol a setting names; 1.3 allowed.
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        // The server's certificate is verified within the handshake, so SSL_connect fails when it
        // does not pass.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        if (!caFile.empty()) {
            if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1)
                fail(kErrTls, "cannot read the CA file " + caFile + ": " + sslErrors());
        } else {
            SSL_CTX_set_default_verify_paths(ctx);
        }
        // Lets newSession, which is static and receives only the connection, find this object
        // again.
        SSL_CTX_set_app_data(ctx, this);
        // OpenSSL is to report client sessions through the callback but store none itself; the
        // sessions list is the only store.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx, &Impl::newSession);
    }

    // Runs the client handshake on a connected socket and binds the certificate to the remote
    // host. With resume set, the newest session is offered; a server that does not take it gets a
    // full handshake. On failure c keeps its objects, and the caller closes it.
    void startTls(Conn& c, bool resume) {
        if (!ctx) makeContext();
        c.ssl = SSL_new(ctx);
        if (!c.ssl) fail(kErrTls, "SSL_new: " + sslErrors());
        SSL_set_fd(c.ssl, c.fd);
        if (&c == &ctrl) SSL_set_app_data(c.ssl, this);
        const std::string& host = self.remoteHost_;
        if (isIpLiteral(host)) {
            // An address is matched with the IP entries of the certificate, and no server name is
            // sent, because that extension is defined for host names only.
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.ssl), host.c_str());
        } else {
            SSL_set_tlsext_host_name(c.ssl, host.c_str());
            SSL_set1_host(c.ssl, host.c_str());
        }
        if (resume && !sessions.empty()) {
            // With two TLS 1.3 tickets in the list, two data connections can resume. If no newer
            // ticket has arrived by then, openData signs in again before the third.
            SSL_SESSION* one = sessions.back();
            SSL_set_session(c.ssl, one);
            if (SSL_SESSION_get_protocol_version(one) >= TLS1_3_VERSION) {
                sessions.pop_back();
                SSL_SESSION_free(one);  // the connection holds its own reference
            }
        }
        NoSigpipe guard;
        for (;;) {
            checkInterrupted();
            ERR_clear_error();
            int r = SSL_connect(c.ssl);
            if (r == 1) break;
            int e = SSL_get_error(c.ssl, r);
            if (e == SSL_ERROR_WANT_READ) waitFor(c.fd, POLLIN, "TLS handshake");
            else if (e == SSL_ERROR_WANT_WRITE) waitFor(c.fd, POLLOUT, "TLS handshake");
            else {
                checkInterrupted();
                // The verify result tells a refused certificate from other handshake failures. The
                // event is raised to inform: the sign-in fails whatever the handler puts into
                // accept.
                long verify = SSL_get_verify_result(c.ssl);
                std::string why = sslErrors();
                if (verify != X509_V_OK) {
                    bool accept = false;
                    self.onSSLServerAuthentication("", "", "", X509_verify_cert_error_string(verify), accept);
                    fail(kErrCertificate,
                         std::string("the server certificate was not accepted: ") + X509_verify_cert_error_string(verify));
                }
                fail(kErrTls, "TLS handshake failed" + (why.empty() ? std::string() : ": " + why));
            }
        }
        std::string subject, issuer;
        // The call hands out a reference of our own, which has to be freed once both names are
        // copied.
        if (X509* cert = SSL_get1_peer_certificate(c.ssl)) {
            char buf[512];
            X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
            subject = buf;
            X509_NAME_oneline(X509_get_issuer_name(cert), buf, sizeof buf);
            issuer = buf;
            X509_free(cert);
        }
        // Verification has passed at this point, so the event only shows the names; accept is not
        // looked at afterwards.
        bool accept = true;
        self.onSSLServerAuthentication("", subject, issuer, "OK", accept);
        self.onSSLStatus(std::string(SSL_get_version(c.ssl)) + (SSL_session_reused(c.ssl) ? ", session resumed" : ""));
    }

    // Sends our close_notify and waits for the peer's.
    void endTls(Conn& c) {
        NoSigpipe guard;
        // Needed after CCC, when the same socket goes on in clear text. SSL_shutdown answers 0
        // once our close_notify is out, and the next round reads the peer's; without that, its TLS
        // bytes would be read as a reply. The limit keeps the loop from turning forever.
        for (int i = 0; i < 1000; ++i) {
            checkInterrupted();
            ERR_clear_error();
            int r = SSL_shutdown(c.ssl);
            if (r == 1) break;
            if (r == 0) continue;
            int e = SSL_get_error(c.ssl, r);
            if (e == SSL_ERROR_WANT_READ) waitFor(c.fd, POLLIN, "TLS close");
            else if (e == SSL_ERROR_WANT_WRITE) waitFor(c.fd, POLLOUT, "TLS close");
            else fail(kErrTls, "TLS close failed: " + sslErrors());
        }
        // The socket stays open; with ssl null, readSome and writeAll use plain recv and send on
        // it from here on.
        SSL_free(c.ssl);
        c.ssl = nullptr;
    }

    // Reads what has arrived (a session ticket) without waiting.
    void readPendingRecords(Conn& c) {
        char byte;
        // What counts is the side effect: while SSL_read looks for data it handles the tickets
        // that came in, and newSession stores them. As the socket is non-blocking, the call
        // returns as soon as nothing is left, and after 16 bytes of data at the latest.
        for (int i = 0; i < 16; ++i) {
            ERR_clear_error();
            if (SSL_read(c.ssl, &byte, 1) <= 0) return;
        }
    }

    // Sends our close_notify without waiting for the peer's.
    void endTlsSending(Conn& c) {
        NoSigpipe guard;
        for (;;) {
            checkInterrupted();
            ERR_clear_error();
            int r = SSL_shutdown(c.ssl);
            // An answer of 0 means that our close_notify is out and the peer's has not been seen,
            // which is enough here.
            if (r >= 0) return;
            int e = SSL_get_error(c.ssl, r);
            if (e == SSL_ERROR_WANT_WRITE) waitFor(c.fd, POLLOUT, "TLS close");
            else return;  // every byte was sent; the server's final reply decides
        }
    }

    // ---- Texts ----

    bool utf8() const { return self.codePage() == kCodePageUtf8; }
    // Throws for CR, LF, NUL and characters that the code page lacks, before anything is sent.
    // Some callers use it only for that check and drop the result.
    std::string toWire(const std::string& text) const {
        if (hasBadControlCharacter(text)) fail(kErrFtpBadText, "a text to send holds CR, LF or NUL");
        if (utf8()) return text;
        std::string bytes;
        if (!toWindows1252(text, &bytes))
            fail(kErrFtpBadText, "a text to send holds a character that code page 1252 lacks");
        return bytes;
    }
    std::string fromWire(const std::string& bytes) const { return utf8() ? bytes : fromWindows1252(bytes); }

    // ---- Control connection ----

    void requireSignedIn() {
        // A time-out, a 421 reply or an end of the control connection clears signedIn, so that the
        // next call stops here and does not write to a dead socket.
        if (!signedIn || ctrl.fd < 0) fail(kErrFtpNotConnected, "not connected");
    }

    // Sends one command line. The text is converted first, so a refused one changes nothing; then
    // the last reply is cleared, so that a failure before the answer does not leave an older reply
    // to be read as this command's.
    void send(const std::string& line) {
        std::string wire = toWire(line) + "\r\n";
        {
            std::lock_guard<std::mutex> g(replyLock);
            lastReply.clear();
            lastCode = 0;
        }
        std::string shown = line;
        std::string head = line.substr(0, 5);
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::toupper(ch); });
        // The trail shows the password masked. As the head was upper-cased, a "pass x" that comes
        // through command() is masked as well.
        if (head == "PASS ") shown = line.substr(0, 5) + "****";
        self.onPITrail(0, shown);
        // Each command starts a fresh time-out, within which its reply has to arrive too.
        armDeadline();
        writeAll(ctrl, wire.data(), wire.size());
    }

    // Cuts one line off rbuf and reads more only when no line end is there yet. What follows the
    // line stays for the next call. A line may end in CRLF or in LF alone.
    std::string readLine() {
        for (;;) {
            size_t nl = rbuf.find('\n');
            if (nl != std::string::npos) {
                std::string line = rbuf.substr(0, nl);
                rbuf.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            if (rbuf.size() > kMaxLine) fail(kErrReceive, "a reply line is too long");
            char buf[4096];
            size_t n = readSome(ctrl, buf, sizeof buf, kErrReceive);
            if (n == 0) {
                signedIn = false;
                fail(kErrFtpNotConnected, "the server closed the connection");
            }
            rbuf.append(buf, n);
        }
    }

    static bool codeOf(const std::string& line, int* code) {
        if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
            !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])))
            return false;
        *code = std::stoi(line.substr(0, 3));
        return true;
    }

    // One reply (a preliminary one too).
    Reply readReply() {
        Reply r;
        std::string first = fromWire(readLine());
        self.onPITrail(1, first);
        if (!codeOf(first, &r.code)) fail(kErrReceive, "not an FTP reply: " + first);
        r.lines.push_back(first);
        size_t bytes = first.size();
        // A "-" after the code opens a reply of several lines. After "250-" it runs until a line
        // that starts with "250 " or is just "250"; lines in between may begin with anything,
        // other digits included.
        if (first.size() > 3 && first[3] == '-') {
            const std::string end = first.substr(0, 3) + " ";
            for (;;) {
                std::string line = fromWire(readLine());
                self.onPITrail(1, line);
                r.lines.push_back(line);
                bytes += line.size();
                if (line.compare(0, 4, end) == 0 || line == first.substr(0, 3)) break;
                if (r.lines.size() > kMaxReplyLines || bytes > kMaxReplyBytes) fail(kErrReceive, "the reply is too long");
            }
        }
        std::string joined;
        for (const std::string& l : r.lines) joined += (joined.empty() ? "" : "\r\n") + l;
        {
            std::lock_guard<std::mutex> g(replyLock);
            lastReply = joined;
            lastCode = r.code;
        }
        if (r.code == 421) {
            // The server is closing the connection.
            signedIn = false;
            // Both connections close here, yet the reply still goes back to the caller, so that
            // failReply can turn the 421 into kErrFtpNotConnected.
            closeConn(data);
            closeConn(ctrl);
        }
        return r;
    }

    // The final reply: preliminary (1xx) ones are read past.
    Reply readFinalReply() {
        for (;;) {
            Reply r = readReply();
            if (r.code >= 200) return r;
        }
    }

    // Answers whatever final reply comes, a refusal too; callers that need a certain outcome use
    // expect().
    Reply transact(const std::string& line) {
        send(line);
        return readFinalReply();
    }

    [[noreturn]] void failReply(const Reply& r) {
        // The last line of a reply becomes the error text. A 421 gets a code of its own, because
        // the session is over and not just this command.
        std::string text = r.lines.empty() ? std::string() : r.lines.back();
        if (r.code == 421) fail(kErrFtpNotConnected, text);
        fail(kErrFtpReply, text);
    }

    // klass is the first digit of the code: 3 takes 300 to 399, as for REST and RNFR, where the
    // server waits for the command that completes them.
    Reply expect(const std::string& line, int klass) {
        Reply r = transact(line);
        if (r.code / 100 != klass) failReply(r);
        return r;
    }

    // Drops both connections without a word to the server. rbuf goes too, since bytes left from
    // this session would otherwise be read as the first reply of the next.
    void closeAll() {
        signedIn = false;
        closeConn(data);
        closeConn(ctrl);
        rbuf.clear();
    }

    // ---- Data connections ----

    // Opens the data connection for a command and sends it; answers false when the
    // server answered with a final 2xx reply at once (no data follows).
    bool openData(const std::string& line) {
        // After true, data is connected, with TLS running if it is protected, and the server still
        // owes a final reply, which finishData or abandonData must read. When this throws, the
        // listener and the data connection are closed again.
        requireSignedIn();
        if (dataProtected && !haveSession() && tls13) {
            // Every TLS 1.3 session was resumed once already, and servers that keep their
            // sessions refuse a second use: a new sign-in brings new ones.
            std::string folder = currentFolder;
            // The sign-in clears the folder and the options, so both are copied beforehand and
            // then said to the server again.
            std::vector<std::string> options = sessionOptions;
            self.logon();
            for (const std::string& o : options) transact(o);
            sessionOptions = options;
            if (!folder.empty()) expect("CWD " + folder, 2);
            currentFolder = folder;
        }
        int listener = -1;
        auto closeListener = [&] { closeFd(listener); };
        try {
            if (self.passive_) {
                int port = -1;
                // EPSV comes first: its reply names only a port and so suits both address
                // families. PASV follows after a 5xx, or when no port could be read from the
                // reply.
                if (!epsvRefused) {
                    Reply r = transact("EPSV");
                    if (r.code == 229) {
                        const std::string& t = r.lines.back();
                        size_t open = t.find("(|||");
                        // In "(|||50123|)" the number starts four characters after the bracket,
                        // and atoi stops at the next bar, giving 50123.
                        if (open != std::string::npos) port = std::atoi(t.c_str() + open + 4);
                    } else if (r.code / 100 == 5) {
                        epsvRefused = true;
                    } else {
                        failReply(r);
                    }
                }
                if (port < 0) {
                    Reply r = transact("PASV");
                    if (r.code != 227) failReply(r);
                    // The address in the reply is ignored: data goes to the control peer.
                    static const std::regex six(R"((\d+),(\d+),(\d+),(\d+),(\d+),(\d+))");
                    std::smatch m;
                    const std::string t = r.lines.back();
                    if (!std::regex_search(t, m, six)) fail(kErrReceive, "unreadable PASV reply: " + t);
                    // The last two numbers are the high and the low byte of the port: 195,149
                    // means 195 * 256 + 149 = 50069.
                    port = std::stoi(m[5]) * 256 + std::stoi(m[6]);
                }
                if (port <= 0 || port > 65535) fail(kErrReceive, "the server named no usable data port");
                sockaddr_storage to = peer;
                if (to.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(to).sin_port = htons(static_cast<uint16_t>(port));
                else reinterpret_cast<sockaddr_in6&>(to).sin6_port = htons(static_cast<uint16_t>(port));
                connectTo(data, reinterpret_cast<sockaddr*>(&to), peerLen);
            } else {
                // Active mode: port 0 lets the system pick a free one, and getsockname then tells
                // which, for the EPRT or PORT command.
                sockaddr_storage at = local;
                if (at.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(at).sin_port = 0;
                else reinterpret_cast<sockaddr_in6&>(at).sin6_port = 0;
                listener = newSocket(at.ss_family);
                socklen_t len = localLen;
                if (::bind(listener, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(listener, 4) != 0 ||
                    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0)
                    fail(kErrConnect, std::string("cannot listen for the data connection: ") + std::strerror(errno));
                char ip[INET6_ADDRSTRLEN] = {};
                int port;
                if (at.ss_family == AF_INET) {
                    auto& a4 = reinterpret_cast<sockaddr_in&>(at);
                    inet_ntop(AF_INET, &a4.sin_addr, ip, sizeof ip);
                    port = ntohs(a4.sin_port);
                } else {
                    auto& a6 = reinterpret_cast<sockaddr_in6&>(at);
                    inet_ntop(AF_INET6, &a6.sin6_addr, ip, sizeof ip);
                    port = ntohs(a6.sin6_port);
                }
                Reply r = transact("EPRT |" + std::string(at.ss_family == AF_INET ? "1" : "2") + "|" + ip + "|" +
                                   std::to_string(port) + "|");
                if (r.code / 100 != 2) {
                    // PORT is the older form and knows IPv4 only, so it is tried just for that
                    // family and just after a 5xx. It wants commas in place of dots and the port
                    // as two bytes: 50069 goes out as 195,149.
                    if (at.ss_family != AF_INET || r.code / 100 != 5) failReply(r);
                    std::string commas = ip;
                    std::replace(commas.begin(), commas.end(), '.', ',');
                    expect("PORT " + commas + "," + std::to_string(port / 256) + "," + std::to_string(port % 256), 2);
                }
            }
            // The data socket or the listener has to be there before the command goes out, because
            // the server may use it right after reading the line.
            send(line);
            Reply r = readReply();
            if (r.code / 100 == 2) {
                closeListener();
                closeConn(data);
                return false;
            }
            if (r.code / 100 != 1) failReply(r);
            if (!self.passive_) {
                // Only the control connection's peer may connect.
                for (;;) {
                    waitFor(listener, POLLIN, "data connection");
                    sockaddr_storage from{};
                    socklen_t fl = sizeof from;
                    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &fl, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (fd < 0) {
                        // The connection can vanish between poll and accept, or a signal can come
                        // in between; neither is a failure, and the wait goes on.
                        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
                        fail(kErrConnect, std::string("accept: ") + std::strerror(errno));
                    }
                    if (sameHost(from, peer)) {
                        track(fd);
                        data.fd = fd;
                        break;
                    }
                    ::close(fd);
                }
                closeListener();
            }
            // The handshake follows the preliminary reply and offers a stored session, since some
            // servers take a protected data connection only if it resumes one.
            if (dataProtected) startTls(data, true);
            return true;
        } catch (...) {
            closeListener();
            closeConn(data);
            throw;
        }
    }

    // Compares family and address but not the port, since the server's data port is not that of
    // the control connection.
    static bool sameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
        if (a.ss_family != b.ss_family) return false;
        if (a.ss_family == AF_INET)
            return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
                   reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
        return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                           &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
    }

    // Ends a data connection: closes it and reads the final reply, which must be 2xx.
    void finishData() {
        // The end of the data says only that no more bytes come. Whether the server regards the
        // transfer as complete stands in this reply, so a transfer has not succeeded before it is
        // read.
        closeConn(data);
        Reply r = readFinalReply();
        if (r.code / 100 != 2) failReply(r);
    }

    // A transfer that failed on our side or was cut: the data connection is closed, and
    // the server's reply, when it comes, is read so that the control connection stays
    // in step.
    void abandonData() {
        closeConn(data);
        if (!signedIn || interrupted) return;
        try {
            // The code of the reply does not matter, as the caller throws its own error on. If no
            // reply can be read, it is unknown which command the next one would answer, and so
            // everything is closed.
            readFinalReply();
        } catch (...) {
            closeAll();
        }
    }
};

FtpComponent::FtpComponent() : impl_(std::make_unique<Impl>(*this)) {}
// Defaulted here because the unique_ptr has to see the whole of Impl to delete it.
FtpComponent::~FtpComponent() = default;

int FtpComponent::codePage() const { return impl_->codePage == kCodePageUtf8 ? kCodePageUtf8 : kCodePage1252; }

// "name=value" sets a field and answers an empty text; "name" alone answers the present value.
// Names are compared without regard to case, and only the first "=" splits, so a file path may
// hold more of them. An unknown name or a bad value throws and leaves the settings as they were.
std::string FtpComponent::config(const std::string& setting) {
    size_t eq = setting.find('=');
    std::string key = lower(setting.substr(0, eq));
    bool set = eq != std::string::npos;
    std::string value = set ? setting.substr(eq + 1) : std::string();
    Impl& d = *impl_;
    auto flag = [&](bool& field) -> std::string {
        if (!set) return field ? "true" : "false";
        if (!parseBool(value, &field)) fail(kErrBadSetting, "not a boolean: " + setting);
        return {};
    };
    // Generic, because the numeric fields differ in type. A sign or a blank does not pass
    // allDigits, so a negative number is refused.
    auto number = [&](auto& field) -> std::string {
        if (!set) return std::to_string(field);
        if (!allDigits(value)) fail(kErrBadSetting, "not a number: " + setting);
        field = static_cast<std::remove_reference_t<decltype(field)>>(std::stoul(value));
        return {};
    };
    if (key == "usemlsd") return flag(d.useMLSD);
    if (key == "usemlst") return flag(d.useMLST);
    if (key == "useoldauthssl") return flag(d.oldAuthSsl);
    if (key == "useprotwhenimplicit") return flag(d.protWhenImplicit);
    if (key == "usecleardatachannel") return flag(d.clearDataChannel);
    if (key == "useclearchannel") return flag(d.clearChannel);
    if (key == "calculatepercentdone") return flag(d.calculatePercent);
    // Any protocol mask is taken; the component never goes below TLS 1.2.
    if (key == "sslenabledprotocols") return number(d.sslProtocols);
    if (key == "codepage") return number(d.codePage);
    if (key == "maxreplybody") return number(d.maxReplyBody);
    if (key == "sslcafile") {
        if (!set) return d.caFile;
        d.caFile = value;
        return {};
    }
    fail(kErrBadSetting, "unknown setting: " + setting);
}

// Begins from nothing: old connections are closed and what was known of the old session is
// cleared. signedIn is set as the last step, so a failure on the way leaves the component closed;
// the error goes to onError first and then on to the caller.
void FtpComponent::logon() {
    Impl::Call call(*impl_);
    Impl& d = *impl_;
    d.closeAll();
    d.interrupted = false;
    d.epsvRefused = false;
    d.currentFolder.clear();
    d.sessionOptions.clear();
    d.dataProtected = false;
    cccRefusal_.clear();
    homeDirectory_.clear();
    try {
        if (hasBadControlCharacter(user_) || hasBadControlCharacter(password_))
            fail(kErrFtpBadText, "the user name or password holds CR, LF or NUL");
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int rc = ::getaddrinfo(remoteHost_.c_str(), std::to_string(remotePort_).c_str(), &hints, &found);
        if (rc != 0) fail(kErrResolve, "cannot resolve " + remoteHost_ + ": " + gai_strerror(rc));
        // Owned from here on, so that the address list is freed on each way out of the block.
        std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
        std::string lastError;
        // Tries the addresses in the resolver's order until one connects. Only an interrupt is
        // passed on at once; after other failures the next address gets its turn, and the last
        // error is the one reported.
        for (addrinfo* a = found; a; a = a->ai_next) {
            try {
                d.connectTo(d.ctrl, a->ai_addr, a->ai_addrlen);
                break;
            } catch (const NetkitError& e) {
                if (e.code() == kErrInterrupted) throw;
                lastError = e.what();
            }
        }
        if (d.ctrl.fd < 0) fail(kErrConnect, "cannot connect to " + remoteHost_ + ": " + lastError);
        d.peerLen = sizeof d.peer;
        ::getpeername(d.ctrl.fd, reinterpret_cast<sockaddr*>(&d.peer), &d.peerLen);
        d.localLen = sizeof d.local;
        ::getsockname(d.ctrl.fd, reinterpret_cast<sockaddr*>(&d.local), &d.localLen);
        onConnectionStatus("Connected", 0, "connected to " + remoteHost_);
        const bool tls = sslStartMode_ != kSslNone;
        if (tls) d.makeContext();
        // With implicit TLS the handshake comes before the banner, because the server speaks TLS
        // from the first byte. With explicit TLS the banner and AUTH still go in clear text.
        if (sslStartMode_ == kSslImplicit) d.startTls(d.ctrl, false);
        Reply banner = d.readFinalReply();
        if (banner.code / 100 != 2) d.failReply(banner);
        if (sslStartMode_ == kSslExplicit) {
            Reply r = d.transact(d.oldAuthSsl ? "AUTH SSL" : "AUTH TLS");
            // TLS was asked for: a refusal ends the sign-in, never a clear-text one.
            if (r.code != 234 && r.code != 334) fail(kErrTls, "the server refused TLS: " + r.lines.back());
            d.startTls(d.ctrl, false);
        }
        // Noted now, because a later CCC frees the object from which it is read.
        d.tls13 = d.ctrl.ssl && SSL_version(d.ctrl.ssl) >= TLS1_3_VERSION;
        Reply u = d.transact("USER " + user_);
        // A 3xx asks for the password; a 2xx means that the user name alone was enough.
        if (u.code / 100 == 3) {
            Reply p = d.transact("PASS " + password_);
            if (p.code / 100 != 2) d.failReply(p);
        } else if (u.code / 100 != 2) {
            d.failReply(u);
        }
        if (tls) {
            // Under explicit TLS these two commands go out in any case and settle whether data is
            // protected. Under implicit TLS they can be left out by a setting, and data
            // connections are protected either way.
            const bool sendProt = sslStartMode_ == kSslExplicit || d.protWhenImplicit;
            const bool clearData = sslStartMode_ == kSslExplicit && d.clearDataChannel;
            if (sendProt) {
                d.expect("PBSZ 0", 2);
                d.expect(clearData ? "PROT C" : "PROT P", 2);
            }
            d.dataProtected = !clearData;
            if (d.clearChannel) {
                // A refusal is no failure: the commands stay under TLS, and the server's words are
                // kept in cccRefusal_.
                Reply c = d.transact("CCC");
                if (c.code / 100 == 2) d.endTls(d.ctrl);
                else cccRefusal_ = c.lines.back();
            }
        }
        // Binary type: in the text type a server may rewrite line ends, and then sizes and restart
        // offsets would not fit the file.
        d.expect("TYPE I", 2);
        Reply pwd = d.transact("PWD");
        if (pwd.code == 257) {
            // 257 "<folder>" ..., a quote inside the name doubled.
            const std::string& t = pwd.lines.front();
            size_t q = t.find('"');
            std::string folder;
            // From 257 "/a""b" the loop takes /a"b and stops at the single quote after it. A reply
            // without a quote gives an empty folder, which becomes "/" below.
            for (size_t i = q == std::string::npos ? t.size() : q + 1; i < t.size(); ++i) {
                if (t[i] == '"') {
                    if (i + 1 < t.size() && t[i + 1] == '"') {
                        folder += '"';
                        ++i;
                        continue;
                    }
                    break;
                }
                folder += t[i];
            }
            homeDirectory_ = folder;
        }
        if (homeDirectory_.empty()) homeDirectory_ = "/";
        d.signedIn = true;
    } catch (const NetkitError& e) {
        d.closeAll();
        onError(e.code(), e.what());
        throw;
    }
}

void FtpComponent::logoff() {
    Impl::Call call(*impl_);
    Impl& d = *impl_;
    if (d.signedIn && d.ctrl.fd >= 0) {
        try {
            // Any final reply is accepted, since the connection is closed next in any case. If the
            // exchange itself fails, everything is closed before the error goes on.
            d.transact("QUIT");
        } catch (...) {
            d.closeAll();
            throw;
        }
    }
    d.closeAll();
}

// Closes without QUIT. Unlike interrupt(), this changes the connection state without a lock, so it
// belongs on the thread that uses the component.
void FtpComponent::disconnect() { impl_->closeAll(); }

// Sends nothing and only looks at what has already arrived. Silence counts as connected. Since no
// command is open, a reply or an end means that the server has given up, and both connections are
// closed.
bool FtpComponent::connected() {
    Impl& d = *impl_;
    if (!d.signedIn || d.ctrl.fd < 0) return false;
    if (d.interrupted) {
        d.closeAll();
        return false;
    }
    // Anything the server said while the connection was idle (421 before it closes the
    // connection), or its end, means that the session is over.
    pollfd p{d.ctrl.fd, POLLIN, 0};
    // Bytes may already wait in rbuf or inside OpenSSL, where a poll on the socket would not show
    // them.
    bool pending = !d.rbuf.empty() || (d.ctrl.ssl && SSL_pending(d.ctrl.ssl) > 0);
    if (!pending && ::poll(&p, 1, 0) <= 0) return true;
    if (!pending && d.ctrl.ssl) {
        // TLS records may be session tickets only.
        char byte;
        ERR_clear_error();
        // Reading one byte makes OpenSSL handle the waiting records. If they were only tickets, it
        // asks for more and the session lives; a real byte is put into rbuf, so that readReply
        // sees the line whole.
        int r = SSL_read(d.ctrl.ssl, &byte, 1);
        if (r > 0) {
            d.rbuf.append(1, byte);
        } else {
            int e = SSL_get_error(d.ctrl.ssl, r);
            if (e == SSL_ERROR_WANT_READ) return true;
            d.closeAll();
            return false;
        }
    }
    try {
        Impl::Call call(d);
        // Read only so that the server's last words reach the trail and lastReply(); whether that
        // works does not change the answer.
        d.readReply();
    } catch (...) {
    }
    d.closeAll();
    return false;
}

// Sends the text as given and answers the whole reply, refusals included; the caller judges by
// lastReplyCode().
std::string FtpComponent::command(const std::string& text) {
    Impl::Call call(*impl_);
    Impl& d = *impl_;
    d.requireSignedIn();
    Reply r = d.transact(text);
    std::string head = text.substr(0, 5);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::toupper(c); });
    // Remembered because a sign-in made by openData starts a new session, to which the server
    // would not apply these options by itself.
    if (head == "OPTS " && r.code / 100 == 2) d.sessionOptions.push_back(text);
    return lastReply();
}

void FtpComponent::changeRemotePath(const std::string& path) {
    Impl::Call call(*impl_);
    impl_->requireSignedIn();
    impl_->expect("CWD " + path, 2);
    // Noted only once the server has accepted it; openData returns to this folder after a new
    // sign-in.
    impl_->currentFolder = path;
}

// Hands each entry to onDirList as soon as its line is complete. With useMLST alone it asks for a
// single item on the control connection; with useMLSD it reads fact lines, and otherwise LIST
// lines through parseListLine.
void FtpComponent::listDirectoryLong(const std::string& argument) {
    Impl::Call call(*impl_);
    Impl& d = *impl_;
    d.requireSignedIn();
    if (d.useMLST && !d.useMLSD) {
        std::string facts = machineListItem(argument);
        size_t sp = facts.find(' ');
        // Only the fact line and the name are passed on here; folder flag, size and time keep
        // their empty values.
        onDirList(facts, sp == std::string::npos ? std::string() : facts.substr(sp + 1), false, 0, "");
        return;
    }
    const bool machine = d.useMLSD;
    std::string line = machine ? "MLSD" : "LIST";
    if (!argument.empty()) line += " " + argument;
    d.toWire(line);  // refused before any data connection is made
    if (!d.openData(line)) return;
    try {
        std::string buf;
        size_t listed = 0;
        char chunk[16384];
        auto deliver = [&](std::string raw) {
            if (!raw.empty() && raw.back() == '\r') raw.pop_back();
            if (raw.empty()) return;
            std::string text = d.fromWire(raw);
            if (machine) {
                // The first blank parts facts from name, so "type=file;size=12; a b.txt" gives the
                // size 12 and the name "a b.txt". A line without a blank is passed over.
                size_t sp = text.find(' ');
                if (sp == std::string::npos) return;
                std::string name = text.substr(sp + 1);
                bool isDir = false;
                int64_t size = 0;
                std::string modify;
                std::string facts = text.substr(0, sp);
                for (size_t pos = 0; pos < facts.size();) {
                    size_t semi = facts.find(';', pos);
                    std::string fact = facts.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
                    pos = semi == std::string::npos ? facts.size() : semi + 1;
                    size_t eq = fact.find('=');
                    if (eq == std::string::npos) continue;
                    std::string k = lower(fact.substr(0, eq)), v = fact.substr(eq + 1);
                    if (k == "type") {
                        std::string t = lower(v);
                        // cdir and pdir mark the listed folder itself and its parent; they are
                        // reported too, as folders.
                        isDir = t == "dir" || t == "cdir" || t == "pdir";
                    } else if ((k == "size" || k == "sizd") && allDigits(v)) {
                        size = std::stoll(v);
                    } else if (k == "modify") {
                        modify = v;
                    }
                }
                onDirList(text, name, isDir, size, modify);
            } else {
                FtpListEntry e;
                // Lines that are no entry, such as a total, are passed over without an error.
                if (parseListLine(text, &e)) onDirList(text, e.name, e.isDir, e.size, e.time);
            }
        };
        for (;;) {
            size_t n = d.readSome(d.data, chunk, sizeof chunk, kErrFtpIncomplete);
            if (n == 0) break;
            d.progressed(static_cast<int64_t>(n));
            listed += n;
            if (listed > d.maxReplyBody)
                fail(kErrBadReply, "The listing is larger than " + std::to_string(d.maxReplyBody) + " bytes");
            buf.append(chunk, n);
            // A chunk can end in the middle of a line: the complete lines are delivered, and the
            // rest waits in buf for the next chunk. It is moved to the front once per chunk, not
            // once per line.
            size_t start = 0;
            for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
                deliver(buf.substr(start, nl - start));
            buf.erase(0, start);
            if (buf.size() > kMaxLine) fail(kErrReceive, "a listing line is too long");
        }
        // The last line may come without a line end.
        if (!buf.empty()) deliver(buf);
    } catch (...) {
        // Also reached when onDirList throws; the server's reply is still read, so that the next
        // command does not get it.
        d.abandonData();
        throw;
    }
    d.finishData();
}

std::string FtpComponent::machineListItem(const std::string& path) {
    Impl::Call call(*impl_);
    Impl& d = *impl_;
    d.requireSignedIn();
    Reply r = d.transact("MLST " + path);
    if (r.code / 100 != 2) d.failReply(r);
    for (size_t i = 1; i < r.lines.size(); ++i)
        if (!r.lines[i].empty() && r.lines[i][0] == ' ') return r.lines[i].substr(1);
    fail(kErrReceive, "the MLST reply holds no fact line");
}

void FtpComponent::download(const std::string& remoteFile, const std::string& localFile, int64_t startByte) {
    Impl::Call call(*impl_);
    Impl& d = *impl_;
    d.requireSignedIn();
    // Checked now, so that a name which cannot be sent fails before the local file is created or
    // emptied.
    d.toWire(remoteFile);
    // A resumed download must keep the bytes before startByte, so the file is emptied only when
    // starting from the beginning. A file made here is readable and writable for its owner alone.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (startByte > 0 ? 0 : O_TRUNC);
    int fd = ::open(localFile.c_str(), flags, 0600);
    if (fd < 0) fail(kErrLocalFile, "cannot open " + localFile + ": " + std::strerror(errno));
    // Closes the file on each way out, by exception as well.
    struct CloseFile {
        int fd;
        ~CloseFile() { ::close(fd); }
    } closeFile{fd};
    if (startByte > 0) {
        // The writing position has to match the offset named to the server: with 1000, the first
        // byte received belongs at offset 1000.
        if (::lseek(fd, startByte, SEEK_SET) < 0) fail(kErrLocalFile, std::string("seek: ") + std::strerror(errno));
        d.expect("REST " + std::to_string(startByte), 3);
    }
    onStartTransfer(1);
    if (!d.openData("RETR " + remoteFile)) {
        onEndTransfer(1);
        return;
    }
    int64_t total = 0;
    try {
        std::vector<char> buf(kChunk);
        for (;;) {
            size_t n = d.readSome(d.data, buf.data(), buf.size(), kErrFtpIncomplete);
            if (n == 0) break;
            // write may take fewer bytes than it was given; the loop goes on behind them.
            for (size_t off = 0; off < n;) {
                ssize_t w = ::write(fd, buf.data() + off, n - off);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) fail(kErrLocalFile, "cannot write " + localFile + ": " + std::strerror(errno));
                off += static_cast<size_t>(w);
            }
            total += static_cast<int64_t>(n);
            d.progressed(static_cast<int64_t>(n));
            // total counts the bytes of this call only. The percentage is given as 0, since the
            // size of the remote file is not asked for.
            onTransfer(1, total, 0);
        }
    } catch (...) {
        d.abandonData();
        throw;
    }
    d.finishData();
    onEndTransfer(1);
}

void FtpComponent::upload(const std::string& localFile, const std::string& remoteFile, int64_t startByte) {
    Impl::Call call(*impl_);
    Impl& d = *impl_;
    d.requireSignedIn();
    d.toWire(remoteFile);
    int fd = ::open(localFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(kErrLocalFile, "cannot open " + localFile + ": " + std::strerror(errno));
    struct CloseFile {
        int fd;
        ~CloseFile() { ::close(fd); }
    } closeFile{fd};
    struct stat st{};
    ::fstat(fd, &st);
    const int64_t size = st.st_size;
    if (startByte > 0) {
        if (::lseek(fd, startByte, SEEK_SET) < 0) fail(kErrLocalFile, std::string("seek: ") + std::strerror(errno));
        d.expect("REST " + std::to_string(startByte), 3);
    }
    onStartTransfer(0);
    if (!d.openData("STOR " + remoteFile)) {
        onEndTransfer(0);
        return;
    }
    int64_t total = 0;
    try {
        // Serves both ways of sending. The percentage is total * 100 / size, so 300 of 1200 bytes
        // give 25; an empty file or the setting switched off gives 0, which also avoids a division
        // by zero.
        auto progress = [&](int64_t sent) {
            total += sent;
            d.progressed(sent);
            int percent = d.calculatePercent && size > 0 ? static_cast<int>(total * 100 / size) : 0;
            onTransfer(0, total, percent);
        };
        // A clear data connection takes the file's bytes straight from the page cache
        // (sendfile), without copying them through this process; a protected one, or a
        // file that sendfile cannot read, goes through a buffer.
        bool copied = false;
        if (!d.data.ssl) {
            // sendfile gets the start as its own offset and ignores the position set by lseek
            // above; that position serves the buffered way.
            off_t offset = startByte > 0 ? static_cast<off_t>(startByte) : 0;
            copied = d.sendFile(fd, offset, kChunk, progress);
        }
        // Nothing is allocated when sendfile has already sent everything.
        std::vector<char> buf(copied ? 0 : kChunk);
        while (!copied) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail(kErrLocalFile, "cannot read " + localFile + ": " + std::strerror(errno));
            if (n == 0) break;
            d.writeAll(d.data, buf.data(), static_cast<size_t>(n));
            progress(n);
        }
        if (d.data.ssl) {
            // Tickets that came in during the upload are collected before our side closes, so that
            // the next data connection can resume one of them.
            d.readPendingRecords(d.data);
            d.endTlsSending(d.data);
        }
        ::shutdown(d.data.fd, SHUT_WR);
        // What the server still sends (over TLS a session ticket for the next data
        // connection, and its close_notify) is read to the end, so that closing never
        // resets a connection the server has not finished reading.
        char drain[4096];
        try {
            while (d.readSome(d.data, drain, sizeof drain, kErrFtpIncomplete) > 0) {
            }
        } catch (const NetkitError& e) {
            // All bytes are sent by now, so a server that cuts this connection short is no failure
            // in itself; the final reply read by finishData decides. An interrupt or time-out
            // still ends the call.
            if (e.code() == kErrInterrupted || e.code() == kErrTimeout) throw;
        }
    } catch (...) {
        d.abandonData();
        throw;
    }
    d.finishData();
    onEndTransfer(0);
}

void FtpComponent::makeDirectory(const std::string& path) {
    Impl::Call call(*impl_);
    impl_->requireSignedIn();
    impl_->expect("MKD " + path, 2);
}

void FtpComponent::removeDirectory(const std::string& path) {
    Impl::Call call(*impl_);
    impl_->requireSignedIn();
    impl_->expect("RMD " + path, 2);
}

void FtpComponent::deleteFile(const std::string& path) {
    Impl::Call call(*impl_);
    impl_->requireSignedIn();
    impl_->expect("DELE " + path, 2);
}

void FtpComponent::renameFile(const std::string& from, const std::string& to) {
    Impl::Call call(*impl_);
    impl_->requireSignedIn();
    impl_->toWire(to);  // both names are checked before the first is sent
    // A 3xx means that the server holds the old name and waits for the new one. If it refuses,
    // expect throws and RNTO is not sent.
    impl_->expect("RNFR " + from, 3);
    impl_->expect("RNTO " + to, 2);
}

// Answers a copy made under the lock: all lines of the reply joined by CRLF, or an empty text
// while an answer is still awaited.
std::string FtpComponent::lastReply() const {
    std::lock_guard<std::mutex> g(impl_->replyLock);
    return impl_->lastReply;
}

// Is 0 before the first reply and from the sending of a command until its reply is read.
int FtpComponent::lastReplyCode() const {
    std::lock_guard<std::mutex> g(impl_->replyLock);
    return impl_->lastCode;
}

// Meant for a thread other than the one inside a call: that call wakes up and fails, and the
// component needs a new logon() afterwards.
void FtpComponent::interrupt() { impl_->interruptAll(); }

}  // namespace platform::netkit
