/*
 * Runs a download on its own thread while several readers follow the growing temporary file
 * through one shared descriptor. startDownload makes the file, attaches the first user and starts
 * runDownload, which has the engine fill the file, renames it into place and calls finish.
 * Meanwhile awaitStart and awaitRange measure progress by the file's size, and finish wakes
 * whoever waits. A successful attach is paired with one detach; the last detach of an incomplete
 * download cancels it. Each download's state is guarded by its lock_, the volume's lists by
 * downloadsLock_.
 */
#include "VTVolumeDownload.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "VTInet.h"
#include "VTUtil.h"
#include "VTVolume.h"
#include "platform/foundation/Path.h"

// ---- The download ----

VTVolumeDownload::VTVolumeDownload(std::string path_, std::string localFile_, std::string tempFile_, int fd,
                                   int64_t expectedSize_)
    : path(std::move(path_)),
      localFile(std::move(localFile_)),
      tempFile(std::move(tempFile_)),
      expectedSize(expectedSize_),
      fd_(fd) {}

// Closes replaced descriptors too, since a reader may have been given one before the replacement.
VTVolumeDownload::~VTVolumeDownload() {
    if (fd_ != -1) ::close(fd_);
    for (int fd : olderFds_) ::close(fd);
}

// Call with lock_ held, as fd_ can be replaced or closed. A failed fstat counts as no bytes, so
// callers keep waiting instead of reading too early.
int64_t VTVolumeDownload::sizeOnDiskLocked() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Answers 0 with a descriptor that stays owned by the download, kPastEnd, or EIO. The range is cut
// at the expected size: with 10000 bytes expected, a read of 4096 at 8192 waits for byte 10000,
// not 12288.
int VTVolumeDownload::awaitRange(off_t offset, size_t size, int& fd) {
    const int64_t begin = static_cast<int64_t>(offset);
    const int64_t end = std::min<int64_t>(begin + static_cast<int64_t>(size), expectedSize);
    // The engine does not say when bytes reach the file: the size on disk is looked at
    // again after a short pause, and at once when the download ends.
    auto pause = std::chrono::milliseconds(1);
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        // Tested before the past-end case, so once the download is complete the real file decides
        // where it ends, even if it is longer than expected.
        if (state_ == State::complete) {
            fd = fd_;
            return 0;
        }
        if (state_ == State::failed) {
            // What arrived before the failure stays readable, but only whole ranges: with 6000 of
            // 10000 bytes there, a read of 4096 at 0 succeeds and one at 4096 gets EIO.
            if (begin < expectedSize && end <= arrivedWhenFailed_) {
                fd = fd_;
                return 0;
            }
            return EIO;
        }
        if (begin >= expectedSize) return kPastEnd;
        // The size stands for progress: this relies on the file being filled from its start, so
        // that each byte below the size has arrived.
        if (sizeOnDiskLocked() >= end) {
            fd = fd_;
            return 0;
        }
        changed_.wait_for(g, pause);
        // The pauses go 1, 2, 4, 8, 16 and then 20 ms; the lock is given back during each, so
        // finish and cancel can get in.
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

bool VTVolumeDownload::awaitStart() {
    auto pause = std::chrono::milliseconds(1);
    std::unique_lock<std::mutex> g(lock_);
    // An empty file never shows a first byte, so its open waits here until the download ends.
    while (state_ == State::running && sizeOnDiskLocked() == 0) {
        changed_.wait_for(g, pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    return state_ != State::failed;
}

VTVolumeDownload::State VTVolumeDownload::awaitEnd() {
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait(g, [&] { return state_ != State::running; });
    return state_;
}

VTVolumeDownload::State VTVolumeDownload::state() const {
    std::lock_guard<std::mutex> g(lock_);
    return state_;
}

bool VTVolumeDownload::wasCancelled() const {
    std::lock_guard<std::mutex> g(lock_);
    return cancelRequested_;
}

bool VTVolumeDownload::isInstalled() const { return installed_.load(); }

bool VTVolumeDownload::attach() {
    std::lock_guard<std::mutex> g(lock_);
    // A cancelled download may still be running for a while; a reader joining it then would only
    // see it fail.
    if (state_ != State::running || cancelRequested_) return false;
    ++users_;
    return true;
}

// Answers true when the last user leaves with all bytes on disk but the thread not finished: the
// download is then left to put its copy in place instead of being cancelled.
bool VTVolumeDownload::detach() {
    std::vector<int> unused;
    bool finishing = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        --users_;
        unused = takeUnusedDescriptorsLocked();
        if (users_ == 0 && state_ == State::running) {
            if (sizeOnDiskLocked() >= expectedSize) {
                finishing = true;
            } else {
                cancelRequested_ = true;
                // Without an engine yet, the flag alone is enough: beginEngineCall sees it and
                // refuses.
                if (engine_) engine_->inetCancel();
            }
        }
    }
    for (int fd : unused) ::close(fd);
    return finishing;
}

// Only asks; the state changes later, in finish. The engine is touched under lock_, so
// endEngineCall cannot withdraw it halfway.
void VTVolumeDownload::cancel() {
    std::lock_guard<std::mutex> g(lock_);
    if (state_ != State::running) return;
    cancelRequested_ = true;
    if (engine_) engine_->inetCancel();
}

// The transfer and its readers go on; only the step that puts the copy in place is skipped.
void VTVolumeDownload::abandon() {
    std::lock_guard<std::mutex> g(lock_);
    abandoned_ = true;
}

bool VTVolumeDownload::isAbandoned() const {
    std::lock_guard<std::mutex> g(lock_);
    return abandoned_;
}

// Checks and registers under one lock, so a cancel either is seen here or finds the engine to
// stop.
bool VTVolumeDownload::beginEngineCall(VTInet* engine) {
    std::lock_guard<std::mutex> g(lock_);
    if (cancelRequested_) return false;
    engine_ = engine;
    return true;
}

void VTVolumeDownload::endEngineCall() {
    std::lock_guard<std::mutex> g(lock_);
    engine_ = nullptr;
}

int VTVolumeDownload::descriptor() const {
    std::lock_guard<std::mutex> g(lock_);
    return fd_;
}

// Call with lock_ held and close the result after giving it back. The members are emptied, so a
// second call yields nothing to close twice.
std::vector<int> VTVolumeDownload::takeUnusedDescriptorsLocked() {
    if (state_ != State::failed || users_ > 0) return {};
    // No handle can read it any more (a failed download takes no new ones): the removed
    // temporary file goes now, not when the last reference to this object does. On a
    // full disk its blocks are what the next write needs.
    std::vector<int> unused;
    unused.swap(olderFds_);
    if (fd_ != -1) unused.push_back(fd_);
    fd_ = -1;
    arrivedWhenFailed_ = 0;
    return unused;
}

// The old descriptor stays open because awaitRange may have handed it to a reader that is using it
// outside the lock.
void VTVolumeDownload::replaceDescriptor(int fd) {
    std::lock_guard<std::mutex> g(lock_);
    olderFds_.push_back(fd_);
    fd_ = fd;
}

void VTVolumeDownload::finish(bool complete, bool installed) {
    std::vector<int> unused;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Must be measured before the descriptors are taken below, as fstat needs fd_ open.
        if (!complete) arrivedWhenFailed_ = std::min(sizeOnDiskLocked(), expectedSize);
        state_ = complete ? State::complete : State::failed;
        // A download can be complete yet not installed; its readers then still read everything
        // through the descriptor.
        installed_ = complete && installed;
        unused = takeUnusedDescriptorsLocked();
    }
    changed_.notify_all();
    for (int fd : unused) ::close(fd);
}

// ---- The volume's running downloads ----

namespace {

using platform::path::sameOrBelow;

// Compares device and inode. lstat does not follow a link at the path, so a link counts as a
// different file, as does any failure.
bool sameFile(int fd, const std::string& path) {
    struct stat ours {}, there {};
    if (::fstat(fd, &ours) != 0 || ::lstat(path.c_str(), &there) != 0) return false;
    return ours.st_dev == there.st_dev && ours.st_ino == there.st_ino;
}

}  // namespace

// The download may end right after the lock is given back; attach tells whether it can still be
// joined.
std::shared_ptr<VTVolumeDownload> VTVolume::runningDownload(const std::string& localFile) {
    std::lock_guard<std::mutex> g(downloadsLock_);
    auto it = downloads_.find(localFile);
    return it == downloads_.end() ? nullptr : it->second;
}

std::shared_ptr<VTVolumeDownload> VTVolume::startDownload(const std::string& path, const std::string& localFile,
                                                          const platform::Dict& attributes) {
    const std::string partialFolder = VTUTIL_DelSlash(localRootPath_) + ".partial";
    VTUTIL_CreatePath(partialFolder);
    std::string temp = partialFolder + "/download.XXXXXX";
    // mkostemp writes the real name into temp, and the descriptor is open before the first byte
    // arrives.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        VTLogMsgError("Cannot make a temporary file for the download of %@: %@", path,
                      platform::posixErrorDescription(errno));
        return nullptr;
    }
    auto sizeIt = attributes.find(platform::NSFileSize);
    // A missing or negative size counts as 0, so reads get kPastEnd until the download completes.
    const int64_t expected = sizeIt == attributes.end() ? 0 : std::max<int64_t>(0, sizeIt->second.longLongValue());
    auto download = std::make_shared<VTVolumeDownload>(path, localFile, temp, fd, expected);
    // Attached before the thread exists, so that even an immediate failure finds a user and leaves
    // the descriptor open.
    download->attach();  // the handle being opened

    std::vector<DownloadThread> ended;
    bool started = false;
    {
        std::lock_guard<std::mutex> g(downloadsLock_);
        // Threads whose download is over are joined here, outside the lock.
        for (auto it = downloadThreads_.begin(); it != downloadThreads_.end();) {
            if (it->ended->load()) {
                ended.push_back(std::move(*it));
                it = downloadThreads_.erase(it);
            } else {
                ++it;
            }
        }
        // Tested under the lock that stopDownloads sets it under, so no thread is added after the
        // list was taken for joining.
        if (!stoppingDownloads_) {
            try {
                auto done = std::make_shared<std::atomic<bool>>(false);
                std::thread thread([this, download, attributes, done] {
                    runDownload(download, attributes);
                    done->store(true);
                });
                downloadThreads_.push_back(DownloadThread{std::move(thread), done, download});
                // The lock is still held, so even a very quick thread cannot look for its entry
                // before it is listed.
                downloads_[localFile] = download;
                started = true;
            } catch (const std::system_error& e) {
                VTLogMsgError("Cannot start the download of %@: %@", path, e.what());
            }
        }
    }
    for (DownloadThread& t : ended) t.thread.join();
    if (!started) {
        ::unlink(temp.c_str());
        return nullptr;
    }
    VTLogMsgDebug("Streaming download of %@ started into %@", path, temp);
    return download;
}

