// OpenSSH's sshd as the SFTP peer on 127.0.0.1, for tests.
//
// The fixture makes a temporary folder with its own host keys and sshd_config (a free
// loopback port, PAM, only the test user of scripts/setup admitted, internal-sftp in the
// folder data/ forced, no forwarding, no terminal), starts /usr/sbin/sshd -D -e as a child
// of the test process, and waits until ssh-keyscan reads a host key from it (at most
// kStartLimit). The destructor stops the sessions and the server by pid and removes the
// folder. Failing to start throws std::runtime_error with sshd's own words, so a test that
// needs the peer fails with the reason when OpenSSH or the test user is missing.
//
// The test user (vtsftptest) and its per-machine password (a root-only file) are made by
// scripts/setup; the tests run as root and read it.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vttest {

class SshdPeer {
public:
    static constexpr const char* kUser = "vtsftptest";
    static constexpr const char* kPasswordFile = "/etc/vantora/sftp-test-password";
    static constexpr std::chrono::seconds kStartLimit{60};

    struct Options {
        // Only keyboard-interactive (through PAM) signs in: PasswordAuthentication no.
        bool keyboardInteractiveOnly = false;
        // The host key the server offers: "ed25519", "ecdsa" or "rsa".
        std::string hostKeyType = "ed25519";
        // sshd's LogLevel (DEBUG1 writes the algorithms agreed).
        std::string logLevel = "INFO";
        // Lines added at the end of sshd_config.
        std::string extraConfig;
    };

    SshdPeer();
    explicit SshdPeer(Options options);
    ~SshdPeer();
    SshdPeer(const SshdPeer&) = delete;
    SshdPeer& operator=(const SshdPeer&) = delete;

    int port() const { return port_; }
    static std::string user() { return kUser; }
    // The test user's password (from kPasswordFile).
    static std::string password();
    // The folder the sessions work in (the server's home folder of every session), owned
    // by the test user; localPath("a/b") is the file the server serves as "<data>/a/b".
    const std::string& dataDir() const { return data_; }
    std::string localPath(const std::string& relative) const { return data_ + "/" + relative; }
    // Files and links made for a test inside the data folder, owned by the test user.
    void makeFile(const std::string& relative, const std::string& content) const;
    void makeFolder(const std::string& relative) const;
    void makeLink(const std::string& relative, const std::string& target) const;

    // The line a known-hosts file holds for this server's key.
    std::string knownHostsLine() const;
    // Writes a known-hosts file that trusts this server.
    void writeKnownHosts(const std::string& file) const;
    // Writes a known-hosts file that holds another key of the given type for this
    // server's address (a changed key, or a key of another type).
    void writeKnownHostsWithOtherKey(const std::string& file, const std::string& keyType) const;
    // What sshd wrote so far (its log on standard error).
    std::string log() const;

    // The processes that serve the open sessions (every descendant of the server).
    std::vector<pid_t> sessionPids() const;
    // kill -STOP / -CONT / -KILL on every session process; answers how many there were.
    size_t stopSessions() const;
    size_t continueSessions() const;
    size_t killSessions() const;

private:
    void start();
    void stop();
    std::string whyNotStarted(const std::string& what, int status) const;
    size_t signalSessions(int signal) const;

    Options options_;
    std::string dir_;
    std::string data_;
    std::string hostKeyLine_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace vttest
