/*
 * Runs a real FTP server, proftpd, vsftpd or pure-ftpd, on loopback with certificates made for the
 * test. The constructor makes the certificates once, then for each attempt picks ports and writes
 * the configuration of the chosen kind, which also sets the program and arguments that start()
 * runs. start() returns when the server's ports answer and otherwise throws with the server's log
 * in the message. The constructor reads that message to tell a port clash, which it retries with
 * new ports, from a failure it passes on.
 */
#include "support/FtpPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/foundation/Process.h"
#include "support/PeerProcess.h"

namespace vttest {

namespace fs = std::filesystem;

namespace {

// Where scripts/setup unpacks the servers that cannot be installed next to proftpd.
const std::string kPeers = "/var/lib/vantora-peers";

// Tells whether the port is free at this moment only: the socket is closed again, so another
// process may take the port before the server does. SO_REUSEADDR lets a port count as free when
// only old connections in TIME_WAIT still use it.
bool canBind(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

using peer::freePort;
using peer::portAnswers;
using peer::readFile;
using peer::run;
using peer::writeFile;

// A first port from which `count` ports in a row are free now.
int freePortRange(int count) {
    // Each attempt starts from a new base, so one taken port does not block the search; after 200
    // attempts it gives up.
    for (int attempt = 0; attempt < 200; ++attempt) {
        int base = freePort();
        // Skips a base whose range would run past the last port: with count 8, base 65530 gives
        // 65538 and is dropped.
        if (base + count > 65535) continue;
        bool all = true;
        // The base came from freePort(), so the check starts one above it. For base 40000 and
        // count 8 it tries 40001 to 40007 and stops at the first one taken.
        for (int p = base + 1; p < base + count && all; ++p) all = canBind(p);
        if (all) return base;
    }
    throw std::runtime_error("no free range of loopback ports");
}

// Giving a file to another user needs root, so the peers that call this can be set up only by a
// privileged test run.
void chownTo(const std::string& path, uid_t uid, gid_t gid) {
    if (::chown(path.c_str(), uid, gid) != 0) throw std::runtime_error("chown failed for " + path);
}

}  // namespace

FtpPeer::FtpPeer(Kind kind, const Options& options) : kind_(kind), options_(options) {
    dir_ = peer::makeTempFolder("/tmp/vantora-ftp.XXXXXX");
    try {
        // The servers' unprivileged processes must reach the folder.
        ::chmod(dir_.c_str(), 0755);
        makeCertificates();
        for (int attempt = 1;; ++attempt) {
            port_ = freePort();
            // Only proftpd gets a second port, for TLS from the first byte. Zero means there is
            // none, and start() then waits for port_ alone.
            implicitPort_ = kind_ == kProFtpd ? freePort() : 0;
            while (implicitPort_ == port_) implicitPort_ = freePort();
            passiveLow_ = freePortRange(8);
            // Both ends are included, so a low port of 40000 gives 40000 to 40007, the eight ports
            // just checked.
            passiveHigh_ = passiveLow_ + 7;
            if (kind_ == kProFtpd) writeProFtpd();
            else if (kind_ == kVsftpd) writeVsftpd();
            else writePureFtpd();
            try {
                start();
                break;
            } catch (const std::runtime_error& e) {
                // The failed server is stopped before new ports are chosen and its configuration
                // is written again; the folder and certificates stay. Only a message containing
                // "in use" leads to another try, and the fifth failure is passed on whatever its
                // text.
                stop();
                // A port found free may have been taken meanwhile (tests run in parallel).
                if (attempt >= 5 || std::string(e.what()).find("in use") == std::string::npos) throw;
            }
        }
    } catch (...) {
        // No destructor runs after a constructor throws, so this handler has to stop the server
        // and remove the folder. After a failed start it is the second call to stop().
        stop();
        peer::removeFolder(dir_);
        throw;
    }
}

FtpPeer::~FtpPeer() {
    stop();
    peer::removeFolder(dir_);
}

// Joins the logs of the different kinds: system.log and tls.log are named in the proftpd
// configuration, vsftpd.log in that of vsftpd, and console.log is set for whichever server runs.
// The constructor's search for "in use" depends on this text being in the exception.
std::string FtpPeer::log() const {
    return readFile(dir_ + "/console.log") + readFile(dir_ + "/system.log") + readFile(dir_ + "/tls.log") +
           readFile(dir_ + "/vsftpd.log");
}

void FtpPeer::makeCertificates() {
    const std::string openssl = "/usr/bin/openssl";
    const std::string d = dir_;
    run(openssl, {"req", "-x509", "-days", "2", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Vantora FTP Test CA",
                  "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-addext", "basicConstraints=critical,CA:TRUE",
                  "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    run(openssl, {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", d + "/server.key",
                  "-out", d + "/server.csr"});
    writeFile(d + "/server.ext",
              std::string("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                          "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1") +
                  (options_.certificateForIpOnly ? "\n" : ",DNS:localhost\n"));
    run(openssl, {"x509", "-req", "-days", "2", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                  "-CAcreateserial", "-extfile", d + "/server.ext", "-out", d + "/server.pem"});
    ::chmod((d + "/server.key").c_str(), 0600);
    // The certificate and its key in one file, the form in which pure-ftpd takes them through its
    // -2 option. It holds a private key, hence mode 0600.
    writeFile(d + "/certkey.pem", readFile(d + "/server.pem") + readFile(d + "/server.key"), 0600);
}

void FtpPeer::writeProFtpd() {
    const std::string d = dir_;
    home_ = d + "/home/" + kUser;
    fs::create_directories(home_);
    // The same numeric ids stand in the password record below. The server acts as that user after
    // sign-in, so uploads need the home folder to belong to it.
    chownTo(home_, 65534, 65534);
    // openssl ends the hash with a newline. The record below takes only the text before it, since
    // a line break would split the record in two.
    const std::string hash = run("/usr/bin/openssl", {"passwd", "-6", kPassword});
    writeFile(d + "/ftpd.passwd",
              std::string(kUser) + ":" + hash.substr(0, hash.find('\n')) + ":65534:65534::" + home_ + ":/bin/false\n",
              0600);
    writeFile(d + "/ftpd.group", "nogroup:x:65534:\n");
    const std::string overwrite = options_.allowOverwrite ? "on" : "off";
    // The Global block applies to both servers. The main one on port_ speaks plain FTP and goes
    // over to TLS on request, as TLSRequired is off; the virtual host on implicitPort_ expects TLS
    // at once.
    writeFile(d + "/proftpd.conf",
              "ServerType standalone\n"
              "DefaultAddress 127.0.0.1\n"
              "SocketBindTight on\n"
              "Port " + std::to_string(port_) + "\n"
              "UseIPv6 off\nUseReverseDNS off\n"
              "PidFile " + d + "/proftpd.pid\n"
              "ScoreboardFile " + d + "/proftpd.scoreboard\n"
              "DelayTable none\nWtmpLog off\n"
              "SystemLog " + d + "/system.log\n"
              "TransferLog none\n"
              "User nobody\nGroup nogroup\n"
              "MaxInstances 200\n"
              "ModulePath /usr/lib/proftpd\nLoadModule mod_tls.c\n"
              "<Global>\n"
              "  AuthOrder mod_auth_file.c\n"
              "  AuthUserFile " + d + "/ftpd.passwd\n"
              "  AuthGroupFile " + d + "/ftpd.group\n"
              "  RequireValidShell off\n"
              "  AllowOverwrite " + overwrite + "\n"
              "  AllowStoreRestart on\n"
              "  UseEncoding on\n"
              "  PassivePorts " + std::to_string(passiveLow_) + " " + std::to_string(passiveHigh_) + "\n"
              "  TLSEngine on\n"
              "  TLSProtocol TLSv1.2 TLSv1.3\n"
              "  TLSRSACertificateFile " + d + "/server.pem\n"
              "  TLSRSACertificateKeyFile " + d + "/server.key\n"
              "  TLSVerifyClient off\n"
              "  TLSRequired off\n"
              "  TLSLog " + d + "/tls.log\n"
              "</Global>\n"
              "<VirtualHost 127.0.0.1>\n"
              "  Port " + std::to_string(implicitPort_) + "\n"
              "  TLSOptions UseImplicitSSL\n"
              "</VirtualHost>\n");
    program_ = "/usr/sbin/proftpd";
    // With -n the server stays in the foreground, so the process that was started is the server
    // itself and can be watched and stopped by its pid.
    args_ = {"-n", "-c", d + "/proftpd.conf"};
}

void FtpPeer::writeVsftpd() {
    const std::string d = dir_;
    // The anonymous root and the chroot folder are root's; the data goes in /pub.
    home_ = d + "/anon";
    fs::create_directories(home_ + "/pub");
    fs::create_directories(d + "/empty");
    ::chmod(home_.c_str(), 0755);
    passwd* ftp = ::getpwnam("ftp");
    if (!ftp) throw std::runtime_error("user ftp missing (scripts/setup installs proftpd-basic, which makes it)");
    // Anonymous sessions run as the user ftp, so this folder must be theirs for uploads to work.
    chownTo(home_ + "/pub", ftp->pw_uid, ftp->pw_gid);
    // With implicit_ssl the one listening port expects TLS from the first byte, so no second port
    // is needed. require_ssl_reuse makes the server refuse a data connection that does not resume
    // the TLS session of the control connection. background=NO keeps the started process the
    // server itself.
    std::string conf =
        "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n"
        "listen_port=" + std::to_string(port_) + "\n"
        "background=NO\n"
        "anonymous_enable=YES\nanon_root=" + home_ + "\nno_anon_password=YES\n"
        "anon_upload_enable=YES\nanon_mkdir_write_enable=YES\nanon_other_write_enable=YES\nanon_umask=022\n"
        "write_enable=YES\nftp_username=ftp\nlocal_enable=NO\n"
        "pasv_min_port=" + std::to_string(passiveLow_) + "\npasv_max_port=" + std::to_string(passiveHigh_) + "\n"
        "secure_chroot_dir=" + d + "/empty\nnopriv_user=nobody\ntcp_wrappers=NO\n"
        "ssl_enable=YES\nimplicit_ssl=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n"
        "require_ssl_reuse=YES\n"
        "rsa_cert_file=" + d + "/server.pem\nrsa_private_key_file=" + d + "/server.key\n"
        "xferlog_enable=NO\nlog_ftp_protocol=YES\nvsftpd_log_file=" + d + "/vsftpd.log\n"
        "max_clients=200\nmax_per_ip=200\n";
    // Zero or less leaves the server's own idle limit in force.
    if (options_.idleSeconds > 0) conf += "idle_session_timeout=" + std::to_string(options_.idleSeconds) + "\n";
    writeFile(d + "/vsftpd.conf", conf, 0600);
    program_ = kPeers + "/vsftpd/usr/sbin/vsftpd";
    args_ = {d + "/vsftpd.conf"};
}

void FtpPeer::writePureFtpd() {
    const std::string d = dir_;
    home_ = d + "/home";
    fs::create_directories(home_);
    chownTo(home_, 65534, 65534);
    // A SHA-512 crypt hash: pure-pw's own (argon2) makes every sign-in take seconds.
    const std::string hash = run("/usr/bin/openssl", {"passwd", "-6", kPassword});
    // The "/./" after the home folder tells pure-ftpd to confine the user to it, so clients see
    // that folder as the root.
    writeFile(d + "/p.passwd",
              std::string(kUser) + ":" + hash.substr(0, hash.find('\n')) + ":65534:65534::" + home_ +
                  "/./::::::::::::\n",
              0600);
    const std::string bin = kPeers + "/pure-ftpd/usr";
    // The server reads the indexed database and not the text file, so it has to be built after the
    // record is written and before the start.
    run(bin + "/bin/pure-pw", {"mkdb", d + "/p.pdb", "-f", d + "/p.passwd"});
    program_ = bin + "/sbin/pure-ftpd";
    // With -Y 1 the port takes both plain and TLS sessions. The passive range is written with a
    // colon here, unlike the two separate values of the other servers.
    args_ = {"-S", "127.0.0.1," + std::to_string(port_),
             "-p", std::to_string(passiveLow_) + ":" + std::to_string(passiveHigh_),
             "-l", "puredb:" + d + "/p.pdb", "-E", "-H", "-4", "-Y", "1", "-2", d + "/certkey.pem",
             "-g", d + "/pure.pid", "-c", "200", "-C", "200"};
}

void FtpPeer::start() {
    // Checked first so that a server that was not installed gives a clear message and not just a
    // child that ends at once.
    if (::access(program_.c_str(), X_OK) != 0)
        throw std::runtime_error(program_ + " is missing: run scripts/setup");
    // The server ends with the test process, also when that dies.
    pid_ = peer::startTied(program_, args_, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, dir_ + "/console.log");
    int status = 0;
    // proftpd counts as ready only when both of its ports answer, so a test may use either one as
    // soon as the constructor returns.
    switch (peer::awaitStart(pid_, status, std::chrono::seconds(60), [&] {
        return portAnswers(port_) && (implicitPort_ == 0 || portAnswers(implicitPort_));
    })) {
    case peer::StartWait::kReady: return;
    case peer::StartWait::kStopped:
        throw std::runtime_error(program_ + " stopped at start" + peer::statusText(status) + ":\n" + log());
    case peer::StartWait::kTimedOut: throw std::runtime_error(program_ + " did not answer within 60 s:\n" + log());
    }
}

void FtpPeer::stop() { peer::stop(pid_); }

}  // namespace vttest
