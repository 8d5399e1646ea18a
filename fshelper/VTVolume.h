// The volume: answers every file-system operation on the mounted site.
//
// A write-back file cache: each remote file has a copy in the site's cache folder at the
// same relative path; the record cache says what exists and with which attributes;
// opening a file downloads its copy when needed, reads and writes go to the copy, and
// the copy is uploaded when the last handle that wrote to it is released.
//
// Nothing the user wrote is lost: a copy with changes that have not reached the server
// is dirty (VTDirtyJournal) until an upload of it succeeds; it is an item of the volume
// meanwhile (whether the server has the file or not), it is never overwritten by a
// download, and a failed upload is tried again at the next release of the file, when
// the helper stops (uploadDirtyCopies), and in the background: after an upload fails, or
// once the volume is mounted with copies left from before (uploadDirtyCopiesInBackground),
// a thread of its own tries every dirty copy that no handle has open again, with a delay
// that grows from seconds to a few minutes (read from VTClock), until none is left; its
// tries log their failures at the debug level only (the first failure was logged where it
// happened; the try of what was left from before logs its own). A download goes to a temporary file that replaces the copy
// only when it is complete.
//
// Threads: the FUSE layer calls from several threads at once; every operation runs on
// the calling thread, server calls included. Locks, in the helper's order: a namespace
// change's claim on its names and the namespace gate (VTNamespaceLock), a record's lock,
// the record cache's lock, the engine pool's lock, an engine's lock, the open-file
// table's lock, and the dirty journal's (a leaf). Lookups pass the gate together and wait
// only for the record they look up (and, for a path the cache does not hold, for the one
// request in flight for it); the cache lock is held only to read or change the cache's
// entries (see VTInetCacheMgr). The operations that change the namespace (create a file
// or a folder, remove a folder, move, remove an item, links) first claim the names they
// change: a lookup of one of them, or of a name below one, waits until the change is
// done, and so does a change whose names overlap (the same name, a folder above or
// below); lookups of every other name go on. The change looks its names up as a lookup,
// holds their records, changes the local side and asks the server holding no gate, and
// takes the gate alone only to change the cache (after the server answered), so that no
// lookup sees a half-made change; it waits there for the lookups that have passed the
// gate, none of which waits for a record it holds. The extended-attribute operations hold
// only the item's record. A release that
// uploads holds no record: it reads, sends and records the copy in its upload's turn on
// the name (NameTurn), and marks the copy clean only when no change was announced while
// it was sent (the dirty journal's generations), so lookups, opens, reads, writes and
// size changes of the file go on meanwhile and none of them is lost. A move or a removal
// that was under way when the release began renames or detaches its handle all the same
// (VTInetFileHandleMgr::beginRelease): the release takes its turn on the name the file
// has then, and sends nothing for a name that went. A move or a removal
// takes its turn on the names it changes, after its lookups: an upload of the item or of
// anything below it (a release's or a background try's) ends first, and none starts until
// the change is done; a background try that comes later finds the moved name in the
// journal. A move of a folder also takes the records of everything cached below it before
// it changes anything, and keeps them until it is done.
//
// Streaming downloads (VTVolumeDownload): a read-only open of a file whose copy must come
// from the server starts the download on a thread of its own and returns as soon as the
// first bytes are in the temporary file (or answers EIO when the download failed before
// that); its reads wait, holding no lock of the cache or of a record, until their bytes
// are there (or the download has ended). Other read-only opens of the file join the
// running download; every other open, and a size change, waits for its end without
// holding the record, then looks the file up again. A handle that follows a download does
// not count as having the copy open until that download has become the copy, so an old
// copy left in the cache folder is never taken for the file. The download thread holds
// only its engine while it runs; it claims its name (without waiting for lookups) to put
// the complete copy in place, so that a move, a removal or a new file of the same name
// (which claim it too, and abandon the download under the gate) never finds a copy
// appearing under it. The bookkeeping of
// running downloads has its own lock `downloadsLock_`, taken after the gate and a
// record's lock, before a download's own (a leaf), and never held
// across a wait or a server call. The last handle that follows a download cancels it;
// keepPendingChanges and the destructor cancel and wait for every download.
//
// The retry thread's lock `retryLock_` is a leaf (but for the replaceable clock's own
// lock, read under it): it guards the thread's state only and is never held across a
// wait for another lock, a server call or the delay (the thread waits on its condition
// with the lock given back). A try looks the file up, gives the record back and uploads
// in its turn on the name, as a release does, so that no move of the file or of a folder
// above it runs while its copy is sent; it skips a copy that a handle has open (its last
// release sends it), and one whose path left the journal before its turn (moved or
// removed meanwhile: the next try takes the path the journal has then); a change that
// comes in while the copy is sent keeps it dirty. keepPendingChanges and the destructor
// stop the thread and wait for it; none starts afterwards.
//
// Namespace changes are made on the server and in the cache together, or not at all: the
// local side is changed first in a form that can be taken back (an item that is removed
// or replaced is first moved aside into the ".partial" folder beside the cache folder),
// then the server is asked, and a server failure puts the local side back and answers
// EIO. An item whose content lives only in the cache (a copy whose upload has not
// succeeded yet, a symbolic link made on the volume) may be moved or removed when the
// server does not have it. A move carries the dirty journal's entries and the open
// handles' names along; the journal records the new names (with the bytes the server is
// to get) before the server is asked, and a move it cannot record is refused (ENOSPC or
// EIO) with nothing changed; a name that is removed or replaced while open detaches its
// handles: their descriptors keep working on the copy they have open, and their release
// sends nothing to the server (the name they were opened under is gone, and a new file
// of that name is not theirs).
//
// Symbolic links made on the volume live in the cache folder and the record cache: the
// local link holds the target exactly as given (it reads back as given, relative
// targets included). The helper itself never follows a link in the cache folder; a link
// that the server reports is read back only when its target stays inside the site's
// remote folder.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VTErrorHandler.h"
#include "VTInetCacheMgr.h"
#include "VTInetFileHandle.h"
#include "VTSiteParams.h"
#include "VTVolumeDownload.h"
#include "platform/foundation/FileManager.h"
#include "platform/fuse/FileSystemDelegate.h"

