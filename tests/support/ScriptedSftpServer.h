// A small SSH server on 127.0.0.1 whose SFTP subsystem misbehaves on demand, for the
// replies a real server seldom gives: reads answered with fewer bytes than asked, and
// status replies whose message overruns the packet. It serves one file, "/file", and
// signs in one user with a password.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include <libssh/libssh.h>
#include <libssh/server.h>

namespace vttest {

class ScriptedSftpServer {
public:
    static constexpr const char* kUser = "scripted";
    static constexpr const char* kPassword = "scripted-password";

    struct Script {
        std::string content;          // what "/file" holds
        uint32_t readReplyLimit = 0;  // a READ is answered with at most this many bytes (0: as asked)
        bool overrunWriteStatus = false;  // a WRITE is refused with a status whose message overruns its packet
    };

    explicit ScriptedSftpServer(Script script);
    ~ScriptedSftpServer();
    ScriptedSftpServer(const ScriptedSftpServer&) = delete;
    ScriptedSftpServer& operator=(const ScriptedSftpServer&) = delete;

    int port() const { return port_; }
    // The known-hosts line that trusts this server's key.
    std::string knownHostsLine() const { return knownHostsLine_; }
    // How many WRITE requests were answered.
    int writesAnswered() const { return writes_; }

private:
    void serve();
    void serveSession(ssh_session session);
    void serveSftp(ssh_channel channel);

    Script script_;
    ssh_bind bind_ = nullptr;
    ssh_key key_ = nullptr;  // until the bind takes it
    int port_ = 0;
    std::string knownHostsLine_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> writes_{0};
    std::thread thread_;
};

}  // namespace vttest
