// Hands folders that a root process made back to the user they belong to. Nothing is
// ever reached through a symbolic link: a link itself may change owner, its target never.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class VTFolderOwnership {
public:
    struct Owner {
        uid_t uid;
        gid_t gid;
    };

    // Notes which of the folders on the way down to each path do not exist yet, so that
    // handBack() can give exactly those to the user once they exist.
    explicit VTFolderOwnership(const std::vector<std::string>& paths);

    // The user whose folders a root process works in: $SUDO_USER when it names someone
    // other than root, else the logged-in user; nothing when that is nobody or root.
    static std::optional<Owner> folderOwner();

    // Gives every noted folder that exists now, and each tree (the folder and everything
    // below it), to the owner. True when every change succeeded.
    bool handBack(const Owner& owner, const std::vector<std::string>& trees) const;

    // Gives one tree to the owner, walking through open folder descriptors without
    // following links. True when every change succeeded; a missing tree is no failure.
    static bool changeTree(const std::string& path, const Owner& owner);

private:
    std::vector<std::string> missing_;  // from the top down
};
