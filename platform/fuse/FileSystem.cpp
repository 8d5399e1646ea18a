#define FUSE_USE_VERSION 35

#include "platform/fuse/FileSystem.h"

#include <fuse.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <new>
#include <optional>
#include <pthread.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/foundation/FileAttributes.h"
#include "platform/foundation/Path.h"
#include "platform/foundation/Notifications.h"
#include "platform/foundation/PlatformLog.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/Text.h"

namespace platform::fuse {

namespace {

// ---- Conversions --------------------------------------------------------------------

// Paths from the kernel, in the form the delegate expects. A path libfuse no longer
// knows (an open file that was unlinked) arrives as null and becomes the empty text.
std::string inPath(std::string_view s) { return text::isAscii(s) ? std::string(s) : text::nfd(s); }
std::string inPath(const char* path) { return path ? inPath(std::string_view(path)) : std::string(); }

// The path of an item that the request makes (or a link's target), in the bytes the
// user gave: the delegate makes it under those bytes.
std::string givenPath(const char* path) { return path ? std::string(path) : std::string(); }

int negative(int error) { return error > 0 ? -error : error; }

// A byte count or a negative errno of the delegate, as libfuse's int answer.
int countAnswer(ssize_t n, size_t requested) {
    if (n < 0) return n >= -4095 ? static_cast<int>(n) : -EIO;
    return static_cast<int>(std::min<size_t>(static_cast<size_t>(n), std::min<size_t>(requested, INT_MAX)));
}

const Value* lookup(const Dict& d, const char* key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : &it->second;
}

timespec toTimespec(const Date& date) {
    using namespace std::chrono;
    const int64_t ns = duration_cast<nanoseconds>(date.time_since_epoch()).count();
    int64_t sec = ns / 1000000000;
    int64_t rest = ns % 1000000000;
    if (rest < 0) rest += 1000000000, --sec;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rest);
    return ts;
}

Date fromTimespec(const timespec& ts) {
    using namespace std::chrono;
    return Date(duration_cast<system_clock::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

mode_t typeBits(const Value* type) {
    if (!type) return S_IFREG;
    const std::string t = type->stringValue();
    if (t == NSFileTypeDirectory) return S_IFDIR;
    if (t == NSFileTypeSymbolicLink) return S_IFLNK;
    if (t == NSFileTypeSocket) return S_IFSOCK;
    if (t == NSFileTypeCharacterSpecial) return S_IFCHR;
    if (t == NSFileTypeBlockSpecial) return S_IFBLK;
    return S_IFREG;
}

// The kernel's view of an attribute dictionary. What the dictionary does not say is
// filled in: the mounting user as owner, the usual permissions of the type, a link count
// of 2 for a folder (1 otherwise), the modification date for the others.
void fillStat(const Dict& attributes, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    const mode_t type = typeBits(lookup(attributes, NSFileType));
    mode_t permissions = type == S_IFDIR ? 0755 : type == S_IFLNK ? 0777 : 0644;
    if (const Value* v = lookup(attributes, NSFilePosixPermissions); v && v->isNumber())
        permissions = static_cast<mode_t>(v->longLongValue()) & 07777;
    st->st_mode = type | permissions;

    st->st_nlink = type == S_IFDIR ? 2 : 1;
    if (const Value* v = lookup(attributes, NSFileReferenceCount); v && v->isNumber() && v->longLongValue() > 0)
        st->st_nlink = static_cast<nlink_t>(v->longLongValue());

    static const uid_t ownUid = getuid();
    static const gid_t ownGid = getgid();
    st->st_uid = ownUid;
    st->st_gid = ownGid;
    if (const Value* v = lookup(attributes, NSFileOwnerAccountID); v && v->isNumber())
        st->st_uid = static_cast<uid_t>(v->longLongValue());
    if (const Value* v = lookup(attributes, NSFileGroupOwnerAccountID); v && v->isNumber())
        st->st_gid = static_cast<gid_t>(v->longLongValue());

    if (const Value* v = lookup(attributes, NSFileSize); v && v->isNumber() && v->longLongValue() > 0)
        st->st_size = static_cast<off_t>(v->longLongValue());
    st->st_blksize = 4096;
    st->st_blocks = (st->st_size + 511) / 512;

    const Value* modified = lookup(attributes, NSFileModificationDate);
    const Value* accessed = lookup(attributes, kAccessDateKey);
    if (modified && modified->isDate()) st->st_mtim = toTimespec(*modified->date());
    st->st_atim = accessed && accessed->isDate() ? toTimespec(*accessed->date()) : st->st_mtim;
    const Value* changed = lookup(attributes, kStatusChangeDateKey);
    st->st_ctim = changed && changed->isDate() ? toTimespec(*changed->date()) : st->st_mtim;
}

// libfuse's name for an open file whose name was removed: ".fuse_hidden" and sixteen
// hexadecimal digits, in the folder of the removed name.
bool isHiddenName(const std::string& path) {
    static constexpr std::string_view prefix = ".fuse_hidden";
    const size_t slash = path.rfind('/');
    const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    if (name.size() != prefix.size() + 16 || name.substr(0, prefix.size()) != prefix) return false;
    return std::all_of(name.begin() + prefix.size(), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The longest name the volume takes, in bytes (statfs's f_namemax).
constexpr size_t kNameMax = 255;

// True when a component of the path is longer than kNameMax bytes.
bool nameTooLong(const char* path) {
    if (!path) return false;
    size_t length = 0;
    for (const char* c = path; *c; ++c) {
        length = *c == '/' ? 0 : length + 1;
        if (length > kNameMax) return true;
    }
    return false;
}

// path with its leading folder `from` replaced by `to` (path is at or below from).
std::string movedName(const std::string& path, const std::string& from, const std::string& to) {
    return to + path.substr(from.size());
}

// The answer of a get or list of extended attributes: with size 0 only the length, a
// buffer too short is ERANGE.
int xattrAnswer(const char* bytes, size_t length, char* buffer, size_t size) {
    if (length > INT_MAX) return -E2BIG;
    if (size == 0) return static_cast<int>(length);
    if (size < length) return -ERANGE;
    if (length) std::memcpy(buffer, bytes, length);
    return static_cast<int>(length);
}

// The kernel's own attribute namespaces: the volume keeps no security labels and no access
// control lists, so these names are not supported rather than stored as plain bytes that
// nothing would enforce. Answering "not supported" also lets tools such as ls stop asking
// for every file.
bool kernelNamespace(const char* name) {
    return name && (std::strncmp(name, "security.", 9) == 0 || std::strncmp(name, "system.", 7) == 0);
}

// The one place where the delegate's exceptions stop: nothing may cross into libfuse.
template <typename F>
int guarded(const char* operation, F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    } catch (const std::exception& e) {
        platformLog(LogLevel::Error, std::string("FileSystem: ") + operation + ": " + e.what());
    } catch (...) {
        platformLog(LogLevel::Error, std::string("FileSystem: ") + operation + ": unexpected exception");
    }
    return -EIO;
}

// libfuse writes some messages in fragments: they are gathered per thread up to the line end.
void logFromLibfuse(enum fuse_log_level level, const char* format, va_list ap) {
    thread_local std::string pending;
    char fragment[1024];
    std::vsnprintf(fragment, sizeof fragment, format, ap);
    pending += fragment;
    if (pending.empty() || pending.back() != '\n') return;
    while (!pending.empty() && (pending.back() == '\n' || pending.back() == '\r')) pending.pop_back();
    std::string line;
    line.swap(pending);
    platformLog(level <= FUSE_LOG_ERR ? LogLevel::Error : level == FUSE_LOG_WARNING ? LogLevel::Warning
                                                                                    : LogLevel::Info,
                "libfuse: " + line);
}

std::string escapeOption(const std::string& option) {
    std::string out;
    for (char c : option) {
        if (c == ',' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The kernel reads ahead of a reader of the volume by its backing device's read-ahead,
// 128 KiB unless raised, and in requests no larger than that. A process that may (root)
// raises it to 1 MiB when the volume mounts: a long read then goes in requests of the
// largest size (kMaxRead) rather than eight times as many small ones.
constexpr unsigned kReadAheadKiB = 1024;

// The largest read request. libfuse answers a read from the local copy by splice through
// a pipe, which holds 1 MiB by the system's default limit (fs/pipe-max-size); an answer
// that does not fit with its header is read into memory instead, into a buffer mapped
// afresh for each request, at about half the speed. A little under 1 MiB keeps every
// answer on the splice path.
constexpr unsigned kMaxRead = (1u << 20) - 16 * 1024;

// A field of /proc/self/mountinfo as the path it stands for (the kernel writes space,
// tab, newline and backslash as a backslash and three octal digits).
std::string unescapeMountField(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::all_of(field.begin() + i + 1, field.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; })) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The backing device ("major:minor") of the file system mounted last at mountPoint, from
// /proc/self/mountinfo; empty when it is not found. The mount point itself is not looked
// at: that would be a request to the volume that is being set up.
std::string mountDevice(const std::string& mountPoint) {
    std::string wanted = mountPoint;
    const size_t slash = wanted.rfind('/');
    if (slash != std::string::npos) {
        // The parent folder in its canonical form, as the kernel shows mount points.
        const std::string parent = slash == 0 ? "/" : wanted.substr(0, slash);
        if (char* real = ::realpath(parent.c_str(), nullptr)) {
            wanted = std::string(real) + (std::strcmp(real, "/") == 0 ? "" : "/") + wanted.substr(slash + 1);
            std::free(real);
        }
    }
    FILE* table = std::fopen("/proc/self/mountinfo", "re");
    if (!table) return {};
    std::string device;
    char* line = nullptr;
    size_t room = 0;
    while (::getline(&line, &room, table) > 0) {
        // Fields: id, parent id, major:minor, root, mount point, ...
        std::string_view rest(line);
        std::string_view fields[5];
        size_t n = 0;
        while (n < 5 && !rest.empty()) {
            const size_t end = rest.find_first_of(" \n");
            fields[n++] = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        if (n == 5 && unescapeMountField(fields[4]) == wanted) device = std::string(fields[2]);
    }
    std::free(line);
    std::fclose(table);
    return device;
}

// Raises the read-ahead of the volume mounted at mountPoint to kReadAheadKiB; false when
// it cannot (a process without the right to, or a device not found).
bool raiseReadAhead(const std::string& mountPoint) {
    const std::string device = mountDevice(mountPoint);
    if (device.empty()) return false;
    const std::string setting = "/sys/class/bdi/" + device + "/read_ahead_kb";
    const int fd = ::open(setting.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string value = std::to_string(kReadAheadKiB);
    const bool written = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    ::close(fd);
    return written;
}

std::string fusermountPath() {
    for (const char* candidate : {"/usr/bin/fusermount3", "/bin/fusermount3"})
        if (::access(candidate, X_OK) == 0) return candidate;
    return "fusermount3";
}

}  // namespace

// ---- Termination signals ------------------------------------------------------------------

// libfuse's handlers end the loop on SIGTERM, SIGINT and SIGHUP, but the loop then waits
// for the calls in progress. The relay runs before libfuse's handler and wakes a thread
// of its own, which asks the delegate to interrupt those calls. One relay at a time (the
// signal handlers are the process's).
namespace {

constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};
struct sigaction g_fuseHandlers[3];
std::atomic<int> g_relayPipe{-1};

extern "C" void relayEndingSignal(int signal) {
    const int saved = errno;
    if (const int fd = g_relayPipe.load(); fd >= 0) {
        const char wake = 1;
        (void)!::write(fd, &wake, 1);
    }
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
        const auto handler = g_fuseHandlers[i].sa_handler;
        if (kEndingSignals[i] == signal && handler != SIG_DFL && handler != SIG_IGN && handler) handler(signal);
    }
    errno = saved;
}

class SignalRelay {
public:
    // Installs the relay in front of the handlers libfuse has set; does nothing while
    // another relay is installed.
    explicit SignalRelay(FileSystemDelegate& delegate) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        int expected = -1;
        if (!g_relayPipe.compare_exchange_strong(expected, fds[1])) {
            ::close(fds[0]);
            ::close(fds[1]);
            return;
        }
        read_ = fds[0];
        write_ = fds[1];
        // The thread takes no signal: they stay with the loop's thread.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        thread_ = std::thread([this, &delegate] {
            // A signal writes 1; the destructor writes 0.
            char c = 0;
            while (::read(read_, &c, 1) == 1 && c != 0) {
                platformLog(LogLevel::Info, "FileSystem: ending; the calls in progress are interrupted");
                delegate.interruptCalls();
            }
        });
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            struct sigaction relay;
            if (::sigaction(kEndingSignals[i], nullptr, &g_fuseHandlers[i]) != 0) continue;
            relay = g_fuseHandlers[i];
            relay.sa_handler = relayEndingSignal;  // libfuse's flags (no SA_RESTART) stay
            relay.sa_flags &= ~SA_SIGINFO;
            ::sigaction(kEndingSignals[i], &relay, nullptr);
        }
    }
    // Puts libfuse's handlers back (so that it can remove them) and ends the thread.
    ~SignalRelay() {
        if (write_ < 0) return;
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &g_fuseHandlers[i], nullptr);
        const char stop = 0;
        (void)!::write(write_, &stop, 1);
        thread_.join();
        g_relayPipe = -1;
        ::close(read_);
        ::close(write_);
    }
    SignalRelay(const SignalRelay&) = delete;
    SignalRelay& operator=(const SignalRelay&) = delete;

private:
    int read_ = -1;
    int write_ = -1;
    std::thread thread_;
};

}  // namespace

// ---- The operations ---------------------------------------------------------------------

struct Operations {
    static FileSystem& self() { return *static_cast<FileSystem*>(fuse_get_context()->private_data); }
    static FileSystemDelegate& delegate() { return self().delegate_; }
    static void* handle(const fuse_file_info* fi) { return fi ? reinterpret_cast<void*>(fi->fh) : nullptr; }

