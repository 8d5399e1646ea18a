/*
 * Runs an SSH server on one background thread, started at the end of the constructor and joined in
 * the destructor. The thread takes one connection at a time through key exchange, password
 * sign-in, channel opening and the sftp subsystem request, then answers SFTP requests in a loop
 * until reading or sending fails. Reader takes each request body apart and Packet builds the
 * reply. Connections share the script, the write counter and the stop flag; the script is not
 * changed once the thread runs, so it needs no lock.
 */
#include "support/ScriptedSftpServer.h"

#include <poll.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "support/PeerProcess.h"

namespace vttest {

namespace {

// SFTP version 3 packet types and status codes.
enum : uint8_t {
    kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kRead = 5, kWrite = 6, kLstat = 7, kFstat = 8,
    kRealpath = 16, kStat = 17, kStatus = 101, kHandle = 102, kData = 103, kName = 104, kAttrs = 105,
};
enum : uint32_t { kOk = 0, kEof = 1, kFailure = 4, kUnsupported = 8 };

// Collects a packet body in network byte order, starting with the type; framed() puts the body
// length in front. Packet(kVersion).u32(3).framed() has a body of 5 bytes and so gives 00 00 00 05
// 02 00 00 00 03.
class Packet {
public:
    explicit Packet(uint8_t type) { bytes_.push_back(type); }
    Packet& u32(uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(v >> shift));
        return *this;
    }
    Packet& u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
    Packet& text(const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        return *this;
    }
    std::vector<uint8_t> framed() const {
        Packet out(0);
        // The type byte that the constructor insists on is dropped, so the length comes first and
        // the type is taken from bytes_ alone.
        out.bytes_.clear();
        out.u32(static_cast<uint32_t>(bytes_.size()));
        out.bytes_.insert(out.bytes_.end(), bytes_.begin(), bytes_.end());
        return out.bytes_;
    }

private:
    std::vector<uint8_t> bytes_;
};

// Keeps a reference to the body, which must outlive the reader. Reading a number past the end
// gives zero bytes instead of failing.
class Reader {
public:
    explicit Reader(const std::vector<uint8_t>& b) : b_(b) {}
    uint8_t u8() { return at_ < b_.size() ? b_[at_++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
        return v;
    }
    uint64_t u64() {
        // The high half is read in a statement of its own because C++ does not fix the order in
        // which the two sides of | are evaluated.
        const uint64_t high = u32();
        return (high << 32) | u32();
    }
    std::string text() {
        const uint32_t n = std::min<uint32_t>(u32(), static_cast<uint32_t>(b_.size() - std::min(at_, b_.size())));
        std::string s(b_.begin() + static_cast<long>(at_), b_.begin() + static_cast<long>(at_ + n));
        at_ += n;
        return s;
    }

private:
    const std::vector<uint8_t>& b_;
    size_t at_ = 0;
};

// A channel read may return fewer bytes than asked, so this loops until n is used up. End of
// stream (0) and errors (negative) both answer false, even when part of the data has arrived.
bool readExactly(ssh_channel channel, uint8_t* p, size_t n) {
    while (n > 0) {
        const int got = ssh_channel_read(channel, p, static_cast<uint32_t>(n), 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// libssh marks its message-based password reading deprecated in favour of server callbacks;
// a test server this small reads it the plain way.
bool passwordMatches(ssh_message message) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const char* password = ssh_message_auth_password(message);
#pragma GCC diagnostic pop
    return password && std::string(password) == ScriptedSftpServer::kPassword;
}

// A partial write counts as a failure: the client could no longer tell where the next packet
// starts.
bool send(ssh_channel channel, const std::vector<uint8_t>& bytes) {
    return ssh_channel_write(channel, bytes.data(), static_cast<uint32_t>(bytes.size())) ==
           static_cast<int>(bytes.size());
}

}  // namespace

ScriptedSftpServer::ScriptedSftpServer(Script script) : script_(std::move(script)) {
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key_) != SSH_OK) throw std::runtime_error("no host key");
    char* base64 = nullptr;
    ssh_pki_export_pubkey_base64(key_, &base64);
    bind_ = ssh_bind_new();
    port_ = peer::freePort();
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDPORT, &port_);
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, key_);  // the bind owns the key now
    key_ = nullptr;
    if (ssh_bind_listen(bind_) != SSH_OK) {
        ssh_string_free_char(base64);
        throw std::runtime_error(std::string("the scripted SFTP server cannot listen: ") + ssh_get_error(bind_));
    }
    // Known-hosts files write a host on a port other than 22 as [host]:port. The text is copied
    // into the string here, before libssh's buffer is freed.
    knownHostsLine_ = "[127.0.0.1]:" + std::to_string(port_) + " ssh-ed25519 " + base64;
    ssh_string_free_char(base64);
    // The thread starts last because serve() uses the listening bind at once.
    thread_ = std::thread([this] { serve(); });
}

ScriptedSftpServer::~ScriptedSftpServer() {
    // The flag must be set before the join, and the bind freed after it, since the thread still
    // polls the bind. serveSftp() does not look at the flag, so a client has to close its SFTP
    // session before the server is destroyed, or the join waits for it.
    stopping_ = true;
    thread_.join();
    ssh_bind_free(bind_);
}

