// What the test peers share to run a server process on 127.0.0.1: their temporary
// folder, free loopback ports, starting the server by process id tied to the test
// process, waiting until it is ready, stopping it by its process id, and the small file
// chores around that.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/foundation/Process.h"

namespace vttest::peer {

// A new folder from a mkdtemp template ("/tmp/vantora-x.XXXXXX"); throws when it fails.
inline std::string makeTempFolder(const std::string& pattern) {
    std::string tmpl = pattern;
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

// Removes the folder with its content; errors are ignored.
inline void removeFolder(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// A loopback port free now (another process may take it before the server binds it).
inline int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(s);
        throw std::runtime_error("no free loopback port");
    }
    ::close(s);
    return ntohs(a.sin_port);
}

// Whether a connection to 127.0.0.1:port is accepted.
inline bool portAnswers(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
    ::chmod(path.c_str(), mode);
}

// The file's content; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the program and answers its standard output; throws with what it wrote to
// standard error when it fails.
inline std::string run(const std::string& program, const std::vector<std::string>& args) {
    platform::ProcessResult r = platform::runProcess(program, args);
    if (!r.started || r.exitStatus != 0) throw std::runtime_error(program + " failed: " + r.err);
    return r.out;
}

// The source tree: VT_TEST_SOURCE_DIR, or the tree this file was built from.
inline std::string sourceDir() {
    if (const char* env = std::getenv("VT_TEST_SOURCE_DIR"); env && *env) return env;
    // This file lives in tests/support of the source tree.
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

// " (exit status N)" or " (signal N)" for a wait status; empty for a negative one.
inline std::string statusText(int status) {
    if (status < 0) return "";
    if (WIFEXITED(status)) return " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    if (WIFSIGNALED(status)) return " (signal " + std::to_string(WTERMSIG(status)) + ")";
    return "";
}

// Starts program with args and env, standard input from /dev/null and standard output
// and error into outputFile. The process gets SIGTERM when the test process ends, also
// when that dies. Throws when the fork fails.
inline pid_t startTied(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& outputFile) {
    // Everything the child needs is made before the fork: it only calls what is safe
    // between fork and exec.
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    std::vector<char*> envp;
    for (std::string& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || in < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return child;
}

// Starts program with args and env; its standard input is a pipe whose write end comes
// back in lifeline (the program ends itself when that closes, also when the test process
// dies), its standard output goes to outFile and its standard error to errFile (to
// outFile when empty). Throws when it cannot start.
inline pid_t startWithLifeline(const std::string& program, const std::vector<std::string>& args, char* const* env,
                               const std::string& outFile, const std::string& errFile, int& lifeline) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    lifeline = pipeFds[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (errFile.empty()) posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[0]);
    if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    return pid;
}

enum class StartWait { kReady, kStopped, kTimedOut };

// Polls every step: first whether the process ended (then pid becomes -1 and status holds
// its wait status), then ready(); until limit passed.
inline StartWait awaitStart(pid_t& pid, int& status, std::chrono::seconds limit, const std::function<bool()>& ready,
                            std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return StartWait::kStopped;
        }
        status = -1;
        if (ready()) return StartWait::kReady;
        if (std::chrono::steady_clock::now() > deadline) return StartWait::kTimedOut;
        std::this_thread::sleep_for(step);
    }
}

// Stops the process by its id: SIGTERM, up to tries polls 10 ms apart for it to end,
// then SIGKILL. pid becomes -1.
inline void stop(pid_t& pid, int tries = 1000) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < tries; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// Closes the lifeline (when not -1), then stops the process as stop() does.
inline void stopWithLifeline(pid_t& pid, int& lifeline, int tries = 1000) {
    if (lifeline >= 0) ::close(lifeline);
    lifeline = -1;
    stop(pid, tries);
}

}  // namespace vttest::peer