    // ---- Names of open files, hidden names, inode numbers ----

    // What a request on a path is served with: the delegate's path and handle, and the
    // name that its inode number belongs to (in the bytes the kernel gave, as libfuse
    // keeps its names: each spelling of a name is a name of its own here). A hidden name is served with an empty path
    // and a handle of its file (its own when the request came through one); false when
    // the path is a hidden name that no open file has.
    struct Target {
        std::string path;
        void* handle = nullptr;
        std::string name;
    };
    static bool resolve(const char* path, fuse_file_info* fi, Target& target) {
        target.name = givenPath(path);
        target.path = inPath(path);
        target.handle = handle(fi);
        if (!isHiddenName(target.name)) return true;
        FileSystem& fs = self();
        std::lock_guard<std::mutex> guard(fs.namesLock_);
        auto it = fs.hidden_.find(target.name);
        if (it == fs.hidden_.end()) return false;
        target.path.clear();
        if (!target.handle) {
            if (it->second.handles.empty()) return false;
            target.handle = reinterpret_cast<void*>(it->second.handles.front());
        }
        return true;
    }

    static uint64_t numberOf(const std::string& name) {
        if (name == "/") return 1;
        FileSystem& fs = self();
        std::lock_guard<std::mutex> guard(fs.namesLock_);
        auto [it, added] = fs.numbers_.try_emplace(name, fs.nextNumber_);
        if (added) ++fs.nextNumber_;
        return it->second;
    }