void ScriptedSftpServer::serve() {
    while (!stopping_) {
        pollfd p{ssh_bind_get_fd(bind_), POLLIN, 0};
        // Waiting at most 100 ms lets the loop see stopping_ again even if nobody connects; going
        // straight to the accept would block there.
        if (::poll(&p, 1, 100) <= 0) continue;
        ssh_session session = ssh_new();
        if (ssh_bind_accept(bind_, session) == SSH_OK) serveSession(session);
        ssh_disconnect(session);
        ssh_free(session);
    }
}

void ScriptedSftpServer::serveSession(ssh_session session) {
    if (ssh_handle_key_exchange(session) != SSH_OK) return;
    ssh_channel channel = nullptr;
    bool subsystem = false;
    // Handles messages in whatever order the client sends them and leaves the loop once sftp was
    // requested. A null message means the session has ended.
    while (!subsystem && !stopping_) {
        ssh_message message = ssh_message_get(session);
        if (!message) return;
        const int type = ssh_message_type(message);
        const int subtype = ssh_message_subtype(message);
        if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_PASSWORD &&
            std::string(ssh_message_auth_user(message)) == kUser && passwordMatches(message)) {
            ssh_message_auth_reply_success(message, 0);
        } else if (type == SSH_REQUEST_AUTH) {
            // Any other sign-in attempt, such as a wrong password or the "none" method clients try
            // first, is refused with password named as the method to use.
            ssh_message_auth_set_methods(message, SSH_AUTH_METHOD_PASSWORD);
            ssh_message_reply_default(message);
        } else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION && !channel) {
            // Only the first session channel is accepted; a second one falls through to the
            // default refusal.
            channel = ssh_message_channel_request_open_reply_accept(message);
        } else if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_SUBSYSTEM &&
                   std::string(ssh_message_channel_request_subsystem(message)) == "sftp") {
            ssh_message_channel_request_reply_success(message);
            subsystem = true;
        } else {
            ssh_message_reply_default(message);
        }
        ssh_message_free(message);
    }
    if (channel && subsystem) serveSftp(channel);
    if (channel) ssh_channel_free(channel);
}

void ScriptedSftpServer::serveSftp(ssh_channel channel) {
    const std::string& content = script_.content;
    auto status = [&](uint32_t id, uint32_t code) {
        return send(channel, Packet(kStatus).u32(id).u32(code).text("").text("").framed());
    };
    for (;;) {
        uint8_t head[4];
        if (!readExactly(channel, head, 4)) return;
        const uint32_t size = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3];
        // The length comes from the peer, so it is limited to 1 MiB before the buffer is
        // allocated. An empty body would not even hold a type.
        if (size == 0 || size > (1u << 20)) return;
        std::vector<uint8_t> body(size);
        if (!readExactly(channel, body.data(), size)) return;
        Reader in(body);
        const uint8_t type = in.u8();
        // INIT has a version number where other requests have an id, so it is answered before an
        // id is read.
        if (type == kInit) {
            if (!send(channel, Packet(kVersion).u32(3).framed())) return;
            continue;
        }
        const uint32_t id = in.u32();
        bool ok = true;
        switch (type) {
            case kRealpath:
                ok = send(channel, Packet(kName).u32(id).u32(1).text("/").text("/").u32(0).framed());
                break;
            // The flags 0x1 and 0x4 announce the two fields that follow, size and permissions. The
            // path or handle is not looked at, so each name appears to be the same file.
            case kStat:
            case kLstat:
            case kFstat:
                // Size and permissions: a regular file of the script's content.
                ok = send(channel, Packet(kAttrs).u32(id).u32(0x1 | 0x4).u64(content.size()).u32(0100644).framed());
                break;
            case kOpen:
                // Every open succeeds with the same handle, whatever the path or mode; later
                // requests do not check it.
                ok = send(channel, Packet(kHandle).u32(id).text("h").framed());
                break;
            case kRead: {
                in.text();  // the handle
                const uint64_t offset = in.u64();
                uint32_t length = in.u32();
                // This also keeps the subtraction below from wrapping around. With 10 bytes of
                // content and a limit of 4, a READ of 100 bytes at offset 8 is cut to 4, then to
                // the 2 bytes left; at offset 10 it gets end of file.
                if (offset >= content.size()) {
                    ok = status(id, kEof);
                    break;
                }
                if (script_.readReplyLimit > 0) length = std::min(length, script_.readReplyLimit);
                const size_t n = std::min<uint64_t>(length, content.size() - offset);
                ok = send(channel, Packet(kData).u32(id).text(content.substr(offset, n)).framed());
                break;
            }
            case kWrite:
                // The written data is dropped, so later reads still return the script's content.
                // The count rises before the reply goes out.
                ++writes_;
                if (script_.overrunWriteStatus) {
                    // The message claims far more bytes than the packet carries.
                    ok = send(channel, Packet(kStatus).u32(id).u32(kFailure).u32(0x7fffff00).framed());
                } else {
                    ok = status(id, kOk);
                }
                break;
            case kClose:
                ok = status(id, kOk);
                break;
            default:
                ok = status(id, kUnsupported);
        }
        if (!ok) return;
    }
}

}  // namespace vttest
