// An FTP server as a test peer on 127.0.0.1: proftpd, vsftpd or pure-ftpd.
//
// The fixture makes a temporary folder with the configuration, a test certificate
// authority and a server certificate (for 127.0.0.1 and localhost), the user's password
// file and the user's home folder, picks free loopback ports (a passive range too),
// starts the server by its process id and waits until it answers. The destructor stops
// it (SIGTERM, then waits for it) and removes the folder. A server that is missing or
// does not start throws std::runtime_error saying why, so a test that needs it fails.
//
// proftpd (installed by scripts/setup): user kUser/kPassword, MLSD, MLST, UTF8, MFMT, CCC;
// port() takes clear text and AUTH TLS/SSL, implicitPort() implicit TLS.
// vsftpd (unpacked by scripts/setup): anonymous, LIST only, implicit TLS on port(), the
// writable folder /pub.
// pure-ftpd (unpacked by scripts/setup): user kUser/kPassword, MLSD with "sizd" and
// "slink:", explicit TLS on port().
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vttest {

class FtpPeer {
public:
    enum Kind { kProFtpd, kVsftpd, kPureFtpd };
    static constexpr const char* kUser = "vtuser";
    static constexpr const char* kPassword = "pa ss:w%rd+1";

    struct Options {
        // proftpd: STOR and RNTO may replace an existing file.
        bool allowOverwrite = true;
        // vsftpd: seconds after which an idle session is closed with 421 (0: its default).
        int idleSeconds = 0;
        // The server certificate names only 127.0.0.1, not localhost.
        bool certificateForIpOnly = false;
    };

    explicit FtpPeer(Kind kind) : FtpPeer(kind, Options()) {}
    FtpPeer(Kind kind, const Options& options);
    ~FtpPeer();
    FtpPeer(const FtpPeer&) = delete;
    FtpPeer& operator=(const FtpPeer&) = delete;

    Kind kind() const { return kind_; }
    int port() const { return port_; }
    // proftpd: the implicit-TLS port (0 for the others).
    int implicitPort() const { return implicitPort_; }
    // PEM file of the test certificate authority.
    std::string caFile() const { return dir_ + "/ca.pem"; }
    // The user to sign in with ("" for vsftpd's anonymous user) and the password.
    std::string user() const { return kind_ == kVsftpd ? "" : kUser; }
    std::string password() const { return kind_ == kVsftpd ? "" : kPassword; }
    // The folder on disk the user's home (vsftpd: the anonymous root) lies in.
    std::string homeOnDisk() const { return home_; }
    // The fixture's folder.
    const std::string& dir() const { return dir_; }
    // The server's own log (protocol or TLS), for failure messages.
    std::string log() const;

private:
    void makeCertificates();
    void writeProFtpd();
    void writeVsftpd();
    void writePureFtpd();
    void start();
    void stop();

    Kind kind_;
    Options options_;
    std::string dir_, home_;
    int port_ = 0, implicitPort_ = 0, passiveLow_ = 0, passiveHigh_ = 0;
    std::string program_;
    std::vector<std::string> args_;
    pid_t pid_ = -1;
};

}  // namespace vttest
