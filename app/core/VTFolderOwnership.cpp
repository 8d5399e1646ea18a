/*
 * Gives folders that root made on a user's behalf to that user. The constructor must run before
 * the folders are made, because it records which are missing; handBack later changes those that
 * have appeared, then the given trees with everything in them. Links are changed themselves and
 * never followed, and a failure is remembered while the work goes on.
 */
#include "VTFolderOwnership.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "VTErrorHandler.h"
#include "VTSystemParams.h"

namespace {

// Uses lstat, so a dangling link counts as existing.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Changes the owner of every entry of the open folder dirFd and of everything below it.
bool changeBelow(int dirFd, const VTFolderOwnership::Owner& owner, int depth) {
    // Bounds the recursion, which holds open descriptors at each level; a deeper tree is reported
    // as a failure.
    if (depth > 256) return false;
    // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate;
    // dirFd stays open for the calls below and belongs to the caller.
    int listFd = ::dup(dirFd);
    if (listFd < 0) return false;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return false;
    }
    bool ok = true;
    while (struct dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (::fchownat(dirFd, name, owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) != 0) {
            VTLogMsgError("Cannot change the owner of %@: %@", name, std::strerror(errno));
            ok = false;
            continue;
        }
        struct stat st {};
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        int child = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            ok = false;
            continue;
        }
        // The call stands before "&& ok" so that an earlier failure cannot skip it.
        ok = changeBelow(child, owner, depth + 1) && ok;
        ::close(child);
    }
    ::closedir(dir);
    return ok;
}

bool changeOne(const std::string& path, const VTFolderOwnership::Owner& owner) {
    if (::fchownat(AT_FDCWD, path.c_str(), owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) == 0) return true;
    VTLogMsgError("Cannot change the owner of %@: %@", path, std::strerror(errno));
    return false;
}

}  // namespace

VTFolderOwnership::VTFolderOwnership(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        std::vector<std::string> chain;
        // Climbs from the path to the nearest existing folder. If only "/a" exists, "/a/b/c"
        // collects "/a/b/c" and "/a/b", which are then stored parent first.
        for (std::string p = path; p.size() > 1; p = p.substr(0, p.find_last_of('/'))) {
            if (exists(p)) break;
            chain.push_back(p);
            if (p.find_last_of('/') == 0 || p.find('/') == std::string::npos) break;
        }
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) missing_.push_back(*it);
    }
}

std::optional<VTFolderOwnership::Owner> VTFolderOwnership::folderOwner() {
    std::string user;
    if (const char* sudo = std::getenv("SUDO_USER"); sudo && *sudo && std::string(sudo) != "root")
        user = sudo;
    else
        user = VTSystemParams::GetRealUserName();
    if (user.empty()) return std::nullopt;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found) return std::nullopt;
    // Root is no user to hand anything to, so the caller gets no owner.
    if (found->pw_uid == 0) return std::nullopt;
    return Owner{found->pw_uid, found->pw_gid};
}

bool VTFolderOwnership::handBack(const Owner& owner, const std::vector<std::string>& trees) const {
    bool ok = true;
    // Covers new folders above the trees, which changeTree would not reach; those that were never
    // made are skipped.
    for (const std::string& path : missing_)
        if (exists(path)) ok = changeOne(path, owner) && ok;
    for (const std::string& tree : trees) ok = changeTree(tree, owner) && ok;
    return ok;
}

bool VTFolderOwnership::changeTree(const std::string& path, const Owner& owner) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A tree that does not exist leaves nothing to change and counts as success.
        if (errno == ENOENT) return true;
        return changeOne(path, owner);  // a link or a file: itself only
    }
    bool ok = ::fchown(fd, owner.uid, owner.gid) == 0;
    if (!ok) VTLogMsgError("Cannot change the owner of %@: %@", path, std::strerror(errno));
    ok = changeBelow(fd, owner, 0) && ok;
    ::close(fd);
    return ok;
}