    // The name (and every name below it) is gone.
    static void forgetNumbers(const std::string& name) {
        FileSystem& fs = self();
        std::lock_guard<std::mutex> guard(fs.namesLock_);
        auto it = fs.numbers_.lower_bound(name);
        while (it != fs.numbers_.end() && platform::path::sameOrBelow(it->first, name)) it = fs.numbers_.erase(it);
    }

    // A rename: the numbers and the open files' names at and below `from` go to `to`
    // (whose own are gone, or with exchange go the other way).
    static void moveNames(const std::string& from, const std::string& to, bool exchange) {
        FileSystem& fs = self();
        std::lock_guard<std::mutex> guard(fs.namesLock_);
        auto take = [&](const std::string& folder) {
            std::vector<std::pair<std::string, uint64_t>> taken;
            auto it = fs.numbers_.lower_bound(folder);
            while (it != fs.numbers_.end() && platform::path::sameOrBelow(it->first, folder)) {
                taken.emplace_back(it->first, it->second);
                it = fs.numbers_.erase(it);
            }
            return taken;
        };
        auto fromNumbers = take(from);
        auto toNumbers = take(to);
        for (const auto& [name, number] : fromNumbers) fs.numbers_[movedName(name, from, to)] = number;
        if (exchange)
            for (const auto& [name, number] : toNumbers) fs.numbers_[movedName(name, to, from)] = number;
        for (auto& [fh, name] : fs.openNames_) {
            if (platform::path::sameOrBelow(name, from)) name = movedName(name, from, to);
            else if (exchange && platform::path::sameOrBelow(name, to)) name = movedName(name, to, from);
        }
    }

