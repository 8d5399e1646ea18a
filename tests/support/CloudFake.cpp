/*
 * Runs a Python cloud service as a child process and steers it from the test over a plain HTTP
 * control port. The constructor makes the certificates first, because their paths go on the
 * service's command line, then starts it and polls its console file until a READY line gives the
 * three ports. The URL helpers are of use only after that, since they build on those ports. The
 * other calls turn their arguments into JSON and go through control(). The temporary folder holds
 * certificates and console output and outlives the child.
 */
#include "support/CloudFake.h"

#include "support/PeerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/foundation/Process.h"
#include "platform/netkit/HttpComponent.h"

extern char** environ;

namespace vttest {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, which start() takes as no READY line yet and
// polls again.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Throws both when the program cannot be started and when it exits with a nonzero status, so a
// later openssl step never works on files that a failed one left behind.
void run(const std::string& program, const std::vector<std::string>& args) {
    platform::ProcessResult r = platform::runProcess(program, args);
    if (!r.started || r.exitStatus != 0)
        throw std::runtime_error(program + " failed: " + r.out + r.err);
}

}  // namespace

CloudFake::CloudFake(const std::string& service, const std::vector<std::string>& extraArgs) {
    std::string tmpl = (fs::temp_directory_path() / "vantora-cloudfake.XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own mutable
    // buffer.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    try {
        makeCertificates();
        start(service, extraArgs);
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the child and the
        // folder are cleaned up here. The error_code overload keeps a failed removal from
        // replacing the original exception.
        stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
        throw;
    }
}

CloudFake::~CloudFake() {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string CloudFake::apiUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(apiPort_) + path;
}
std::string CloudFake::contentUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(contentPort_) + path;
}
std::string CloudFake::controlUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(controlPort_) + path;
}

void CloudFake::makeCertificates() {
    const std::string openssl = "/usr/bin/openssl";
    const std::string d = dir_;
    run(openssl, {"req", "-x509", "-days", "2", "-subj", "/CN=Vantora Cloud Test CA", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    run(openssl, {"req", "-subj", "/CN=127.0.0.1", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", d + "/server.key", "-out", d + "/server.csr"});
    writeFile(d + "/server.ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                 "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n");
    run(openssl, {"x509", "-req", "-days", "2", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                  "-CAcreateserial", "-extfile", d + "/server.ext", "-out", d + "/server.pem"});
}

void CloudFake::start(const std::string& service, const std::vector<std::string>& extraArgs) {
    const std::string python = "/usr/bin/python3";
    const std::string script = peer::sourceDir() + "/tests/fakes/cloudfake/services.py";
    const std::string out = dir_ + "/console.log";
    int pipeFds[2];
    // Close-on-exec keeps the write end out of the child. If the child held a copy, closing
    // lifeline_ would never give it end of file on standard input.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    lifeline_ = pipeFds[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard error joins the console file, so a Python traceback ends up in the exceptions
    // below. Descriptor 1 has to be opened before it is duplicated.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The -u switch turns off Python's output buffering; without it the READY line could stay in
    // the child while this side waits for it.
    std::vector<std::string> args = {python, "-u", script, "--service", service, "--cert", dir_ + "/server.pem",
                                     "--key", dir_ + "/server.key"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // argv points into the strings of args, so args must not change from here until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[0]);
    // posix_spawn returns the error number itself and leaves the pid unspecified on failure, so
    // pid_ is reset before stop() can signal it.
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + python + ": " + std::strerror(rc));
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    for (;;) {
        const std::string console = readFile(out);
        size_t at = console.find("READY ");
        // The newline shows that the whole line has arrived. Without that check, "control=4187"
        // read halfway through "control=41873" would pass as a complete port.
        if (at != std::string::npos && console.find('\n', at) != std::string::npos) {
            if (std::sscanf(console.c_str() + at, "READY api=%d content=%d control=%d", &apiPort_, &contentPort_,
                            &controlPort_) == 3)
                return;
            throw std::runtime_error("the cloud fake wrote a READY line without its ports:\n" + console);
        }
        int status = 0;
        // This call reaps the child, so its pid may be reused; clearing pid_ keeps stop() from
        // signalling another process.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the cloud fake stopped at start:\n" + readFile(out));
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the cloud fake did not start:\n" + readFile(out));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void CloudFake::stop() {
    if (lifeline_ >= 0) ::close(lifeline_);
    lifeline_ = -1;
    // A kill with pid -1 would reach every process the user may signal, and 0 the whole process
    // group, so neither value may get past here.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // The child gets up to 1000 waits of 10 ms, about ten seconds, to end by itself before
    // SIGKILL.
    for (int i = 0; i < 1000; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// A null body is sent as an empty one without a content type. An empty reply becomes JSON null,
// because parsing an empty text would throw.
nlohmann::json CloudFake::control(const std::string& method, const std::string& path,
                                  const nlohmann::json& body) const {
    platform::netkit::HttpComponent k;
    k.request(method, controlUrl(path), body.is_null() ? "" : body.dump(), body.is_null() ? "" : "application/json");
    if (k.transferredData().empty()) return nullptr;
    return nlohmann::json::parse(k.transferredData());
}

nlohmann::json CloudFake::seed(const nlohmann::json& tree) const {
    return control("POST", "/seed", nlohmann::json{{"tree", tree}});
}

void CloudFake::addTokens(const std::vector<std::string>& access, const std::vector<std::string>& refresh) const {
    control("POST", "/tokens", nlohmann::json{{"access", access}, {"refresh", refresh}});
}

void CloudFake::setRefreshBehaviour(bool rotate, bool omitRefreshToken) const {
    control("POST", "/tokens", nlohmann::json{{"rotate", rotate}, {"omit_refresh_token", omitRefreshToken}});
}

void CloudFake::removeElsewhere(const std::string& path, bool trash) const {
    control("POST", "/remove", nlohmann::json{{"path", path}, {"trash", trash}});
}

// Fetches the journal anew at each call and keeps its order. An entry without a method or path
// counts as having an empty one, and an empty pathPart matches every path.
std::vector<nlohmann::json> CloudFake::requests(const std::string& method, const std::string& pathPart) const {
    std::vector<nlohmann::json> found;
    for (const auto& entry : journal())
        if (entry.value("method", "") == method && entry.value("path", "").find(pathPart) != std::string::npos)
            found.push_back(entry);
    return found;
}

}  // namespace vttest
