/*
 * Runs SFTP transfers and folder operations over libssh, and ends a blocked call by shutting down
 * its socket from outside. A session is built by sshLogon in a fixed order (socket, key exchange,
 * host key check, authentication, SFTP start), and the requests refuse to run before that has
 * succeeded. A request typically clears the old error state, checks its path, opens a Call, which
 * starts the deadline, and then asks the server. The watchdog thread and interrupt() share the
 * socket, the deadline and the stop flags with the calling thread under one lock. Failures go
 * through fail or failCall, which record the error, raise onError and throw; failCall also decides
 * whether the session survives. Uploads and the POSIX rename frame their own packets through
 * RequestStream, so the channel must have no reply outstanding when libssh's own calls resume.
 */
#include "platform/netkit/SftpComponent.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

namespace platform::netkit {

namespace {

using Clock = std::chrono::steady_clock;

// Splits at commas, trims blanks and tabs and drops empty items: "a, b,,c " gives a, b and c. An
// item made of blanks alone is emptied by the first erase; the second then starts at npos + 1,
// which is 0, and changes nothing.
std::vector<std::string> splitList(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

// The separator goes in front of an item once something has been written, so one item gives no
// comma and an empty vector gives "".
std::string joinList(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& i : items) out += (out.empty() ? "" : ",") + i;
    return out;
}

// The entries of a list that libssh speaks for this option, in their order. Each entry
// is tried alone on a session that is never connected: libssh refuses a list that holds
// nothing it knows.
std::string supportedOnly(ssh_options_e option, const std::string& list, const std::string& what) {
    // An empty list means no choice was made. It stays empty, and sshLogon then leaves libssh's
    // default algorithms in place.
    if (list.empty()) return "";
    ssh_session probe = ssh_new();
    if (!probe) throw NetkitError(kSftpErrSsh, "Out of memory");
    std::vector<std::string> kept;
    for (const std::string& item : splitList(list))
        if (ssh_options_set(probe, option, item.c_str()) == SSH_OK) kept.push_back(item);
    ssh_free(probe);
    // The probe is already freed here, so the throw leaks nothing. Unknown names are dropped
    // silently as long as one name of the list is left.
    if (kept.empty())
        throw NetkitError(kSftpErrAlgorithms, "None of the " + what + " is supported: " + list);
    return joinList(kept);
}

// The cast matters where char is signed: the byte 0xC3 would be -61 there and would compare as
// less than 0x80.
bool hasNonAscii(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Widened before the multiplication: in 32 bits the product would wrap for times above 4294967
// seconds, which is still in February 1970.
int64_t msOf(uint32_t seconds) { return static_cast<int64_t>(seconds) * 1000; }

}  // namespace

// Holds the libssh session and the machinery that bounds a call in time. The component's methods
// run on the caller's thread; the only code here on another thread is watch().
struct SftpComponent::Impl {
    explicit Impl(SftpComponent& owner) : owner(owner) {}
    // The watchdog is joined before the session is freed, because it uses the socket and the lock
    // of this object. The flag is set under the lock, so the watchdog cannot test it, miss the
    // notification and then sleep on.
    ~Impl() {
        {
            std::lock_guard<std::mutex> g(lock);
            stopWatchdog = true;
        }
        wake.notify_all();
        if (watchdog.joinable()) watchdog.join();
        teardown(false);
    }

    SftpComponent& owner;
    ssh_session session = nullptr;
    sftp_session sftp = nullptr;
    // Set at the end of a successful logon and cleared by teardown. A failure reads it to decide
    // whether onDisconnected is due: a logon that fails before that point raises no such event.
    bool isConnected = false;

    // Guards what the watchdog and interrupt() touch: the socket, the deadline and the
    // flags of the call in progress.
    std::mutex lock;
    std::condition_variable wake;
    // Started by the first call and kept until the destructor, so later calls do not pay for a new
    // thread.
    std::thread watchdog;
    bool stopWatchdog = false;
    // A borrowed copy of the descriptor, used to shut the socket down. It is -1 while there is no
    // socket, and is reset before the descriptor is closed.
    int fd = -1;
    // True between beginCall and endCall. Outside that span interrupt() does nothing and the
    // watchdog sleeps.
    bool inCall = false;
    bool interrupted = false;
    bool timedOut = false;
    // The maximum time point stands for "no deadline": time-out switched off, deadline paused, or
    // already expired and handled.
    Clock::time_point deadline = Clock::time_point::max();

    // ---- The call in progress and its deadline ----

    void watch() {
        // The loop holds the lock except while it waits. It does not touch libssh: shutting the
        // socket down makes the blocked libssh call on the other thread return with an error, and
        // that thread then finds timedOut set.
        std::unique_lock<std::mutex> g(lock);
        while (!stopWatchdog) {
            if (!inCall || deadline == Clock::time_point::max()) {
                wake.wait(g);
                continue;
            }
            // The deadline is copied to tell an expiry from a re-arm. With a time-out of 30 s, a
            // call begun at 0 waits until 30; progress at 20 moves the deadline to 50, the copy no
            // longer matches, and the loop waits for 50 instead.
            const Clock::time_point until = deadline;
            wake.wait_until(g, until);
            if (inCall && deadline == until && Clock::now() >= until) {
                timedOut = true;
                if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
                // Without this the expired deadline would still be in the past, and the loop would
                // spin until the call ended.
                deadline = Clock::time_point::max();
            }
        }
    }

    // A time-out of 0 or less sets no deadline, so the call may wait as long as the server keeps
    // the connection open.
    Clock::time_point nextDeadline() const {
        return owner.timeout > 0 ? Clock::now() + std::chrono::seconds(owner.timeout) : Clock::time_point::max();
    }

    void beginCall() {
        {
            std::lock_guard<std::mutex> g(lock);
            inCall = true;
            // The flags of the previous call are cleared under the same lock that sets inCall, so
            // an interrupt lands either before the call, where it is ignored, or inside it, where
            // it is kept.
            interrupted = false;
            timedOut = false;
            deadline = nextDeadline();
            // The new thread first needs the lock held here, so it sees a complete call state when
            // it starts.
            if (!watchdog.joinable()) watchdog = std::thread([this] { watch(); });
        }
        wake.notify_all();
    }
    // Progress: the call gets the whole time-out again.
    void rearm() {
        {
            std::lock_guard<std::mutex> g(lock);
            deadline = nextDeadline();
        }
        wake.notify_all();
    }
    // While an event handler may wait for a person, no deadline runs.
    void pauseDeadline() {
        // No notification is needed: the watchdog wakes at the old time at the latest, sees that
        // the deadline has changed, and goes to sleep without a limit.
        std::lock_guard<std::mutex> g(lock);
        deadline = Clock::time_point::max();
    }
    void endCall() {
        {
            std::lock_guard<std::mutex> g(lock);
            inCall = false;
            deadline = Clock::time_point::max();
        }
        wake.notify_all();
    }
    // True when the call was ended from outside. byTimeout is set in either case, so a caller can
    // tell the deadline from interrupt(); callers that report the reason test it first, so a
    // time-out wins when both happened.
    bool stopped(bool* byTimeout) {
        std::lock_guard<std::mutex> g(lock);
        *byTimeout = timedOut;
        return timedOut || interrupted;
    }
    bool wasInterrupted() {
        std::lock_guard<std::mutex> g(lock);
        return interrupted;
    }

    // Marks a call as in progress for the life of the object. Since failures are thrown, the
    // destructor is what guarantees that the deadline stops on each way out of a method.
    struct Call {
        explicit Call(Impl& impl) : impl(impl) { impl.beginCall(); }
        ~Call() { impl.endCall(); }
        Impl& impl;
    };

    // ---- Session ----

