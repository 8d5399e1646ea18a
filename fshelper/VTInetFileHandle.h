// Open files of the volume.
//
// A handle is the record of one open file: the descriptor of its copy in the site's
// cache folder and whether it was written to. The open-file table knows every open
// handle; handles are matched by their local file name, compared exactly (Linux names
// are case-sensitive).
//
// Locks: the table lock is the last in the helper's order (cache, record, pool,
// engine, table): no other lock is taken while it is held, and no network call runs
// under it. A handle's own lock does nothing.
//
// Names of an open file: while a handle is in the table, its `path` and `strFilename`
// change only under the table lock (a move renames every handle on the moved file or
// folder), and threads other than the table read them only under it; the thread that
// serves the handle reads them through namesOf(). Before a handle is added, and once it
// is removed, only the thread that holds it touches them. A handle whose release is under
// way (beginRelease to endRelease) is no longer counted or marked, but a move still
// renames it and a removal still detaches it, so that its release sends the copy under
// the name the file has then (or nothing, when the name went); its release reads its
// names through namesOf() too.
//
// The user data that the FUSE layer keeps for an open file until its release belongs to
// the table too (under the table lock), so that files still open when the volume goes
// away (the kernel sends no release then) are freed with the table.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "VTErrorHandler.h"
#include "VTFileSystemObject.h"

class VTVolumeDownload;

class VTInetFileHandle : public VTErrorHandler {
public:
    VTInetFileHandle();
    explicit VTInetFileHandle(std::string filename);
    ~VTInetFileHandle() override;  // closes the descriptor when it is open

    void lock() {}
    void unlock() {}
    // Closes the descriptor when it is open.
    void closeFile();

    int fd = -1;
    int mode = 0;
    std::string path;
    std::atomic<bool> fileModified{false};  // may be set through the table by another thread
    bool fileAccessed = false;
    std::string strFilename;
    VTFileSystemObjectPtr pFSO;
    bool downloadFile = true;
    std::error_code error;
    // The file's name went away while the handle was open (removed, or replaced by a
    // move): the descriptor keeps serving the data, but nothing is marked changed or
    // sent to the server for it any more. Set by the thread that removed the name.
    std::atomic<bool> detached{false};
    // A read-only handle opened while its copy streams in: it has no descriptor of its
    // own and reads through the download (set before the handle is added, then only read).
    std::shared_ptr<VTVolumeDownload> download;
};

using VTInetFileHandlePtr = std::shared_ptr<VTInetFileHandle>;

class VTInetFileHandleMgr : public VTErrorHandler {
public:
    void addHandle(const VTInetFileHandlePtr& handle);
    void removeHandle(const VTInetFileHandlePtr& handle);
    void setFileHandleModified(const std::string& localFile, bool isModified);
    // The number of open handles on the local file (exact comparison of the names).
    int countOfOpenFileHandles(const std::string& localFile) const;
    // The number of open handles that read or write the local file itself: a handle that
    // follows a download counts once that download has become the copy (before, or when
    // it failed, the file at that name is not what it reads).
    int countOfHandlesOnCopy(const std::string& localFile) const;
    // The number of open handles on the local file or on anything below it (a folder).
    int countOfOpenFileHandlesBelow(const std::string& localPath) const;
    // The release of the handle begins: it leaves the table, and until endRelease a move
    // renames it and a removal detaches it like the handles in the table.
    void beginRelease(const VTInetFileHandlePtr& handle);
    void endRelease(const VTInetFileHandlePtr& handle);
    // Takes every handle out of the table (when the volume goes away with files open).
    std::vector<VTInetFileHandlePtr> removeAllHandles();

    // The handle's volume path and local file name, read under the table lock.
    std::pair<std::string, std::string> namesOf(const VTInetFileHandlePtr& handle) const;
    // A move: every handle on the local file, or below the local folder, takes the new
    // local name and volume path (the part below the moved item stays).
    void renameHandles(const std::string& fromLocal, const std::string& toLocal, const std::string& fromPath,
                       const std::string& toPath);
    // The name is gone: every handle on the local file, or below the local folder, is
    // marked detached and leaves the table (so that a new file of the same name is
    // counted and marked on its own); so is every such handle whose release is under way.
    // Answers how many there were in the table.
    int detachHandles(const std::string& localPath);

    // The user data that stands for the handle until its release (it stays valid while
    // the table lives, also once the handle has left the table).
    void* userDataFor(const VTInetFileHandlePtr& handle);
    // The handle behind user data of userDataFor; no lock (the user data is not freed
    // before its release).
    static VTInetFileHandlePtr handleOf(void* userData);
    // Takes the user data back at the release: answers its handle, null for user data
    // that the table does not know.
    VTInetFileHandlePtr takeUserData(void* userData);

private:
    std::vector<VTInetFileHandlePtr> arrayOfOpenFileHandles;
    // The handles whose release is under way (beginRelease to endRelease).
    std::vector<VTInetFileHandlePtr> releasing_;
    std::map<const void*, std::unique_ptr<VTInetFileHandlePtr>> userData_;
    mutable std::recursive_mutex arrayOfOpenFileHandlesLock;
};
