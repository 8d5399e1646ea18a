/*
 * Runs a private Apache server for one test out of a temporary folder. The constructor issues
 * certificates once, then picks ports, writes the configuration and starts the server, repeating
 * those last three steps when a port is lost to another process. The process id and the lifeline
 * descriptor are what stopping works on, so each try is stopped before the next begins. After the
 * start, tests build addresses from the chosen ports and learn what the server received by polling
 * its access log.
 */
#include "support/ApachePeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/crypto/Crypto.h"
#include "platform/foundation/Process.h"
#include "support/PeerProcess.h"

// Handed to the start script, which so runs with the test process's own environment.
extern char** environ;

namespace vttest {

namespace fs = std::filesystem;

namespace {

using peer::freePort;
using peer::portAnswers;
using peer::readFile;
using peer::run;
using peer::sourceDir;
using peer::writeFile;

// Two lowercase digits per byte, high half first, so 0x0f becomes "0f" and an MD5 digest gives the
// 32 characters that the digest password file needs.
std::string hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace

ApachePeer::ApachePeer(const std::string& extraConfig) : extraConfig_(extraConfig) {
    dir_ = peer::makeTempFolder("/tmp/vantora-apache.XXXXXX");
    source_ = sourceDir();
    try {
        // The server's user must reach the folder.
        ::chmod(dir_.c_str(), 0755);
        // Done once, outside the retry loop: the certificates name hosts and not ports, so they
        // stay good when the ports change.
        makeCertificates();
        // A port found free may be taken by another process before Apache binds it (tests
        // run in parallel): then try again with other ports.
        for (int attempt = 1;; ++attempt) {
            port_ = freePort();
            tlsPort_ = freePort();
            wrongNamePort_ = freePort();
            otherPort_ = freePort();
            while (tlsPort_ == port_) tlsPort_ = freePort();
            while (wrongNamePort_ == port_ || wrongNamePort_ == tlsPort_) wrongNamePort_ = freePort();
            // Separate calls to freePort() may return the same number, so each port is drawn again
            // until it differs from those chosen before it. Two equal ports would put two sites on
            // one address.
            while (otherPort_ == port_ || otherPort_ == tlsPort_ || otherPort_ == wrongNamePort_)
                otherPort_ = freePort();
            // Written anew for each try, because the Listen lines, the sites and the redirect
            // targets contain the port numbers.
            writeConfig();
            try {
                start();
                break;
            } catch (const std::runtime_error& e) {
                // Ends what is left of the failed try before pid_ and lifeline_ are filled again.
                stop();
                // The test looks for Apache's own words, which whyNotStarted() copies into the
                // exception text; that message must keep the server's output for the retry to
                // work. Another cause, or a fifth failure, goes to the outer handler.
                if (attempt >= 5 || std::string(e.what()).find("Address already in use") == std::string::npos) throw;
            }
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the server and
        // the folder are cleared away here. After a failed last try this is the second stop() in a
        // row, so stopping must stay harmless when repeated.
        stop();
        peer::removeFolder(dir_);
        throw;
    }
}

ApachePeer::~ApachePeer() {
    stop();
    peer::removeFolder(dir_);
}

std::string ApachePeer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}
std::string ApachePeer::tlsUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(tlsPort_) + path;
}
std::string ApachePeer::wrongNameTlsUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(wrongNamePort_) + path;
}
std::string ApachePeer::otherOriginUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(otherPort_) + path;
}
std::string ApachePeer::localPath(const std::string& servedPath) const { return dir_ + "/htdocs" + servedPath; }

