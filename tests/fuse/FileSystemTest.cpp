// The FUSE layer through a real mount: an in-memory delegate is mounted on a temporary
// folder and driven with ordinary POSIX calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

#include "platform/foundation/FileAttributes.h"
#include "platform/foundation/Notifications.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/Text.h"
#include "platform/fuse/FileSystem.h"
#include "support/MemoryFileSystem.h"
#include "support/TempDir.h"

namespace {

using platform::Dict;
using platform::Notification;
using platform::NotificationCenter;
using namespace platform::fuse;
using namespace std::chrono_literals;

// One visible name in two byte sequences: U+00E9 is C3 A9, while the decomposed form is a plain
// "e" followed by U+0301, CC 81. Whatever compares bytes sees two different names.
const char* kNfcName = "caf\xC3\xA9";   // "café" precomposed
const char* kNfdName = "cafe\xCC\x81";  // "café" decomposed

// The mount of path in this process's mount table: its file-system type and source, or
// nothing when nothing is mounted there.
std::optional<std::pair<std::string, std::string>> mountEntry(const std::string& path) {
    // The table is read afresh at each call. The fifth field is the mount point and is compared as
    // it is written there, so path must hold no character that the table escapes, such as a space.
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point, word;
        fields >> id >> parent >> dev >> root >> point;
        if (point != path) continue;
        // The number of optional fields before the lone "-" varies, so they are skipped up to that
        // separator; the type and the source are the two fields after it.
        while (fields >> word && word != "-") {
        }
        std::string type, source;
        fields >> type >> source;
        return std::make_pair(type, source);
    }
    return std::nullopt;
}

bool isMounted(const std::string& path) { return mountEntry(path).has_value(); }

// Takes the program in /usr/bin when it can be executed and otherwise answers the /bin path
// without checking it.
std::string fusermount() { return access("/usr/bin/fusermount3", X_OK) == 0 ? "/usr/bin/fusermount3" : "/bin/fusermount3"; }

// Unmounts from outside, as the application does; lazily when the mount is busy, so
// nothing is ever left behind.
void unmountFromOutside(const std::string& path) {
    // Returning early lets a test unmount the volume itself and TearDown call this again.
    if (!isMounted(path)) return;
    platform::ProcessResult r = platform::runProcess(fusermount(), {"-u", path});
    // The mount table is asked again because the mount may have gone in the meantime. With -z a
    // busy mount is detached from its path at once, while files still open on it linger.
    if (r.exitStatus != 0 && isMounted(path)) platform::runProcess(fusermount(), {"-u", "-z", path});
}

// Collects the notifications of the local centre.
class NoticeLog {
public:
    NoticeLog() {
        // A notice may be posted from another thread than the one sitting in waitFor(), hence the
        // lock and the wake-up.
        id_ = NotificationCenter::defaultCenter().addObserver("", [this](const Notification& n) {
            std::lock_guard<std::mutex> guard(lock_);
            notices_.push_back(n);
            changed_.notify_all();
        });
    }
    // The callback captures this, so it is unsubscribed before the members it uses are destroyed.
    ~NoticeLog() { NotificationCenter::defaultCenter().removeObserver(id_); }