    void setSocket(int s) {
        // With -1 the watchdog and interrupt() lose the descriptor. That has to happen before it
        // is closed: the system may hand the same number to another file, which a late shutdown
        // would then hit.
        std::lock_guard<std::mutex> g(lock);
        fd = s;
        // A stop asked for before the socket existed takes effect now.
        if (fd >= 0 && (interrupted || timedOut)) ::shutdown(fd, SHUT_RDWR);
    }

    // Ends the connection under libssh's feet: what it sends or waits for fails at once.
    void cutSocket() {
        std::lock_guard<std::mutex> g(lock);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }

    // Frees the session; libssh closes the socket it was given.
    void teardown(bool sayGoodbye) {
        setSocket(-1);
        // The SFTP part goes first because its channel belongs to the SSH session and is gone once
        // that is freed.
        if (sftp) {
            sftp_free(sftp);
            sftp = nullptr;
        }
        if (session) {
            // A farewell message makes sense on a working connection only. After a failure the
            // callers pass false, and the session is freed without sending it.
            if (sayGoodbye) ssh_disconnect(session);
            ssh_free(session);
            session = nullptr;
        }
        isConnected = false;
    }

    // The error is stored before onError is raised, so a handler that asks the component for the
    // last error sees this one. Callers rely on it not returning and must release their own
    // handles first.
    [[noreturn]] void fail(int code, const std::string& text) {
        owner.lastErrorCode_ = code;
        owner.lastErrorText_ = text;
        owner.onError(code, text);
        throw NetkitError(code, text);
    }

    // A failure of libssh: when the call was stopped (deadline, interrupt) or the
    // connection is gone, the session is dropped; a failure status of the server leaves
    // it as it is.
    [[noreturn]] void failCall(const std::string& what) {
        bool byTimeout = false;
        // Asked first, because a stopped call looks to libssh like a lost connection: the shutdown
        // done by the watchdog or interrupt() would otherwise be reported as the server's doing.
        if (stopped(&byTimeout)) {
            const bool wasConnected = isConnected;
            teardown(false);
            if (wasConnected) owner.onDisconnected(0, "Connection closed");
            if (byTimeout)
                fail(kErrTimeout, "Timeout: the server did not answer within " + std::to_string(owner.timeout) +
                                      " seconds (" + what + ")");
            fail(kErrInterrupted, "Interrupted (" + what + ")");
        }
        const int status = sftp ? sftp_get_error(sftp) : 0;
        // A status counts as the server's answer only while the connection stands; an error number
        // left behind on a dead connection must not keep the session.
        const bool sessionAlive = session && ssh_is_connected(session) &&
                                  !(ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR));
        if (status != SSH_FX_OK && sessionAlive) {
            owner.sftpStatus_ = status;
            const char* said = ssh_get_error(session);
            std::string text = statusText(status);
            if (said && *said) text += std::string(": ") + said;
            fail(kSftpErrStatus, text + " (" + what + ")");
        }
        // Copied into a string because the text belongs to the session, which teardown frees
        // before the message is built.
        std::string said = session ? ssh_get_error(session) : "";
        const bool wasConnected = isConnected;
        teardown(false);
        if (wasConnected) owner.onDisconnected(0, "Connection lost");
        fail(kErrReceive, "Connection lost: " + (said.empty() ? std::string("the server closed the connection") : said) +
                              " (" + what + ")");
    }

    // Called before a request touches libssh. It fails with an ordinary error, so a missing
    // connection is reported like other failures, through onError and a throw.
    void requireConnected() {
        if (!isConnected || !session || !sftp) fail(kErrTransport, "Not connected");
    }

    // Clears the outcome of the previous request. libssh's own error number is reset as well,
    // since failCall and the "absent" tests read it afterwards and could otherwise take an old "No
    // such file" for the answer to this request.
    void beginRequest() {
        requireConnected();
        owner.lastErrorCode_ = 0;
        owner.lastErrorText_.clear();
        owner.sftpStatus_ = SSH_FX_OK;
        sftp->errnum = SSH_FX_OK;
    }

    // Passes a path on byte for byte, except that the ASCII code page refuses bytes from 0x80 up.
    // Methods call it before the network is used, so a refused name leaves the session as it was.
    std::string serverPath(const std::string& path) {
        if (owner.innerGetCodePage() == kSftpCodePageAscii && hasNonAscii(path))
            fail(kSftpErrNotAscii, "Name not sent: it holds characters outside ASCII");
        return path;
    }

    // Tries the host's addresses in the resolver's order until one connects, and returns a
    // connected, blocking socket already registered with the watchdog. The caller owns it until
    // libssh gets it. When all fail, the message carries the reason noted last.
    int connectSocket() {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(owner.port);
        int rc = ::getaddrinfo(owner.host.c_str(), service.c_str(), &hints, &found);
        if (rc != 0) fail(kErrResolve, "Cannot resolve " + owner.host + ": " + gai_strerror(rc));
        std::string why = "no address";
        for (addrinfo* a = found; a; a = a->ai_next) {
            int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
            // An address family this machine does not support fails here; the next address may
            // still work.
            if (s < 0) continue;
            setSocket(s);
            int r = ::connect(s, a->ai_addr, a->ai_addrlen);
            if (r != 0 && errno == EINPROGRESS) {
                pollfd p{s, POLLOUT, 0};
                // Short slices, so that an interrupt or the deadline (which shut the
                // socket down) end the wait.
                for (;;) {
                    int n = ::poll(&p, 1, 100);
                    bool byTimeout = false;
                    if (n != 0 || stopped(&byTimeout)) break;
                }
                // A non-blocking connect reports its result through SO_ERROR once the socket
                // becomes writable; connect itself only said that it had started.
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
                // Both conditions are needed. When a stop ended the wait, poll may have reported
                // nothing and err may be 0, which must not pass for a connection.
                r = err == 0 && (p.revents & POLLOUT) ? 0 : -1;
                errno = err;
            }
            bool byTimeout = false;
            // A stop that arrives just as the connection succeeds still wins, so an interrupted
            // logon does not go on with a fresh socket.
            if (r == 0 && !stopped(&byTimeout)) {
                ::freeaddrinfo(found);
                // The non-blocking mode served the interruptible connect; the socket is handed on
                // in blocking mode.
                int flags = ::fcntl(s, F_GETFL);
                ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
                int one = 1;
                ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                return s;
            }
            // errno may be 0 here, when the connection was made or undecided as the stop came; a
            // real error text is put in its place.
            why = std::strerror(errno ? errno : ECONNREFUSED);
            setSocket(-1);
            ::close(s);
            // A stopped call must not go on to the next address, which would start another wait.
            if (stopped(&byTimeout)) break;
        }
        ::freeaddrinfo(found);
        bool byTimeout = false;
        if (stopped(&byTimeout)) {
            if (byTimeout) fail(kErrTimeout, "Timeout: no connection to " + owner.host + " within " +
                                                 std::to_string(owner.timeout) + " seconds");
            fail(kErrInterrupted, "Interrupted (connect)");
        }
        fail(kErrConnect, "Cannot connect to " + owner.host + ":" + service + ": " + why);
    }

    void setOption(ssh_options_e option, const void* value, const char* name) {
        if (ssh_options_set(session, option, value) != SSH_OK)
            fail(kErrBadSetting, std::string("SSH option refused: ") + name + ": " + ssh_get_error(session));
    }

