/*
 * Sorts a file handed over by the desktop into one of two paths. A profile is only remembered, in
 * a single process-wide slot, until the import takes it; another file is read within a size limit,
 * parsed as JSON and, if it holds a web address, opened in the browser. The slot has a mutex and
 * the launch flag is atomic, so both can be used from several threads.
 */
#include "VTFileHandover.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "VTErrorHandler.h"
#include "VTWorkspace.h"

namespace {

std::mutex g_pendingLock;
std::optional<std::string> g_pending;  // guarded by g_pendingLock
std::atomic<bool> g_launchFinished{false};

bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The whole file when it is a regular file of at most limit bytes.
std::optional<std::string> readSmallFile(const std::string& path, size_t limit) {
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer. The type and size
    // are then checked on the open descriptor, so they belong to the very file that is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= limit) {
        std::string data;
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            if (n == 0) {
                // Only reaching the end of the file fills out; a read error or too much data
                // leaves it empty, so a partial text is never returned.
                out = std::move(data);
                break;
            }
            data.append(buf, size_t(n));
            if (data.size() > limit) break;  // the file grew while it was read
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

bool VTFileHandover::openFile(const std::string& path, const std::function<void()>& scheduleImport) {
    std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    // The length test turns away a file named just ".vtsp", which has no name before the ending.
    if (name.size() > 5 && endsWith(name, ".vtsp")) {
        // Stored before scheduleImport is called, so the import finds it. Before the launch has
        // finished, the file simply waits in the slot.
        setPendingProfileFile(path);
        if (launchFinished() && scheduleImport) scheduleImport();
        return true;
    }
    std::optional<std::string> text = readSmallFile(path, kMaxLinkFileSize);
    if (!text) {
        VTLogMsgInfo("Not opened: %@ cannot be read or is larger than %llu bytes", path,
                     static_cast<unsigned long long>(kMaxLinkFileSize));
        return false;
    }
    if (std::optional<std::string> url = linkFileURL(*text)) VTWorkspace::openWebURL(*url);
    return false;
}

std::optional<std::string> VTFileHandover::linkFileURL(const std::string& text) {
    // With exceptions switched off, malformed text, an empty file included, yields a discarded
    // value instead of throwing.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto it = doc.find("url");
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    std::string url = it->get<std::string>();
    if (!VTWorkspace::isWebURL(url)) return std::nullopt;
    return url;
}

std::optional<std::string> VTFileHandover::pendingProfileFile() {
    std::lock_guard<std::mutex> g(g_pendingLock);
    return g_pending;
}

void VTFileHandover::setPendingProfileFile(std::optional<std::string> path) {
    std::lock_guard<std::mutex> g(g_pendingLock);
    g_pending = std::move(path);
}

std::optional<std::string> VTFileHandover::takePendingProfileFile() {
    std::lock_guard<std::mutex> g(g_pendingLock);
    std::optional<std::string> out = std::move(g_pending);
    // A moved-from optional still counts as holding a value, so without the reset the next call
    // would return a leftover string.
    g_pending.reset();
    return out;
}

bool VTFileHandover::launchFinished() { return g_launchFinished.load(); }
void VTFileHandover::setLaunchFinished(bool finished) { g_launchFinished.store(finished); }
