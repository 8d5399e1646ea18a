// Starts the file-system helper as a process of its own session, without waiting for it.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class VTHelperLauncher {
public:
    // Starts program with the arguments (not counting the program itself) in a new
    // session, with standard input from /dev/null and no other descriptors of this
    // process. A thread of its own collects the child when it ends. The child's id, or
    // -1 when it could not be started.
    static pid_t launch(const std::string& program, const std::vector<std::string>& args);
};