    // Returns when the server's key is the recorded one, or is unknown, accepted by the handler
    // and now recorded; otherwise it fails. It runs before authentication, so no password goes to
    // a server whose key was refused.
    void checkHostKey() {
        ssh_known_hosts_e state = ssh_session_is_known_server(session);
        if (state == SSH_KNOWN_HOSTS_OK) return;
        if (state == SSH_KNOWN_HOSTS_ERROR) fail(kSftpErrHostKey, std::string("Cannot read the known hosts: ") + ssh_get_error(session));
        ssh_key key = nullptr;
        if (ssh_get_server_publickey(session, &key) != SSH_OK) fail(kSftpErrHostKey, "The server sent no host key");
        // The key, its hash and their text forms are copied into strings and released before the
        // handler runs, so nothing of libssh's is held while it decides.
        std::string algorithm = ssh_key_type_to_char(ssh_key_type(key));
        std::string base64, fingerprint;
        char* b64 = nullptr;
        if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && b64) {
            base64 = b64;
            ssh_string_free_char(b64);
        }
        unsigned char* hash = nullptr;
        size_t hashLen = 0;
        if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hashLen) == 0) {
            char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hashLen);
            if (text) {
                fingerprint = text;
                ssh_string_free_char(text);
            }
            ssh_clean_pubkey_hash(&hash);
        }
        ssh_key_free(key);
        // A missing known-hosts file is treated like a host that is not listed in it: the first
        // connection asks and then creates the file.
        const bool unknown = state == SSH_KNOWN_HOSTS_UNKNOWN || state == SSH_KNOWN_HOSTS_NOT_FOUND;
        // "changed" is a different key of the same kind, "other" a host known by a key of another
        // kind. The handler hears of both, but its answer counts for "unknown" alone: a key that
        // differs is refused even when accept was set.
        const std::string known = unknown ? "unknown" : state == SSH_KNOWN_HOSTS_CHANGED ? "changed" : "other";
        bool accept = false;
        pauseDeadline();
        owner.onSSHServerAuthentication(base64, fingerprint, algorithm, known, accept);
        rearm();
        if (!unknown)
            fail(kSftpErrHostKey, "The server's host key (" + algorithm + " " + fingerprint +
                                      ") differs from the one known for " + owner.host + "; refused");
        if (!accept)
            fail(kSftpErrHostKey, "The server's host key (" + algorithm + " " + fingerprint + ") is not known for " +
                                      owner.host + "; refused");
        std::error_code ec;
        // The path is empty when the file name has no folder in front; it then lies in the working
        // directory and nothing is created. A new folder is closed to other users.
        const std::filesystem::path dir = std::filesystem::path(owner.knownHostsFile).parent_path();
        if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
            std::filesystem::create_directories(dir, ec);
            ::chmod(dir.c_str(), 0700);
        }
        if (ssh_session_update_known_hosts(session) != SSH_OK)
            fail(kSftpErrHostKey, std::string("Cannot record the host key: ") + ssh_get_error(session));
        owner.onSSHStatus("Host key " + algorithm + " " + fingerprint + " recorded for " + owner.host);
    }

    // ---- Requests of our own ----
    //
    // libssh 0.10 waits for the status of every SSH_FXP_WRITE before it sends the next
    // one, so an upload would cost one round trip per chunk, and it has no call for the
    // extension posix-rename@openssh.com. For these the component frames the requests
    // itself, sends them on the session's SFTP channel and reads their status replies
    // there; an upload keeps several writes in flight. Nothing else uses the channel
    // meanwhile: libssh's own requests (the open and the close of an uploaded file) are
    // answered before the first of ours goes out and after the last status came back.
    class RequestStream {
    public:
        // Bytes a caller leaves free in front of the data of send(): the request's header
        // goes there, so that header and data leave in one channel write. Handles are at
        // most 256 bytes.
        static constexpr size_t kHeaderRoom = 512;

        // A stream without a file keeps an empty handle, which is enough for extended requests.
        // The handle's bytes are copied once, since each write packet repeats them.
        RequestStream(Impl& impl, sftp_file file) : impl_(impl), file_(file) {
            if (file_ && file_->handle) handle_.assign(static_cast<const char*>(ssh_string_data(file_->handle)),
                                              ssh_string_len(file_->handle));
        }

        size_t inFlight() const { return pending_.size(); }
        // Data bytes per write, so that a whole request is kWritePacket bytes.
        // 0 when the handle is too long to frame.
        size_t dataPerWrite() const { return headerSize() <= kHeaderRoom ? kWritePacket - headerSize() : 0; }
        // The server refused a write (status() and message() tell why); the channel is
        // still in step.
        bool failed() const { return status_ != SSH_FX_OK; }
        // The channel failed or is out of step; the session cannot be used any more.
        bool broken() const { return broken_; }
        // Set when the server's bytes made no sense, and empty when the channel itself failed.
        // endStream picks the error code by it: kSftpErrSsh for the first, kErrReceive for the
        // second.
        const std::string& protocolError() const { return protocolError_; }
        int status() const { return status_; }
        const std::string& message() const { return message_; }

        // Sends one write of length bytes at buffer + kHeaderRoom, for offset.
        bool send(char* buffer, uint64_t offset, uint32_t length) {
            if (broken_ || failed()) return false;
            const size_t header = headerSize();
            if (header > kHeaderRoom) {
                breakOff("The server's file handle is longer than 256 bytes");
                return false;
            }
            // The header is placed so that it ends where the data begins. With a 4-byte handle it
            // takes 29 bytes and starts at buffer + 483, the data at buffer + 512.
            char* p = buffer + kHeaderRoom - header;
            // Numbers come from libssh's own counter, so its later requests on this channel do not
            // reuse one of ours.
            const uint32_t id = ++impl_.sftp->id_counter;
            char* w = p;
            // The length field does not count itself: a 29-byte header with 1000 data bytes
            // announces 1025.
            putU32(w, static_cast<uint32_t>(header - 4 + length));
            *w++ = static_cast<char>(SSH_FXP_WRITE);
            putU32(w, id);
            putU32(w, static_cast<uint32_t>(handle_.size()));
            std::memcpy(w, handle_.data(), handle_.size());
            w += handle_.size();
            // The protocol wants the 64-bit offset with the high half first: 5 GiB is sent as 1
            // and then 0x40000000.
            putU32(w, static_cast<uint32_t>(offset >> 32));
            putU32(w, static_cast<uint32_t>(offset));
            putU32(w, length);
            if (!writeAll(p, static_cast<uint32_t>(header + length))) return false;
            // Noted once the whole packet has been handed over. A packet cut off midway breaks the
            // stream, so no status is expected for it.
            pending_.push_back({id, length});
            return true;
        }

        // Sends the extended request name with its text arguments.
        bool sendExtended(const std::string& name, const std::vector<std::string>& arguments) {
            if (broken_ || failed()) return false;
            const uint32_t id = ++impl_.sftp->id_counter;
            // Four bytes are kept free for the packet length, which is known only when the
            // arguments have been added.
            std::string packet(4, '\0');
            packet += static_cast<char>(SSH_FXP_EXTENDED);
            appendU32(packet, id);
            appendU32(packet, static_cast<uint32_t>(name.size()));
            packet += name;
            for (const std::string& a : arguments) {
                appendU32(packet, static_cast<uint32_t>(a.size()));
                packet += a;
            }
            char* w = packet.data();
            putU32(w, static_cast<uint32_t>(packet.size() - 4));
            if (!writeAll(packet.data(), static_cast<uint32_t>(packet.size()))) return false;
            // Length 0, because the request carries no file data that could count as progress.
            pending_.push_back({id, 0});
            return true;
        }

        // Reads the next status reply; answers the length of the write it confirms (0
        // when the request failed or the channel broke, and for other requests).
        uint32_t awaitOne() {
            if (pending_.empty() || broken_) return 0;
            unsigned char head[4];
            if (!readAll(head, sizeof head)) return 0;
            // The length comes from the server, so it is checked before memory is reserved for it.
            // The lower bound is type (1), id (4) and code (4), which the reads below depend on.
            const uint32_t size = getU32(head);
            // A status reply: type, id, code, then the message and its language tag.
            if (size < 9 || size > kMaxReply) return breakOff("The server sent a status of " + std::to_string(size) + " bytes");
            std::vector<unsigned char> body(size);
            if (!readAll(body.data(), size)) return 0;
            if (body[0] != SSH_FXP_STATUS) return breakOff("The server answered with message type " + std::to_string(body[0]));
            const uint32_t id = getU32(&body[1]);
            const uint32_t code = getU32(&body[5]);
            // A server may answer in another order than it was asked, so the reply is matched by
            // id and not taken to belong to the oldest request.
            auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& x) { return x.id == id; });
            if (it == pending_.end()) return breakOff("The server answered a request that was not asked for");
            const uint32_t length = it->length;
            // Removed whatever the status says: the reply has been read, and a caller that drains
            // the stream waits for this list to become empty.
            pending_.erase(it);
            if (code == SSH_FX_OK) return length;
            // The first refusal is kept. Later ones, often mere consequences of it, are read and
            // dropped.
            if (!failed()) {
                status_ = static_cast<int>(code);
                // The message is optional. Its length field ends at byte 13, so a 20-byte reply
                // can hold 7 bytes of text; a larger claim is ignored and the status stands
                // without text.
                if (size >= 13) {
                    const uint32_t textLength = getU32(&body[9]);
                    if (textLength <= size - 13)
                        message_.assign(reinterpret_cast<const char*>(&body[13]), textLength);
                }
            }
            return 0;
        }

    private:
        static constexpr uint32_t kMaxReply = 64 * 1024;
        // A request sent whose status has not been read yet; length is what its success adds to
        // the progress.
        struct Pending {
            uint32_t id;
            uint32_t length;
        };

        // Packet length, type, id, handle length, handle, offset and data length: 25 bytes plus
        // the handle.
        size_t headerSize() const { return 4 + 1 + 4 + 4 + handle_.size() + 8 + 4; }
        // Writes v with its highest byte first and moves w past it, so consecutive calls lay out
        // consecutive fields: 1025 becomes 00 00 04 01.
        static void putU32(char*& w, uint32_t v) {
            *w++ = static_cast<char>(v >> 24);
            *w++ = static_cast<char>(v >> 16);
            *w++ = static_cast<char>(v >> 8);
            *w++ = static_cast<char>(v);
        }
        static void appendU32(std::string& to, uint32_t v) {
            char b[4];
            char* w = b;
            putU32(w, v);
            to.append(b, 4);
        }
        static uint32_t getU32(const unsigned char* p) {
            // The bytes are widened to unsigned first; shifting a promoted int by 24 would run
            // into the sign bit for bytes from 0x80 up.
            return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
        }
        // Ends the use of the stream for good: broken_ is not cleared again. It returns 0 so that
        // awaitOne can report and leave in one statement.
        uint32_t breakOff(const std::string& why) {
            broken_ = true;
            protocolError_ = why;
            return 0;
        }
        // libssh gives up a wait after the session's own time-out (0 bytes moved); the
        // wait goes on while the channel is open, until the call's deadline, kept by the
        // watchdog, ends it.
        bool keepWaiting() {
            bool byTimeout = false;
            ssh_channel channel = impl_.sftp->channel;
            return !impl_.stopped(&byTimeout) && ssh_channel_is_open(channel) && !ssh_channel_is_eof(channel);
        }
        // The channel may take fewer bytes than offered, so the rest is sent in further rounds.
        // Either the whole packet goes out or the stream is broken: half a packet would leave the
        // server waiting for its remainder.
        bool writeAll(const char* from, uint32_t count) {
            uint32_t sent = 0;
            while (sent < count) {
                const int n = ssh_channel_write(impl_.sftp->channel, from + sent, count - sent);
                if (n < 0 || (n == 0 && !keepWaiting())) {
                    broken_ = true;
                    return false;
                }
                sent += static_cast<uint32_t>(n);
            }
            return true;
        }
        bool readAll(unsigned char* to, uint32_t count) {
            uint32_t got = 0;
            while (got < count) {
                // The final 0 selects the channel's normal data stream and not its error stream. A
                // status may arrive in several pieces, hence the loop.
                const int n = ssh_channel_read(impl_.sftp->channel, to + got, count - got, 0);
                if (n < 0 || (n == 0 && !keepWaiting())) {
                    broken_ = true;
                    return false;
                }
                got += static_cast<uint32_t>(n);
            }
            return true;
        }

        Impl& impl_;
        sftp_file file_;
        std::string handle_;
        std::deque<Pending> pending_;
        bool broken_ = false;
        std::string protocolError_;
        int status_ = SSH_FX_OK;
        std::string message_;
    };

    // After the last status of a stream: fails the call as the stream ended (closing
    // file first, when there is one), or returns when every request succeeded.
    void endStream(RequestStream& stream, sftp_file file, const std::string& what) {
        if (stream.broken()) {
            // The channel is out of step or gone: the session cannot be used any more.
            // The socket is shut first, so that closing the handle (which frees it)
            // fails at once instead of waiting for an answer.
            bool byTimeout = false;
            // For a stopped call the socket is already shut down, so closing the handle cannot
            // wait for the server, and failCall names the time-out or the interrupt as the cause.
            if (stopped(&byTimeout)) {
                if (file) sftp_close(file);
                failCall(what);
            }
            const char* said = session ? ssh_get_error(session) : nullptr;
            // A protocol error explains more than what libssh knows, so it comes first. The text
            // is copied before teardown frees the session.
            const std::string why = !stream.protocolError().empty() ? stream.protocolError()
                                    : said && *said ? "Connection lost: " + std::string(said)
                                                    : std::string("Connection lost: the server closed the connection");
            cutSocket();
            if (file) sftp_close(file);
            const bool wasConnected = isConnected;
            teardown(false);
            if (wasConnected) owner.onDisconnected(0, "Connection lost");
            fail(stream.protocolError().empty() ? static_cast<int>(kErrReceive) : static_cast<int>(kSftpErrSsh),
                 why + " (" + what + ")");
        }
        // A refused write leaves the channel in step, provided that the caller has read the
        // outstanding statuses. The handle is closed in the normal way and the session stays
        // usable.
        if (stream.failed()) {
            if (file) sftp_close(file);
            owner.sftpStatus_ = stream.status();
            fail(kSftpErrStatus, statusText(stream.status()) + (stream.message().empty() ? "" : ": " + stream.message()) +
                                     " (" + what + ")");
        }
    }

    // Tries the methods the server offers, password first and then keyboard-interactive, and
    // returns at the first full success. Requires that the host key has been accepted. A refusal
    // moves on to the next method, while a connection error ends the call at once.
    void authenticate() {
        // The "none" request is what makes the server name its methods; ssh_userauth_list has
        // nothing to report before it. A server that asks for no proof accepts it directly.
        int rc = ssh_userauth_none(session, nullptr);
        if (rc == SSH_AUTH_SUCCESS) return;
        if (rc == SSH_AUTH_ERROR) failCall("authentication");
        const int methods = ssh_userauth_list(session, nullptr);
        if (methods & SSH_AUTH_METHOD_PASSWORD) {
            owner.onSSHStatus("Authenticating with password");
            rc = ssh_userauth_password(session, nullptr, owner.password.c_str());
            if (rc == SSH_AUTH_SUCCESS) return;
            if (rc == SSH_AUTH_ERROR) failCall("password authentication");
        }
        if (methods & SSH_AUTH_METHOD_INTERACTIVE) {
            owner.onSSHStatus("Authenticating with keyboard-interactive");
            rc = ssh_userauth_kbdint(session, nullptr, nullptr);
            int rounds = 0;
            while (rc == SSH_AUTH_INFO) {
                // A server can keep sending questions, and each answered prompt renews the
                // deadline, so the number of rounds needs a limit of its own.
                if (++rounds > kMaxKeyboardInteractiveRounds)
                    fail(kSftpErrAuth, "Authentication failed: the server asked more than " +
                                           std::to_string(kMaxKeyboardInteractiveRounds) +
                                           " rounds of keyboard-interactive questions");
                const std::string name = ssh_userauth_kbdint_getname(session);
                const std::string instructions = ssh_userauth_kbdint_getinstruction(session);
                const int prompts = ssh_userauth_kbdint_getnprompts(session);
                // A round may have no prompts at all. The loop is then skipped and the next
                // ssh_userauth_kbdint call still answers the round, as the protocol requires.
                for (int i = 0; i < prompts; ++i) {
                    char echo = 0;
                    const char* prompt = ssh_userauth_kbdint_getprompt(session, static_cast<unsigned>(i), &echo);
                    std::string response;
                    // The handler may ask a person, whose thinking time must not count as the
                    // server's silence.
                    pauseDeadline();
                    owner.onSSHKeyboardInteractive(name, instructions, prompt ? prompt : "", response, echo != 0);
                    rearm();
                    if (ssh_userauth_kbdint_setanswer(session, static_cast<unsigned>(i), response.c_str()) < 0)
                        failCall("keyboard-interactive answer");
                }
                // Sends the answers set above and fetches the verdict or the next round of
                // questions.
                rc = ssh_userauth_kbdint(session, nullptr, nullptr);
            }
            if (rc == SSH_AUTH_SUCCESS) return;
            if (rc == SSH_AUTH_ERROR) failCall("keyboard-interactive authentication");
        }
        // Raised when neither method is on offer, to say why the failure that follows was
        // unavoidable.
        if (!(methods & (SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE)))
            owner.onSSHCustomAuth("the server offers no password or keyboard-interactive authentication");
        fail(kSftpErrAuth, "Authentication failed for user " + owner.user);
    }
};