    // A descriptor that can only write sends its writes straight to the delegate, past the
    // kernel's page cache: the kernel then neither copies each write into cached pages
    // that nothing can read through this descriptor, nor asks for the file's
    // security.capability attribute before every write, and a large file written in does
    // not hold its size in cache pages twice (here and in the local copy). Pages that
    // readers of the file hold are dropped by the kernel for the range written.
    static void bypassPageCacheForWriteOnly(fuse_file_info* fi) {
        if ((fi->flags & O_ACCMODE) == O_WRONLY) fi->direct_io = 1;
    }

    static void opened(const fuse_file_info* fi, const std::string& name) {
        FileSystem& fs = self();
        std::lock_guard<std::mutex> guard(fs.namesLock_);
        fs.openNames_[fi->fh] = name;
    }

    static void released(const fuse_file_info* fi) {
        FileSystem& fs = self();
        std::lock_guard<std::mutex> guard(fs.namesLock_);
        auto it = fs.openNames_.find(fi->fh);
        if (it == fs.openNames_.end()) return;
        if (auto hidden = fs.hidden_.find(it->second); hidden != fs.hidden_.end()) {
            auto& handles = hidden->second.handles;
            handles.erase(std::remove(handles.begin(), handles.end(), fi->fh), handles.end());
        }
        fs.openNames_.erase(it);
    }

    // libfuse hides an open file whose name goes away (an unlink, or a rename onto it) by
    // renaming it to a hidden name: the name is removed from the delegate, and the hidden
    // name, known only here, keeps the file's open handles and inode number.
    static bool isOpen(const std::string& name) {
        FileSystem& fs = self();
        std::lock_guard<std::mutex> guard(fs.namesLock_);
        for (const auto& entry : fs.openNames_)
            if (entry.second == name) return true;
        return false;
    }

    static int hide(const std::string& name, const std::string& hiddenName) {
        int err = delegate().removeItem(inPath(name));
        if (err) return negative(err);
        FileSystem& fs = self();
        std::lock_guard<std::mutex> guard(fs.namesLock_);
        FileSystem::HiddenFile& hidden = fs.hidden_[hiddenName];
        for (auto& [fh, openName] : fs.openNames_) {
            if (openName != name) continue;
            openName = hiddenName;
            hidden.handles.push_back(fh);
        }
        if (auto it = fs.numbers_.find(name); it != fs.numbers_.end()) {
            fs.numbers_[hiddenName] = it->second;
            fs.numbers_.erase(name);
        }
        return 0;
    }

    static void* init(fuse_conn_info* connection, fuse_config* config) {
        // Read answers may be spliced from the local copy (see readBuffer), in requests
        // that a pipe holds (kMaxRead).
        if (connection->capable & FUSE_CAP_SPLICE_WRITE) connection->want |= FUSE_CAP_SPLICE_WRITE;
        connection->max_read = kMaxRead;
        // Every listing carries the attributes that are at hand (see readdir), not only the
        // first part of it, so ls -l of a large folder is not one lookup per entry.
        connection->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
        // An unlinked file that is still open keeps a hidden name here (see hide), so
        // that requests without an open file (fstat, fchmod) still find it; inode
        // numbers are the names' own (numberOf); the kernel keeps attributes and names
        // only briefly; no negative entries, as a name may appear on the server at any
        // time; file data goes through the page cache.
        config->hard_remove = 0;
        config->use_ino = 1;
        config->attr_timeout = kAttributeTimeout;
        config->entry_timeout = kAttributeTimeout;
        config->negative_timeout = 0;
        config->direct_io = 0;
        config->nullpath_ok = 0;  // requests through an open file come with its (hidden) name
        FileSystem& fs = self();
        std::string mountPoint;
        {
            std::lock_guard<std::mutex> guard(fs.lock_);
            mountPoint = fs.mountPoint_;
        }
        // The kernel keeps the smaller of the device's read-ahead and this answer's: both
        // are raised, or neither.
        if (raiseReadAhead(mountPoint)) {
            connection->max_readahead = kReadAheadKiB * 1024;
            platformLog(LogLevel::Info, "FileSystem: read-ahead of " + mountPoint + " raised to " +
                                            std::to_string(kReadAheadKiB) + " KiB");
        }
        {
            std::lock_guard<std::mutex> guard(fs.lock_);
            fs.initArrived_ = true;
        }
        fs.changed_.notify_all();
        return &fs;
    }

    static int getattr(const char* path, struct stat* st, fuse_file_info* fi) {
        return guarded("getattr", [&] {
            // A lookup of a name too long to exist answers as creating it would.
            if (nameTooLong(path)) return -ENAMETOOLONG;
            Target target;
            if (!resolve(path, fi, target)) return -ENOENT;
            Dict attributes;
            int err = delegate().attributesOfItem(target.path, target.handle, attributes);
            if (err) return negative(err);
            fillStat(attributes, st);
            st->st_ino = static_cast<ino_t>(numberOf(target.name));
            return 0;
        });
    }

