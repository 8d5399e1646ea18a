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
// dictionaries instead of struct stat; "." and ".." of a listing are added here; an
// unlinked file that is still open is removed at once (its release comes with an empty
// path, and the delegate's handle knows its own); a rename with RENAME_NOREPLACE onto a
// name the delegate knows answers EEXIST without asking the delegate to move.
//
// Ending: unmounting the mount point (fusermount3 -u, or unmount()), SIGTERM, SIGINT or
// SIGHUP ends the loop; the signals end it cleanly when they reach the thread that runs
// the loop, as they do when that is the process's main thread.
#pragma once

#include <condition_variable>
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