SftpComponent::SftpComponent() : impl_(std::make_unique<Impl>(*this)) {}

// Defined here, where Impl is a complete type: unique_ptr needs that to delete it.
SftpComponent::~SftpComponent() = default;

void SftpComponent::setSSHEncryptionAlgorithms(const std::string& list) {
    // Checked when it is set, not at the logon. If no name is supported the call throws before the
    // assignment and the former list stays; a new list takes effect at the next sshLogon.
    ciphers_ = supportedOnly(SSH_OPTIONS_CIPHERS_C_S, list, "encryption algorithms");
}

std::string SftpComponent::config(const std::string& setting) {
    // Text with "=" sets a value or runs an action, text without it reads one. The split is at the
    // first "=", so "ReadLink=/a=b" asks for the link "/a=b".
    const size_t eq = setting.find('=');
    const std::string key = setting.substr(0, eq);
    if (eq != std::string::npos) {
        const std::string value = setting.substr(eq + 1);
        if (key == "ProtocolVersion") {
            try {
                requestedVersion_ = std::stoi(value);
            } catch (const std::exception&) {
                throw NetkitError(kErrBadSetting, "ProtocolVersion is not a number: " + value);
            }
        } else if (key == "SSHMacAlgorithms") {
            macs_ = supportedOnly(SSH_OPTIONS_HMAC_C_S, value, "MAC algorithms");
        } else if (key == "SSHKeyExchangeAlgorithms") {
            kex_ = supportedOnly(SSH_OPTIONS_KEY_EXCHANGE, value, "key exchange algorithms");
        } else if (key == "ReadLink") {
            // An action and not a stored setting: it asks the server, needs a connection and
            // answers the link's target.
            return readLink(value);
        } else {
            throw NetkitError(kErrBadSetting, "Unknown setting: " + key);
        }
        return "";
    }
    if (key == "ProtocolVersion") return std::to_string(requestedVersion_);
    if (key == "SSHMacAlgorithms") return macs_;
    if (key == "SSHKeyExchangeAlgorithms") return kex_;
    // The negotiated values exist while a session does; without one the answers are "0" or an
    // empty text, not an error.
    if (key == "NegotiatedProtocolVersion") return impl_->sftp ? std::to_string(sftp_server_version(impl_->sftp)) : "0";
    if (key == "NegotiatedCipher") return impl_->session ? ssh_get_cipher_out(impl_->session) : "";
    if (key == "NegotiatedMac") {
        // There may be no separate MAC, as with ciphers that authenticate the data themselves; the
        // answer is then empty.
        const char* mac = impl_->session ? ssh_get_hmac_out(impl_->session) : nullptr;
        return mac ? mac : "";
    }
    throw NetkitError(kErrBadSetting, "Unknown setting: " + key);
}