    // The first notification with that name for the mount point, waiting for it.
    std::optional<Notification> waitFor(const std::string& name, const std::string& mountPoint,
                                        std::chrono::milliseconds timeout = 10s) {
        // The whole record is searched, so a notice that came before the call is found at once.
        // Nothing is taken out, and the same notice can be asked for again. A timeout of 0ms looks
        // at what is already there without waiting.
        std::unique_lock<std::mutex> guard(lock_);
        std::optional<Notification> found;
        changed_.wait_for(guard, timeout, [&] {
            for (const Notification& n : notices_) {
                // A notice without a mount path, or with that of another mount, is passed over.
                auto it = n.userInfo.find(kVTFileSystemMountPathKey);
                if (n.name == name && it != n.userInfo.end() && it->second.stringValue() == mountPoint) {
                    found = n;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // In order of arrival, with repeats and regardless of the mount point, so a test can demand
    // that nothing else was posted.
    std::vector<std::string> names() {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::string> out;
        for (const Notification& n : notices_) out.push_back(n.name);
        return out;
    }

private:
    NotificationCenter::ObserverId id_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Notification> notices_;
};

// A file that cannot be opened reads as an empty string, so an expected text that is not empty
// also proves that the file was there.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the file or cuts an existing one to nothing first; it is closed on return, when the
// stream is destroyed. An existing file is rewritten in place, so its hard links stay joined.
void writeAll(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// A multiset keeps repeats, so a name listed twice fails the comparison, and the order of readdir
// does not matter. A folder that cannot be opened gives an empty result, unlike an empty folder,
// which still has "." and "..".
std::multiset<std::string> listing(const std::string& path) {
    std::multiset<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (!dir) return names;
    while (dirent* e = readdir(dir)) names.insert(e->d_name);
    closedir(dir);
    return names;
}

// The in-memory delegate with its items kept under the canonical decomposition (NFD)
// of their paths, as the volume keeps them; it records the bytes in which the paths of
// the items it is asked to make arrived.
class NfdKeyedMemory : public vttest::MemoryFileSystem {
public:
    std::vector<std::string> madeAs() const {
        std::lock_guard<std::mutex> guard(lock_);
        return madeAs_;
    }
    // The path is recorded as it arrived and passed on in NFD, so that later calls, which come in
    // NFD, find the item.
    int createFile(const std::string& path, const Dict& attributes, int flags, void** userData) override {
        return MemoryFileSystem::createFile(made(path), attributes, flags, userData);
    }
    int createDirectory(const std::string& path, const Dict& attributes) override {
        return MemoryFileSystem::createDirectory(made(path), attributes);
    }
    // Just the destination is a name being made. The source names an existing item and goes on
    // untouched and unrecorded, so it must arrive in NFD to be found.
    int moveItem(const std::string& source, const std::string& destination, unsigned flags) override {
        return MemoryFileSystem::moveItem(source, made(destination), flags);
    }
    int linkItem(const std::string& path, const std::string& newPath) override {
        return MemoryFileSystem::linkItem(path, made(newPath));
    }
    // path is the link to be made. target is the link's text and not a path of the volume, so it
    // is neither recorded nor normalised.
    int createSymbolicLink(const std::string& path, const std::string& target) override {
        return MemoryFileSystem::createSymbolicLink(made(path), target);
    }

private:
    // Keeps the bytes before normalising them. The lock is let go on return, before the base class
    // does its own work.
    std::string made(const std::string& path) {
        std::lock_guard<std::mutex> guard(lock_);
        madeAs_.push_back(path);
        return platform::text::nfd(path);
    }
    // mutable because madeAs() is const and has to lock it: the test reads the list while the
    // mount's threads may add to it.
    mutable std::mutex lock_;
    std::vector<std::string> madeAs_;
};

// A volume of the in-memory delegate, mounted on its own thread for each test and
// unmounted from outside at the end.
class MountedVolume : public ::testing::Test {
protected:
    void SetUp() override {
        mountPoint = dir.file("mnt");
        ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
        // The delegate is handed over by reference here and must outlive the file system.
        fs = std::make_unique<FileSystem>(delegate);
        // The last argument is true, so mount returns while the volume is being served; with false
        // it would return after the unmount. The options are in the macOS form that
        // translateOptions() turns into libfuse's.
        ASSERT_EQ(fs->mount(mountPoint, {"volicon=/nowhere/icon.icns", "volname=Test Volume", "daemon_timeout=3600",
                                         "local", "noappledouble", "defer_permissions"},
                            true, true),
                  0);
        // The log was already observing when the fixture was built, so did-mount cannot slip by.
        // The look at the mount table then keeps a test from running on the bare folder
        // underneath.
        ASSERT_TRUE(notices.waitFor(kVTFileSystemDidMount, mountPoint)) << "the volume did not mount";
        ASSERT_TRUE(isMounted(mountPoint));
    }

    // The order matters: the unmount ends the serving, the file system is destroyed after that,
    // and the mount table is checked last, so whatever either step left mounted is reported.
    void TearDown() override {
        unmountFromOutside(mountPoint);
        fs.reset();
        EXPECT_FALSE(isMounted(mountPoint));
    }

    std::string at(const std::string& relative) const { return mountPoint + relative; }

    vttest::TempDir dir;  // first made, last removed: after the unmount
    NfdKeyedMemory delegate;
    NoticeLog notices;
    std::string mountPoint;
    // Declared after the delegate and the log, so even without the reset in TearDown it would be
    // destroyed before them.
    std::unique_ptr<FileSystem> fs;
};

TEST_F(MountedVolume, AnnouncesMountAndUnmountWithTheMountPoint) {
    auto entry = mountEntry(mountPoint);
    ASSERT_TRUE(entry);
    // The kernel shows the type as "fuse." plus the subtype, and the subtype is the program's
    // short name, so the expected text follows the name of the test binary.
    EXPECT_EQ(entry->first, std::string("fuse.") + program_invocation_short_name);
    EXPECT_EQ(entry->second, "Test\\040Volume");  // the volume name, as the mount table escapes it

    auto didMount = notices.waitFor(kVTFileSystemDidMount, mountPoint);
    ASSERT_TRUE(didMount);

    unmountFromOutside(mountPoint);
    auto didUnmount = notices.waitFor(kVTFileSystemDidUnmount, mountPoint);
    ASSERT_TRUE(didUnmount) << "no did-unmount after an unmount from outside";
    EXPECT_FALSE(isMounted(mountPoint));
    // did-unmount has already been seen, so a look without waiting is enough to show that no
    // failure was announced along the way.
    EXPECT_FALSE(notices.waitFor(kVTFileSystemMountFailed, mountPoint, 0ms));
}

TEST_F(MountedVolume, FilesAndFolders) {
    // Create, write, read back, overwrite shorter.
    int fd = open(at("/a.txt").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0640);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, "hello world", 11), 11);
    ASSERT_EQ(close(fd), 0);
    EXPECT_EQ(readAll(at("/a.txt")), "hello world");
    // Three bytes over eleven: if the open did not cut the file first, "byelo world" would be read
    // back.
    writeAll(at("/a.txt"), "bye");
    EXPECT_EQ(readAll(at("/a.txt")), "bye");

    struct stat st {};
    ASSERT_EQ(stat(at("/a.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // 0640, like 0750 for the folder below, has no write bit for group or others, so a umask of
    // 022 leaves it as given.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_EQ(st.st_nlink, 1u);

    // Folders: a link count although the delegate gives none; the listing holds "." and
    // ".." exactly once besides the entries.
    ASSERT_EQ(mkdir(at("/d").c_str(), 0750), 0);
    ASSERT_EQ(stat(at("/d").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_GE(st.st_nlink, 2u);
    writeAll(at("/d/inner.txt"), "x");
    EXPECT_EQ(listing(mountPoint), (std::multiset<std::string>{".", "..", "a.txt", "d"}));
    EXPECT_EQ(listing(at("/d")), (std::multiset<std::string>{".", "..", "inner.txt"}));

    // The folder still holds a file, so it must be refused with ENOTEMPTY and stay; it goes once
    // that file is unlinked.
    EXPECT_EQ(rmdir(at("/d").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    ASSERT_EQ(unlink(at("/d/inner.txt").c_str()), 0);
    ASSERT_EQ(rmdir(at("/d").c_str()), 0);
    EXPECT_EQ(stat(at("/d").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    // Asked of the delegate directly, as the ENOENT above could have come from the kernel's memory
    // of names.
    EXPECT_FALSE(delegate.exists("/d"));

    struct statvfs vfs {};
    ASSERT_EQ(statvfs(mountPoint.c_str(), &vfs), 0);
    // Blocks times fragment size gives bytes whatever block size the layer reports: 1 GiB in all,
    // 512 MiB free. The cast keeps the product in 64 bits.
    EXPECT_EQ(static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize, uint64_t(1) << 30);
    EXPECT_EQ(static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize, uint64_t(1) << 29);
}

TEST_F(MountedVolume, EachAttributeChangeReachesTheDelegateAsOneDictionary) {
    using platform::Date;
    // Seconds and nanoseconds are added before the conversion to the clock's tick, so a fraction
    // such as 500000000 ns is kept and dates can be compared for equality.
    auto dateOf = [](time_t sec, long nsec) {
        return Date(std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(sec) +
                                                                                      std::chrono::nanoseconds(nsec)));
    };
    const std::string file = at("/f.txt");
    writeAll(file, "0123456789");

    struct Case {
        const char* what;
        // Makes the change and answers as the system call does: 0, or -1 with errno set.
        std::function<int()> change;
        Dict expected;                                // one call carries exactly this
        std::function<void(const struct stat&)> check;  // and the kernel then sees it
    };
    // The cases run in order on one file and build on each other: truncate cuts the 10 bytes to 4,
    // ftruncate then extends them to 7. An id of -1 tells chown to leave that id alone, so it must
    // be missing from the dictionary.
    const std::vector<Case> cases = {
        {"chmod", [&] { return chmod(file.c_str(), 0604); },
         Dict{{platform::NSFilePosixPermissions, int64_t(0604)}},
         [](const struct stat& st) { EXPECT_EQ(st.st_mode & 07777, 0604u); }},
        {"chown owner only", [&] { return chown(file.c_str(), 1234, static_cast<gid_t>(-1)); },
         Dict{{platform::NSFileOwnerAccountID, int64_t(1234)}},
         [](const struct stat& st) { EXPECT_EQ(st.st_uid, 1234u); }},
        {"chown group only", [&] { return chown(file.c_str(), static_cast<uid_t>(-1), 4321); },
         Dict{{platform::NSFileGroupOwnerAccountID, int64_t(4321)}},
         [](const struct stat& st) { EXPECT_EQ(st.st_gid, 4321u); }},
        {"truncate", [&] { return truncate(file.c_str(), 4); }, Dict{{platform::NSFileSize, int64_t(4)}},
         [](const struct stat& st) { EXPECT_EQ(st.st_size, 4); }},
        {"ftruncate through an open file",
         [&] {
             // The same kind of change through a descriptor must arrive in the same form as by
             // path. The file is closed before the result is returned.
             int fd = open(file.c_str(), O_RDWR);
             int r = ftruncate(fd, 7);
             close(fd);
             return r;
         },
         Dict{{platform::NSFileSize, int64_t(7)}}, [](const struct stat& st) { EXPECT_EQ(st.st_size, 7); }},
        {"utimens both",
         [&] {
             // The half and the quarter second show that fractions get through as well as whole
             // seconds.
             timespec tv[2] = {{1000000000, 500000000}, {1200000000, 250000000}};
             return utimensat(AT_FDCWD, file.c_str(), tv, 0);
         },
         Dict{{kAccessDateKey, dateOf(1000000000, 500000000)},
              {platform::NSFileModificationDate, dateOf(1200000000, 250000000)}},
         [](const struct stat& st) {
             EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
             EXPECT_EQ(st.st_atim.tv_nsec, 500000000);
             EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
             EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);
         }},
        {"utimens access omitted",
         [&] {
             // With UTIME_OMIT the kernel ignores tv_sec, so the access date must be absent from
             // the dictionary and not arrive as 0.
             timespec tv[2] = {{0, UTIME_OMIT}, {1300000000, 0}};
             return utimensat(AT_FDCWD, file.c_str(), tv, 0);
         },
         Dict{{platform::NSFileModificationDate, dateOf(1300000000, 0)}},
         [](const struct stat& st) {
             EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
             EXPECT_EQ(st.st_atim.tv_sec, 1000000000);  // unchanged from the case before
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops what writeAll and earlier cases caused, so a call found below belongs to this
        // change.
        delegate.forgetRecords();
        ASSERT_EQ(c.change(), 0) << strerror(errno);
        bool found = false;
        // Further calls may come along; one that equals the expected dictionary key for key is
        // enough. A call that carries an additional key does not count.
        for (const Dict& call : delegate.setAttributeCalls()) found = found || call == c.expected;
        EXPECT_TRUE(found) << "no setAttributes call with exactly the change";
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        c.check(st);
    }

    // "Now" for the access date only: the modification date is left alone.
    delegate.forgetRecords();
    timespec tv[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), tv, 0), 0);
    auto calls = delegate.setAttributeCalls();
    // Stricter than the cases above: a single call with a single key, so the omitted modification
    // date cannot have been sent beside it.
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 1u);
    ASSERT_TRUE(calls[0].count(kAccessDateKey));
    const Date when = *calls[0].at(kAccessDateKey).date();
    // The moment is chosen while the call runs, so it can be checked for nearness to the present
    // but not for an exact value.
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - when), 10s);
}

TEST_F(MountedVolume, RenameHonoursNoReplace) {
    writeAll(at("/a.txt"), "A");
    writeAll(at("/b.txt"), "B");

    EXPECT_EQ(renameat2(AT_FDCWD, at("/a.txt").c_str(), AT_FDCWD, at("/b.txt").c_str(), RENAME_NOREPLACE), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(readAll(at("/a.txt")), "A");
    EXPECT_EQ(readAll(at("/b.txt")), "B");

    // A name that appears on the server after the kernel looked it up: the layer itself
    // refuses, as the delegate's move would replace it.
    delegate.addFile("/late.txt", "L");
    // The name is reported as missing once, so the kernel does not refuse the rename itself and
    // passes it on to the layer.
    delegate.hideFromNextLookup("/late.txt");
    delegate.forgetRecords();
    EXPECT_EQ(renameat2(AT_FDCWD, at("/a.txt").c_str(), AT_FDCWD, at("/late.txt").c_str(), RENAME_NOREPLACE), -1);
    EXPECT_EQ(errno, EEXIST);
    // No recorded move means the refusal came before the delegate was asked to move anything.
    EXPECT_TRUE(delegate.moves().empty());
    EXPECT_EQ(readAll(at("/late.txt")), "L");

    delegate.forgetRecords();
    ASSERT_EQ(renameat2(AT_FDCWD, at("/a.txt").c_str(), AT_FDCWD, at("/c.txt").c_str(), RENAME_NOREPLACE), 0)
        << strerror(errno);
    ASSERT_EQ(delegate.moves().size(), 1u);
    EXPECT_EQ(delegate.moves()[0].source, "/a.txt");
    EXPECT_EQ(delegate.moves()[0].destination, "/c.txt");
    // The flag travels on to the delegate with the move, and the paths arrive relative to the
    // volume, without the mount point.
    EXPECT_EQ(delegate.moves()[0].flags, unsigned(RENAME_NOREPLACE));

    // A plain rename replaces the destination; a folder takes what is in it along.
    ASSERT_EQ(rename(at("/c.txt").c_str(), at("/b.txt").c_str()), 0);
    // "A" was written to /a.txt, moved to /c.txt and now stands under /b.txt in place of "B".
    EXPECT_EQ(readAll(at("/b.txt")), "A");
    ASSERT_EQ(mkdir(at("/dir").c_str(), 0755), 0);
    writeAll(at("/dir/in.txt"), "inside");
    ASSERT_EQ(rename(at("/dir").c_str(), at("/moved").c_str()), 0);
    EXPECT_EQ(readAll(at("/moved/in.txt")), "inside");
    EXPECT_EQ(listing(mountPoint), (std::multiset<std::string>{".", "..", "b.txt", "late.txt", "moved"}));
}

// libfuse's usual way is to rename an open file to a ".fuse_hidden" name when it is unlinked and
// remove it at the release. Here the delegate must see the removal itself, and later calls must
// find the file through the handle made at the open.
TEST_F(MountedVolume, UnlinkingAnOpenFileRemovesItAndTheReleaseFindsItsHandle) {
    int fd = open(at("/open.txt").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, "still here", 10), 10);
    // Clears what the creation and the write recorded, so the moves and paths checked below follow
    // from the unlink.
    delegate.forgetRecords();

    ASSERT_EQ(unlink(at("/open.txt").c_str()), 0);
    // Gone at once, not renamed to a hidden name until the release.
    EXPECT_FALSE(delegate.exists("/open.txt"));
    EXPECT_TRUE(delegate.moves().empty());
    EXPECT_EQ(listing(mountPoint), (std::multiset<std::string>{".", ".."}));

    // The open file keeps working through its handle: reads, writes, its attributes and
    // their changes, as on a local disk.
    char buffer[16] = {};
    // The text has 10 bytes and the zeroed buffer 16, so a zero byte ends the string for the
    // comparison below.
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 10) << strerror(errno);
    EXPECT_STREQ(buffer, "still here");
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_size, 10);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(pwrite(fd, "!", 1, 10), 1) << strerror(errno);
    // The write at offset 10 made the file 11 bytes long; cutting it to 5 leaves "still".
    EXPECT_EQ(ftruncate(fd, 5), 0) << strerror(errno);
    EXPECT_EQ(fchmod(fd, 0600), 0) << strerror(errno);
    EXPECT_EQ(fstat(fd, &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(fsync(fd), 0) << strerror(errno);
    // Without clearing, the read of 5 bytes would leave the old " here" behind them in the buffer.
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 5) << strerror(errno);
    EXPECT_STREQ(buffer, "still");

    ASSERT_EQ(close(fd), 0);
    // The kernel sends the release after close has answered.
    for (int i = 0; i < 600 && delegate.releases().empty(); ++i) std::this_thread::sleep_for(50ms);
    auto releases = delegate.releases();
    // One open must give exactly one release, even though the file no longer has a name.
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].handlePath, "/open.txt");
    // The path may be gone by now or may still be the old one; it is the handle that has to
    // identify the file.
    EXPECT_TRUE(releases[0].path.empty() || releases[0].path == "/open.txt") << releases[0].path;
    for (const std::string& path : delegate.pathsSeen()) EXPECT_EQ(path.find(".fuse_hidden"), std::string::npos) << path;
    EXPECT_EQ(delegate.openHandles(), 0u);
}

TEST_F(MountedVolume, AFileReplacedByARenameWhileOpenKeepsWorkingThroughItsDescriptor) {
    writeAll(at("/old.txt"), "old");
    writeAll(at("/new.txt"), "newer");
    int fd = open(at("/old.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    // The name now stands for the new file, while fd must go on reaching the one that was
    // replaced.
    EXPECT_EQ(rename(at("/new.txt").c_str(), at("/old.txt").c_str()), 0) << strerror(errno);
    EXPECT_EQ(readAll(at("/old.txt")), "newer");
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0) << strerror(errno);
    // "old" has 3 bytes and "newer" has 5, so the size already tells which file the descriptor
    // reaches.
    EXPECT_EQ(st.st_size, 3);
    char buffer[8] = {};
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 3);
    EXPECT_STREQ(buffer, "old");
    ASSERT_EQ(close(fd), 0);
    // The release follows the close in its own time, so it is awaited for up to 600 times 50 ms,
    // about 30 seconds.
    for (int i = 0; i < 600 && delegate.openHandles() > 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(delegate.openHandles(), 0u);
    EXPECT_EQ(listing(mountPoint), (std::multiset<std::string>{".", "..", "old.txt"}));
    EXPECT_EQ(readAll(at("/old.txt")), "newer");
    for (const std::string& path : delegate.pathsSeen()) EXPECT_EQ(path.find(".fuse_hidden"), std::string::npos) << path;

    // A file that is not open keeps any name it is given, one of libfuse's hidden form too.
    // (The release of the read above may still be on its way from the kernel.)
    for (int i = 0; i < 600 && delegate.openHandles() > 0; ++i) std::this_thread::sleep_for(50ms);
    // Were a handle still open, the rename below would concern an open file and test something
    // else.
    ASSERT_EQ(delegate.openHandles(), 0u);
    const std::string odd = "/.fuse_hidden0000000a00000001";
    ASSERT_EQ(rename(at("/old.txt").c_str(), at(odd).c_str()), 0) << strerror(errno);
    EXPECT_TRUE(delegate.exists(odd));
    EXPECT_FALSE(delegate.exists("/old.txt"));
}

TEST_F(MountedVolume, WritesThroughAWriteOnlyDescriptorReachReadersThatHoldTheFile) {
    // The reader has the old bytes in the kernel's cache when the writer, which can only
    // write, changes them; the reader sees the change, and so does the next open.
    writeAll(at("/shared.txt"), "old contents");
    int reader = open(at("/shared.txt").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << strerror(errno);
    char buffer[32] = {};
    ASSERT_EQ(pread(reader, buffer, sizeof buffer, 0), 12);
    EXPECT_STREQ(buffer, "old contents");

    int writer = open(at("/shared.txt").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0) << strerror(errno);
    ASSERT_EQ(pwrite(writer, "new", 3, 0), 3);
    std::memset(buffer, 0, sizeof buffer);
    // "new" covers the first 3 of the 12 bytes, so the length stays 12 and " contents" follows
    // unchanged.
    ASSERT_EQ(pread(reader, buffer, sizeof buffer, 0), 12);
    EXPECT_STREQ(buffer, "new contents");

    // Appending and a write larger than one request land where they belong.
    ASSERT_EQ(close(writer), 0);
    writer = open(at("/shared.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0) << strerror(errno);
    // The 5 bytes beyond 3 MiB make the last piece an uneven one.
    const std::string tail(3 * 1024 * 1024 + 5, 't');
    // The call must report the full length although the data is split on its way to the delegate.
    ASSERT_EQ(write(writer, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    ASSERT_EQ(close(writer), 0);
    std::memset(buffer, 0, sizeof buffer);
    // 15 bytes are the 12 old ones and the first 3 of the tail. A reader that still believed in
    // the old end of file would get 12.
    ASSERT_EQ(pread(reader, buffer, 15, 0), 15);
    EXPECT_STREQ(buffer, "new contentsttt");
    ASSERT_EQ(close(reader), 0);
    // The whole text is compared through a fresh open, so a piece lost between two requests would
    // show as well.
    EXPECT_EQ(readAll(at("/shared.txt")), "new contents" + tail);
}

TEST_F(MountedVolume, SymbolicAndHardLinks) {
    ASSERT_EQ(symlink("some/relative/target", at("/link").c_str()), 0) << strerror(errno);
    struct stat st {};
    // lstat looks at the link itself. The target does not exist, so stat would fail here.
    ASSERT_EQ(lstat(at("/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    char target[256] = {};
    // readlink adds no terminator: one byte is held back and the zeroed buffer supplies the end.
    // 20 is the length of "some/relative/target".
    ASSERT_EQ(readlink(at("/link").c_str(), target, sizeof target - 1), 20);
    EXPECT_STREQ(target, "some/relative/target");

    writeAll(at("/a.txt"), "shared");
    ASSERT_EQ(link(at("/a.txt").c_str(), at("/b.txt").c_str()), 0) << strerror(errno);
    ASSERT_EQ(stat(at("/b.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(readAll(at("/b.txt")), "shared");
    // Written through the second name and read through the first, which shows one shared file and
    // not a copy.
    writeAll(at("/b.txt"), "changed");
    EXPECT_EQ(readAll(at("/a.txt")), "changed");
    EXPECT_EQ(listing(mountPoint), (std::multiset<std::string>{".", "..", "a.txt", "b.txt", "link"}));
}

TEST_F(MountedVolume, InodeNumbersBelongToNamesAndHardLinksShareOne) {
    // Answers 0 for a name that cannot be looked up, so the checks below must tell 0 from a real
    // number.
    auto number = [&](const std::string& name) {
        struct stat st {};
        return lstat(at(name).c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    writeAll(at("/a.txt"), "a");
    writeAll(at("/b.txt"), "b");
    ASSERT_EQ(mkdir(at("/d").c_str(), 0755), 0);
    writeAll(at("/d/in.txt"), "in");
    const ino_t a = number("/a.txt"), b = number("/b.txt"), d = number("/d"), in = number("/d/in.txt");
    // 0 is put into the set as well: five members mean four different numbers, none of them the 0
    // of a failed lookup.
    EXPECT_EQ(std::set<ino_t>({a, b, d, in, ino_t(0)}).size(), 5u) << "each name has a number of its own";

    // A hard link is the same file under a second name: both show one number and two links.
    ASSERT_EQ(link(at("/a.txt").c_str(), at("/h.txt").c_str()), 0) << strerror(errno);
    EXPECT_EQ(number("/h.txt"), a);
    struct stat st {};
    ASSERT_EQ(stat(at("/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);

    // A rename carries the numbers along, those of the names below a moved folder too; the
    // other names keep theirs.
    ASSERT_EQ(rename(at("/b.txt").c_str(), at("/c.txt").c_str()), 0);
    ASSERT_EQ(rename(at("/d").c_str(), at("/e").c_str()), 0);
    // Asked three times over, so the numbers must also hold across repeated lookups and not just
    // directly after the renames.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(number("/c.txt"), b);
        EXPECT_EQ(number("/e"), d);
        EXPECT_EQ(number("/e/in.txt"), in);
        EXPECT_EQ(number("/a.txt"), a);
        EXPECT_EQ(number("/h.txt"), a);
    }
}

TEST_F(MountedVolume, NamesLongerThanTheLimitAnswerNameTooLong) {
    ASSERT_EQ(mkdir(at("/d").c_str(), 0755), 0);
    // A single name may have 255 bytes: that one is merely missing, while 256 is refused. The
    // limit counts for each part of a path, so a long folder name in the middle is refused too.
    const struct {
        std::string path;
        int error;
    } cases[] = {
        {"/" + std::string(255, 'n'), ENOENT},
        {"/" + std::string(256, 'n'), ENAMETOOLONG},
        {"/d/" + std::string(300, 'n'), ENAMETOOLONG},
        {"/" + std::string(256, 'n') + "/x", ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        struct stat st {};
        // A call that succeeds may leave errno as it was, so it is cleared to keep an earlier
        // error from being taken for this one.
        errno = 0;
        EXPECT_EQ(lstat(at(c.path).c_str(), &st), -1) << c.path.size();
        EXPECT_EQ(errno, c.error) << c.path.size();
        // The open below would create the file with the permitted 255-byte name, so that case ends
        // here.
        if (c.error != ENAMETOOLONG) continue;
        errno = 0;
        EXPECT_EQ(open(at(c.path).c_str(), O_CREAT | O_WRONLY, 0644), -1) << c.path.size();
        EXPECT_EQ(errno, ENAMETOOLONG) << c.path.size();
    }
}

TEST_F(MountedVolume, ExtendedAttributes) {
    const std::string file = at("/x.txt");
    writeAll(file, "");
    const char* path = file.c_str();
    char buffer[64];

    // Names travel with their namespace; the create and replace flags are Linux's.
    ASSERT_EQ(setxattr(path, "user.colour", "blue", 4, XATTR_CREATE), 0) << strerror(errno);
    // XATTR_CREATE refuses a name that exists and XATTR_REPLACE one that does not, each with an
    // errno of its own; flags of 0 accept either.
    EXPECT_EQ(setxattr(path, "user.colour", "red", 3, XATTR_CREATE), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(setxattr(path, "user.size", "L", 1, XATTR_REPLACE), -1);
    EXPECT_EQ(errno, ENODATA);
    ASSERT_EQ(setxattr(path, "user.colour", "green", 5, XATTR_REPLACE), 0);
    ASSERT_EQ(setxattr(path, "user.size", "L", 1, 0), 0);

    struct Get {
        const char* name;
        size_t size;
        ssize_t result;
        int error;
    };
    // A size of 0 asks for the length alone, 5 for "green". A buffer of 4 is one byte short and
    // must give ERANGE, not a shortened value. A missing name answers ENODATA with or without a
    // buffer.
    for (const Get& g : {Get{"user.colour", 0, 5, 0}, Get{"user.colour", 4, -1, ERANGE},
                         Get{"user.colour", sizeof buffer, 5, 0}, Get{"user.missing", sizeof buffer, -1, ENODATA},
                         Get{"user.missing", 0, -1, ENODATA}}) {
        SCOPED_TRACE(std::string(g.name) + " with " + std::to_string(g.size));
        errno = 0;
        EXPECT_EQ(getxattr(path, g.name, g.size ? buffer : nullptr, g.size), g.result);
        // After a success errno says nothing, so it is compared for the failing calls alone.
        if (g.result < 0) {
            EXPECT_EQ(errno, g.error);
        }
    }
    ASSERT_EQ(getxattr(path, "user.colour", buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "green");

    // The names follow one another, each ended by a zero byte: 12 bytes for "user.colour" and 10
    // for "user.size" make 22. The length is passed explicitly because a string made from the
    // literal alone would stop at the first zero.
    const std::string names("user.colour\0user.size\0", 22);
    EXPECT_EQ(listxattr(path, nullptr, 0), static_cast<ssize_t>(names.size()));
    // One byte too few for both names: the call must fail as a whole and not return a part of the
    // list.
    EXPECT_EQ(listxattr(path, buffer, names.size() - 1), -1);
    EXPECT_EQ(errno, ERANGE);
    ASSERT_EQ(listxattr(path, buffer, sizeof buffer), static_cast<ssize_t>(names.size()));
    EXPECT_EQ(std::string(buffer, names.size()), names);

    // The kernel's own namespaces (security labels, access control lists) are not
    // supported: nothing would enforce them, and tools stop asking for every file.
    for (const char* name : {"security.selinux", "system.posix_acl_access", "system.posix_acl_default"}) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_EQ(getxattr(path, name, buffer, sizeof buffer), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
    }
    EXPECT_EQ(setxattr(path, "security.label", "x", 1, 0), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(removexattr(path, "security.label"), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    // Still 22 bytes, so the refused label has not entered the list.
    ASSERT_EQ(listxattr(path, buffer, sizeof buffer), static_cast<ssize_t>(names.size()));

    ASSERT_EQ(removexattr(path, "user.colour"), 0);
    EXPECT_EQ(getxattr(path, "user.colour", buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, ENODATA);
    // Removing the name a second time must report that it is missing, not succeed again.
    EXPECT_EQ(removexattr(path, "user.colour"), -1);
    EXPECT_EQ(errno, ENODATA);
}

TEST_F(MountedVolume, ListingsCarryKnownAttributesSoEntriesNeedNoLookup) {
    // Each round lists a folder the kernel has not met and asks for every entry's
    // attributes: names alone cost one lookup per entry; with the attributes offered,
    // the listing carries them and no entry is looked up on its own.
    for (bool offered : {false, true}) {
        SCOPED_TRACE(offered ? "attributes offered" : "names only");
        const std::string folder = offered ? "/offered" : "/names";
        ASSERT_EQ(mkdir(at(folder).c_str(), 0755), 0);
        // Added to the delegate directly, so the kernel does not learn the names by creating them.
        // File number i holds i bytes, which gives each entry a size of its own.
        for (int i = 0; i < 40; ++i) delegate.addFile(folder + "/f" + std::to_string(i), std::string(i, 'x'));
        delegate.offerKnownAttributes(offered);
        // Cleared after the set-up, so the paths counted below come from the listing and the lstat
        // calls.
        delegate.forgetRecords();

        size_t entries = 0;
        for (const std::string& entry : listing(at(folder))) {
            if (entry == "." || entry == "..") continue;
            struct stat st {};
            ASSERT_EQ(lstat(at(folder + "/" + entry).c_str(), &st), 0) << entry;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << entry;
            // "f12" must show 12 bytes: attributes attached to the wrong entry of the listing
            // would be noticed.
            EXPECT_EQ(st.st_size, std::stoi(entry.substr(1))) << entry;
            ++entries;
        }
        EXPECT_EQ(entries, 40u);
        size_t lookups = 0;
        // Each path below the folder adds 1. The folder's own path lacks the trailing slash and is
        // not counted.
        for (const std::string& path : delegate.pathsSeen()) lookups += path.rfind(folder + "/", 0) == 0;
        // The count is exact: with names alone, an entry that was looked up twice would fail the
        // test as well.
        EXPECT_EQ(lookups, offered ? 0u : 40u);
    }
}

TEST_F(MountedVolume, LookupsReachTheDelegateInNfdAndMadeNamesInTheBytesGiven) {
    // Both strings begin with a slash, so nfc + nfc + ".txt" is the path of "café.txt" inside the
    // folder "café".
    const std::string nfc = std::string("/") + kNfcName, nfd = std::string("/") + kNfdName;
    ASSERT_EQ(mkdir(at(nfc).c_str(), 0755), 0);
    writeAll(at(nfc + nfc + ".txt"), "data");
    // Either spelling finds the file.
    EXPECT_EQ(readAll(at(nfc + nfc + ".txt")), "data");
    EXPECT_EQ(readAll(at(nfd + nfd + ".txt")), "data");
    // The listing shows the names as the delegate answers them.
    EXPECT_EQ(listing(at(nfc)), (std::multiset<std::string>{".", "..", std::string(kNfdName) + ".txt"}));

    ASSERT_EQ(rename(at(nfc + nfc + ".txt").c_str(), at(nfc + nfc + "2").c_str()), 0);
    ASSERT_FALSE(delegate.moves().empty());
    // The caller gave the source precomposed; it must be decomposed by the time the delegate is
    // asked to move it.
    EXPECT_EQ(delegate.moves().back().source, nfd + nfd + ".txt");
    ASSERT_EQ(link(at(nfc + nfc + "2").c_str(), at(nfc + "-link").c_str()), 0);
    ASSERT_EQ(symlink(kNfcName, at(nfc + "-symlink").c_str()), 0);
    EXPECT_EQ(delegate.lastSymbolicLinkTarget(), kNfcName);  // a link's text is kept as given

    // What is made arrives in the bytes given; every other path in NFD.
    EXPECT_EQ(delegate.madeAs(),
              (std::vector<std::string>{nfc, nfc + nfc + ".txt", nfc + nfc + "2", nfc + "-link", nfc + "-symlink"}));
    // The base class receives made names after made() has normalised them, so a precomposed name
    // here would belong to a lookup, a source or another path that the layer passed on
    // unconverted.
    for (const std::string& path : delegate.pathsSeen()) EXPECT_EQ(path.find(kNfcName), std::string::npos) << path;
}

// ---- Without the fixture ----

TEST(FileSystemOptions, MacOsFormIsTranslatedForLibfuse) {
    const std::string subtype = std::string("subtype=") + program_invocation_short_name;
    struct Case {
        std::vector<std::string> macOS;
        std::vector<std::string> libfuse;
    };
    // The source name comes first, then the subtype, then the options passed on. libfuse splits
    // its options at commas, so a,b\c has to become a\,b\\c. A volname without a value gives no
    // fsname, and an empty list stays empty, without even a subtype.
    const std::vector<Case> cases = {
        {{"volicon=/a/b.icns", "volname=My Site", "daemon_timeout=3600", "local", "noappledouble",
          "defer_permissions"},
         {"fsname=My Site", subtype}},
        {{"volname=a,b\\c"}, {"fsname=a\\,b\\\\c", subtype}},  // commas and backslashes escaped
        {{"volname=", "ro"}, {subtype, "ro"}},                  // other options pass as they are
        {{}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(FileSystem::translateOptions(c.macOS), c.libfuse);
}

TEST(FileSystemMountFailure, IsAnnouncedWithTheMountPoint) {
    vttest::TempDir dir;
    struct Case {
        const char* what;
        std::string mountPoint;
        std::vector<std::string> options;
    };
    const std::vector<Case> cases = {
        {"a mount point that does not exist", dir.file("missing/mnt"), {"volname=X"}},
        {"an option libfuse does not know", dir.path(), {"volname=X", "no_such_option_here"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new log for each case, because names() returns everything the log has collected.
        NoticeLog notices;
        vttest::MemoryFileSystem delegate;
        FileSystem fs(delegate);
        // This is the blocking form, so the failure is answered directly, and the notice must have
        // been posted by the time mount returns. That is why the search below does not wait.
        EXPECT_NE(fs.mount(c.mountPoint, c.options, true, false), 0);
        auto failed = notices.waitFor(kVTFileSystemMountFailed, c.mountPoint, 0ms);
        ASSERT_TRUE(failed);
        EXPECT_TRUE(failed->userInfo.count(kVTFileSystemErrorKey));
        // The failure is the single notice of the attempt: neither did-mount nor did-unmount may
        // accompany it.
        EXPECT_EQ(notices.names(), std::vector<std::string>{kVTFileSystemMountFailed});
        EXPECT_FALSE(isMounted(c.mountPoint));
    }
}

TEST(FileSystemBlockingMount, ReturnsWhenUnmountedFromOutside) {
    vttest::TempDir dir;
    const std::string mountPoint = dir.file("mnt");
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    NoticeLog notices;
    vttest::MemoryFileSystem delegate;
    FileSystem fs(delegate);
    // An observer of did-mount may use the volume at once.
    struct stat parent {};
    // A mounted volume has a device number of its own. One that differs from the surrounding
    // folder's shows that the volume answered, not the bare mount point.
    ASSERT_EQ(stat(dir.path().c_str(), &parent), 0);
    std::atomic<bool> servedToObserver{false}, observed{false};
    // Calls into the volume from within the callback, so requests must already be served while
    // did-mount is being posted. If serving waited for the observers to return, this stat would
    // never be answered.
    auto id = NotificationCenter::defaultCenter().addObserver(kVTFileSystemDidMount, [&](const Notification&) {
        struct stat st {};
        servedToObserver = stat(mountPoint.c_str(), &st) == 0 && st.st_dev != parent.st_dev;
        // Set last, so whoever sees observed can rely on servedToObserver being final.
        observed = true;
    });
    // Holds the place of the answer for as long as mount has not returned.
    constexpr int kRunning = -1;
    std::atomic<int> result{kRunning};
    // mount returns after the unmount, so it gets a thread of its own while this one watches and
    // unmounts.
    std::thread caller([&] { result = fs.mount(mountPoint, {"volname=Blocking"}, true, false); });

    bool mounted = notices.waitFor(kVTFileSystemDidMount, mountPoint).has_value();
    // An expectation and not an assertion: leaving the test with the thread not yet joined would
    // terminate the whole program.
    EXPECT_TRUE(mounted);
    EXPECT_EQ(result, kRunning) << "mount answered while mounted";
    // The notice log may hear did-mount before the observer above has looked.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !observed && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(observed);
    unmountFromOutside(mountPoint);
    // The unmount is what lets mount return, so the join has to come after it; from then on result
    // is final.
    caller.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(notices.waitFor(kVTFileSystemDidUnmount, mountPoint, 0ms));
    EXPECT_FALSE(isMounted(mountPoint));
    // The callback refers to local variables and must be gone before they are.
    NotificationCenter::defaultCenter().removeObserver(id);
    EXPECT_TRUE(servedToObserver);
}

// A long read goes to the volume in large requests: mounted by root, the volume reads
// ahead 1 MiB (the kernel's own default is 128 KiB), also where the mount point's name
// is written escaped in the mount table; the largest read fits the pipe it is answered
// through.
TEST(FileSystemReadAhead, IsRaisedWhenMountedByRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may change a volume's read-ahead";
    vttest::TempDir dir;
    // The space is deliberate: the mount table writes the name as My\040Volume, and the search
    // below compares with that form.
    const std::string mountPoint = dir.file("My Volume");
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    NoticeLog notices;
    vttest::MemoryFileSystem delegate;
    FileSystem fs(delegate);
    ASSERT_EQ(fs.mount(mountPoint, {"volname=ReadAhead"}, true, true), 0);
    ASSERT_TRUE(notices.waitFor(kVTFileSystemDidMount, mountPoint));

    std::string device, options;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point, word;
        fields >> id >> parent >> dev >> root >> point;
        if (point != dir.path() + "/My\\040Volume") continue;
        while (fields >> word && word != "-") {
        }
        std::string type, source;
        // After the separator come the type, the source and the file system's own options,
        // max_read among them.
        fields >> type >> source >> options;
        // The third field, major:minor, is also the name of the volume's entry under
        // /sys/class/bdi. The loop goes on to the end, so the last matching line counts.
        device = dev;
    }
    ASSERT_FALSE(device.empty());
    std::ifstream setting("/sys/class/bdi/" + device + "/read_ahead_kb");
    // Stays 0 when the setting cannot be read, which then fails the comparison.
    int readAheadKiB = 0;
    setting >> readAheadKiB;
    EXPECT_EQ(readAheadKiB, 1024);
    // 1032192 bytes are 1 MiB less 16 KiB, or 252 pages of 4 KiB.
    EXPECT_NE(options.find("max_read=1032192"), std::string::npos) << options;
    EXPECT_TRUE(fs.unmount());
}

// SIGTERM and SIGINT reach a process whose main thread serves the volume: the loop
// ends, the volume is unmounted, did-unmount is posted and mount answers 0. Each runs
// in a child process, as the signal must reach that process's main thread.
TEST(FileSystemSignals, TerminationAndInterruptEndTheMountCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        vttest::TempDir dir;
        const std::string mountPoint = dir.file("mnt");
        ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
        struct stat before {};
        // Taken before the mount, so a changed device number later tells that the child's volume
        // is in place.
        ASSERT_EQ(stat(mountPoint.c_str(), &before), 0);

        // The child starts with just the thread that called fork, and that thread is its main
        // thread.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool unmounted = false;
            auto id = NotificationCenter::defaultCenter().addObserver(
                kVTFileSystemDidUnmount, [&](const Notification&) { unmounted = true; });
            vttest::MemoryFileSystem delegate;
            int result;
            {
                // The inner scope destroys the file system before the child looks at the mount
                // table and reports.
                FileSystem fs(delegate);
                result = fs.mount(mountPoint, {"volname=Signals"}, true, false);
            }
            NotificationCenter::defaultCenter().removeObserver(id);
            // _exit ends the child at once, without the exit handlers it inherited from the test
            // program. Status 0 stands for three things together: mount answered 0, did-unmount
            // was posted and the mount is gone.
            _exit(result == 0 && unmounted && !isMounted(mountPoint) ? 0 : 1);
        }

        // Served means the loop runs, and with it the signal handlers.
        bool served = false;
        // Up to 200 tries 50 ms apart, so roughly 10 seconds before the child is taken to have
        // failed.
        for (int i = 0; i < 200 && !served; ++i) {
            struct stat now {};
            served = stat(mountPoint.c_str(), &now) == 0 && now.st_dev != before.st_dev;
            if (!served) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(served) << "the child never mounted";
        // Sent even when the volume was not seen, as the expectation above does not leave the test
        // and the child still has to end.
        kill(child, sig);

        int status = 0;
        pid_t done = 0;
        // With WNOHANG waitpid answers 0 while the child runs, so a child that ignores the signal
        // cannot hang the test.
        for (int i = 0; i < 200 && done == 0; ++i) {
            done = waitpid(child, &status, WNOHANG);
            if (done == 0) std::this_thread::sleep_for(50ms);
        }
        if (done == 0) {
            kill(child, SIGKILL);
            // After SIGKILL a blocking wait is enough, and it collects the child so that no zombie
            // remains.
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the child did not end";
        } else {
            // A child that the signal itself ended, with no handler in place, fails here.
            EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            if (WIFEXITED(status)) {
                EXPECT_EQ(WEXITSTATUS(status), 0);
            }
        }
        EXPECT_FALSE(isMounted(mountPoint));
        // Comes after the check so as not to hide a leftover mount; it clears what a killed child
        // may leave, so that the temporary folder can be removed.
        unmountFromOutside(mountPoint);
    }
}

}  // namespace