// Makes a self-signed authority first, then two server certificates signed with its key. They last
// two days, enough for a test run.
void ApachePeer::makeCertificates() {
    const std::string openssl = "/usr/bin/openssl";
    // Shared by each request that makes a new key. With -nodes the key file is not encrypted, so
    // Apache can read it at start without asking for a passphrase.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto args = [&](std::vector<std::string> a, const std::vector<std::string>& more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    run(openssl, args({"req", "-x509", "-days", "2", "-subj", "/CN=Vantora Test CA", "-keyout", dir_ + "/ca.key",
                       "-out", dir_ + "/ca.pem", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"},
                      ec));
    // Issues one certificate in three steps: key and signing request, extension file, signature by
    // the authority. The files are named after the first argument, and writeConfig() refers to
    // those names.
    auto issue = [&](const std::string& name, const std::string& cn, const std::string& san) {
        run(openssl, args({"req", "-subj", "/CN=" + cn, "-keyout", dir_ + "/" + name + ".key", "-out",
                           dir_ + "/" + name + ".csr"},
                          ec));
        // The extensions go in at signing through this file, since the request carries none.
        // Clients compare the host with subjectAltName, so the san argument decides which
        // addresses the certificate is good for.
        writeFile(dir_ + "/" + name + ".ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                               "extendedKeyUsage=serverAuth\nsubjectAltName=" + san + "\n");
        run(openssl, {"x509", "-req", "-days", "2", "-in", dir_ + "/" + name + ".csr", "-CA", dir_ + "/ca.pem",
                      "-CAkey", dir_ + "/ca.key", "-CAcreateserial", "-extfile", dir_ + "/" + name + ".ext", "-out",
                      dir_ + "/" + name + ".pem"});
    };
    issue("server", "127.0.0.1", "IP:127.0.0.1,DNS:localhost");
    // Signed by the same authority as the good one, so a client that trusts the authority can
    // object to the name alone.
    issue("wrongname", "elsewhere.invalid", "DNS:elsewhere.invalid");
}

