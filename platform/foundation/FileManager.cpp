/*
 * Carries out operations on local items through POSIX and Linux calls and turns a failed call into
 * an answer the caller can test. Failures that carry a reason go through one helper, which stores
 * the code in the caller's error object and in errno; the atomic write reports through errno
 * alone. Copying sorts items by type, and both copying and removing a folder recurse over a
 * listing read beforehand. They stop at the first failure, and items already copied or removed
 * stay so. The manager holds no state, so calls affect each other only through the file system.
 */
#include "platform/foundation/FileManager.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform {

namespace {

// Answers false so that callers can write "return fail(error)" or "call == 0 || fail(error)". The
// default code is read from errno at the moment of the call, so no other system call may come
// between the failing one and this.
bool fail(std::error_code* error, int code = errno) {
    if (error) *error = std::error_code(code, std::generic_category());
    // Set again because building the error object may have changed errno, and callers that pass no
    // error object can still read it.
    errno = code;
    return false;
}

Date toDate(const struct statx_timestamp& t) {
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(t.tv_sec) +
                                                           std::chrono::nanoseconds(t.tv_nsec)));
}

// Splits a date into whole seconds and a nanosecond part from 0 to 999999999, the range the kernel
// accepts for a time.
timespec toTimespec(Date d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d.time_since_epoch()).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    // Division rounds toward zero, so dates before 1970 can leave a negative remainder. Half a
    // second before 1970 gives 0 s and -500000000 ns, which becomes -1 s and +500000000 ns.
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000;
        ts.tv_sec -= 1;
    }
    return ts;
}

const char* typeName(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR: return NSFileTypeDirectory;
        case S_IFREG: return NSFileTypeRegular;
        case S_IFLNK: return NSFileTypeSymbolicLink;
        case S_IFSOCK: return NSFileTypeSocket;
        case S_IFCHR: return NSFileTypeCharacterSpecial;
        case S_IFBLK: return NSFileTypeBlockSpecial;
        default: return NSFileTypeUnknown;
    }
}

// Owns a descriptor and closes it at the end of the scope. A negative number means there is
// nothing to close, which covers a failed open and a descriptor already closed by hand.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Copies the user extended attributes of one open file to another; failures are ignored
// (the destination's file system may not keep them).
void copyExtendedAttributes(int from, int to) {
    // A first call with no buffer only asks for the size of the name list; zero means no
    // attributes and a negative number means no support or an error.
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size <= 0) return;
    std::vector<char> names(static_cast<size_t>(size));
    size = ::flistxattr(from, names.data(), names.size());
    // The list holds names one after another, each ended by a zero byte. "user.a" and "user.b"
    // take 14 bytes, and i goes 0, 7, 14. If the second listing failed, size is negative and the
    // loop does not run.
    for (ssize_t i = 0; i < size;) {
        const char* name = names.data() + i;
        i += static_cast<ssize_t>(std::strlen(name)) + 1;
        // Other namespaces, such as "security." and "system.", are left out.
        if (std::strncmp(name, "user.", 5) != 0) continue;
        ssize_t len = ::fgetxattr(from, name, nullptr, 0);
        if (len < 0) continue;
        std::vector<char> value(static_cast<size_t>(len));
        len = ::fgetxattr(from, name, value.data(), value.size());
        if (len >= 0) ::fsetxattr(to, name, value.data(), static_cast<size_t>(len), 0);
    }
}

// Copies a regular file's data first and its attributes last, then closes the destination by hand
// to learn of late write errors. Expects st to describe the source as it was before the copy.
bool copyFile(const std::string& from, const std::string& to, const struct stat& st, std::error_code* error) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return fail(error);
    // O_EXCL makes the open fail when the destination exists, even if it appeared after the caller
    // looked. Mode 0600 keeps the data private to the owner while the copy is unfinished.
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // Returns without the cleanup below, because the file at this path, if there is one, was not
    // created here.
    if (out.fd < 0) return fail(error);
    bool ok = true;
    int code = 0;
    while (true) {
        // Null offsets make the kernel use and advance both descriptors' own positions. The read
        // and write loop below can therefore take over at the point reached, without seeking.
        ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, 1 << 30, 0);
        if (n > 0) continue;
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
            ok = false;
            code = errno;
            break;
        }
        // The kernel cannot copy between these files: read and write.
        char buf[1 << 16];
        while (true) {
            ssize_t r = ::read(in.fd, buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                if (r < 0) ok = false, code = errno;
                break;
            }
            // A write may take less than asked. With 65536 bytes read and 40000 written, the next
            // round asks for the remaining 25536.
            for (ssize_t done = 0; done < r;) {
                ssize_t w = ::write(out.fd, buf + done, static_cast<size_t>(r - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    ok = false;
                    code = w < 0 ? errno : EIO;
                    break;
                }
                done += w;
            }
            if (!ok) break;
        }
        break;
    }
    if (ok) {
        copyExtendedAttributes(in.fd, out.fd);
        ::fchmod(out.fd, st.st_mode & 07777);
        // Access time first, then modification time, the order futimens expects. They come from
        // st, taken before the copy, and are applied after the data because writing changes the
        // modification time.
        timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out.fd, times);
        // Some file systems report a failed write only on close, so the result counts as part of
        // the copy.
        if (::close(out.fd) != 0) ok = false, code = errno;
        // Set even when close failed, so that the destructor does not close the same number again.
        out.fd = -1;
    }
    if (!ok) {
        ::unlink(to.c_str());
        // Passes the saved code, since errno may have changed during the cleanup.
        return fail(error, code);
    }
    return true;
}

}  // namespace

