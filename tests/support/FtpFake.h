// The scripted FTP server of tests/fakes/ftpfake.py as a test peer on 127.0.0.1.
//
// The fixture writes the script (JSON, see the fake's own description) into a temporary
// folder, starts the fake with /usr/bin/python3, reads the port it prints, and stops it
// by its process id at the end. journal() answers the command lines the fake received.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/PeerProcess.h"

namespace vttest {

class FtpFake {
public:
    explicit FtpFake(const std::string& scriptJson) {
        dir_ = peer::makeTempFolder("/tmp/vantora-ftpfake.XXXXXX");
        {
            std::ofstream out(dir_ + "/script.json");
            out << scriptJson;
        }
        std::string fake = peer::sourceDir() + "/tests/fakes/ftpfake.py";
        std::string script = dir_ + "/script.json", journal = dir_ + "/journal";
        std::string python = "/usr/bin/python3";
        std::vector<char*> argv = {python.data(), fake.data(), script.data(), journal.data(), nullptr};
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            ::dup2(fds[1], 1);
            ::execv(python.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string line;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(fds[0]);
        port_ = std::atoi(line.c_str());
        if (port_ <= 0) {
            peer::stop(pid_);
            throw std::runtime_error("the FTP fake did not start (" + fake + ")");
        }
    }
    ~FtpFake() {
        peer::stop(pid_);
        peer::removeFolder(dir_);
    }
    FtpFake(const FtpFake&) = delete;
    FtpFake& operator=(const FtpFake&) = delete;

    int port() const { return port_; }
    // The command lines received, in order ("CONNECT" at each connection).
    std::vector<std::string> journal() const {
        std::ifstream in(dir_ + "/journal");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(0, line.find('\t')));
        return lines;
    }
    // The bytes of each command line, in hex.
    std::vector<std::string> journalHex() const {
        std::ifstream in(dir_ + "/journal");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find('\t') + 1));
        return lines;
    }

private:
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace vttest