// Tells what the last call found. It sends nothing, so a connection the server has since dropped
// still counts as connected until a request fails.
bool SftpComponent::connected() const { return impl_->isConnected; }

void SftpComponent::sshLogon() {
    Impl& i = *impl_;
    if (i.session) {
        // A repeated logon replaces the old session, saying goodbye only if it was fully
        // connected. onDisconnected is not raised for it.
        i.teardown(i.isConnected);
    }
    lastErrorCode_ = 0;
    lastErrorText_.clear();
    sftpStatus_ = 0;
    // Without the file a host key could be neither compared nor recorded, so the logon stops
    // before any network traffic.
    if (knownHostsFile.empty()) i.fail(kSftpErrHostKey, "No known-hosts file is set");
    // Covers everything up to the end of the logon. The deadline is renewed after a question to a
    // handler, not between the steps, so otherwise the whole logon has to fit into one time-out.
    Impl::Call call(i);
    onConnectionStatus("Connecting", 0, "Connecting to " + host + ":" + std::to_string(port));
    int s = i.connectSocket();
    i.session = ssh_new();
    if (!i.session) {
        // No session exists to close the socket, so this is the one path on which it is closed by
        // hand after a successful connect.
        i.setSocket(-1);
        ::close(s);
        i.fail(kSftpErrSsh, "Out of memory");
    }
    // From here on the session owns the socket.
    i.setOption(SSH_OPTIONS_FD, &s, "socket");
    // Keeps libssh from reading the user's and the system's SSH configuration files, which could
    // override the options set here.
    const bool no = false;
    i.setOption(SSH_OPTIONS_PROCESS_CONFIG, &no, "configuration files");
    i.setOption(SSH_OPTIONS_HOST, host.c_str(), "host");
    const unsigned int p = static_cast<unsigned int>(port);
    i.setOption(SSH_OPTIONS_PORT, &p, "port");
    if (!user.empty()) i.setOption(SSH_OPTIONS_USER, user.c_str(), "user");
    i.setOption(SSH_OPTIONS_KNOWNHOSTS, knownHostsFile.c_str(), "known hosts");
    const std::string sshDir = std::filesystem::path(knownHostsFile).parent_path().string();
    if (!sshDir.empty()) i.setOption(SSH_OPTIONS_SSH_DIR, sshDir.c_str(), "ssh folder");
    const int on = 1, off = 0;
    i.setOption(SSH_OPTIONS_NODELAY, &on, "no delay");
    i.setOption(SSH_OPTIONS_PUBKEY_AUTH, &off, "public-key authentication");
    i.setOption(SSH_OPTIONS_GSSAPI_AUTH, &off, "GSSAPI authentication");
    if (timeout > 0) {
        // libssh reads this option through a pointer to long, so the value is copied into that
        // type and its address passed.
        const long t = timeout;
        i.setOption(SSH_OPTIONS_TIMEOUT, &t, "time-out");
    }
    if (!ciphers_.empty()) {
        // Both directions get the same list; they are negotiated separately, and setting one would
        // leave the other at its default.
        i.setOption(SSH_OPTIONS_CIPHERS_C_S, ciphers_.c_str(), "ciphers");
        i.setOption(SSH_OPTIONS_CIPHERS_S_C, ciphers_.c_str(), "ciphers");
    }
    if (!macs_.empty()) {
        i.setOption(SSH_OPTIONS_HMAC_C_S, macs_.c_str(), "MACs");
        i.setOption(SSH_OPTIONS_HMAC_S_C, macs_.c_str(), "MACs");
    }
    if (!kex_.empty()) i.setOption(SSH_OPTIONS_KEY_EXCHANGE, kex_.c_str(), "key exchange");
    // "none" stays in the list, so a server without compression still finds a common method.
    const char* comp = compression == "zlib" ? "zlib@openssh.com,zlib,none" : "none";
    i.setOption(SSH_OPTIONS_COMPRESSION_C_S, comp, "compression");
    i.setOption(SSH_OPTIONS_COMPRESSION_S_C, comp, "compression");

    // The options above have to be set by now: this call exchanges the algorithm lists and the
    // keys.
    if (ssh_connect(i.session) != SSH_OK) i.failCall("SSH connect");
    const char* mac = ssh_get_hmac_out(i.session);
    onSSHStatus(std::string("Key exchange ") + ssh_get_kex_algo(i.session) + ", cipher " + ssh_get_cipher_out(i.session) +
                ", MAC " + (mac ? mac : "implicit"));
    i.checkHostKey();
    i.authenticate();
    i.sftp = sftp_new(i.session);
    if (!i.sftp) i.failCall("SFTP channel");
    if (sftp_init(i.sftp) != SSH_OK) i.failCall("SFTP start");
    // Set before the home folder is asked for, so a connection lost during that request is
    // reported with onDisconnected like any later loss.
    i.isConnected = true;
    // The server resolves "." to the folder the login starts in. remotePath is thus an absolute
    // path from the start, which changeRemotePath builds on.
    char* home = sftp_canonicalize_path(i.sftp, ".");
    if (!home) i.failCall("home folder");
    remotePath = home;
    ssh_string_free_char(home);
    onConnected(0, "Connected to " + host + ":" + std::to_string(port));
    onConnectionStatus("Connected", 0, "SFTP version " + std::to_string(sftp_server_version(i.sftp)));
}

