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

namespace {

// Marks the field that carries an entry's server path (volume paths begin with "/").
constexpr char kServerPathTag = '=';

// The part of `path` after its first `count` components ("/a/b/c", 1 -> "/b/c").
std::string afterComponents(const std::string& path, size_t count) {
    size_t at = 0;
    for (size_t i = 0; i < count && at != std::string::npos; ++i) at = path.find('/', at + 1);
    return at == std::string::npos ? std::string() : path.substr(at);
}

size_t componentCount(const std::string& path) {
    size_t count = 0;
    for (size_t i = 0; i < path.size(); ++i)
        if (path[i] == '/' && i + 1 < path.size()) ++count;
    return count;
}

}  // namespace

VTDirtyJournal::VTDirtyJournal(std::string file) : file_(std::move(file)) {
    std::ifstream in(file_, std::ios::binary);
    std::string last;
    for (std::string field; std::getline(in, field, '\0');) {
        if (field.empty()) continue;
        if (field.front() == kServerPathTag) {
            if (!last.empty() && field.size() > 1) paths_[last] = field.substr(1);
            continue;
        }
        paths_.emplace(field, std::string());
        last = field;
    }
}

int VTDirtyJournal::markDirty(const std::string& volumePath, const std::string& serverPath) {
    std::lock_guard<std::mutex> g(lock_);
    const std::string server = serverPath == volumePath ? std::string() : serverPath;
    auto it = paths_.find(volumePath);
    if (it != paths_.end() && (serverPath.empty() || it->second == server)) {
        generations_[volumePath] = ++lastGeneration_;  // in memory only: nothing to store
        return 0;
    }
    const bool added = it == paths_.end();
    const std::string before = added ? std::string() : it->second;
    paths_[volumePath] = server;
    const int error = saveLocked();
    if (error != 0) {
        // Asked again at the next change.
        if (added) paths_.erase(volumePath);
        else paths_[volumePath] = before;
    }
    // Also after a failure: a change that is refused makes no upload of the entry clean.
    generations_[volumePath] = ++lastGeneration_;
    return error;
}

void VTDirtyJournal::markClean(const std::string& volumePath) {
    std::lock_guard<std::mutex> g(lock_);
    generations_.erase(volumePath);
    // A failed save leaves the entry in the file: one more upload at the next start.
    if (paths_.erase(volumePath)) saveLocked();
}

uint64_t VTDirtyJournal::generation(const std::string& volumePath) const {
    std::lock_guard<std::mutex> g(lock_);
    if (!paths_.count(volumePath)) return 0;
    auto it = generations_.find(volumePath);
    return it == generations_.end() ? 0 : it->second;
}

bool VTDirtyJournal::markCleanIf(const std::string& volumePath, uint64_t generation) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = generations_.find(volumePath);
    if ((it == generations_.end() ? 0 : it->second) != generation && paths_.count(volumePath)) return false;
    generations_.erase(volumePath);
    if (paths_.erase(volumePath)) saveLocked();
    return true;
}

bool VTDirtyJournal::isDirty(const std::string& volumePath) const {
    std::lock_guard<std::mutex> g(lock_);
    return paths_.count(volumePath) > 0;
}

bool VTDirtyJournal::isDirtyBelow(const std::string& volumePath) const {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& [p, server] : paths_)
        if (sameOrBelow(p, volumePath)) return true;
    return false;
}

int VTDirtyJournal::copyPath(const std::string& from, const std::string& to, const std::string& serverTo,
                             Added& added) {
    std::lock_guard<std::mutex> g(lock_);
    added.clear();
    const size_t depth = componentCount(from);
    std::map<std::string, std::string> copies;
    for (const auto& [p, server] : paths_) {
        if (!sameOrBelow(p, from)) continue;
        const std::string image = to + p.substr(from.size());
        const std::string serverImage = serverTo + afterComponents(server.empty() ? p : server, depth);
        copies[image] = serverImage == image ? std::string() : serverImage;
    }
    if (copies.empty()) return 0;
    const std::map<std::string, std::string> before = paths_;
    for (const auto& [image, server] : copies) {
        const bool isNew = !paths_.count(image);
        paths_[image] = server;
        generations_[image] = ++lastGeneration_;
        if (isNew) added[image] = lastGeneration_;
    }
    const int error = saveLocked();
    if (error != 0) {
        paths_ = before;
        added.clear();
    }
    return error;
}

void VTDirtyJournal::forget(const Added& added) {
    std::lock_guard<std::mutex> g(lock_);
    size_t erased = 0;
    for (const auto& [p, generation] : added) {
        auto it = generations_.find(p);
        if (it != generations_.end() && it->second != generation) continue;  // changed since
        erased += paths_.erase(p);
        generations_.erase(p);
    }
    if (erased > 0) saveLocked();
}

void VTDirtyJournal::renamePath(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> g(lock_);
    std::map<std::string, std::string> moved;
    for (auto it = paths_.begin(); it != paths_.end();) {
        if (sameOrBelow(it->first, from)) {
            const std::string image = to + it->first.substr(from.size());
            auto recorded = paths_.find(image);
            // The server's path that copyPath recorded stays; without one the old path's
            // tail goes along.
            if (recorded != paths_.end()) moved[image] = recorded->second;
            else if (it->second.empty()) moved[image] = std::string();
            else moved[image] = to + afterComponents(it->second, componentCount(from));
            it = paths_.erase(it);
        } else {
            ++it;
        }
    }
    bool changed = !moved.empty();
    for (auto it = paths_.begin(); it != paths_.end();) {
        if (sameOrBelow(it->first, to) && !moved.count(it->first)) {
            it = paths_.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (!changed) return;
    for (auto& [image, server] : moved) {
        paths_[image] = server == image ? std::string() : server;
        generations_[image] = ++lastGeneration_;
    }
    // Only the old names can be left in the file by a failed save (copyPath stored the new
    // ones): they have no copy any more, and the next start forgets them.
    saveLocked();
}

std::set<std::string> VTDirtyJournal::allDirty() const {
    std::lock_guard<std::mutex> g(lock_);
    std::set<std::string> all;
    for (const auto& [p, server] : paths_) all.insert(p);
    return all;
}

std::map<std::string, std::string> VTDirtyJournal::serverPaths() const {
    std::lock_guard<std::mutex> g(lock_);
    std::map<std::string, std::string> spelled;
    for (const auto& [p, server] : paths_)
        if (!server.empty()) spelled[p] = server;
    return spelled;
}

int VTDirtyJournal::saveLocked() const {
    if (file_.empty()) return 0;
    // Names may hold any byte but NUL: entries end with one.
    std::string text;
    for (const auto& [p, server] : paths_) {
        text += p;
        text += '\0';
        if (server.empty()) continue;
        text += kServerPathTag;
        text += server;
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