    static int setAttributes(const char* operation, const char* path, fuse_file_info* fi, const Dict& attributes) {
        if (attributes.empty()) return 0;
        return guarded(operation, [&] {
            Target target;
            if (!resolve(path, fi, target)) return -ENOENT;
            return negative(delegate().setAttributes(target.path, target.handle, attributes));
        });
    }

    static int chmod(const char* path, mode_t mode, fuse_file_info* fi) {
        return setAttributes("chmod", path, fi, Dict{{NSFilePosixPermissions, static_cast<int64_t>(mode & 07777)}});
    }

    static int chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
        Dict attributes;
        if (uid != static_cast<uid_t>(-1)) attributes[NSFileOwnerAccountID] = static_cast<int64_t>(uid);
        if (gid != static_cast<gid_t>(-1)) attributes[NSFileGroupOwnerAccountID] = static_cast<int64_t>(gid);
        return setAttributes("chown", path, fi, attributes);
    }

    static int truncate(const char* path, off_t size, fuse_file_info* fi) {
        return setAttributes("truncate", path, fi, Dict{{NSFileSize, static_cast<int64_t>(size)}});
    }

    static int utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
        Dict attributes;
        const Date now = std::chrono::system_clock::now();
        auto put = [&](const timespec& ts, const char* key) {
            if (ts.tv_nsec == UTIME_OMIT) return;
            attributes[key] = ts.tv_nsec == UTIME_NOW ? now : fromTimespec(ts);
        };
        if (tv) {
            put(tv[0], kAccessDateKey);
            put(tv[1], NSFileModificationDate);
        } else {
            attributes[kAccessDateKey] = now;
            attributes[NSFileModificationDate] = now;
        }
        return setAttributes("utimens", path, fi, attributes);
    }

    // An open folder keeps the names of its first read, so the kernel's further reads
    // (which go on at an offset into the listing) see one consistent listing.
    struct FolderListing {
        std::vector<std::string> names;
    };

    static int opendir(const char*, fuse_file_info* fi) {
        fi->fh = reinterpret_cast<uint64_t>(new (std::nothrow) FolderListing);
        return fi->fh ? 0 : -ENOMEM;
    }

    static int releasedir(const char*, fuse_file_info* fi) {
        delete reinterpret_cast<FolderListing*>(fi->fh);
        fi->fh = 0;
        return 0;
    }

    static int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset, fuse_file_info* fi,
                       fuse_readdir_flags flags) {
        return guarded("readdir", [&] {
            auto* listing = fi ? reinterpret_cast<FolderListing*>(fi->fh) : nullptr;
            if (!listing) return -EBADF;
            const std::string folder = inPath(path);
            if (offset == 0) {
                std::vector<std::string> names;
                int err = delegate().contentsOfDirectory(folder, names);
                if (err) return negative(err);
                listing->names = {".", ".."};
                for (std::string& name : names) {
                    // The kernel refuses a whole listing that holds a name with "/"; such a
                    // name (and the two added above) is left out.
                    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
                    listing->names.push_back(std::move(name));
                }
            }
            // When the kernel takes attributes with the names, those the delegate knows
            // at once go along, so that ls -l or find need no lookup per entry.
            const bool plus = flags & FUSE_READDIR_PLUS;
            const std::string prefix = folder == "/" ? folder : folder + "/";
            const std::string givenFolder = givenPath(path);
            const std::string givenPrefix = givenFolder == "/" ? givenFolder : givenFolder + "/";
            const auto none = static_cast<fuse_fill_dir_flags>(0);
            for (size_t i = offset < 0 ? 0 : static_cast<size_t>(offset); i < listing->names.size(); ++i) {
                const std::string& name = listing->names[i];
                const off_t next = static_cast<off_t>(i + 1);
                Dict attributes;
                if (plus && i >= 2 && delegate().knownAttributesOfItem(inPath(prefix + name), attributes)) {
                    struct stat st {};
                    fillStat(attributes, &st);
                    st.st_ino = static_cast<ino_t>(numberOf(givenPrefix + name));
                    if (fill(buffer, name.c_str(), &st, next, FUSE_FILL_DIR_PLUS)) break;
                } else if (fill(buffer, name.c_str(), nullptr, next, none)) {
                    break;
                }
            }
            return 0;
        });
    }

    static int statfs(const char* path, struct statvfs* st) {
        return guarded("statfs", [&] {
            Dict attributes;
            int err = delegate().attributesOfFileSystem(inPath(path), attributes);
            if (err) return negative(err);
            auto number = [&](const char* key) -> uint64_t {
                const Value* v = lookup(attributes, key);
                return v && v->isNumber() && v->longLongValue() > 0 ? static_cast<uint64_t>(v->longLongValue()) : 0;
            };
            std::memset(st, 0, sizeof *st);
            st->f_bsize = 4096;
            st->f_frsize = 4096;
            st->f_blocks = number(NSFileSystemSize) / st->f_frsize;
            st->f_bfree = number(NSFileSystemFreeSize) / st->f_frsize;
            st->f_bavail = st->f_bfree;
            st->f_files = number(NSFileSystemNodes);
            st->f_ffree = number(NSFileSystemFreeNodes);
            st->f_favail = st->f_ffree;
            st->f_namemax = kNameMax;
            return 0;
        });
    }

    static int create(const char* path, mode_t mode, fuse_file_info* fi) {
        return guarded("create", [&] {
            void* userData = nullptr;
            int err = delegate().createFile(givenPath(path),
                                            Dict{{NSFilePosixPermissions, static_cast<int64_t>(mode & 07777)}},
                                            fi->flags, &userData);
            if (err) return negative(err);
            fi->fh = reinterpret_cast<uint64_t>(userData);
            bypassPageCacheForWriteOnly(fi);
            opened(fi, givenPath(path));
            return 0;
        });
    }

    static int open(const char* path, fuse_file_info* fi) {
        return guarded("open", [&] {
            void* userData = nullptr;
            int err = delegate().openFile(inPath(path), fi->flags, &userData);
            if (err) return negative(err);
            fi->fh = reinterpret_cast<uint64_t>(userData);
            bypassPageCacheForWriteOnly(fi);
            opened(fi, givenPath(path));
            return 0;
        });
    }

    // Reads hand the kernel the local copy's descriptor where the delegate has one, so the
    // bytes move by splice instead of being copied through this process; otherwise they are
    // read into a buffer as usual. libfuse frees the vector (and a memory buffer in it).
    static int readBuffer(const char* path, fuse_bufvec** answer, size_t size, off_t offset, fuse_file_info* fi) {
        return guarded("read", [&] {
            Target target;
            if (!resolve(path, fi, target)) return -EBADF;
            const std::string& volumePath = target.path;
            int fd = -1;
            int err = delegate().descriptorForReading(volumePath, handle(fi), size, offset, fd);
            if (err == 0 && fd >= 0) {
                auto* vector = static_cast<fuse_bufvec*>(std::malloc(sizeof(fuse_bufvec)));
                if (!vector) return -ENOMEM;
                *vector = FUSE_BUFVEC_INIT(size);
                vector->buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
                vector->buf[0].fd = fd;
                vector->buf[0].pos = offset;
                *answer = vector;
                return 0;
            }
            if (err != 0 && err != ENOTSUP) return negative(err);
            auto* vector = static_cast<fuse_bufvec*>(std::malloc(sizeof(fuse_bufvec)));
            void* memory = std::malloc(size ? size : 1);
            if (!vector || !memory) {
                std::free(vector);
                std::free(memory);
                return -ENOMEM;
            }
            const ssize_t n = delegate().readFile(volumePath, handle(fi), static_cast<char*>(memory), size, offset);
            const int count = countAnswer(n, size);
            if (count < 0) {
                std::free(vector);
                std::free(memory);
                return count;
            }
            *vector = FUSE_BUFVEC_INIT(static_cast<size_t>(count));
            vector->buf[0].mem = memory;
            *answer = vector;
            return 0;
        });
    }

    static int write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
        return guarded("write", [&] {
            Target target;
            if (!resolve(path, fi, target)) return -EBADF;
            return countAnswer(delegate().writeFile(target.path, handle(fi), buffer, size, offset), size);
        });
    }

    static int fsync(const char* path, int, fuse_file_info* fi) {
        return guarded("fsync", [&] {
            Target target;
            if (!resolve(path, fi, target)) return -EBADF;
            return negative(delegate().flushFile(target.path, handle(fi)));
        });
    }

    static int release(const char* path, fuse_file_info* fi) {
        return guarded("release", [&] {
            Target target;
            resolve(path, fi, target);
            delegate().releaseFile(target.path, handle(fi));
            released(fi);
            return 0;
        });
    }

    static int mkdir(const char* path, mode_t mode) {
        return guarded("mkdir", [&] {
            return negative(delegate().createDirectory(
                givenPath(path), Dict{{NSFilePosixPermissions, static_cast<int64_t>(mode & 07777)}}));
        });
    }

    static int rmdir(const char* path) {
        return guarded("rmdir", [&] {
            int err = delegate().removeDirectory(inPath(path));
            if (!err) forgetNumbers(givenPath(path));
            return negative(err);
        });
    }

    static int unlink(const char* path) {
        return guarded("unlink", [&] {
            const std::string name = givenPath(path);
            if (isHiddenName(name)) {
                // The last release of a hidden file: the name was removed from the delegate
                // when the file was hidden.
                FileSystem& fs = self();
                std::lock_guard<std::mutex> guard(fs.namesLock_);
                if (fs.hidden_.erase(name)) {
                    fs.numbers_.erase(name);
                    return 0;
                }
            }
            int err = delegate().removeItem(inPath(path));
            if (!err) forgetNumbers(name);
            return negative(err);
        });
    }

    static int rename(const char* from, const char* to, unsigned int flags) {
        return guarded("rename", [&] {
            const std::string source = inPath(from);
            const std::string destination = inPath(to);
            // libfuse hides only open files; any other rename is the user's own.
            if (flags == 0 && isHiddenName(destination) && !isHiddenName(source) &&
                platform::path::parentOf(source) == platform::path::parentOf(destination) && isOpen(givenPath(from)))
                return hide(givenPath(from), givenPath(to));
            if (flags & RENAME_NOREPLACE) {
                Dict existing;
                if (delegate().attributesOfItem(destination, nullptr, existing) == 0) return -EEXIST;
            }
            int err = delegate().moveItem(source, givenPath(to), flags);
            if (!err) moveNames(givenPath(from), givenPath(to), flags & RENAME_EXCHANGE);
            return negative(err);
        });
    }

    static int link(const char* from, const char* to) {
        return guarded("link", [&] {
            const std::string existing = givenPath(from);
            const std::string name = givenPath(to);
            int err = delegate().linkItem(inPath(from), name);
            if (err) return negative(err);
            // Both names are one file: one number. The kernel keeps the old name's
            // attributes (its link count) until told they changed.
            const uint64_t number = numberOf(existing);
            {
                FileSystem& fs = self();
                std::lock_guard<std::mutex> guard(fs.namesLock_);
                fs.numbers_[name] = number;
            }
            fuse_invalidate_path(fuse_get_context()->fuse, from);
            return 0;
        });
    }

    static int symlink(const char* target, const char* path) {
        return guarded("symlink",
                       [&] { return negative(delegate().createSymbolicLink(givenPath(path), givenPath(target))); });
    }

    static int readlink(const char* path, char* buffer, size_t size) {
        return guarded("readlink", [&] {
            if (size == 0) return -EINVAL;
            std::string target;
            int err = delegate().destinationOfSymbolicLink(inPath(path), target);
            if (err) return negative(err);
            const size_t n = std::min(target.size(), size - 1);
            std::memcpy(buffer, target.data(), n);
            buffer[n] = '\0';
            return 0;
        });
    }

    static int setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
        return guarded("setxattr", [&] {
            if (kernelNamespace(name)) return -EOPNOTSUPP;
            const auto* bytes = reinterpret_cast<const uint8_t*>(value);
            return negative(delegate().setExtendedAttribute(name, inPath(path), Data(bytes, bytes + size), flags));
        });
    }

    static int getxattr(const char* path, const char* name, char* buffer, size_t size) {
        return guarded("getxattr", [&] {
            if (kernelNamespace(name)) return -EOPNOTSUPP;
            Data value;
            int err = delegate().valueOfExtendedAttribute(name, inPath(path), value);
            if (err) return negative(err);
            return xattrAnswer(reinterpret_cast<const char*>(value.data()), value.size(), buffer, size);
        });
    }

    static int listxattr(const char* path, char* buffer, size_t size) {
        return guarded("listxattr", [&] {
            std::vector<std::string> names;
            int err = delegate().extendedAttributesOfItem(inPath(path), names);
            if (err) return negative(err);
            std::string list;
            for (const std::string& name : names) {
                if (name.empty() || kernelNamespace(name.c_str())) continue;
                list += name;
                list += '\0';
            }
            return xattrAnswer(list.data(), list.size(), buffer, size);
        });
    }

    static int removexattr(const char* path, const char* name) {
        return guarded("removexattr", [&] {
            if (kernelNamespace(name)) return -EOPNOTSUPP;
            return negative(delegate().removeExtendedAttribute(name, inPath(path)));
        });
    }

    static fuse_operations table() {
        fuse_operations ops{};
        ops.init = init;
        ops.getattr = getattr;
        ops.chmod = chmod;
        ops.chown = chown;
        ops.truncate = truncate;
        ops.utimens = utimens;
        ops.opendir = opendir;
        ops.readdir = readdir;
        ops.releasedir = releasedir;
        ops.statfs = statfs;
        ops.create = create;
        ops.open = open;
        ops.read_buf = readBuffer;
        ops.write = write;
        // No flush: a close(2) is not a request to make the data durable (fsync is), and
        // without the operation the kernel stops sending one request per close.
        ops.fsync = fsync;
        ops.release = release;
        ops.mkdir = mkdir;
        ops.rmdir = rmdir;
        ops.unlink = unlink;
        ops.rename = rename;
        ops.link = link;
        ops.symlink = symlink;
        ops.readlink = readlink;
        ops.setxattr = setxattr;
        ops.getxattr = getxattr;
        ops.listxattr = listxattr;
        ops.removexattr = removexattr;
        return ops;
    }
};

