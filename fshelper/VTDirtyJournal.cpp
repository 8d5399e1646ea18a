#include "VTDirtyJournal.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include "VTErrorHandler.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Path.h"

using platform::path::sameOrBelow;

VTDirtyJournal::VTDirtyJournal(std::string file) : file_(std::move(file)) {
    std::ifstream in(file_, std::ios::binary);
    for (std::string entry; std::getline(in, entry, '\0');)
        if (!entry.empty()) paths_.insert(entry);
}

int VTDirtyJournal::markDirty(const std::string& volumePath) {
    std::lock_guard<std::mutex> g(lock_);
    if (!paths_.insert(volumePath).second) return 0;
    const int error = saveLocked();
    if (error != 0) paths_.erase(volumePath);  // asked again at the next change
    return error;
}

void VTDirtyJournal::markClean(const std::string& volumePath) {
    std::lock_guard<std::mutex> g(lock_);
    if (paths_.erase(volumePath)) saveLocked();
}

bool VTDirtyJournal::isDirty(const std::string& volumePath) const {
    std::lock_guard<std::mutex> g(lock_);
    return paths_.count(volumePath) > 0;
}

bool VTDirtyJournal::isDirtyBelow(const std::string& volumePath) const {
    std::lock_guard<std::mutex> g(lock_);
    for (const std::string& p : paths_)
        if (sameOrBelow(p, volumePath)) return true;
    return false;
}

void VTDirtyJournal::renamePath(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> g(lock_);
    std::set<std::string> moved;
    for (auto it = paths_.begin(); it != paths_.end();) {
        if (sameOrBelow(*it, from)) {
            moved.insert(to + it->substr(from.size()));
            it = paths_.erase(it);
        } else {
            ++it;
        }
    }
    if (moved.empty()) return;
    paths_.insert(moved.begin(), moved.end());
    saveLocked();
}

std::set<std::string> VTDirtyJournal::allDirty() const {
    std::lock_guard<std::mutex> g(lock_);
    return paths_;
}

int VTDirtyJournal::saveLocked() const {
    if (file_.empty()) return 0;
    // Names may hold any byte but NUL: entries end with one.
    std::string text;
    for (const std::string& p : paths_) {
        text += p;
        text += '\0';
    }
    const std::string tmp = file_ + ".tmp";
    int error = 0;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) error = errno;
    for (size_t done = 0; error == 0 && done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        else if (n == 0) error = ENOSPC;
        else done += static_cast<size_t>(n);
    }
    // No fsync: the journal guards against the helper ending, not the machine losing power
    // (the copies it names are not synced either), and it is rewritten on every change.
    if (fd >= 0 && ::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && std::rename(tmp.c_str(), file_.c_str()) != 0) error = errno;
    if (error != 0) {
        if (fd >= 0) ::unlink(tmp.c_str());
        VTLogMsgError("Failed to write the journal of changed files: %@: %@", file_,
                      platform::posixErrorDescription(error));
    }
    return error;
}