void VTVolume::runDownload(const std::shared_ptr<VTVolumeDownload>& download, const platform::Dict& attributes) {
    bool complete = false, installed = false;
    try {
        uint64_t result = VT_E_INET_OTHER;
        {
            // The engine, not the record: lookups of the volume go on while this runs.
            VTEngineLease engine(*pCacheMgr);
            if (!engine) {
                VTLogMsgError("VTINET-ERROR: inetDownload: %@", "no connection to the server");
            } else if (!download->beginEngineCall(engine.get().get())) {
                result = VT_E_CANCELLED;
            } else {
                const std::string remote = pCacheMgr->remotePathFor(download->path);
                result = engine->inetDownload(remote, download->tempFile);
                download->endEngineCall();
                // A cancel request that came after the call ended is not for the next
                // user of the engine.
                engine->bCancelOperation = false;
                // A result of 1 is not logged, but it fails the download too: only 0 counts as
                // complete.
                if (result > 1 && result != VT_E_CANCELLED)
                    VTLogMsgError("VTINET-ERROR: inetDownload: %@", engine->GetLastErrorMessage());
            }
        }
        if (result == 0) {
            complete = true;
            // An engine may have put a file of its own where the temporary file was.
            if (!sameFile(download->descriptor(), download->tempFile)) {
                // The first descriptor would still show the replaced file, without the downloaded
                // bytes. O_NOFOLLOW refuses a link in its place.
                const int fd = ::open(download->tempFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
                if (fd < 0) {
                    VTLogMsgError("Cannot open the download of %@: %@", download->path,
                                  platform::posixErrorDescription(errno));
                    complete = false;
                } else {
                    download->replaceDescriptor(fd);
                }
            }
        }
        if (complete) {
            // Stamped before the rename, so the copy never appears under its final name with a
            // date other than the record's, which copyIsCurrent compares.
            stampDownloadedCopy(download->tempFile, attributes);
            // Under a claim on the name, which a move, a removal or a new file of the same
            // name (or a change of a folder above it) holds from its lookup to its end: the
            // name is still the download's.
            VTNameClaim claim(pCacheMgr->namespaceLock(), {download->path}, false);
            // Tested only once the claim is held; earlier, a removal could still come between the
            // test and the rename. The download still ends as complete for its open readers.
            if (download->isAbandoned()) {
                VTLogMsgInfo("The name of %@ went away during its download; the copy is not kept", download->path);
                ::unlink(download->tempFile.c_str());
            } else if (std::rename(download->tempFile.c_str(), download->localFile.c_str()) != 0) {
                VTLogMsgError("Cannot put the downloaded copy of %@ in place: %@", download->path,
                              platform::posixErrorDescription(errno));
                ::unlink(download->tempFile.c_str());
            } else {
                // A rename keeps the inode, so descriptors already handed out now read the
                // installed copy.
                installed = true;
            }
        } else {
            ::unlink(download->tempFile.c_str());
        }
    } catch (const std::exception& e) {
        VTLogException("VTVolume", "runDownload", __LINE__, e);
        complete = false;
        ::unlink(download->tempFile.c_str());
    }
    {
        std::lock_guard<std::mutex> g(downloadsLock_);
        auto it = downloads_.find(download->localFile);
        // After an abandon, a newer download may be listed under the same local file; its entry
        // must stay.
        if (it != downloads_.end() && it->second == download) downloads_.erase(it);
    }
    // Runs after an exception too, or awaitEnd would wait forever. It comes after the entry is
    // gone, so a woken waiter that looks again does not find this ended download.
    download->finish(complete, installed);
}

// Entries go at once, which frees the name for a new download; the threads stay in
// downloadThreads_ to be joined.
void VTVolume::abandonDownloadsBelow(const std::string& localPath) {
    std::lock_guard<std::mutex> g(downloadsLock_);
    for (auto it = downloads_.begin(); it != downloads_.end();) {
        if (sameOrBelow(it->first, localPath)) {
            it->second->abandon();
            it = downloads_.erase(it);
        } else {
            ++it;
        }
    }
}

void VTVolume::stopDownloads() {
    std::vector<DownloadThread> threads;
    {
        std::lock_guard<std::mutex> g(downloadsLock_);
        stoppingDownloads_ = true;
        threads.swap(downloadThreads_);
    }
    // Abandoned downloads too: they are no longer listed by name, but still run.
    for (DownloadThread& t : threads) t.download->cancel();
    // Joined without downloadsLock_, which each thread needs for its last steps, and after all
    // were cancelled, so that they wind down side by side.
    for (DownloadThread& t : threads) t.thread.join();
}
