/*
 * Runs a program to its end, feeding it optional input and collecting its output and error texts.
 * runProcess sets up three pipes, spawns the child, then serves the pipes from a single poll loop
 * and finally waits for the exit status. A descriptor of -1 marks a closed pipe end, and the loop
 * runs on that state until the parent's ends are closed.
 */
#include "platform/foundation/Process.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

struct Pipe {
    int fd[2] = {-1, -1};
    // Close-on-exec keeps the original descriptors out of the child, which gets just the dup2
    // copies. If it inherited the write end of its own input, it would never see that input end.
    bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    void closeEnd(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
};

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::optional<std::string>& input) {
    ProcessResult result;
    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open()) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);

    // The child starts with the default signal dispositions and an empty mask, whatever
    // this process has set up for itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    // The array borrows the characters of program and args, which outlive the spawn. No PATH
    // search takes place, so program has to be a path.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must drop the child's ends: while it held a write end itself, reading the outputs
    // would never reach end of file.
    in.closeEnd(0);
    out.closeEnd(1);
    err.closeEnd(1);
    if (rc != 0) {
        // posix_spawn returns its error instead of setting errno, so it is stored there for the
        // caller.
        errno = rc;
        return result;
    }
    result.started = true;

    const std::string toWrite = input.value_or(std::string());
    size_t written = 0;
    // Without input the pipe closes at once and the child reads end of file. Otherwise writes must
    // not block, since a child stuck on a full output pipe would stop reading while this process
    // waited to write.
    if (written >= toWrite.size()) in.closeEnd(1);
    else ::fcntl(in.fd[1], F_SETFL, ::fcntl(in.fd[1], F_GETFL) | O_NONBLOCK);

    // Drain both outputs (and feed the input) until every stream is closed, so a child
    // that fills one pipe while we wait on the other never blocks.
    char buf[65536];
    while (out.fd[0] >= 0 || err.fd[0] >= 0 || in.fd[1] >= 0) {
        pollfd fds[3];
        int n = 0;
        int idxOut = -1, idxErr = -1, idxIn = -1;
        if (out.fd[0] >= 0) { idxOut = n; fds[n++] = {out.fd[0], POLLIN, 0}; }
        if (err.fd[0] >= 0) { idxErr = n; fds[n++] = {err.fd[0], POLLIN, 0}; }
        if (in.fd[1] >= 0) { idxIn = n; fds[n++] = {in.fd[1], POLLOUT, 0}; }
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [&](int idx, Pipe& p, std::string& sink) {
            // A hang-up counts as well as data: the read then returns what is left in the pipe,
            // and a later one returns 0, which closes this end.
            if (idx < 0 || !fds[idx].revents) return;
            ssize_t r = ::read(p.fd[0], buf, sizeof buf);
            if (r > 0) sink.append(buf, static_cast<size_t>(r));
            else if (r == 0 || (errno != EINTR && errno != EAGAIN)) p.closeEnd(0);
        };
        drain(idxOut, out, result.out);
        drain(idxErr, err, result.err);
        if (idxIn >= 0 && fds[idxIn].revents) {
            // The child no longer reads its input, so the rest is dropped; its outputs are still
            // collected.
            if (fds[idxIn].revents & (POLLERR | POLLHUP)) {
                in.closeEnd(1);
            } else {
                ssize_t w = ::write(in.fd[1], toWrite.data() + written, toWrite.size() - written);
                // A write may take just a part: if 65536 of 100000 bytes go through, the next
                // round continues there with 34464 left.
                if (w > 0) written += static_cast<size_t>(w);
                else if (w < 0 && errno != EINTR && errno != EAGAIN) in.closeEnd(1);
                if (written >= toWrite.size()) in.closeEnd(1);
            }
        }
    }

    int status = 0;
    // A signal can interrupt the wait, so it is repeated; reaping the child also keeps it from
    // staying behind as a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
    return result;
}

}  // namespace platform