void SftpComponent::sshLogoff() {
    Impl& i = *impl_;
    // Remembered because teardown clears it. Without a finished logon the call frees what is there
    // and raises no event, so repeating it does no harm.
    const bool was = i.isConnected;
    i.teardown(was);
    if (was) onDisconnected(0, "Disconnected");
}

// Meant for another thread than the one in the call. It sets the flag and shuts the socket; the
// blocked call returns, and its own thread cleans up and throws kErrInterrupted.
void SftpComponent::interrupt() {
    Impl& i = *impl_;
    std::lock_guard<std::mutex> g(i.lock);
    if (!i.inCall) return;
    i.interrupted = true;
    // While the host name is still being resolved there is no socket; the flag alone is then
    // picked up by setSocket and connectSocket.
    if (i.fd >= 0) ::shutdown(i.fd, SHUT_RDWR);
}

// Joins with exactly one slash at the seam: "/a" and "b", "/a/" and "b", "/a" and "/b", "/a/" and
// "/b" all give "/a/b". An empty side adds no slash.
std::string SftpComponent::joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (name.empty()) return folder;
    const bool slashEnd = folder.back() == '/';
    const bool slashStart = name.front() == '/';
    if (slashEnd && slashStart) return folder + name.substr(1);
    if (slashEnd || slashStart) return folder + name;
    return folder + "/" + name;
}

std::string SftpComponent::statusText(int status) {
    switch (status) {
        case kSftpOk: return "Success";
        case kSftpEof: return "End of file";
        case kSftpNoSuchFile: return "No such file";
        case kSftpPermissionDenied: return "Permission denied";
        case kSftpFailure: return "Failure";
        case kSftpBadMessage: return "Bad message";
        case kSftpNoConnection: return "No connection";
        case kSftpConnectionLost: return "Connection lost";
        case kSftpOpUnsupported: return "Operation unsupported";
        case 9: return "Invalid handle";
        case kSftpNoSuchPath: return "No such file (no such path)";
        case kSftpFileAlreadyExists: return "File already exists";
        case 12: return "Write protected";
        case 13: return "No media";
        default: return "SFTP status " + std::to_string(status);
    }
}

void SftpComponent::changeRemotePath(const std::string& path) {
    Impl& i = *impl_;
    i.beginRequest();
    // A relative path is taken from the current folder: "../x" in "/home/u" is sent as
    // "/home/u/../x", and the server resolves it to "/home/x".
    const std::string target = i.serverPath(path.empty() || path[0] == '/' ? path : joinPath(remotePath, path));
    Impl::Call call(i);
    char* canonical = sftp_canonicalize_path(i.sftp, target.c_str());
    if (!canonical) i.failCall("change folder to " + target);
    std::string result = canonical;
    ssh_string_free_char(canonical);
    // Resolving a path does not prove that it exists, since a server may do it on the text alone;
    // the stat does, and it shows whether the target is a folder.
    sftp_attributes a = sftp_stat(i.sftp, result.c_str());
    if (!a) i.failCall("change folder to " + target);
    const bool dir = a->type == SSH_FILEXFER_TYPE_DIRECTORY;
    sftp_attributes_free(a);
    if (!dir) i.fail(kSftpErrStatus, "Not a folder: " + result);
    // Assigned last, so after a failure the current folder is still the old one.
    remotePath = result;
}

void SftpComponent::listDirectory() {
    Impl& i = *impl_;
    i.beginRequest();
    const std::string folder = i.serverPath(remotePath);
    Impl::Call call(i);
    sftp_dir dir = sftp_opendir(i.sftp, folder.c_str());
    if (!dir) i.failCall("open folder " + folder);
    for (;;) {
        sftp_attributes a = sftp_readdir(i.sftp, dir);
        // Null means the end of the listing as well as a failure; sftp_dir_eof tells them apart
        // after the loop.
        if (!a) break;
        // The time-out applies to the gap between entries, so a very long listing is not cut off
        // while it advances.
        i.rearm();
        SftpFileInfo entry;
        entry.name = a->name ? a->name : "";
        entry.longName = a->longname ? a->longname : "";
        entry.isDir = a->type == SSH_FILEXFER_TYPE_DIRECTORY;
        entry.isLink = a->type == SSH_FILEXFER_TYPE_SYMLINK;
        entry.size = a->size;
        entry.permissions = a->permissions;
        // Without this flag the server sent no times and the entry keeps its defaults, rather than
        // showing a date taken from unset fields.
        if (a->flags & SSH_FILEXFER_ATTR_ACMODTIME) {
            entry.mtimeMs = msOf(a->mtime);
            entry.atimeMs = msOf(a->atime);
        }
        sftp_attributes_free(a);
        // remoteFile filters by exact name; "*" and "" let everything through. Other patterns are
        // not expanded: "*.txt" matches just a file of that literal name.
        const bool match = remoteFile.empty() || remoteFile == "*" || remoteFile == entry.name;
        if (match) onDirList(entry);
    }
    // Asked before sftp_closedir, which frees the handle that holds the answer.
    const bool complete = sftp_dir_eof(dir);
    sftp_closedir(dir);
    if (!complete) i.failCall("list folder " + folder);
}

namespace {

// Copies attributes from a stat or lstat reply. Times the server did not send leave the caller's
// values untouched, and longName is not filled, since it comes with listings.
void fillInfo(sftp_attributes a, SftpFileInfo* info) {
    info->name = a->name ? a->name : "";
    info->isDir = a->type == SSH_FILEXFER_TYPE_DIRECTORY;
    info->isLink = a->type == SSH_FILEXFER_TYPE_SYMLINK;
    info->size = a->size;
    info->permissions = a->permissions;
    if (a->flags & SSH_FILEXFER_ATTR_ACMODTIME) {
        info->mtimeMs = msOf(a->mtime);
        info->atimeMs = msOf(a->atime);
    }
}

// Servers report a missing file or a missing folder on the way to it with different statuses; both
// mean "not there" to the callers.
bool isAbsent(int status) { return status == kSftpNoSuchFile || status == kSftpNoSuchPath; }

}  // namespace