class VTVolume : public VTErrorHandler, public platform::fuse::FileSystemDelegate {
public:
    explicit VTVolume(std::shared_ptr<VTSiteParams> params);
    ~VTVolume() override;

    void verifyCacheDirExists();
    // Uploads every dirty copy that no handle has open; answers how many uploads failed.
    int uploadDirtyCopies();
    // Starts sending the dirty copies left from before in the background, as the retry
    // thread's first try (made at once, with the usual back-off after it), so that the
    // volume is served meanwhile. Nothing when no copy is dirty.
    void uploadDirtyCopiesInBackground();
    // When the volume is gone: stops what runs (the probe, the background uploads, the
    // downloads), closes the files still open and keeps every changed copy in the
    // journal, for the next start: nothing is sent, so that the helper ends promptly
    // however the server answers. Answers how many copies wait.
    int keepPendingChanges();
    // When the next background try of the copies whose upload failed comes (on VTClock);
    // none when no copy waits for one.
    std::optional<platform::Date> nextRetry();
    // Empties the site's cache folder but for the copies whose changes have not reached
    // the server (and the folders that hold them). False when something could not be
    // removed.
    bool purgeCache();

    // ---- Files ----
    int contentsOfDirectory(const std::string& path, std::vector<std::string>& names) override;
    bool knownAttributesOfItem(const std::string& path, platform::Dict& attributes) override;
    int attributesOfItem(const std::string& path, void* userData, platform::Dict& attributes) override;
    int attributesOfFileSystem(const std::string& path, platform::Dict& attributes) override;
    int setAttributes(const std::string& path, void* userData, const platform::Dict& attributes) override;
    int createFile(const std::string& path, const platform::Dict& attributes, int flags, void** userData) override;
    int openFile(const std::string& path, int flags, void** userData) override;
    ssize_t readFile(const std::string& path, void* userData, char* buffer, size_t size, off_t offset) override;
    int descriptorForReading(const std::string& path, void* userData, size_t size, off_t offset, int& fd) override;
    ssize_t writeFile(const std::string& path, void* userData, const char* buffer, size_t size,
                      off_t offset) override;
    int flushFile(const std::string& path, void* userData) override;
    void releaseFile(const std::string& path, void* userData) override;