// ---- The file-system object ---------------------------------------------------------------

FileSystem::FileSystem(FileSystemDelegate& delegate, bool threadSafe) : delegate_(delegate), threadSafe_(threadSafe) {
    static std::once_flag logRouted;
    std::call_once(logRouted, [] { fuse_set_log_func(logFromLibfuse); });
}

FileSystem::~FileSystem() {
    if (!unmount()) {
        // Still busy: detach the mount, and wait for the last open file to close.
        std::string mountPoint;
        {
            std::lock_guard<std::mutex> guard(lock_);
            mountPoint = mounted_ ? mountPoint_ : std::string();
        }
        if (!mountPoint.empty()) runProcess(fusermountPath(), {"-u", "-z", mountPoint});
    }
    std::thread loop;
    {
        std::lock_guard<std::mutex> guard(lock_);
        loop = std::move(thread_);
    }
    if (loop.joinable()) loop.join();
}

std::vector<std::string> FileSystem::translateOptions(const std::vector<std::string>& options) {
    std::vector<std::string> out;
    for (const std::string& option : options) {
        const size_t equals = option.find('=');
        const std::string key = option.substr(0, equals);
        if (key == "volname") {
            const std::string name = equals == std::string::npos ? std::string() : option.substr(equals + 1);
            if (!name.empty()) out.push_back(escapeOption("fsname=" + name));
            out.push_back(escapeOption(std::string("subtype=") + program_invocation_short_name));
            continue;
        }
        if (key == "volicon" || key == "daemon_timeout" || key == "local" || key == "noappledouble" ||
            key == "defer_permissions")
            continue;
        out.push_back(escapeOption(option));
    }
    return out;
}

