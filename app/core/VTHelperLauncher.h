// Starts the file-system helper as a process of its own session, without waiting for it.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

class VTHelperLauncher {
public:
    // Called once on the collecting thread when the child ended, with its wait status,
    // before the child is collected: until it returns the child's id names no other process.
    using ExitHandler = std::function<void(int waitStatus)>;

    // Starts program with the arguments (not counting the program itself) in a new
    // session, with every signal at its default action and none blocked, the standard
    // streams on /dev/null and no other descriptors of this process. A thread of its own
    // collects the child when it ends and then calls onExit (when given). The child's id,
    // or -1 when it could not be started (onExit is then not called).
    static pid_t launch(const std::string& program, const std::vector<std::string>& args,
                        ExitHandler onExit = nullptr);
};