// Lays out the served folders, password files and httpd.conf. It runs again on each try, so every
// step has to cope with files already there: create_directories accepts existing folders, and
// htpasswd -c starts its file afresh.
void ApachePeer::writeConfig() {
    const std::string d = dir_;
    for (const char* sub : {"htdocs", "htdocs/dav", "htdocs/basic", "htdocs/digest", "htdocs/cookie", "htdocs/hop",
                            "other", "lock", "run", "logs"})
        fs::create_directories(d + "/" + sub);
    writeFile(d + "/other/landing.txt", "landed\n");
    writeFile(d + "/htdocs/hop/0", "hop end\n");

    // Password files: Basic with htpasswd, Digest written directly (user:realm:md5).
    run("/usr/bin/htpasswd", {"-c", "-b", "-B", d + "/htpasswd", kUser, kPassword});
    // Digest files store the MD5 of user:realm:password. The realm is part of the hash, so it must
    // equal the AuthName of /digest/ below, or the right password would be refused.
    std::string ha1 = std::string(kUser) + ":" + kDigestRealm + ":" + kPassword;
    writeFile(d + "/htdigest",
              std::string(kUser) + ":" + kDigestRealm + ":" + hex(platform::crypto::md5(platform::crypto::bytesOf(ha1))) +
                  "\n");
    ::chmod((d + "/htpasswd").c_str(), 0644);

    // As root, Apache serves as nobody: the folders it writes must be its own.
    std::string userLine;
    // Without root the server keeps the test's own user, who already owns these folders, and
    // userLine stays empty.
    if (::geteuid() == 0) {
        passwd* pw = ::getpwnam("nobody");
        group* gr = ::getgrnam("nogroup");
        if (!pw || !gr) throw std::runtime_error("user nobody or group nogroup missing");
        userLine = "User nobody\nGroup nogroup\n";
        // Covers what lies below htdocs; the iterator does not yield the starting folder itself,
        // so the next loop adds htdocs along with the lock folder.
        for (const auto& entry : fs::recursive_directory_iterator(d + "/htdocs"))
            if (::chown(entry.path().c_str(), pw->pw_uid, gr->gr_gid) != 0) throw std::runtime_error("chown failed");
        for (const char* sub : {"/htdocs", "/lock"})
            if (::chown((d + sub).c_str(), pw->pw_uid, gr->gr_gid) != 0) throw std::runtime_error("chown failed");
    }

    // One name gives both parts of the line: "dav_fs" becomes dav_fs_module and mod_dav_fs.so.
    std::string modules;
    for (const char* m : {"mpm_event", "authz_core", "authn_core", "authz_user", "authn_file", "auth_basic",
                          "auth_digest", "dav", "dav_fs", "ssl", "http2", "alias", "headers", "socache_shmcb"})
        modules += std::string("LoadModule ") + m + "_module /usr/lib/apache2/modules/mod_" + m + ".so\n";

    std::string p = std::to_string(port_), s = std::to_string(tlsPort_), w = std::to_string(wrongNamePort_),
                o = std::to_string(otherPort_);
    // The paths shared by the plain site and both TLS sites. The redirects are absolute addresses,
    // so /to-plain leads from a TLS site to the plain port.
    std::string common =
        "DocumentRoot " + d + "/htdocs\n"
        "<Directory " + d + "/htdocs>\n  Require all granted\n  Options None\n  AllowOverride None\n</Directory>\n"
        "<Location /dav/>\n  Dav On\n</Location>\n"
        "<Location /basic/>\n  Dav On\n  AuthType Basic\n  AuthName \"Vantora Basic\"\n  AuthBasicProvider file\n"
        "  AuthUserFile " + d + "/htpasswd\n  Require valid-user\n</Location>\n"
        "<Location /digest/>\n  Dav On\n  AuthType Digest\n  AuthName \"" + kDigestRealm + "\"\n"
        "  AuthDigestProvider file\n  AuthDigestDomain /digest/\n  AuthUserFile " + d + "/htdigest\n"
        "  Require valid-user\n</Location>\n"
        "<Location /cookie/>\n  Dav On\n  Header always set Set-Cookie \"" + kCookieName + "=c00k1e-v4lue; Path=/\"\n"
        "</Location>\n"
        "Redirect 302 /away " + otherOriginUrl("/landing.txt") + "\n"
        "Redirect 302 /to-plain " + url("/dav/") + "\n";
    // Builds a chain of twelve redirects: /hop/3 goes to /hop/2 and so on down to the file /hop/0.
    // The ^ and $ keep the rule for /hop/1 from also catching /hop/10.
    for (int i = 1; i <= 12; ++i)
        common += "RedirectMatch 302 ^/hop/" + std::to_string(i) + "$ /hop/" + std::to_string(i - 1) + "\n";

    // Each site carries its name: Apache would otherwise look the address up in the name
    // service at start, and wait for DNS where no /etc/hosts lists 127.0.0.1.
    const std::string named = "  ServerName 127.0.0.1\n";
    // Offers HTTP/2 ahead of HTTP/1.1 on the TLS sites; the plain sites have no such line.
    std::string tls = "  SSLEngine on\n  SSLProtocol -all +TLSv1.2 +TLSv1.3\n  Protocols h2 http/1.1\n";
    // The modules come before the directives that they define. The log format starts with the
    // local port, which tells the sites apart in their one shared log. The extra lines come last,
    // outside the sites, so they act at server level.
    std::string conf =
        "ServerRoot " + d + "\n"
        "ServerName 127.0.0.1\n"
        "PidFile " + d + "/run/httpd.pid\n"
        "DefaultRuntimeDir " + d + "/run\n"
        "Mutex file:" + d + "/run default\n" +
        modules + userLine +
        "Listen 127.0.0.1:" + p + "\nListen 127.0.0.1:" + s + "\nListen 127.0.0.1:" + w + "\nListen 127.0.0.1:" + o + "\n"
        "ErrorLog " + d + "/logs/error.log\nLogLevel warn\n"
        "LogFormat \"%{local}p|%r|%>s|%{Authorization}i|%{Cookie}i\" peer\n"
        "CustomLog " + d + "/logs/access.log peer\n"
        "KeepAlive On\nMaxKeepAliveRequests 0\nKeepAliveTimeout 30\n"
        "StartServers 1\nServerLimit 1\nThreadsPerChild 16\nMaxRequestWorkers 16\n"
        "DavLockDB " + d + "/lock/DavLock\n"
        "SSLSessionCache none\n"
        "<VirtualHost 127.0.0.1:" + p + ">\n" + named + common + "</VirtualHost>\n"
        "<VirtualHost 127.0.0.1:" + s + ">\n" + named + tls + "  SSLCertificateFile " + d + "/server.pem\n"
        "  SSLCertificateKeyFile " + d + "/server.key\n" + common + "</VirtualHost>\n"
        "<VirtualHost 127.0.0.1:" + w + ">\n" + named + tls + "  SSLCertificateFile " + d + "/wrongname.pem\n"
        "  SSLCertificateKeyFile " + d + "/wrongname.key\n" + common + "</VirtualHost>\n"
        "<VirtualHost 127.0.0.1:" + o + ">\n" + named + "  DocumentRoot " + d + "/other\n"
        "  <Directory " + d + "/other>\n    Require all granted\n  </Directory>\n</VirtualHost>\n" +
        extraConfig_;
    writeFile(configFile(), conf);
}