    // ---- Namespace, links and extended attributes ----
    int createDirectory(const std::string& path, const platform::Dict& attributes) override;
    int removeDirectory(const std::string& path) override;
    int moveItem(const std::string& source, const std::string& destination, unsigned flags) override;
    int removeItem(const std::string& path) override;
    int linkItem(const std::string& path, const std::string& newPath) override;
    int createSymbolicLink(const std::string& path, const std::string& target) override;
    int destinationOfSymbolicLink(const std::string& path, std::string& target) override;
    int extendedAttributesOfItem(const std::string& path, std::vector<std::string>& names) override;
    int valueOfExtendedAttribute(const std::string& name, const std::string& path, platform::Data& value) override;
    int setExtendedAttribute(const std::string& name, const std::string& path, const platform::Data& value,
                             int options) override;
    int removeExtendedAttribute(const std::string& name, const std::string& path) override;
    // The helper is ending: the server calls in progress stop.
    void interruptCalls() override;

    std::shared_ptr<VTSiteParams> siteParams;
    platform::FileManager& fm;
    std::string localRootPath_;
    std::unique_ptr<VTInetCacheMgr> pCacheMgr;
    std::unique_ptr<VTInetFileHandleMgr> pFileHandleMgr;

    // Own operations of the namespace part.
    // Exchange data: never supported.
    int exchangeDataOfItem(const std::string& path1, const std::string& path2);
    // The cache side of a move whose local rename (and server call) is done: the journal
    // entries, the open handles' names and the records go along. Always true.
    bool renameItemInCache(const std::string& source, const std::string& destination, bool sourceLocalOnly,
                           bool destinationLocalOnly);
    // False with ENOTSUP for the attribute name "com.apple.FinderInfo" (any letter case).
    static bool preprocessXattrs(const std::string& name, int& error);

private:
    std::string localPathFor(const std::string& volumePath) const;
    // Marks the copy changed: the journal, then every handle on it. Call it before the
    // copy changes. Answers 0, or ENOSPC or EIO when the journal could not record the
    // path (the handles are left as they were, and the change must not be made).
    int markModified(const std::string& volumePath, const std::string& localFile);
    // The cache disk is full: removes the copies that the server has (not dirty), that no
    // handle has open and that no download writes, the least recently used first, until
    // `needed` bytes are free or none is left. Answers whether anything was removed.
    bool freeCacheSpace(int64_t needed);
    // The answer for a path the record cache did not find: EIO while the server does not
    // answer and nothing is known of the path's folder, ENOENT otherwise.
    int notFound(const std::string& path);
    // True when the copy exists and carries the record's modification date.
    bool copyIsCurrent(const std::string& path, const std::string& localFile,
                       const platform::Dict& recordAttributes) const;
    // Downloads the item into a temporary file and moves it over the copy when complete,
    // stamped with the record's attributes. False when the download failed.
    bool downloadCopy(const std::string& path, const std::string& localFile, const platform::Dict& attributes);
    // A downloaded file takes the record's attributes (the server's date and permissions);
    // its attributes before and after go to the console.
    void stampDownloadedCopy(const std::string& file, const platform::Dict& attributes);
    // ---- Streaming downloads (VTVolumeDownload.cpp) ----
    // The download that readers follow into the local file, when one runs.
    std::shared_ptr<VTVolumeDownload> runningDownload(const std::string& localFile);
    // Starts the download of the item on a thread of its own, with one handle following
    // it; null when it could not be started (the caller downloads as before).
    std::shared_ptr<VTVolumeDownload> startDownload(const std::string& path, const std::string& localFile,
                                                    const platform::Dict& attributes);
    // The thread's work: the engine call, then the copy put in place.
    void runDownload(const std::shared_ptr<VTVolumeDownload>& download, const platform::Dict& attributes);
    // The name went away (removed, moved, replaced): the downloads into the local path,
    // or below it, never become its copy. Call with the name claimed and the namespace
    // gate held alone.
    void abandonDownloadsBelow(const std::string& localPath);
    // Cancels every download and waits for its thread; none start afterwards.
    void stopDownloads();
    // A read-only handle that follows the running download (attached for it already).
    int openFollowing(VTLockedRecord& record, const std::string& path, const std::string& localFile, int flags,
                      const std::shared_ptr<VTVolumeDownload>& download, void** userData);

