/*
 * Runs an S3 server as a child process and, for the fake, steers it over HTTP. A derived
 * constructor makes the certificates when TLS is on and then calls start(), which blocks until the
 * child has printed its port; url() is useful only from then on. The temporary folder, the child's
 * pid and the pipe's write end belong to the base class, which stops the process before it removes
 * the folder. Each S3Fake operation is a JSON command posted to /__control, and its results are
 * read from the JSON reply.
 */
#include "support/S3Peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/foundation/Process.h"
#include "platform/netkit/HttpComponent.h"
#include "support/PeerProcess.h"

extern char** environ;

namespace vttest {

namespace fs = std::filesystem;

namespace {

using peer::readFile;
using peer::run;
using peer::sourceDir;
using peer::writeFile;

// The Node that scripts/setup chose: its own copy when the system's is older than 20.
std::string nodeProgram(const std::string& peers) {
    const std::string own = peers + "/.node/bin/node";
    // An executable private copy wins without any version check here; otherwise /usr/local/bin
    // comes before /usr/bin.
    if (::access(own.c_str(), X_OK) == 0) return own;
    for (const char* dir : {"/usr/local/bin", "/usr/bin"}) {
        const std::string path = std::string(dir) + "/node";
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    throw std::runtime_error("No node program: run scripts/setup");
}

// Turns three bytes into four characters and pads the rest: "Ma" gives "TWE=", "M" gives "TQ==".
// The uint8_t casts keep bytes from 0x80 up from being sign-extended over their neighbours' bits.
std::string base64(const std::string& data) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size() because size() - 2 would wrap around for strings shorter than two
    // bytes.
    for (; i + 2 < data.size(); i += 3) {
        uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += table[(n >> s) & 63];
    }
    if (i < data.size()) {
        uint32_t n = uint8_t(data[i]) << 16;
        if (i + 1 < data.size()) n |= uint8_t(data[i + 1]) << 8;
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
        out += i + 1 < data.size() ? table[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Collects six bits per character and emits a byte once eight are there. For "TWE=" that is 'M'
// after W and 'a' after E; the two bits left over are dropped. Characters outside the alphabet,
// '=' included, are skipped. Old bits shifted out of acc were already emitted, so long input does
// no harm.
std::string unbase64(const std::string& text) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else continue;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace

S3Server::S3Server(bool tls) : tls_(tls) {
    dir_ = peer::makeTempFolder("/tmp/vantora-s3.XXXXXX");
}

S3Server::~S3Server() {
    stop();
    peer::removeFolder(dir_);
}

std::string S3Server::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void S3Server::makeCertificates() {
    const std::string openssl = "/usr/bin/openssl";
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    // Adds the options for a new unencrypted EC key to both requests; the signing step below makes
    // no key and goes without them.
    auto with = [&](std::vector<std::string> a) {
        a.insert(a.end(), ec.begin(), ec.end());
        return a;
    };
    run(openssl, with({"req", "-x509", "-days", "2", "-subj", "/CN=Vantora S3 Test CA", "-keyout", dir_ + "/ca.key",
                       "-out", dir_ + "/ca.pem", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"}));
    run(openssl, with({"req", "-subj", "/CN=127.0.0.1", "-keyout", dir_ + "/server.key", "-out", dir_ + "/server.csr"}));
    // Clients connect by address, so the IP entry is what their check of the host matches. The
    // wildcard covers a bucket used as a host name, such as vantora-test.s3.localhost.
    writeFile(dir_ + "/server.ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
                                    "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:s3.localhost,DNS:*.s3.localhost\n");
    run(openssl, {"x509", "-req", "-days", "2", "-in", dir_ + "/server.csr", "-CA", dir_ + "/ca.pem", "-CAkey",
                  dir_ + "/ca.key", "-CAcreateserial", "-extfile", dir_ + "/server.ext", "-out", dir_ + "/server.pem"});
}

void S3Server::start(const std::string& program, const std::vector<std::string>& args) {
    const std::string out = dir_ + "/out", err = dir_ + "/err";
    // Truncated listings of the peer need the legacy provider of Node's OpenSSL.
    std::vector<std::string> env = {"NODE_OPTIONS=--openssl-legacy-provider", "HOME=" + dir_};
    // Inherited values of the two variables set above are left out, so the child never sees a name
    // twice.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "NODE_OPTIONS=", 13) != 0 && std::strncmp(*e, "HOME=", 5) != 0) env.push_back(*e);
    // Pointers are taken only once env is complete, since a later push_back could move the
    // strings.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = peer::startWithLifeline(program, args, envp.data(), out, err, lifeline_);
    const std::regex ready("listening on 127\\.0\\.0\\.1:([0-9]+)");
    int status = 0;
    // The wait's condition also stores the port. If the child ends first, pid_ is already -1 when
    // this throws; after a timeout it still runs, and the constructor's handler has to stop it.
    switch (peer::awaitStart(pid_, status, kStartLimit, [&] {
        std::smatch m;
        // Kept in a named string because the match holds iterators into it.
        const std::string said = readFile(out);
        if (!std::regex_search(said, m, ready)) return false;
        port_ = std::stoi(m[1]);
        return true;
    })) {
    case peer::StartWait::kReady: return;
    case peer::StartWait::kStopped:
        throw std::runtime_error(program + " stopped at start" + peer::statusText(status) + ":\n" + readFile(out) +
                                 readFile(err));
    case peer::StartWait::kTimedOut:
        throw std::runtime_error(program + " did not start:\n" + readFile(out) + readFile(err));
    }
}

// Can be called repeatedly: the first call leaves both members at -1, and later ones do nothing.
void S3Server::stop() { peer::stopWithLifeline(pid_, lifeline_); }

S3Peer::S3Peer(bool tls) : S3Server(tls) {
    try {
        const std::string peers = sourceDir() + "/tests/peers";
        if (!fs::exists(peers + "/node_modules/@20minutes/s3rver"))
            throw std::runtime_error("The S3 peer is not installed in " + peers + ": run scripts/setup");
        std::vector<std::string> args = {peers + "/s3rver-start.js", dataDir(), "0"};
        if (tls) {
            makeCertificates();
            args.push_back(dir_ + "/server.key");
            args.push_back(dir_ + "/server.pem");
        }
        start(nodeProgram(peers), args);
    } catch (...) {
        // Also closes the pipe when the spawn itself failed and there is no pid. The base
        // destructor repeats both steps as the exception leaves, which has no further effect.
        stop();
        peer::removeFolder(dir_);
        throw;
    }
}

S3Peer::~S3Peer() = default;

S3Fake::S3Fake(bool tls) : S3Server(tls) {
    try {
        std::vector<std::string> args = {sourceDir() + "/tests/fakes/s3fake.py", dir_ + "/data", "0"};
        if (tls) {
            makeCertificates();
            args.push_back(dir_ + "/server.key");
            args.push_back(dir_ + "/server.pem");
        }
        start("/usr/bin/python3", args);
    } catch (...) {
        stop();
        peer::removeFolder(dir_);
        throw;
    }
}

S3Fake::~S3Fake() = default;

std::string S3Fake::control(const std::string& command) const {
    platform::netkit::HttpComponent http;
    // The server's certificate is signed by the test authority made for this folder, so each new
    // component has to be told about it.
    if (tls_) http.config("SSLCAFile=" + caFile());
    http.post(url("/__control"), command, "application/json");
    return http.transferredData();
}

void S3Fake::setPlan(const std::vector<std::string>& rules) {
    // Rules are joined as raw text, so each must be a complete JSON object: two give [a,b], none
    // gives [], an empty plan.
    std::string list = "[";
    for (size_t i = 0; i < rules.size(); ++i) list += (i ? "," : "") + rules[i];
    control("{\"op\":\"plan\",\"rules\":" + list + "]}");
}

std::vector<std::string> S3Fake::journal() const {
    // A reply that is not JSON or has no list of lines throws, so it cannot pass for an empty
    // journal.
    return nlohmann::json::parse(control("{\"op\":\"journal\"}"))["lines"].get<std::vector<std::string>>();
}

void S3Fake::clearJournal() { control("{\"op\":\"clear\"}"); }

void S3Fake::putObject(const std::string& bucket, const std::string& key, const std::string& content) {
    // Content goes as base64 because JSON strings must be UTF-8 and an object may hold any bytes.
    // Bucket and key are sent as they are, so dump() throws if they are not valid UTF-8.
    nlohmann::json cmd = {{"op", "put"}, {"bucket", bucket}, {"key", key}, {"data", base64(content)}};
    control(cmd.dump());
}

std::vector<std::pair<std::string, std::string>> S3Fake::objects(const std::string& bucket) const {
    nlohmann::json cmd = {{"op", "objects"}, {"bucket", bucket}};
    std::vector<std::pair<std::string, std::string>> out;
    // The reply needs a name to outlive the loop, which walks a reference into it.
    const nlohmann::json reply = nlohmann::json::parse(control(cmd.dump()));
    for (const auto& o : reply["objects"])
        out.emplace_back(o[0].get<std::string>(), unbase64(o[1].get<std::string>()));
    return out;
}

int S3Fake::openUploads() const { return nlohmann::json::parse(control("{\"op\":\"uploads\"}"))["count"].get<int>(); }

std::vector<std::string> S3Fake::arrivals() const {
    return nlohmann::json::parse(control("{\"op\":\"arrivals\"}"))["lines"].get<std::vector<std::string>>();
}

void S3Fake::holdRequests(const std::string& queryText, int count, int let) {
    nlohmann::json cmd = {{"op", "hold"}, {"query", queryText}, {"count", count}};
    // A negative value is not sent at all, leaving the choice to the fake.
    if (let >= 0) cmd["let"] = let;
    control(cmd.dump());
}

void S3Fake::releaseHeld() { control("{\"op\":\"release\"}"); }

int S3Fake::heldRequests() const { return nlohmann::json::parse(control("{\"op\":\"held\"}"))["held"].get<int>(); }

// Reads another field of the same command as heldRequests(); two calls are two separate snapshots.
bool S3Fake::gathered() const {
    return nlohmann::json::parse(control("{\"op\":\"held\"}"))["gathered"].get<bool>();
}

}  // namespace vttest