std::string posixErrorDescription(int code) { return std::error_code(code, std::generic_category()).message(); }

FileManager& FileManager::shared() {
    static FileManager manager;
    return manager;
}

// Uses statx because the ordinary stat structure has no birth time.
std::optional<Dict> FileManager::attributesOfItem(const std::string& path, std::error_code* error) const {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW,
                STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
        fail(error);
        return std::nullopt;
    }
    Dict d;
    d[NSFileType] = typeName(st.stx_mode);
    d[NSFileSize] = static_cast<int64_t>(st.stx_size);
    d[NSFileModificationDate] = toDate(st.stx_mtime);
    // The kernel marks in stx_mask which fields it filled, so the key is left out when there is no
    // birth time to report.
    if (st.stx_mask & STATX_BTIME) d[NSFileCreationDate] = toDate(st.stx_btime);
    d[NSFilePosixPermissions] = static_cast<int64_t>(st.stx_mode & 07777);
    d[NSFileOwnerAccountID] = static_cast<int64_t>(st.stx_uid);
    d[NSFileGroupOwnerAccountID] = static_cast<int64_t>(st.stx_gid);
    d[NSFileReferenceCount] = static_cast<int64_t>(st.stx_nlink);
    d[NSFileSystemNumber] = static_cast<int64_t>(makedev(st.stx_dev_major, st.stx_dev_minor));
    d[NSFileSystemFileNumber] = static_cast<int64_t>(st.stx_ino);
    return d;
}

// Works in the order permissions, owner and group, dates. Changes made before a failure stay in
// effect. A value of the wrong type is treated like a missing key.
bool FileManager::setAttributes(const Dict& attributes, const std::string& path, std::error_code* error) const {
    auto it = attributes.find(NSFilePosixPermissions);
    if (it != attributes.end() && it->second.isNumber()) {
        if (::chmod(path.c_str(), static_cast<mode_t>(it->second.longLongValue() & 07777)) != 0)
            return fail(error);
    }
    auto owner = attributes.find(NSFileOwnerAccountID);
    auto group = attributes.find(NSFileGroupOwnerAccountID);
    if ((owner != attributes.end() && owner->second.isNumber()) ||
        (group != attributes.end() && group->second.isNumber())) {
        // An id of -1 tells lchown to leave that one unchanged, so the owner can be set without
        // the group and the other way round.
        uid_t uid = owner != attributes.end() && owner->second.isNumber()
                        ? static_cast<uid_t>(owner->second.longLongValue()) : static_cast<uid_t>(-1);
        gid_t gid = group != attributes.end() && group->second.isNumber()
                        ? static_cast<gid_t>(group->second.longLongValue()) : static_cast<gid_t>(-1);
        if (::lchown(path.c_str(), uid, gid) != 0) return fail(error);
    }
    // The access and modification dates, each only when given: the other stays as it is.
    auto modified = attributes.find(NSFileModificationDate);
    auto accessed = attributes.find("NSFileAccessDate");
    const bool setModified = modified != attributes.end() && modified->second.isDate();
    const bool setAccessed = accessed != attributes.end() && accessed->second.isDate();
    if (setModified || setAccessed) {
        timespec times[2];
        // UTIME_OMIT in the nanosecond field tells the kernel to keep that time and ignore the
        // seconds.
        times[0] = setAccessed ? toTimespec(*accessed->second.date()) : timespec{0, UTIME_OMIT};
        times[1] = setModified ? toTimespec(*modified->second.date()) : timespec{0, UTIME_OMIT};
        if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return fail(error);
    }
    return true;
}

// Follows symbolic links, so a link whose target is missing counts as not existing. isDirectory is
// written only when the answer is true.
bool FileManager::fileExists(const std::string& path, bool* isDirectory) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
    return true;
}

bool FileManager::createDirectory(const std::string& path, bool withIntermediates, mode_t mode,
                                  std::error_code* error) const {
    // Without intermediates an existing folder is an error (EEXIST); with them, an existing folder
    // is a success.
    if (!withIntermediates) return ::mkdir(path.c_str(), mode) == 0 || fail(error);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) || fail(error, EEXIST);
    // Creates each leading part in turn: "/a/b" gives "/a" at position 2 and "/a/b" at position 4.
    // Starting at 1 keeps the leading slash from producing an empty part.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos < path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        // EEXIST is accepted because parents usually exist already, and another process may create
        // a part at the same time.
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return fail(error);
    }
    // EEXIST does not tell a folder from a file, so the final path is looked at once more.
    if (::stat(path.c_str(), &st) != 0) return fail(error);
    return S_ISDIR(st.st_mode) || fail(error, ENOTDIR);
}

