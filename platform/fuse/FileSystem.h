// The user-space file system: serves a FileSystemDelegate as a mounted volume through
// libfuse3's high-level API.
//
// The object is made with its delegate; mount blocks for as long as the volume stays
// mounted (or runs on a thread of its own) and reports on the process's local
// notification centre:
//   kVTFileSystemDidMount     when the kernel has started the session (its INIT request),
//   kVTFileSystemMountFailed  when the file system cannot be set up or mounted,
//   kVTFileSystemDidUnmount   when the loop has ended after a mount (a loop that ends
//                             before the kernel started the session is a failed mount).
// Each carries the mount point in its user information under kVTFileSystemMountPathKey;
// a failure also carries its reason under kVTFileSystemErrorKey.
//
// What the layer does for the delegate: every path from the kernel reaches it in
// canonical decomposition (NFD), but for the path of an item being made, which keeps the
// bytes the user gave (FileSystemDelegate.h); requests become the delegate's calls with attribute
// dictionaries instead of struct stat; "." and ".." of a listing are added here; a rename
// with RENAME_NOREPLACE onto a name the delegate knows answers EEXIST without asking the
// delegate to move.
//
// A name that is removed (or replaced by a rename) while a file of it is open is removed
// from the delegate at once; libfuse keeps the open file under a hidden name of its own
// (".fuse_hidden..."), which never reaches the delegate: every request on it, also those
// that come without an open file (fstat, fchmod), is served through one of its open
// handles with an empty path, and the hidden name goes with the last release. (A rename
// onto an open file therefore reaches the delegate as the removal of the destination,
// then the move: libfuse hides the destination before it moves.)
//
// Inode numbers belong to names: a name keeps its number for as long as the volume is
// mounted and the name is not removed; a rename moves the numbers of the name (and of
// the names below it), a hard link gives the new name the number of the old one.
//
// Ending: unmounting the mount point (fusermount3 -u, or unmount()), SIGTERM, SIGINT or
// SIGHUP ends the loop; the signals end it cleanly when they reach the thread that runs
// the loop, as they do when that is the process's main thread. The loop waits for the
// calls in progress, so a signal also asks the delegate to interrupt them
// (interruptCalls, from a thread of this layer).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fuse/FileSystemDelegate.h"

namespace platform::fuse {

// Notification names; each name's text is the identifier itself.
inline constexpr const char* kVTFileSystemDidMount = "kVTFileSystemDidMount";
inline constexpr const char* kVTFileSystemMountFailed = "kVTFileSystemMountFailed";
inline constexpr const char* kVTFileSystemDidUnmount = "kVTFileSystemDidUnmount";
// The error domain, and the user-information keys of the error and the mount point.
inline constexpr const char* kVTFileSystemErrorDomain = "kVTFileSystemErrorDomain";
inline constexpr const char* kVTFileSystemErrorKey = "kVTFileSystemErrorKey";
inline constexpr const char* kVTFileSystemMountPathKey = "kVTFileSystemMountPathKey";

// How long the kernel may keep attributes and names before asking again, in seconds: short,
// as the volume's own cache decides what is fresh.
inline constexpr double kAttributeTimeout = 1.0;

class FileSystem {
public:
    // The delegate must outlive the object. threadSafe lets libfuse call it from several
    // threads at once (its multithreaded loop); otherwise one request at a time.
    explicit FileSystem(FileSystemDelegate& delegate, bool threadSafe = true);
    // Unmounts when still mounted and waits for a loop on its own thread to end.
    ~FileSystem();
    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;

    // Mounts the volume at mountPoint with the options in their macOS form ("volname=...",
    // "volicon=...", "daemon_timeout=...", "local", "noappledouble",
    // "defer_permissions"), translated by translateOptions. Without newThread the call
    // blocks until the volume is unmounted; with newThread the mount and its loop run on
    // a thread of this object and the call answers at once. A false foreground detaches
    // the process from its terminal first (fuse_daemonize) when mounted.
    // Answers 0 when the loop ran and ended (or was started on its thread), a positive
    // errno when nothing was mounted (EBUSY while this object is mounted), or the
    // loop's own error.
    int mount(const std::string& mountPoint, const std::vector<std::string>& options, bool foreground,
              bool newThread);

    // Unmounts the volume (fusermount3 -u) when it is mounted, and waits for the loop to
    // end (joining this object's thread). True when nothing is mounted afterwards; false
    // when the unmount was refused (busy). Not for the delegate's own calls, which the
    // loop waits for.
    bool unmount();

    // The libfuse arguments (without the program name) for macOS-form options: "volname"
    // becomes fsname= and subtype= (the program's name); permissions are left to the
    // volume, as "defer_permissions" asks (no default_permissions); "volicon",
    // "daemon_timeout", "local", "noappledouble" have no meaning here and are dropped;
    // any other option is passed on as it is. The layer's own settings (hard_remove,
    // the time-outs) are made when the kernel starts the session.
    static std::vector<std::string> translateOptions(const std::vector<std::string>& options);

    FileSystemDelegate& delegate() const { return delegate_; }

private:
    int run(const std::string& mountPoint, const std::vector<std::string>& options, bool foreground);
    void postFailure(const std::string& mountPoint, const std::string& reason);
    friend struct Operations;

    FileSystemDelegate& delegate_;
    const bool threadSafe_;

    // The names of open files, the hidden names and the inode numbers (Operations), under
    // namesLock_: a leaf, never held while the delegate is called.
    struct HiddenFile {
        std::vector<uint64_t> handles;  // its open handles, by libfuse's fh
    };
    std::mutex namesLock_;
    std::map<uint64_t, std::string> openNames_;     // fh -> the name the file has now
    std::map<std::string, HiddenFile> hidden_;      // hidden name -> the removed open file
    std::map<std::string, uint64_t> numbers_;       // name -> inode number
    uint64_t nextNumber_ = 2;                       // 1 is the root's

    std::mutex lock_;                   // guards the state below
    std::condition_variable changed_;   // init arrived, or the loop ended
    bool busy_ = false;                 // between mount and the end of its loop
    bool mounted_ = false;              // the kernel's mount exists (from fuse_mount to fuse_unmount)
    bool initArrived_ = false;
    bool loopEnded_ = false;
    std::string mountPoint_;            // set before the loop starts
    std::thread thread_;                // the loop's thread with newThread
};

}  // namespace platform::fuse
