// Apache httpd with mod_dav as a WebDAV peer on 127.0.0.1, for tests.
//
// The fixture makes a temporary folder with the configuration, a test certificate
// authority with server certificates, password files and the DAV folders, starts
// tests/peers/apache-webdav on free loopback ports, and waits until the server is up and
// every port answers (at most kStartLimit). The destructor stops the server and removes
// the folder. Failing to start throws std::runtime_error that says why: the exit status,
// what Apache wrote at start, its error log and its configuration test. So a test that
// needs the peer fails, with the reason, when Apache is missing or cannot start.
//
// Paths served on the plain and the TLS port alike:
//   /dav/      WebDAV, no authentication
//   /basic/    WebDAV, Basic authentication (kUser / kPassword)
//   /digest/   WebDAV, Digest authentication (kUser / kPassword, realm kDigestRealm)
//   /cookie/   WebDAV, no authentication; every reply sets the cookie kCookieName
//   /away      302 to otherOriginUrl("/landing.txt") (another port: another origin)
//   /to-plain  302 to url("/dav/") (from the TLS port: https to http)
//   /hop/N     302 to /hop/N-1 on the same origin; /hop/0 is a plain file
// The other origin serves /landing.txt ("landed\n") and logs like the main one.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vttest {

class ApachePeer {
public:
    static constexpr const char* kUser = "tester";
    static constexpr const char* kPassword = "pa ss:w%rd+1";
    static constexpr const char* kDigestRealm = "Vantora Digest";
    static constexpr const char* kCookieName = "vtsession";
    // How long a start and a wait for access-log lines may take at most: generous, as
    // they end as soon as the server is up or the lines are there.
    static constexpr std::chrono::seconds kStartLimit{60};
    static constexpr std::chrono::seconds kLogLimit{30};

    // extraConfig: lines added at the end of the server's configuration.
    explicit ApachePeer(const std::string& extraConfig = "");
    ~ApachePeer();
    ApachePeer(const ApachePeer&) = delete;
    ApachePeer& operator=(const ApachePeer&) = delete;

    // "http://127.0.0.1:PORT" + path.
    std::string url(const std::string& path) const;
    // "https://127.0.0.1:PORT" + path; the certificate is issued by caFile() for
    // 127.0.0.1 and localhost.
    std::string tlsUrl(const std::string& path) const;
    // TLS port whose certificate (by the same CA) names another host only.
    std::string wrongNameTlsUrl(const std::string& path) const;
    // The other origin (plain, another port).
    std::string otherOriginUrl(const std::string& path) const;
    // The server's configuration file.
    std::string configFile() const { return dir_ + "/httpd.conf"; }
    // PEM file of the test certificate authority.
    std::string caFile() const { return dir_ + "/ca.pem"; }
    // Folder on disk behind a served path: localPath("/dav/a") is the file of /dav/a.
    std::string localPath(const std::string& servedPath) const;

    // One line per request answered: "PORT|REQUEST-LINE|STATUS|AUTHORIZATION|COOKIE"
    // (the last two "-" when the header was not sent). Apache writes a line just after
    // its reply, so a test waits for the lines it counts: this waits until there are at
    // least atLeast lines, or kLogLimit passed.
    std::vector<std::string> accessLog(size_t atLeast = 0) const;
    // The access-log lines that match, once at least atLeast of them are there or
    // kLogLimit passed.
    std::vector<std::string> awaitLog(const std::function<bool(const std::string&)>& match, size_t atLeast) const;

private:
    void writeConfig();
    void makeCertificates();
    void start();
    void stop();
    std::string pidFile() const { return dir_ + "/run/httpd.pid"; }
    std::string consoleFile() const { return dir_ + "/logs/console.log"; }
    // The failure message of a start: what, the script's wait status (or -1 while it
    // runs), and everything Apache said.
    std::string whyNotStarted(const std::string& what, int status) const;

    std::string dir_;
    std::string source_;
    std::string extraConfig_;
    int port_ = 0, tlsPort_ = 0, wrongNamePort_ = 0, otherPort_ = 0;
    pid_t pid_ = -1;
    int lifeline_ = -1;  // write end of the script's standard input
};

}  // namespace vttest