bool FileManager::copyItem(const std::string& from, const std::string& to, std::error_code* error) const {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return fail(error);
    // lstat also finds a link whose target is missing, so such a link still counts as an existing
    // destination.
    if (::lstat(to.c_str(), &st) == 0) return fail(error, EEXIST);
    ::lstat(from.c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
        // The link's text is copied unchanged, so a relative target is then resolved from the new
        // place.
        auto target = destinationOfSymbolicLink(from, error);
        return target && createSymbolicLink(to, *target, error);
    }
    if (S_ISREG(st.st_mode)) return copyFile(from, to, st, error);
    // Sockets, pipes and devices are refused, and one of them inside a folder ends the copy of
    // that folder.
    if (!S_ISDIR(st.st_mode)) return fail(error, ENOTSUP);
    // The owner needs write access to fill the folder, even when the source folder is read-only,
    // so the source's mode is not used at creation.
    if (::mkdir(to.c_str(), 0700) != 0) return fail(error);
    auto names = contentsOfDirectory(from, error);
    if (!names) return false;
    for (const std::string& name : *names)
        if (!copyItem(from + "/" + name, to + "/" + name, error)) return false;
    ::chmod(to.c_str(), st.st_mode & 07777);
    return true;
}

bool FileManager::moveItem(const std::string& from, const std::string& to, std::error_code* error) const {
    // The kernel checks for the destination and renames in one step. A move to another file system
    // fails with EXDEV; there is no fallback to copy and remove.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EINVAL || errno == ENOSYS) {  // a file system without the flag
        struct stat st {};
        if (::lstat(to.c_str(), &st) == 0) return fail(error, EEXIST);
        if (::rename(from.c_str(), to.c_str()) == 0) return true;
    }
    return fail(error);
}

// lstat makes a link to a folder count as a link, so the link is removed and the folder's contents
// stay. A real folder is emptied first because rmdir accepts only an empty one.
bool FileManager::removeItem(const std::string& path, std::error_code* error) const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(error);
    if (S_ISDIR(st.st_mode)) {
        auto names = contentsOfDirectory(path, error);
        if (!names) return false;
        for (const std::string& name : *names)
            if (!removeItem(path + "/" + name, error)) return false;
        return ::rmdir(path.c_str()) == 0 || fail(error);
    }
    return ::unlink(path.c_str()) == 0 || fail(error);
}

std::optional<std::vector<std::string>> FileManager::contentsOfDirectory(const std::string& path,
                                                                         std::error_code* error) const {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) {
        fail(error);
        return std::nullopt;
    }
    std::vector<std::string> names;
    // readdir answers null both at the end and on an error; only errno tells them apart, so it has
    // to be zero beforehand.
    errno = 0;
    while (dirent* e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    if (errno != 0) {
        fail(error);
        return std::nullopt;
    }
    return names;
}

// The destination is stored as text and need not exist. symlink takes the target first, the
// reverse of the order here.
bool FileManager::createSymbolicLink(const std::string& path, const std::string& destination,
                                     std::error_code* error) const {
    return ::symlink(destination.c_str(), path.c_str()) == 0 || fail(error);
}

std::optional<std::string> FileManager::destinationOfSymbolicLink(const std::string& path,
                                                                  std::error_code* error) const {
    std::vector<char> buf(4096);
    while (true) {
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) {
            fail(error);
            return std::nullopt;
        }
        // readlink adds no closing zero and cuts a long target silently. A result that fills the
        // buffer may be cut, so it is read again with double the room, 8192 bytes after 4096.
        if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

// Gives the same file a second name; no data is copied, and both names must lie on one file
// system.
bool FileManager::linkItem(const std::string& existing, const std::string& newPath, std::error_code* error) const {
    return ::link(existing.c_str(), newPath.c_str()) == 0 || fail(error);
}

bool writeFileAtomically(const std::string& path, std::string_view contents, mode_t mode) {
    // The temporary file lies in the same folder because a rename cannot cross file systems.
    // mkostemp replaces the six X in place, so temp then holds the real name.
    std::string temp = path + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < contents.size();) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // pointing at incomplete contents.
    ok = ok && ::fsync(fd) == 0;
    // Keeps the code of the first failure, which the close and cleanup calls below could
    // overwrite.
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        errno = saved;
        return false;
    }
    // Make the rename itself durable; a failure here no longer affects the file's content.
    std::string folder = path.substr(0, path.find_last_of('/') + 1);
    // A path without a slash leaves an empty folder name, which stands for the current directory.
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace platform