// Starts the script and waits for readiness; returning normally means the server is up. On failure
// it throws and leaves the process to its caller, which calls stop().
void ApachePeer::start() {
    std::string script = source_ + "/tests/peers/apache-webdav";
    std::string conf = configFile();
    std::string out = consoleFile();
    // Apache writes its process id once it holds every port and has read its keys: no
    // file from an earlier try may pass for that.
    ::unlink(pidFile().c_str());
    // The script stops the server when this pipe closes, also when the test process dies.
    pid_ = peer::startWithLifeline(script, {conf}, environ, out, "", lifeline_);
    int status = 0;
    // A port may answer for another process while this server fails to bind it, so
    // the ports count only once the server has written its process id.
    switch (peer::awaitStart(pid_, status, kStartLimit, [&] {
        // The process id is checked first, so no port is tried until Apache has written it. All
        // four ports must then answer.
        return !readFile(pidFile()).empty() && portAnswers(port_) && portAnswers(tlsPort_) &&
               portAnswers(wrongNamePort_) && portAnswers(otherPort_);
    })) {
    case peer::StartWait::kReady: return;
    case peer::StartWait::kStopped: throw std::runtime_error(whyNotStarted("Apache stopped at start", status));
    // The script is still running here and has no wait status, hence the -1.
    case peer::StartWait::kTimedOut:
        throw std::runtime_error(
            whyNotStarted("Apache did not answer within " + std::to_string(kStartLimit.count()) + " s", -1));
    }
}

// Collects the evidence while the folder still exists, as the constructor deletes it once the
// exception passes through.
std::string ApachePeer::whyNotStarted(const std::string& what, int status) const {
    std::string why = what + peer::statusText(status);
    const std::string pid = readFile(pidFile());
    why += pid.empty() ? "\n(it wrote no process id: it did not get through its start)"
                       : "\n(it wrote its process id " + pid.substr(0, pid.find('\n')) + ")";
    why += "\n--- what it wrote at start:\n" + readFile(consoleFile());
    why += "\n--- its error log:\n" + readFile(dir_ + "/logs/error.log");
    // A separate syntax check of the same configuration, which can show a bad directive or a
    // module that does not load even when the logs are empty.
    platform::ProcessResult check = platform::runProcess("/usr/sbin/apache2", {"-t", "-f", configFile()});
    why += "\n--- apache2 -t:\n";
    if (!check.started) why += "/usr/sbin/apache2 could not be run\n";
    else why += check.out + check.err + "(exit status " + std::to_string(check.exitStatus) + ")\n";
    return why;
}

void ApachePeer::stop() { peer::stopWithLifeline(pid_, lifeline_); }

// Accepts each non-empty line; with atLeast 0 it returns what is there at once, without waiting.
std::vector<std::string> ApachePeer::accessLog(size_t atLeast) const {
    return awaitLog([](const std::string&) { return true; }, atLeast);
}

// Reads the whole log again on each pass and filters it afresh, so the result is in log order and
// holds no line twice.
std::vector<std::string> ApachePeer::awaitLog(const std::function<bool(const std::string&)>& match,
                                              size_t atLeast) const {
    const auto deadline = std::chrono::steady_clock::now() + kLogLimit;
    for (;;) {
        std::vector<std::string> lines;
        std::istringstream in(readFile(dir_ + "/logs/access.log"));
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && match(line)) lines.push_back(line);
        // Running out of time is no error: the lines found so far are returned, so a caller must
        // check the count itself. There may also be more than atLeast.
        if (lines.size() >= atLeast || std::chrono::steady_clock::now() > deadline) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace vttest
