/*
 * Runs a real sshd out of a temporary folder. The constructor prepares the folder, the host key
 * and the data folder, then calls start() on fresh ports until ssh-keyscan gets a host key, which
 * the known-hosts methods use afterwards. Files made for a test are handed to the test user,
 * because the sessions run under that account. Session processes are found by walking the process
 * tree down from the listener's pid, so the signal methods and stop() depend on the listener still
 * being there when they look.
 */
#include "support/SshdPeer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/foundation/Process.h"
#include "support/PeerProcess.h"

namespace vttest {

namespace fs = std::filesystem;

namespace {

using peer::freePort;
using peer::readFile;
using peer::run;
using peer::writeFile;

// Returns a copy because getpwnam may reuse its static storage at the next call. The string
// members still point into that storage, so only the numeric ids should be kept.
passwd testUser() {
    passwd* pw = ::getpwnam(SshdPeer::kUser);
    if (!pw)
        throw std::runtime_error(std::string("the SFTP test user ") + SshdPeer::kUser +
                                 " is missing: run scripts/setup");
    return *pw;
}

// lchown changes a symbolic link itself and not its target, so makeLink() can use this for a link
// that points nowhere.
void chownToUser(const std::string& path) {
    passwd pw = testUser();
    if (::lchown(path.c_str(), pw.pw_uid, pw.pw_gid) != 0) throw std::runtime_error("cannot chown " + path);
}

// The parent of every process, from /proc.
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Only names that are numbers throughout are processes: "1234" passes, while "self" stops
        // the conversion at its first letter and is skipped.
        if (!end || *end || pid <= 0) continue;
        std::string stat = readFile("/proc/" + std::string(e->d_name) + "/stat");
        // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // Starting after the last parenthesis keeps the fields aligned: "42 (a) b) S 7" leaves " S
        // 7", so the state is S and the parent is 7.
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        out[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
    }
    ::closedir(d);
    return out;
}

}  // namespace

SshdPeer::SshdPeer() : SshdPeer(Options()) {}

SshdPeer::SshdPeer(Options options) : options_(std::move(options)) {
    dir_ = peer::makeTempFolder("/tmp/vantora-sshd.XXXXXX");
    data_ = dir_ + "/data";
    // The destructor does not run when a constructor throws, so the handler below has to stop the
    // server and remove the folder itself.
    try {
        // Called only for its exception: a missing test user is reported before a key is made or a
        // server started.
        testUser();
        // The sessions run as the test user: they must reach the data folder.
        ::chmod(dir_.c_str(), 0755);
        fs::create_directories(data_);
        ::chmod(data_.c_str(), 0755);
        chownToUser(data_);
        const std::string key = dir_ + "/host_key";
        run("/usr/bin/ssh-keygen", {"-q", "-t", options_.hostKeyType, "-N", "", "-C", "vantora-test-host", "-f", key});
        // A port found free may be taken before sshd binds it: then try another.
        for (int attempt = 1;; ++attempt) {
            port_ = freePort();
            try {
                start();
                break;
            } catch (const std::runtime_error& e) {
                stop();
                // Only a taken port is worth another attempt, and the fifth failure is final. The
                // text searched for is sshd's own message, which whyNotStarted() copies from the
                // log into the exception.
                if (attempt >= 5 || std::string(e.what()).find("Address already in use") == std::string::npos) throw;
            }
        }
    } catch (...) {
        stop();
        peer::removeFolder(dir_);
        throw;
    }
}