bool SftpComponent::fileInfo(SftpFileInfo* info) {
    Impl& i = *impl_;
    i.beginRequest();
    const std::string path = i.serverPath(remoteFile);
    Impl::Call call(i);
    // Follows symbolic links, so the answer describes the target; linkInfo is the one that
    // describes the link itself.
    sftp_attributes a = sftp_stat(i.sftp, path.c_str());
    if (!a) {
        // Absence is an answer and not a failure: no event, no throw, just the status kept in
        // sftpStatus_. The connection is checked too, so that a dead session is not mistaken for a
        // missing file.
        if (isAbsent(sftp_get_error(i.sftp)) && i.session && ssh_is_connected(i.session)) {
            sftpStatus_ = sftp_get_error(i.sftp);
            return false;
        }
        i.failCall("stat " + path);
    }
    if (info) fillInfo(a, info);
    sftp_attributes_free(a);
    return true;
}

// Because the stat follows links, a link whose target is gone counts as not existing.
bool SftpComponent::fileExists() { return fileInfo(nullptr); }

bool SftpComponent::linkInfo(const std::string& path, SftpFileInfo* info) {
    Impl& i = *impl_;
    i.beginRequest();
    const std::string p = i.serverPath(path);
    Impl::Call call(i);
    // Does not follow a link in the last path component, so isLink can be true here and a dangling
    // link is still found.
    sftp_attributes a = sftp_lstat(i.sftp, p.c_str());
    if (!a) {
        if (isAbsent(sftp_get_error(i.sftp)) && i.session && ssh_is_connected(i.session)) {
            sftpStatus_ = sftp_get_error(i.sftp);
            return false;
        }
        i.failCall("lstat " + p);
    }
    if (info) fillInfo(a, info);
    sftp_attributes_free(a);
    return true;
}

void SftpComponent::setFileTimes(int64_t atimeMs, int64_t mtimeMs) {
    Impl& i = *impl_;
    i.beginRequest();
    const std::string path = i.serverPath(remoteFile);
    constexpr int64_t kMax = static_cast<int64_t>(std::numeric_limits<uint32_t>::max());
    // The protocol carries whole seconds, so 1999 ms is sent as 1. The range is checked after the
    // division and before the cast, which would silently wrap a later time.
    const int64_t as = atimeMs / 1000, ms = mtimeMs / 1000;
    if (as < 0 || as > kMax || ms < 0 || ms > kMax)
        i.fail(kErrBadSetting, "A time outside 1970-2106 cannot be sent at SFTP version 3");
    sftp_attributes_struct attr{};
    // Names the two times as the only attributes present, so the server leaves size, owner and
    // permissions alone.
    attr.flags = SSH_FILEXFER_ATTR_ACMODTIME;
    attr.atime = static_cast<uint32_t>(as);
    attr.mtime = static_cast<uint32_t>(ms);
    Impl::Call call(i);
    if (sftp_setstat(i.sftp, path.c_str(), &attr) != 0) i.failCall("set times of " + path);
}

void SftpComponent::upload() {
    Impl& i = *impl_;
    i.beginRequest();
    const std::string path = i.serverPath(remoteFile);
    // Opened before the remote file, so that a missing local file cannot leave an emptied or new
    // file on the server.
    int local = ::open(localFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (local < 0) i.fail(kErrLocalFile, "Cannot open " + localFile + ": " + std::strerror(errno));
    struct stat st {};
    ::fstat(local, &st);
    const int64_t total = st.st_size;
    if (startByte > 0 && ::lseek(local, startByte, SEEK_SET) < 0) {
        ::close(local);
        i.fail(kErrLocalFile, "Cannot seek in " + localFile);
    }
    Impl::Call call(i);
    int flags = O_WRONLY | O_CREAT;
    // From the start, an existing remote file is either emptied or, without overwrite, makes the
    // open fail. A resumed upload needs neither: the bytes before startByte must stay.
    if (startByte == 0) flags |= overwrite ? O_TRUNC : O_EXCL;
    sftp_file file = sftp_open(i.sftp, path.c_str(), flags, 0644);
    if (!file) {
        ::close(local);
        i.failCall("open " + path + " for writing");
    }
    onStartTransfer(0);
    Impl::RequestStream stream(i, file);
    // One buffer serves all writes, because send returns after libssh has taken the whole packet.
    // chunk is kWritePacket less the header, so the data fits behind the reserved room.
    std::vector<char> buffer(Impl::RequestStream::kHeaderRoom + kWritePacket);
    const size_t chunk = stream.dataPerWrite();
    if (chunk == 0) {
        ::close(local);
        sftp_close(file);
        i.fail(kSftpErrSsh, "The server's file handle is longer than 256 bytes (write " + path + ")");
    }
    uint64_t offset = static_cast<uint64_t>(std::max<int64_t>(startByte, 0));
    int64_t acked = 0;
    // Called with the bytes a status confirmed, so progress shows what the server has accepted and
    // not what was sent. 250 of 1000 bytes give 25 percent; an empty file gives 0, and a file that
    // grows while it is read stays at 100. False from the handler asks for an abort.
    auto progress = [&](uint32_t length) {
        acked += length;
        i.rearm();
        const int percent = total > 0 ? static_cast<int>(std::min<int64_t>(100, acked * 100 / total)) : 0;
        return onTransfer(0, acked, percent);
    };
    std::string localError;
    bool aborted = false;
    for (;;) {
        // Keep kWritesInFlight requests out; a full pipe first takes one status back.
        if (stream.inFlight() >= static_cast<size_t>(kWritesInFlight)) {
            const uint32_t length = stream.awaitOne();
            if (stream.failed() || stream.broken()) break;
            if (!progress(length)) {
                aborted = true;
                break;
            }
        }
        char* data = buffer.data() + Impl::RequestStream::kHeaderRoom;
        size_t filled = 0;
        // read may deliver less than asked for, so the packet is filled up before it goes out; a
        // short one is then the last. A signal merely repeats the read.
        while (filled < chunk) {
            ssize_t n = ::read(local, data + filled, chunk - filled);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Kept and not thrown here, because the statuses of writes already sent must be
                // read first.
                localError = std::string("local read: ") + std::strerror(errno);
                break;
            }
            if (n == 0) break;
            filled += static_cast<size_t>(n);
        }
        if (!localError.empty() || filled == 0) break;
        if (!stream.send(buffer.data(), offset, static_cast<uint32_t>(filled))) break;
        offset += filled;
    }
    // Every status still owed is read before the handle is closed, also after a failure
    // or an abort: the next request on this session must find the channel in step.
    while (stream.inFlight() > 0 && !stream.broken()) {
        const uint32_t length = stream.awaitOne();
        // After a failure or an abort the statuses are still read but no longer reported, so the
        // handler is not called again once it has said stop.
        if (!stream.failed() && !aborted && localError.empty() && !progress(length)) aborted = true;
    }
    ::close(local);
    // Comes before the local error and the abort: a broken channel has to drop the session
    // whatever else went wrong. It returns only when the writes succeeded, with the file still
    // open.
    i.endStream(stream, file, "write " + path);
    if (!localError.empty()) {
        sftp_close(file);
        i.fail(kErrLocalFile, localError);
    }
    if (aborted) {
        sftp_close(file);
        i.fail(kErrAborted, "Upload aborted");
    }
    // The server may report a write problem, such as a full disk, only when the file is closed, so
    // this result counts as part of the upload.
    if (sftp_close(file) != SSH_NO_ERROR) i.failCall("close " + path);
    onEndTransfer(0);
}