int FileSystem::mount(const std::string& mountPoint, const std::vector<std::string>& options, bool foreground,
                      bool newThread) {
    std::thread finished;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (busy_) {
            platformLog(LogLevel::Error, "FileSystem: already mounted at " + mountPoint_);
            return EBUSY;
        }
        busy_ = true;
        initArrived_ = false;
        loopEnded_ = false;
        mountPoint_ = mountPoint;
        finished = std::move(thread_);  // an earlier loop's thread, already done
    }
    if (finished.joinable()) finished.join();
    if (!newThread) return run(mountPoint, options, foreground);
    std::lock_guard<std::mutex> guard(lock_);
    thread_ = std::thread([this, mountPoint, options, foreground] { run(mountPoint, options, foreground); });
    return 0;
}

void FileSystem::postFailure(const std::string& mountPoint, const std::string& reason) {
    platformLog(LogLevel::Error, "FileSystem: " + reason + " (" + mountPoint + ")");
    NotificationCenter::defaultCenter().post(
        kVTFileSystemMountFailed, "",
        Dict{{kVTFileSystemMountPathKey, mountPoint}, {kVTFileSystemErrorKey, reason}});
}

int FileSystem::run(const std::string& mountPoint, const std::vector<std::string>& options, bool foreground) {
    auto finish = [this](int result) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            busy_ = false;
        }
        changed_.notify_all();
        return result;
    };

    const std::vector<std::string> translated = translateOptions(options);
    std::string shown;
    for (const std::string& option : translated) shown += (shown.empty() ? "" : ",") + option;
    platformLog(LogLevel::Info, "FileSystem: mounting " + mountPoint + " with options: " + shown);

    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    bool built = fuse_opt_add_arg(&args, program_invocation_short_name) == 0;
    for (const std::string& option : translated)
        built = built && fuse_opt_add_arg(&args, "-o") == 0 && fuse_opt_add_arg(&args, option.c_str()) == 0;
    // The kernel takes the largest read from the mount (see kMaxRead; also set at init).
    const std::string maxRead = "max_read=" + std::to_string(kMaxRead);
    built = built && fuse_opt_add_arg(&args, "-o") == 0 && fuse_opt_add_arg(&args, maxRead.c_str()) == 0;
    const fuse_operations ops = Operations::table();
    struct fuse* f = built ? fuse_new(&args, &ops, sizeof ops, this) : nullptr;
    fuse_opt_free_args(&args);
    if (!f) {
        postFailure(mountPoint, "the file system could not be created");
        return finish(EINVAL);
    }

    errno = 0;
    if (fuse_mount(f, mountPoint.c_str()) != 0) {
        const int error = errno ? errno : EIO;
        fuse_destroy(f);
        postFailure(mountPoint, "mounting failed: " + std::string(std::strerror(error)));
        return finish(error);
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        mounted_ = true;
    }
    changed_.notify_all();
    auto unmountKernel = [&] {
        fuse_unmount(f);
        std::lock_guard<std::mutex> guard(lock_);
        mounted_ = false;
    };

    struct fuse_session* session = fuse_get_session(f);
    if (fuse_set_signal_handlers(session) != 0) {
        unmountKernel();
        fuse_destroy(f);
        postFailure(mountPoint, "the signal handlers could not be installed");
        return finish(EIO);
    }
    if (!foreground && fuse_daemonize(0) != 0) {
        fuse_remove_signal_handlers(session);
        unmountKernel();
        fuse_destroy(f);
        postFailure(mountPoint, "the process could not be detached");
        return finish(EIO);
    }

    // did-mount is posted from a thread of its own once init has run, so that an observer
    // may use the volume: on the loop's thread it would wait for the very answer to INIT
    // that the loop is about to send.
    std::optional<SignalRelay> relay;
    relay.emplace(delegate_);

    std::thread announcer([this, mountPoint] {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return initArrived_ || loopEnded_; });
        const bool arrived = initArrived_;
        guard.unlock();
        if (arrived)
            NotificationCenter::defaultCenter().post(kVTFileSystemDidMount, "",
                                                     Dict{{kVTFileSystemMountPathKey, mountPoint}});
    });

    int result;
    if (threadSafe_) {
        fuse_loop_config config{};
        config.clone_fd = 0;
        config.max_idle_threads = 10;
        result = fuse_loop_mt(f, &config);
    } else {
        result = fuse_loop(f);
    }

    bool arrived;
    {
        std::lock_guard<std::mutex> guard(lock_);
        loopEnded_ = true;
        arrived = initArrived_;
    }
    changed_.notify_all();
    announcer.join();

    relay.reset();
    fuse_remove_signal_handlers(session);
    unmountKernel();
    fuse_destroy(f);

    // A loop that ends by a signal ended cleanly; a negative answer is the loop's error.
    result = result < 0 ? -result : 0;
    if (result) platformLog(LogLevel::Error, "FileSystem: the loop ended with: " + std::string(std::strerror(result)));
    platformLog(LogLevel::Info, "FileSystem: unmounted " + mountPoint);
    if (arrived)
        NotificationCenter::defaultCenter().post(kVTFileSystemDidUnmount, "",
                                                 Dict{{kVTFileSystemMountPathKey, mountPoint}});
    else
        postFailure(mountPoint, "the kernel never started the file system");
    return finish(result);
}

bool FileSystem::unmount() {
    // A mount that is still being set up is waited for: it either mounts or fails.
    std::string mountPoint;
    {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return mounted_ || !busy_; });
        if (mounted_) mountPoint = mountPoint_;
    }
    if (!mountPoint.empty()) {
        ProcessResult r = runProcess(fusermountPath(), {"-u", mountPoint});
        if (!r.started || r.exitStatus != 0) {
            std::string why = r.err;
            while (!why.empty() && why.back() == '\n') why.pop_back();
            platformLog(LogLevel::Error, "FileSystem: unmounting " + mountPoint + " failed: " + why);
            return false;
        }
    }
    // Wait for the loop to end; a loop on this object's thread is joined.
    std::thread loop;
    {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return !busy_; });
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) loop = std::move(thread_);
    }
    if (loop.joinable()) loop.join();
    return true;
}

}  // namespace platform::fuse