    // Uploads the copy; on success the journal forgets it, unless a change was announced
    // while it was sent (the copy stays dirty for the upload that change brings). False
    // when it failed; a copy left dirty is then tried again in the background. Call in
    // the upload's turn on the name (UploadTurn), or in a namespace change's.
    bool uploadCopy(const std::string& path, const std::string& localFile);

    // ---- Turns on names ----
    // An upload of a copy and a namespace change (move, removal) of its name, or of a
    // folder above it, never overlap, and neither do two uploads of one copy: each waits
    // for its turn. Uploads hold no record's lock, so a lookup, an open, a read or a write
    // of the file goes on while its copy is sent. A turn is taken after the records the
    // thread holds (a record's holder may wait for a turn); whoever has a turn waits for
    // no record, nor for a claim, until it gives the turn back, and only a namespace
    // change waits with its turn for the gate (alone: no lookup waits for a turn). Its lock
    // `turnsLock_` is a leaf.
    class NameTurn {
    public:
        // An upload's turn on the path, or a change's on each path given. A change that
        // removes or replaces files names them in stopUploadsOf: their running uploads
        // stop instead of being waited for, and those waiting for their turn send nothing.
        static NameTurn upload(VTVolume& volume, const std::string& path);
        static NameTurn change(VTVolume& volume, std::vector<std::string> paths,
                               const std::vector<std::string>& stopUploadsOf = {});
        NameTurn(NameTurn&& other) noexcept;
        NameTurn& operator=(NameTurn&&) = delete;
        ~NameTurn();
        // Gives the turn back before the guard goes.
        void end();

    private:
        NameTurn(VTVolume* volume, std::vector<std::string> paths, bool change)
            : volume_(volume), paths_(std::move(paths)), change_(change) {}
        VTVolume* volume_;
        std::vector<std::string> paths_;
        bool change_;
    };
    // ---- Background retries of failed uploads ----
    // An upload failed: starts the retry thread, or tells it (unless the volume stops).
    void scheduleRetry();
    // The thread's work: waits for the delay, tries again, until no dirty copy is left.
    void runRetries();
    // One try of every dirty copy that no handle has open; true when one is still left.
    // A quiet try logs only what succeeds.
    bool retryDirtyCopies(bool quietly = true);
    // Stops the thread and waits for it; none starts afterwards.
    void stopRetries();
    // The handle behind the user data of an open file.
    static VTInetFileHandlePtr handleOf(void* userData);
    // The file's content changed here (a write, an emptying open): as on a local disk, its
    // modification and status-change dates become now, long before its upload.
    static void contentChangedNow(platform::Dict& attributes);
    // Set attributes of an open file whose name was removed (VTVolumeNamespace.cpp).
    int setAttributesOfRemovedFile(const VTInetFileHandlePtr& handle, const platform::Dict& attributes);