void SftpComponent::download() {
    Impl& i = *impl_;
    i.beginRequest();
    const std::string path = i.serverPath(remoteFile);
    Impl::Call call(i);
    // Opened before the local file, so that a missing remote file does not create or empty a local
    // one.
    sftp_file file = sftp_open(i.sftp, path.c_str(), O_RDONLY, 0);
    if (!file) i.failCall("open " + path);
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    // A resumed download keeps the bytes already there and writes behind them.
    if (startByte == 0) flags |= O_TRUNC;
    int local = ::open(localFile.c_str(), flags, 0600);
    if (local < 0) {
        sftp_close(file);
        i.fail(kErrLocalFile, "Cannot create " + localFile + ": " + std::strerror(errno));
    }
    // Releases both files, then throws. A partial file goes away when the download began at 0;
    // after a resume it stays, since it holds data from before this call.
    auto failLocal = [&](int code, const std::string& text) {
        sftp_close(file);
        ::close(local);
        if (startByte == 0) ::unlink(localFile.c_str());
        i.fail(code, text);
    };
    // Serves the percentage alone; if the size cannot be had it stays 0, the percentage stays 0
    // and the transfer still works. The end of the file is found by the reads.
    uint64_t total = 0;
    if (sftp_attributes a = sftp_fstat(file)) {
        total = a->size;
        sftp_attributes_free(a);
    }
    onStartTransfer(1);

    struct Pending {
        uint64_t offset;
        uint32_t length;
        int id;
    };
    std::deque<Pending> pending;
    uint64_t next = static_cast<uint64_t>(startByte);
    // The lowest offset at which the server had no more data, or the maximum while none is known.
    // It stops new reads past the end.
    uint64_t eof = std::numeric_limits<uint64_t>::max();
    int64_t received = 0;
    std::vector<char> buffer(kReadChunk);
    bool failed = false;
    auto request = [&](uint64_t offset, uint32_t length) {
        // A read starts at the file object's current position, so the position is set for each
        // request: the rest of a short read lies before the reads already asked for.
        sftp_seek64(file, offset);
        int id = sftp_async_read_begin(file, length);
        if (id < 0) return false;
        pending.push_back({offset, length, id});
        return true;
    };
    for (;;) {
        // Keeps several reads on their way, so throughput does not depend on one round trip per
        // chunk. It asks past the end until a reply reveals where that is.
        while (!failed && pending.size() < static_cast<size_t>(kReadsInFlight) && next < eof) {
            if (!request(next, kReadChunk)) {
                failed = true;
                break;
            }
            next += kReadChunk;
        }
        if (pending.empty()) break;
        Pending p = pending.front();
        pending.pop_front();
        // Once one reply said end-of-file, libssh answers 0 for every later read without
        // taking that read's own reply: a short read's rest, asked for after the end of a
        // later piece was seen, would come back as a hole. Each reply is read for itself.
        file->eof = 0;
        int n = sftp_async_read(file, buffer.data(), p.length, static_cast<uint32_t>(p.id));
        if (n < 0) {
            failed = true;
            // The replies of the other reads are no longer wanted.
            break;
        }
        if (n == 0) {
            // With chunks of 1000 and a file of 2500 bytes, the read at 2000 brings 500 and its
            // rest is asked for at 2500. The read at 3000 brings 0 and sets eof to 3000, and the
            // rest then brings 0 and sets it to 2500. The loop ends once no read is pending.
            eof = std::min(eof, p.offset);
            continue;
        }
        size_t written = 0;
        // Written at the piece's own offset, because the rest of a short read is queued behind
        // later pieces and arrives after them.
        while (written < static_cast<size_t>(n)) {
            ssize_t w = ::pwrite(local, buffer.data() + written, static_cast<size_t>(n) - written,
                                 static_cast<off_t>(p.offset + written));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) failLocal(kErrLocalFile, "Cannot write " + localFile + ": " + std::strerror(errno));
            written += static_cast<size_t>(w);
        }
        // A short read: ask again for the rest of that piece.
        if (static_cast<uint32_t>(n) < p.length && p.offset + static_cast<uint64_t>(n) < eof) {
            // The rest goes to the back of the queue with its own offset and length; skipping it
            // would leave a gap in the local file.
            if (!request(p.offset + static_cast<uint64_t>(n), p.length - static_cast<uint32_t>(n))) {
                failed = true;
                break;
            }
        }
        received += n;
        i.rearm();
        const int percent = total > 0 ? static_cast<int>(std::min<uint64_t>(100, received * 100 / total)) : 0;
        if (!onTransfer(1, received, percent)) failLocal(kErrAborted, "Download aborted");
    }
    if (failed) {
        ::close(local);
        if (startByte == 0) ::unlink(localFile.c_str());
        // Closing the file would wait for the replies still owed: a session that failed
        // is dropped by failCall anyway.
        sftp_close(file);
        i.failCall("read " + path);
    }
    // Some file systems report a failed write only on closing, so the download counts as complete
    // after this alone.
    if (::close(local) != 0) {
        sftp_close(file);
        if (startByte == 0) ::unlink(localFile.c_str());
        i.fail(kErrLocalFile, "Cannot write " + localFile + ": " + std::strerror(errno));
    }
    sftp_close(file);
    onEndTransfer(1);
}

void SftpComponent::makeDirectory(const std::string& path) {
    Impl& i = *impl_;
    i.beginRequest();
    const std::string p = i.serverPath(path);
    Impl::Call call(i);
    // Creates one level; the parent must exist, and a folder already there is reported as a
    // failure. The server may narrow the mode by its own mask.
    if (sftp_mkdir(i.sftp, p.c_str(), 0755) != 0) i.failCall("make folder " + p);
}

void SftpComponent::removeDirectory(const std::string& path) {
    Impl& i = *impl_;
    i.beginRequest();
    const std::string p = i.serverPath(path);
    Impl::Call call(i);
    // Works on an empty folder; the server refuses one that still has entries, and the session
    // goes on after that.
    if (sftp_rmdir(i.sftp, p.c_str()) != 0) i.failCall("remove folder " + p);
}

void SftpComponent::deleteFile(const std::string& path) {
    Impl& i = *impl_;
    i.beginRequest();
    const std::string p = i.serverPath(path);
    Impl::Call call(i);
    if (sftp_unlink(i.sftp, p.c_str()) != 0) i.failCall("delete " + p);
}

void SftpComponent::renameFile(const std::string& newName) {
    Impl& i = *impl_;
    i.beginRequest();
    const std::string from = i.serverPath(remoteFile);
    const std::string to = i.serverPath(newName);
    Impl::Call call(i);
    // The extension replaces an existing target in one step, while a plain rename at SFTP version
    // 3 may be refused when the target exists. It is used when it is switched on and the server
    // announced it in version 1.
    if (posixRename && sftp_extension_supported(i.sftp, "posix-rename@openssh.com", "1")) {
        Impl::RequestStream stream(i, nullptr);
        // If sending fails there is no reply to wait for. Either way the stream holds the outcome,
        // and endStream turns it into a return or a throw.
        if (stream.sendExtended("posix-rename@openssh.com", {from, to})) stream.awaitOne();
        i.endStream(stream, nullptr, "rename " + from + " to " + to);
        return;
    }
    if (sftp_rename(i.sftp, from.c_str(), to.c_str()) != 0) i.failCall("rename " + from + " to " + to);
}

std::string SftpComponent::readLink(const std::string& path) {
    Impl& i = *impl_;
    i.beginRequest();
    const std::string p = i.serverPath(path);
    Impl::Call call(i);
    // Gives the target as stored in the link, which may be relative and may not exist; nothing is
    // resolved here.
    char* target = sftp_readlink(i.sftp, p.c_str());
    if (!target) i.failCall("read link " + p);
    std::string out = target;
    ssh_string_free_char(target);
    return out;
}

}  // namespace platform::netkit
