// Runs a child process and collects its standard output and error.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProcessResult {
    bool started = false;    // false when the program could not be started
    int exitStatus = -1;     // the exit status when the child exited normally
    int termSignal = 0;      // the signal that ended the child, or 0
    std::string out;         // everything the child wrote to standard output
    std::string err;         // everything the child wrote to standard error
};

// Starts the program (a path; no shell, no search of PATH) with the arguments (not
// counting the program itself), writes input to its standard input when given, and
// reads both output streams to their ends without deadlock, then waits for the child.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::optional<std::string>& input = std::nullopt);

}  // namespace platform