    // ---- Helpers of the namespace operations (VTVolumeNamespace.cpp) ----
    // Whether the server has an item at the path (and whether that is a folder): none
    // when it could not be asked.
    std::optional<bool> serverHasItem(const std::string& path, bool folder, bool* foundFolder = nullptr);
    // Adds the path's last component to its parent's entry set, when the parent is cached
    // with one (a folder without one is listed when asked for, and finds the name then).
    // Call with the namespace gate held alone.
    void addNameToParentEntries(const std::string& path);
    // Takes the path's last component out of its cached parent's entry set (a change that
    // was taken back). Call with the namespace gate held alone.
    void dropNameFromParentEntries(const std::string& path);
    // The folder that holds the path gained or lost a name: as on a local disk, its
    // modification and status-change dates become now (in its record, when cached).
    // Call with the namespace gate held alone.
    void folderEntriesChanged(const std::string& path);
    // 0 when the folder has no entries on the server (local-only names aside) and, when
    // asked, none in its local folder; ENOTEMPTY, or EIO when the server could not tell.
    int folderIsEmpty(const std::string& path, bool andLocally);
    // Moves the local item aside into the ".partial" folder; `aside` stays empty when
    // there is no local item. Answers 0 or the errno of the failure.
    int moveAside(const std::string& local, std::string& aside);
    void putBack(const std::string& aside, const std::string& local);
    void discard(const std::string& aside);
    // True when the path's content lives only in the cache: a copy not uploaded yet, or a
    // symbolic link made on the volume.
    bool contentOnlyInCache(const std::string& path, const std::string& local, const VTFileSystemObject& record);
    // True when the local copy can serve the file as it is: its changes have not reached
    // the server, a handle has it open, or it carries the record's date.
    bool haveUsableCopy(const std::string& path, const std::string& local, const platform::Dict& attributes);
    bool serverRename(const std::string& source, const std::string& destination, bool contentOnlyHere,
                      bool replacing);
    // A move onto the same volume path in other bytes (the same name in another Unicode
    // form): the item takes the new bytes on the server.
    int respellItem(const std::string& path, const std::string& givenPath);
    bool serverDeleteFile(const std::string& path);
    // The target that a link listed by the server may answer to a read of the link:
    // the server's text when it stays inside the site's remote folder, or none.
    std::optional<std::string> safeServerLinkTarget(const std::string& path, const std::string& target) const;

    struct DownloadThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;  // set as the thread's last step
        std::shared_ptr<VTVolumeDownload> download;
    };
    // Guarded by downloadsLock_: the running downloads by local file, the threads not
    // joined yet, and whether the volume is stopping.
    std::mutex downloadsLock_;
    std::map<std::string, std::shared_ptr<VTVolumeDownload>> downloads_;
    std::vector<DownloadThread> downloadThreads_;
    bool stoppingDownloads_ = false;

public:
    // The delays between background tries: the first, and the longest it grows to.
    static constexpr std::chrono::seconds kFirstRetryDelay{5};
    static constexpr std::chrono::seconds kLongestRetryDelay{300};

private:
    // Guarded by retryLock_: the retry thread, whether copies wait for a try and when
    // it comes, whether an upload failed since the thread last looked, and whether the
    // volume is stopping.
    std::mutex retryLock_;
    std::condition_variable retryChanged_;
    std::thread retryThread_;
    bool retryPending_ = false;
    platform::Date retryDue_{};
    std::chrono::seconds retryDelay_ = kFirstRetryDelay;
    bool retryWanted_ = false;
    bool stoppingRetries_ = false;
    bool leftoverTry_ = false;  // the next try sends what was left from before, and says so
    std::atomic<bool> retriesStopping_{false};  // read by the thread between its uploads

    // Guarded by turnsLock_: the names whose copies are being sent, and the names that
    // namespace changes have taken.
    std::mutex turnsLock_;
    std::condition_variable turnsChanged_;
    std::multiset<std::string> uploadingNames_;
    std::multiset<std::string> changingNames_;
    // The engines of the uploads being sent, by name, and the names whose upload is to
    // stop (the file goes), until that upload's turn ends.
    std::map<std::string, std::shared_ptr<VTInet>> uploadEngines_;
    std::set<std::string> stoppedUploads_;
};
