// The fake help desk of tests/fakes/helpdeskfake.py as a test peer on 127.0.0.1.
//
// The fixture starts the fake with /usr/bin/python3 in a temporary folder of its own,
// standard input a pipe that it holds (the fake's lifeline), reads the port it prints,
// and stops it by its process id at the end. journal() answers what the fake checked of
// each request (see the fake's own description).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/PeerProcess.h"

namespace vttest {

class HelpDeskFake {
public:
    static constexpr const char* kApiKey = "3f2a9c1e-7b4d-4e8a-9f10-2c5d8e7a6b3c";
    // 96 characters of the Base64 alphabet.
    static constexpr const char* kSecretKey =
        "Zk9xT2w3cUp+R0hkN2VZYmZ1c2JKa3h2V1pQd0RyN2FHeHh3d0k2Q0FvV2tOQmZ0c3lzU0JzZ1Q0ZGhYb2p2cm1aV3N3aXc0";
    static constexpr const char* kPassword = "qwmzkrtb";

    // mode: how the ticket request is answered (ok, noticketid, malformed, empty, error,
    // drop); password: the one the fake opens archives with.
    explicit HelpDeskFake(const std::string& mode = "ok", const std::string& password = kPassword) {
        dir_ = peer::makeTempFolder("/tmp/vantora-helpdesk.XXXXXX");
        std::string fake = peer::sourceDir() + "/tests/fakes/helpdeskfake.py";
        std::vector<std::string> args = {"/usr/bin/python3", fake, "--dir", dir_, "--api-key", kApiKey,
                                         "--secret", kSecretKey, "--mode", mode, "--password", password};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        lifeline_ = in[1];
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (line.rfind("READY port=", 0) == 0) port_ = std::atoi(line.c_str() + 11);
        if (port_ <= 0) {
            peer::stopWithLifeline(pid_, lifeline_);
            peer::removeFolder(dir_);
            throw std::runtime_error("the help-desk fake did not start (" + fake + "): " + line);
        }
    }
    ~HelpDeskFake() {
        peer::stopWithLifeline(pid_, lifeline_);
        peer::removeFolder(dir_);
    }
    HelpDeskFake(const HelpDeskFake&) = delete;
    HelpDeskFake& operator=(const HelpDeskFake&) = delete;

    std::string apiUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/index.php"; }
    // One entry per request answered, oldest first.
    std::vector<nlohmann::json> journal() const {
        std::vector<nlohmann::json> entries;
        std::ifstream in(dir_ + "/journal.jsonl");
        for (std::string line; std::getline(in, line);) entries.push_back(nlohmann::json::parse(line));
        return entries;
    }

private:
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    int lifeline_ = -1;
};

}  // namespace vttest