SshdPeer::~SshdPeer() {
    // The server and its sessions go first, so that none of them still writes into the folder
    // while it is being deleted. The file system calls below report through ec, as a destructor
    // must not throw.
    stop();
    std::error_code ec;
    // A test may have left a folder without permissions.
    for (auto it = fs::recursive_directory_iterator(dir_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    fs::remove_all(dir_, ec);
}

std::string SshdPeer::password() {
    std::string text = readFile(kPasswordFile);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // A file that holds nothing but line ends counts as having no password.
    if (text.empty())
        throw std::runtime_error(std::string("no password in ") + kPasswordFile + ": run scripts/setup as root");
    return text;
}

void SshdPeer::makeFile(const std::string& relative, const std::string& content) const {
    const std::string path = localPath(relative);
    writeFile(path, content);
    chownToUser(path);
}

void SshdPeer::makeFolder(const std::string& relative) const {
    const std::string path = localPath(relative);
    // Missing parent folders are created too, but only the last one is handed to the test user:
    // for "a/b", a new "a" keeps the test process as its owner.
    fs::create_directories(path);
    chownToUser(path);
}

void SshdPeer::makeLink(const std::string& relative, const std::string& target) const {
    const std::string path = localPath(relative);
    // The target is stored as given and need not exist; a relative one is resolved from the link's
    // own folder, not from data_.
    fs::create_symlink(target, path);
    chownToUser(path);
}

std::string SshdPeer::knownHostsLine() const { return hostKeyLine_; }

void SshdPeer::writeKnownHosts(const std::string& file) const {
    fs::create_directories(fs::path(file).parent_path());
    writeFile(file, hostKeyLine_ + "\n", 0600);
}

void SshdPeer::writeKnownHostsWithOtherKey(const std::string& file, const std::string& keyType) const {
    const std::string key = dir_ + "/other_key_" + keyType;
    std::error_code ec;
    // ssh-keygen asks before it overwrites a key, so files left by an earlier call with the same
    // type are removed first.
    fs::remove(key, ec);
    fs::remove(key + ".pub", ec);
    run("/usr/bin/ssh-keygen", {"-q", "-t", keyType, "-N", "", "-C", "other", "-f", key});
    std::istringstream pub(readFile(key + ".pub"));
    std::string type, base64;
    // A public key file holds type, key and comment; the first two go behind the server's address
    // and the comment is dropped.
    pub >> type >> base64;
    fs::create_directories(fs::path(file).parent_path());
    writeFile(file, "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + base64 + "\n", 0600);
}

std::string SshdPeer::log() const { return readFile(dir_ + "/sshd.log"); }

void SshdPeer::start() {
    const std::string d = dir_;
    std::string auth = options_.keyboardInteractiveOnly ? "PasswordAuthentication no\n" : "PasswordAuthentication yes\n";
    // For most keywords sshd keeps the first value it reads. Lines from extraConfig come last, so
    // they can add settings or open a Match block but generally do not replace a value set here.
    const std::string conf =
        "ListenAddress 127.0.0.1\n"
        "Port " + std::to_string(port_) + "\n"
        "HostKey " + d + "/host_key\n"
        "PidFile none\n"
        "LogLevel " + options_.logLevel + "\n"
        "UsePAM yes\n"
        "AllowUsers " + kUser + "\n"
        "PermitRootLogin no\n" + auth +
        "KbdInteractiveAuthentication yes\n"
        "PubkeyAuthentication no\n"
        "HostbasedAuthentication no\n"
        "StrictModes no\n"
        "UseDNS no\n"
        "MaxStartups 64\n"
        "AllowTcpForwarding no\n"
        "AllowAgentForwarding no\n"
        "AllowStreamLocalForwarding no\n"
        "X11Forwarding no\n"
        "PermitTunnel no\n"
        "PermitTTY no\n"
        "GatewayPorts no\n"
        "PrintMotd no\n"
        "Subsystem sftp internal-sftp\n"
        "ForceCommand internal-sftp -d " + data_ + "\n" +
        options_.extraConfig;
    writeFile(d + "/sshd_config", conf);
    // sshd needs its privilege-separation folder, which the package does not create.
    ::mkdir("/run/sshd", 0755);
    ::chmod("/run/sshd", 0755);

    const std::string logFile = d + "/sshd.log";
    const std::string configFile = d + "/sshd_config";
    // The server ends with the test process, even when that dies.
    pid_ = peer::startTied("/usr/sbin/sshd", {"-D", "-e", "-f", configFile}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                           logFile);
    int status = 0;
    switch (peer::awaitStart(
        pid_, status, kStartLimit,
        [&] {
            // A key scan proves more than an open port: the server has to get through the SSH
            // greeting and show its key.
            platform::ProcessResult scan =
                platform::runProcess("/usr/bin/ssh-keyscan", {"-T", "5", "-p", std::to_string(port_), "127.0.0.1"});
            // Trying again cannot help if the tool itself does not start, so this ends the wait at
            // once.
            if (!scan.started)
                throw std::runtime_error("/usr/bin/ssh-keyscan could not be run (install openssh-client)");
            std::istringstream lines(scan.out);
            for (std::string line; std::getline(lines, line);) {
                // Blank lines and comments are passed over, and the first key line is kept for the
                // known-hosts files. Without one the answer is false and the wait goes on.
                if (line.empty() || line[0] == '#') continue;
                hostKeyLine_ = line;
                return true;
            }
            return false;
        },
        std::chrono::milliseconds(20))) {
    case peer::StartWait::kReady: return;
    case peer::StartWait::kStopped: throw std::runtime_error(whyNotStarted("sshd stopped at start", status));
    case peer::StartWait::kTimedOut:
        throw std::runtime_error(
            whyNotStarted("sshd did not answer within " + std::to_string(kStartLimit.count()) + " s", -1));
    }
}

// Gathers the evidence while the folder still exists, since the constructor deletes it on failure.
// Running sshd -t checks the configuration and host key again and often names the faulty setting.
std::string SshdPeer::whyNotStarted(const std::string& what, int status) const {
    std::string why = what + peer::statusText(status);
    why += "\n--- what it wrote:\n" + log();
    platform::ProcessResult check = platform::runProcess("/usr/sbin/sshd", {"-t", "-f", dir_ + "/sshd_config"});
    why += "\n--- sshd -t:\n";
    if (!check.started) why += "/usr/sbin/sshd could not be run (install openssh-server)\n";
    else why += check.out + check.err + "(exit status " + std::to_string(check.exitStatus) + ")\n";
    return why;
}

// Walks from the listener to its children and on to theirs, because sshd may use several processes
// for one connection. With 101 a child of 100 and 102 a child of 101, listener 100 gives 101 and
// 102. The listener is left out, and the result is a snapshot.
std::vector<pid_t> SshdPeer::sessionPids() const {
    std::vector<pid_t> out;
    if (pid_ <= 0) return out;
    const std::map<pid_t, pid_t> all = parents();
    std::vector<pid_t> frontier = {pid_};
    while (!frontier.empty()) {
        pid_t p = frontier.back();
        frontier.pop_back();
        for (const auto& [child, parent] : all)
            if (parent == p) {
                out.push_back(child);
                frontier.push_back(child);
            }
    }
    return out;
}

// The count is of processes found, not of connections, and includes any that ended before the
// signal reached them.
size_t SshdPeer::signalSessions(int signal) const {
    std::vector<pid_t> pids = sessionPids();
    for (pid_t p : pids) ::kill(p, signal);
    return pids.size();
}

// Stopped sessions keep their connections open but answer nothing until continueSessions(); the
// listener itself is not stopped.
size_t SshdPeer::stopSessions() const { return signalSessions(SIGSTOP); }
size_t SshdPeer::continueSessions() const { return signalSessions(SIGCONT); }
size_t SshdPeer::killSessions() const { return signalSessions(SIGKILL); }

void SshdPeer::stop() {
    if (pid_ <= 0) return;
    // The listener does not end the sessions it started: those go first.
    std::vector<pid_t> sessions = sessionPids();
    // The pids must be collected while the listener lives: once it is gone its children get
    // another parent and the walk no longer finds them. SIGKILL also ends sessions that
    // stopSessions() has frozen.
    for (pid_t p : sessions) ::kill(p, SIGKILL);
    peer::stop(pid_, 500);
}

}  // namespace vttest
