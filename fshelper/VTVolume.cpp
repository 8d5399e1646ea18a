#include "VTVolume.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "VTClock.h"
#include "VTDate.h"
#include "VTUtil.h"
#include "platform/foundation/Path.h"
#include "platform/foundation/Text.h"

namespace {

using platform::path::lastComponentOf;
using platform::path::parentOf;
using platform::text::equalsIgnoringCase;

std::optional<uint64_t> wholeSeconds(const platform::Dict& attrs, const char* key) {
    auto it = attrs.find(key);
    if (it == attrs.end() || !it->second.isDate()) return std::nullopt;
    return VTDate::secondsSince1970(*it->second.date());
}

int64_t sizeOf(const platform::Dict& attrs) {
    auto it = attrs.find(platform::NSFileSize);
    return it == attrs.end() ? 0 : it->second.longLongValue();
}

// The open(2) flags used on the local copy: never O_APPEND (the kernel already gives the
// offset of every write), never O_CREAT (the copy is made on purpose, not by accident),
// and never through a symbolic link (a link in the cache folder may point anywhere).
int localOpenFlags(int flags) { return (flags & ~(O_APPEND | O_CREAT | O_EXCL)) | O_CLOEXEC | O_NOFOLLOW; }

// True when the local item is a symbolic link: the helper never changes what it points to.
bool isLocalLink(const std::string& local) {
    struct stat st {};
    return ::lstat(local.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

// The handle lives in the FUSE layer's user data as a shared reference that the open-file
// table holds, so that the handle stays alive for as long as the file is open, and goes
// with the volume when the file is still open then.
VTInetFileHandlePtr VTVolume::handleOf(void* userData) {
    return VTInetFileHandleMgr::handleOf(userData);
}

VTVolume::VTVolume(std::shared_ptr<VTSiteParams> params)
    : siteParams(std::move(params)),
      fm(platform::FileManager::shared()),
      localRootPath_(siteParams->GetSiteCachePath()),
      pCacheMgr(std::make_unique<VTInetCacheMgr>(siteParams)),
      pFileHandleMgr(std::make_unique<VTInetFileHandleMgr>()) {
    VTInetFileHandleMgr* table = pFileHandleMgr.get();
    pCacheMgr->setOpenFileQuery(
        [table](const std::string& localPath) { return table->countOfOpenFileHandlesBelow(localPath) > 0; });
    // Changes that waited while the server did not answer go as soon as it answers.
    pCacheMgr->setAnswersAgainCallback([this] { uploadDirtyCopiesInBackground(); });
    verifyCacheDirExists();
    // Downloads that a helper ended mid-way left their temporary files: never a copy, and
    // nothing of what a user wrote (items moved aside there are left alone).
    const std::string partialFolder = VTUTIL_DelSlash(localRootPath_) + ".partial";
    if (auto names = fm.contentsOfDirectory(partialFolder))
        for (const std::string& name : *names)
            if (name.rfind("download.", 0) == 0) fm.removeItem(partialFolder + "/" + name);
}

VTVolume::~VTVolume() {
    pCacheMgr->stopProbing();
    stopRetries();
    stopDownloads();
}

void VTVolume::verifyCacheDirExists() {
    if (fm.fileExists(localRootPath_)) return;
    VTLogMsgInfo("Creating local cache folder: %@", localRootPath_);
    std::error_code error;
    if (!fm.createDirectory(localRootPath_, true, 0700, &error))
        VTLogMsgError("%@: Failed to create local cache folder: error=%@", "VTVolume", error.message());
}

std::string VTVolume::localPathFor(const std::string& volumePath) const {
    return pCacheMgr->localPathFor(volumePath);
}

bool VTVolume::freeCacheSpace(int64_t needed) {
    struct Copy {
        std::string local, volumePath;
        struct timespec used;
    };
    std::vector<Copy> copies;
    const std::string root = VTUTIL_DelSlash(localRootPath_);
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        struct stat st {};
        const std::string local = it->path().string();
        if (::lstat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::string volumePath = local.substr(root.size());
        if (pCacheMgr->isFileLocalOnly(volumePath) || pCacheMgr->dirtyJournal().isDirty(volumePath) ||
            pFileHandleMgr->countOfOpenFileHandles(local) > 0 || runningDownload(local))
            continue;
        copies.push_back({local, volumePath, st.st_atim});
    }
    std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
        return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec : a.used.tv_nsec < b.used.tv_nsec;
    });
    auto freeBytes = [&] {
        struct statvfs st {};
        return ::statvfs(root.c_str(), &st) == 0 ? static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize)
                                                 : int64_t{0};
    };
    bool removed = false;
    for (const Copy& copy : copies) {
        if (freeBytes() >= needed) break;
        // Looked at again just before: a handle or a change may have come meanwhile.
        if (pCacheMgr->dirtyJournal().isDirty(copy.volumePath) ||
            pFileHandleMgr->countOfOpenFileHandles(copy.local) > 0)
            continue;
        if (::unlink(copy.local.c_str()) == 0) {
            removed = true;
            VTLogMsgInfo("The cache disk is full: the copy of %@, which the server has, is removed", copy.volumePath);
        }
    }
    if (!removed) VTLogMsgWarning("The cache disk is full and holds no copy that the server has and nothing uses");
    return removed;
}

int VTVolume::notFound(const std::string& path) {
    return pCacheMgr->unknownWhileNotAnswering(path) ? EIO : ENOENT;
}

int VTVolume::markModified(const std::string& volumePath, const std::string& localFile) {
    if (!pCacheMgr->isFileLocalOnly(volumePath)) {
        const int error = pCacheMgr->dirtyJournal().markDirty(volumePath, pCacheMgr->remotePathFor(volumePath));
        if (error != 0)
            return error == ENOSPC || error == EDQUOT ? ENOSPC : EIO;
    }
    pFileHandleMgr->setFileHandleModified(localFile, true);
    return 0;
}

bool VTVolume::copyIsCurrent(const std::string& path, const std::string& localFile,
                             const platform::Dict& recordAttributes) const {
    std::optional<platform::Dict> localAttrs = fm.attributesOfItem(localFile);
    if (!localAttrs) return false;
    auto localDate = wholeSeconds(*localAttrs, platform::NSFileModificationDate);
    auto remoteDate = wholeSeconds(recordAttributes, platform::NSFileModificationDate);
    if (localDate && remoteDate && *localDate == *remoteDate) return true;
    VTLogMsgInfo("Inside of openFile(%@), we have a local file, but the timestamps between the local and remote are "
                 "not the same, so re-download",
                 path);
    auto dateOf = [](const platform::Dict& d) {
        auto it = d.find(platform::NSFileModificationDate);
        return it == d.end() ? platform::Value() : it->second;
    };
    VTLogMsgInfo("Inside of openFile(%@), Local.ModDate=%@ (%u), Remote.ModDate=%@ (%u)", path, dateOf(*localAttrs),
                 localDate.value_or(0), dateOf(recordAttributes), remoteDate.value_or(0));
    return false;
}

bool VTVolume::downloadCopy(const std::string& path, const std::string& localFile, const platform::Dict& attributes) {
    const std::string partialFolder = VTUTIL_DelSlash(localRootPath_) + ".partial";
    VTUTIL_CreatePath(partialFolder);
    std::string temp = partialFolder + "/download.XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        VTLogMsgError("Cannot make a temporary file for the download of %@: %@", path,
                      platform::posixErrorDescription(errno));
        return false;
    }
    ::close(fd);

    uint64_t result = VT_E_INET_OTHER;
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            VTEngineLease engine(*pCacheMgr);
            if (engine) {
                result = engine->inetDownload(pCacheMgr->remotePathFor(path), temp);
                if (result > 1) VTLogMsgError("VTINET-ERROR: inetDownload: %@", engine->GetLastErrorMessage());
            } else {
                VTLogMsgError("VTINET-ERROR: inetDownload: %@", "no connection to the server");
            }
        }
        // A download that found the cache disk too small for the file tries once more,
        // after the copies the server has were given up.
        if (result <= 1 || attempt > 0) break;
        struct statvfs st {};
        const int64_t size = sizeOf(attributes);
        if (::truncate(temp.c_str(), 0) != 0 || ::statvfs(partialFolder.c_str(), &st) != 0 ||
            static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize) >= size || !freeCacheSpace(size))
            break;
    }
    if (result != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    stampDownloadedCopy(temp, attributes);
    if (std::rename(temp.c_str(), localFile.c_str()) != 0) {
        VTLogMsgError("Cannot put the downloaded copy of %@ in place: %@", path, platform::posixErrorDescription(errno));
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

void VTVolume::stampDownloadedCopy(const std::string& file, const platform::Dict& attributes) {
    if (auto before = fm.attributesOfItem(file))
        std::fprintf(stderr, "AttrBefore=%s\n", platform::Value(*before).description().c_str());
    fm.setAttributes(attributes, file);  // the copy takes the server's date and permissions
    if (auto after = fm.attributesOfItem(file))
        std::fprintf(stderr, "AttrBefore=%s\n", platform::Value(*after).description().c_str());
}

// ---- Turns on names ----

VTVolume::NameTurn VTVolume::NameTurn::upload(VTVolume& volume, const std::string& path) {
    std::unique_lock<std::mutex> g(volume.turnsLock_);
    // Another upload of the copy, or a change of the name or of a folder above it.
    volume.turnsChanged_.wait(g, [&] {
        if (volume.uploadingNames_.count(path)) return false;
        for (const std::string& changing : volume.changingNames_)
            if (platform::path::sameOrBelow(path, changing)) return false;
        return true;
    });
    volume.uploadingNames_.insert(path);
    return NameTurn(&volume, {path}, false);
}

VTVolume::NameTurn VTVolume::NameTurn::change(VTVolume& volume, std::vector<std::string> paths,
                                              const std::vector<std::string>& stopUploadsOf) {
    std::unique_lock<std::mutex> g(volume.turnsLock_);
    // An upload of a file that is going away is not waited for: it stops (the transfer is
    // interrupted, a multipart upload aborted), or does not start.
    for (const std::string& uploading : volume.uploadingNames_) {
        if (volume.stoppedUploads_.count(uploading)) continue;
        for (const std::string& path : stopUploadsOf) {
            if (uploading != path) continue;
            volume.stoppedUploads_.insert(uploading);
            if (auto engine = volume.uploadEngines_.find(uploading); engine != volume.uploadEngines_.end())
                engine->second->inetCancel();
        }
    }
    // An upload of a copy at or below one of the names; each one waited for is logged
    // (outside the lock, a leaf).
    std::string waitingFor, logged;
    auto uploadBelow = [&] {
        for (const std::string& uploading : volume.uploadingNames_)
            for (const std::string& path : paths)
                if (platform::path::sameOrBelow(uploading, path)) {
                    waitingFor = uploading;
                    return true;
                }
        return false;
    };
    while (uploadBelow()) {
        if (waitingFor != logged) {
            logged = waitingFor;
            g.unlock();
            VTLogMsgInfo("%@ waits for %@, which is in use", paths.front(), waitingFor);
            g.lock();
            continue;
        }
        volume.turnsChanged_.wait(g);
    }
    for (const std::string& path : paths) volume.changingNames_.insert(path);
    return NameTurn(&volume, std::move(paths), true);
}

VTVolume::NameTurn::NameTurn(NameTurn&& other) noexcept
    : volume_(std::exchange(other.volume_, nullptr)), paths_(std::move(other.paths_)), change_(other.change_) {}

VTVolume::NameTurn::~NameTurn() { end(); }

void VTVolume::NameTurn::end() {
    if (!volume_) return;
    {
        std::lock_guard<std::mutex> g(volume_->turnsLock_);
        std::multiset<std::string>& names = change_ ? volume_->changingNames_ : volume_->uploadingNames_;
        for (const std::string& path : paths_) {
            if (auto it = names.find(path); it != names.end()) names.erase(it);
            // The upload's turn is over: a later upload of the name is a new one.
            if (!change_) volume_->stoppedUploads_.erase(path);
        }
    }
    volume_->turnsChanged_.notify_all();
    volume_ = nullptr;
}

bool VTVolume::uploadCopy(const std::string& path, const std::string& localFile) {
    // A change announced from now on (a write that comes in while the copy is sent) keeps
    // the copy dirty.
    const uint64_t generation = pCacheMgr->dirtyJournal().generation(path);
    uint64_t result = VT_E_INET_OTHER;
    {
        VTEngineLease engine(*pCacheMgr);
        if (!engine) {
            VTLogMsgError("VTINET-ERROR: inetUpload: %@", "no connection to the server");
        } else {
            bool stopped = false;
            {
                std::lock_guard<std::mutex> g(turnsLock_);
                stopped = stoppedUploads_.count(path) > 0;
                if (!stopped) uploadEngines_[path] = engine.get();
            }
            if (!stopped) {
                result = engine->inetUpload(pCacheMgr->remotePathFor(path), localFile);
                std::lock_guard<std::mutex> g(turnsLock_);
                uploadEngines_.erase(path);
                if (stoppedUploads_.count(path)) {
                    stopped = true;
                    // A stop that came as the upload ended must not cancel the engine's next call.
                    engine->bCancelOperation = false;
                }
            }
            if (stopped && result != 0) {
                // The name goes (removed or replaced), and its journal entry with it.
                VTLogMsgInfo("The upload of %@ stopped: the file is removed or replaced", path);
                return false;
            }
            if (result > 1) VTLogMsgError("VTINET-ERROR: inetUpload: %@", engine->GetLastErrorMessage());
        }
    }
    if (result == 0) {
        if (!pCacheMgr->dirtyJournal().markCleanIf(path, generation))
            VTLogMsgInfo("%@ changed while it was uploaded; it stays changed until its next upload", path);
        return true;
    }
    if (pCacheMgr->dirtyJournal().isDirty(path)) scheduleRetry();
    return false;
}

void VTVolume::scheduleRetry() {
    std::lock_guard<std::mutex> g(retryLock_);
    if (stoppingRetries_) return;
    retryWanted_ = true;
    if (!retryPending_) {
        // The first try comes the first delay after this failure.
        retryPending_ = true;
        retryDelay_ = kFirstRetryDelay;
        retryDue_ = VTClock::now() + retryDelay_;
    }
    if (!retryThread_.joinable()) {
        VTLogMsgInfo("Changed files that could not be uploaded are tried again in the background");
        retryThread_ = std::thread([this] { runRetries(); });
    }
    retryChanged_.notify_all();
}

void VTVolume::uploadDirtyCopiesInBackground() {
    if (pCacheMgr->dirtyJournal().allDirty().empty()) return;
    std::lock_guard<std::mutex> g(retryLock_);
    if (stoppingRetries_) return;
    retryWanted_ = true;
    retryPending_ = true;
    leftoverTry_ = true;
    retryDelay_ = kFirstRetryDelay;
    retryDue_ = VTClock::now();
    if (!retryThread_.joinable()) retryThread_ = std::thread([this] { runRetries(); });
    retryChanged_.notify_all();
}

std::optional<platform::Date> VTVolume::nextRetry() {
    std::lock_guard<std::mutex> g(retryLock_);
    if (!retryPending_) return std::nullopt;
    return retryDue_;
}

void VTVolume::stopRetries() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> g(retryLock_);
        stoppingRetries_ = true;
        retriesStopping_ = true;
        thread = std::move(retryThread_);
        retryChanged_.notify_all();
    }
    if (!thread.joinable()) return;
    // An upload that the retries have in progress stops now: its copy stays dirty.
    pCacheMgr->inetEngineInterruptAll();
    thread.join();
}

void VTVolume::runRetries() {
    // The clock may be replaced (tests): the delay is measured on it, and looked at again
    // at least this often.
    constexpr auto kLookAgain = std::chrono::milliseconds(200);
    std::unique_lock<std::mutex> g(retryLock_);
    while (!stoppingRetries_) {
        if (!retryPending_) {
            retryChanged_.wait(g, [&] { return retryPending_ || stoppingRetries_; });
            continue;
        }
        const platform::Date now = VTClock::now();
        if (now < retryDue_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(retryDue_ - now);
            retryChanged_.wait_for(g, std::min<std::chrono::milliseconds>(left, kLookAgain));
            continue;
        }
        retryWanted_ = false;
        const bool leftover = std::exchange(leftoverTry_, false);
        g.unlock();
        const bool left = retryDirtyCopies(!leftover);
        g.lock();
        if (!left && !retryWanted_) {
            retryPending_ = false;
            continue;
        }
        // After the try of what was left from before, the first delay; then it grows.
        retryDelay_ = leftover ? kFirstRetryDelay : std::min(retryDelay_ * 2, kLongestRetryDelay);
        retryDue_ = VTClock::now() + retryDelay_;
    }
}

bool VTVolume::retryDirtyCopies(bool quietly) {
    bool left = false;
    for (const std::string& path : pCacheMgr->dirtyJournal().allDirty()) {
        if (retriesStopping_) return true;
        const std::string local = localPathFor(path);
        if (pFileHandleMgr->countOfOpenFileHandles(local) > 0) continue;  // its last release sends it
        VTFileSystemObjectPtr record;
        {
            // The failure was logged where it happened: a try says only what succeeds.
            std::optional<VTLogQuietScope> quiet;
            if (quietly) quiet.emplace();
            else VTLogMsgInfo("Uploading changed file left from before: %@", path);
            VTLockedRecord found = pCacheMgr->findObjectInCache(path);
            record = found.get();
            // The record is given back before the turn is taken (a move holds the record
            // while it waits for the turn).
            found.unlock();
            // Looked at again in the upload's turn: a release, a move or a removal may have
            // dealt with the copy meanwhile. A copy that is not there has nothing to send
            // now (the next start forgets it).
            NameTurn turn = NameTurn::upload(*this, path);
            if (!pCacheMgr->dirtyJournal().isDirty(path) || pFileHandleMgr->countOfOpenFileHandles(local) > 0 ||
                !fm.fileExists(local))
                continue;
            const uint64_t generation = pCacheMgr->dirtyJournal().generation(path);
            VTEngineLease engine(*pCacheMgr);
            if (!record || !engine || engine->inetUpload(pCacheMgr->remotePathFor(path), local) != 0) {
                if (!quietly && engine)
                    VTLogMsgError("VTINET-ERROR: inetUpload: %@", engine->GetLastErrorMessage());
                left = true;
                continue;
            }
            // A change announced while the copy was sent keeps it dirty: its own release
            // sends it.
            if (!pCacheMgr->dirtyJournal().markCleanIf(path, generation)) continue;
        }
        if (auto attrs = fm.attributesOfItem(local)) {
            VTObjectGuard guard(record->objectLock);
            record->dictAttributes = *attrs;
        }
        VTLogMsgInfo("Uploaded changed file at a later try: %@", path);
    }
    return left;
}

int VTVolume::uploadDirtyCopies() {
    int failed = 0;
    for (const std::string& path : pCacheMgr->dirtyJournal().allDirty()) {
        const std::string local = localPathFor(path);
        if (pFileHandleMgr->countOfOpenFileHandles(local) > 0) continue;  // its last release uploads it
        if (!fm.fileExists(local)) {
            // Nothing is left to send (the copy was removed with its item).
            pCacheMgr->dirtyJournal().markClean(path);
            continue;
        }
        VTLogMsgInfo("Uploading changed file left from before: %@", path);
        NameTurn turn = NameTurn::upload(*this, path);
        if (!uploadCopy(path, local)) ++failed;
    }
    return failed;
}

void VTVolume::interruptCalls() {
    VTLogMsgInfo("The volume is ending: the server calls in progress are interrupted");
    pCacheMgr->stopProbing();
    pCacheMgr->inetEngineInterruptAll();
}

int VTVolume::keepPendingChanges() {
    pCacheMgr->stopProbing();
    stopRetries();
    stopDownloads();
    for (const VTInetFileHandlePtr& handle : pFileHandleMgr->removeAllHandles()) {
        handle->closeFile();
        if (handle->fileModified && !handle->path.empty() && !pCacheMgr->isFileLocalOnly(handle->path))
            pCacheMgr->dirtyJournal().markDirty(handle->path, pCacheMgr->remotePathFor(handle->path));
    }
    return static_cast<int>(pCacheMgr->dirtyJournal().allDirty().size());
}

bool VTVolume::purgeCache() {
    VTDirtyJournal& journal = pCacheMgr->dirtyJournal();
    bool ok = true;
    // Walks one folder; answers whether it is empty afterwards.
    std::function<bool(const std::string&, const std::string&)> purge = [&](const std::string& folder,
                                                                             const std::string& volumeFolder) {
        auto names = fm.contentsOfDirectory(folder);
        if (!names) return false;
        bool empty = true;
        for (const std::string& name : *names) {
            const std::string item = folder + "/" + name;
            const std::string volumePath = (volumeFolder == "/" ? "/" : volumeFolder + "/") + name;
            bool isFolder = false;
            auto attrs = fm.attributesOfItem(item);
            if (attrs) isFolder = attrs->at(platform::NSFileType) == platform::Value(platform::NSFileTypeDirectory);
            if (isFolder) {
                if (purge(item, volumePath)) {
                    if (::rmdir(item.c_str()) != 0) ok = empty = false;
                } else {
                    empty = false;
                }
            } else if (journal.isDirty(volumePath)) {
                empty = false;  // changes that have not reached the server stay
            } else if (::unlink(item.c_str()) != 0) {
                ok = empty = false;
            }
        }
        return empty;
    };
    if (fm.fileExists(localRootPath_)) purge(VTUTIL_DelSlash(localRootPath_), "/");
    return ok;
}

// ---- Files ----

int VTVolume::contentsOfDirectory(const std::string& path, std::vector<std::string>& names) {
    try {
        VTLogMsgSuccess("%@(path=%@), Enter!", "contentsOfDirectoryAtPath", path);
        names.clear();
        VTLockedRecord record = pCacheMgr->findObjectInCache(path, true);
        if (!record) return notFound(path);
        if (record->isFolder() && pCacheMgr->listingUnanswered(path)) {
            // An empty answer would tell the caller that the folder is empty.
            VTLogMsgError("%@(%@): the server could not list it", "contentsOfDirectoryAtPath", path);
            return EIO;
        }
        const bool isList = record->setOfEntries.has_value();
        // Each name as the server holds it (or as it was made here).
        if (isList)
            for (const std::string& entry : *record->setOfEntries) names.push_back(pCacheMgr->listedName(path, entry));
        const bool folder = record->isFolder();
        record.unlock();
        VTLogMsgSuccess("%@(%@), Complete. Returning %d entries.", "contentsOfDirectoryAtPath", path, names.size());
        if (isList) VTLogMsgDebug("Entries=%@", VTUTIL_StrArrayToString(names));
        return (isList || folder) ? 0 : ENOTDIR;
    } catch (const std::exception& e) {
        VTLogException("VTVolume", "contentsOfDirectoryAtPath:error:", __LINE__, e);
        return EIO;
    }
}

bool VTVolume::knownAttributesOfItem(const std::string& path, platform::Dict& attributes) {
    try {
        return !path.empty() && pCacheMgr->peekFreshAttributes(path, attributes);
    } catch (const std::exception& e) {
        VTLogException("VTVolume", "knownAttributesOfItem", __LINE__, e);
        return false;
    }
}

int VTVolume::attributesOfItem(const std::string& path, void* userData, platform::Dict& attributes) {
    try {
        VTLogMsgInfo("%@(path=%@) ENTER", "attributesOfItemAtPath", path);
        if (!path.empty()) {
            VTLockedRecord record = pCacheMgr->findObjectInCache(path);
            if (record) {
                attributes = record->dictAttributes;
                return 0;
            }
        }
        // An open file whose name is gone (removed while open) still has its record.
        if (VTInetFileHandlePtr handle = handleOf(userData); handle && handle->pFSO) {
            VTObjectGuard guard(handle->pFSO->objectLock);
            attributes = handle->pFSO->dictAttributes;
            return 0;
        }
        const int error = notFound(path);
        VTLogMsgWarning("%@(path=%@), not found, error=%@", "attributesOfItemAtPath", path,
                        platform::posixErrorDescription(error));
        return error;
    } catch (const std::exception& e) {
        VTLogException("VTVolume", "attributesOfItemAtPath:userData:error:", __LINE__, e);
        return EIO;
    }
}

int VTVolume::attributesOfFileSystem(const std::string& path, platform::Dict& attributes) {
    struct statvfs st {};
    std::string local = localRootPath_;
    if (::statvfs(local.c_str(), &st) != 0) {
        int error = errno;
        VTLogMsgError("attributesOfFileSystemForPath(path=%@) ERROR=%@", path, platform::posixErrorDescription(error));
        return error;
    }
    attributes[platform::fuse::NSFileSystemSize] = static_cast<int64_t>(st.f_blocks * st.f_frsize);
    attributes[platform::fuse::NSFileSystemFreeSize] = static_cast<int64_t>(st.f_bavail * st.f_frsize);
    attributes[platform::fuse::NSFileSystemNodes] = static_cast<int64_t>(st.f_files);
    attributes[platform::fuse::NSFileSystemFreeNodes] = static_cast<int64_t>(st.f_favail);
    return 0;
}

int VTVolume::setAttributes(const std::string& path, void* userData, const platform::Dict& attributes) {
    try {
        VTLogMsgInfo("%@(path=%@) ENTER", "setAttributes", path);
        // An open file whose name was removed comes without a path: the change is made
        // through its descriptor and its record, and nothing goes to the server.
        if (path.empty()) return setAttributesOfRemovedFile(handleOf(userData), attributes);
        VTLockedRecord record = pCacheMgr->findObjectInCache(path);
        if (!record) return ENOENT;
        if (!pCacheMgr->isFileLocalOnly(path) && siteParams->isServerSFTP())
            for (const char* key : {platform::NSFileModificationDate, platform::fuse::kAccessDateKey}) {
                // SFTP version 3 carries times as unsigned 32-bit seconds: a time it cannot
                // carry is refused rather than stored as another.
                auto date = attributes.find(key);
                if (date == attributes.end() || !date->second.date()) continue;
                const auto seconds =
                    std::chrono::floor<std::chrono::seconds>(date->second.date()->time_since_epoch()).count();
                if (seconds < 0 || seconds > int64_t(std::numeric_limits<uint32_t>::max())) {
                    VTLogMsgError("setAttributes(path=%@): %@ %@ is beyond what the server can keep", path, key,
                                  date->second);
                    return EOVERFLOW;
                }
            }
        const std::string local = localPathFor(path);
        // A change applies to the whole content: a download that readers follow ends
        // first (waited for without the record, which its lookups need).
        while (std::shared_ptr<VTVolumeDownload> running = runningDownload(local)) {
            record.unlock();
            running->awaitEnd();
            record = pCacheMgr->findObjectInCache(path);
            if (!record) return ENOENT;
        }
        bool sizeChanged = false;
        const bool localOnly = pCacheMgr->isFileLocalOnly(path);
        // A symbolic link's own attributes live in its record; what it points to is
        // never changed through it.
        const bool localLink = isLocalLink(local);
        // A new size is a change of the content: it is made on the copy and the copy
        // goes to the server (a property request cannot carry it). The copy is first
        // made current, unless it is the file already (open, or with changes of its own);
        // a file cut to nothing needs no content.
        const bool sizeOfFile = attributes.count(platform::NSFileSize) && !localLink && !localOnly &&
                                !record->isFolder() && record->fileType() != platform::NSFileTypeSymbolicLink;
        if (sizeOfFile) {
            const bool haveCopy = fm.fileExists(local);
            const bool copyIsTheFile = haveCopy && (pFileHandleMgr->countOfOpenFileHandles(local) > 0 ||
                                                    pCacheMgr->dirtyJournal().isDirty(path));
            const bool wantsContent = attributes.at(platform::NSFileSize).longLongValue() > 0;
            if (!copyIsTheFile && (wantsContent || !haveCopy) &&
                !(haveCopy && copyIsCurrent(path, local, record->dictAttributes))) {
                VTUTIL_CreatePath(parentOf(local));
                bool ok = false;
                if (wantsContent) {
                    ok = downloadCopy(path, local, record->dictAttributes);
                } else {
                    const int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
                    ok = fd >= 0 && ::close(fd) == 0;
                    if (auto perms = record->dictAttributes.find(platform::NSFilePosixPermissions);
                        ok && perms != record->dictAttributes.end())
                        fm.setAttributes({{platform::NSFilePosixPermissions, perms->second}}, local);
                }
                if (!ok) {
                    VTLogMsgError("setAttributes(truncate,path=%@) ERROR=%@", path,
                                  platform::posixErrorDescription(EIO));
                    return EIO;
                }
            }
            // Recorded before the copy is cut.
            if (const int error = markModified(path, local); error != 0) return error;
        }
        int truncateError = 0;
        if (!localLink && fm.fileExists(local)) {
            for (const auto& [key, value] : attributes) {
                VTLogMsgError("setAttributes, setting %@ - %@", key, value);
                bool ok = true;
                if (equalsIgnoringCase(key, platform::NSFileSize)) {
                    if (::truncate(local.c_str(), static_cast<off_t>(value.longLongValue())) != 0) {
                        ok = false;
                        truncateError = errno;
                        VTLogMsgError("setAttributes(truncate,path=%@) ERROR=%@", path,
                                      platform::posixErrorDescription(errno));
                    } else {
                        sizeChanged = true;
                    }
                } else if (equalsIgnoringCase(key, "kVTFileSystemFileFlagsKey")) {
                    // Linux has no BSD file flags: nothing to set on the copy.
                } else {
                    std::error_code error;
                    if (!fm.setAttributes({{key, value}}, local, &error)) {
                        ok = false;
                        VTLogMsgError("failed: setAttributes(key=%@,attr=%@) ERROR=%@", key, value, error.message());
                    }
                }
                if (ok) record->dictAttributes[key] = value;
                else VTLogMsgError("setAttributes(path=%@,key=%@,value=%@) FAILED", path, key, value);
            }
        } else {
            for (const auto& [key, value] : attributes) record->dictAttributes[key] = value;
        }
        // A size the copy cannot take (EFBIG beyond the largest file) is refused, as a
        // local disk refuses it; nothing goes to the server.
        if (truncateError) return truncateError;

        bool uploadNow = false;
        if (sizeChanged && !localOnly) {
            // A new size must reach the server: the open handles upload it at their last
            // release; with none open, it goes now.
            if (!sizeOfFile) markModified(path, local);
            if (pFileHandleMgr->countOfOpenFileHandles(local) == 0) {
                if (auto now = fm.attributesOfItem(local)) record->dictAttributes = *now;
                uploadNow = true;
            }
        }
        record->dictAttributes[platform::fuse::kStatusChangeDateKey] = platform::Date(std::chrono::system_clock::now());
        (void)userData;
        // The server calls hold no record: lookups of the file go on meanwhile.
        record.unlock();
        if (uploadNow) {
            // In the upload's turn: never beside another upload of the copy.
            NameTurn turn = NameTurn::upload(*this, path);
            uploadCopy(path, local);
        }
        if (!localOnly) {
            VTEngineLease engine(*pCacheMgr);
            if (engine) {
                uint64_t result = engine->inetSetProperties(pCacheMgr->remotePathFor(path), attributes);
                if (result > 1) VTLogMsgError("VTINET-ERROR: inetSetProperties: %@", engine->GetLastErrorMessage());
            }
        }
        VTLogMsgInfo("%@(path=%@) EXIT", "setAttributes", path);
        return 0;
    } catch (const std::exception& e) {
        VTLogException("VTVolume", "setAttributes:ofItemAtPath:userData:error:", __LINE__, e);
        return EIO;
    }
}

int VTVolume::createFile(const std::string& givenPath, const platform::Dict& attributes, int flags, void** userData) {
    try {
        const std::string path = VTInetCacheMgr::volumeForm(givenPath);
        VTLogMsgInfo("%@(path=%@)", "createFileAtPath", path);
        // The name is the change's from its lookup to its end; the cache changes with the
        // gate held alone, after the lookup (which may ask the server) and holding no gate.
        VTNameClaim claim(pCacheMgr->namespaceLock(), {path});
        VTLockedRecord old = pCacheMgr->findObjectInCache(path);
        std::lock_guard<VTNamespaceLock> gate(pCacheMgr->namespaceLock());
        const bool replacing = static_cast<bool>(old);
        if (old) {
            if (flags & O_EXCL) return EEXIST;
            VTLogMsgWarning("pFSO [%@] is already in our list!", path);
            pCacheMgr->removeObjectFromCache(path, true);
        }
        const std::string local = localPathFor(path);
        VTUTIL_CreatePath(parentOf(local));
        abandonDownloadsBelow(local);  // a download of the old file is not the new one's copy

        auto handle = std::make_shared<VTInetFileHandle>(local);
        auto perms = attributes.find(platform::NSFilePosixPermissions);
        handle->mode = perms == attributes.end() ? 0 : perms->second.intValue() & 07777;
        handle->path = path;
        // A copy whose changes have not reached the server is the file, whether or not
        // the caller could see it: it is emptied only when that is asked for.
        struct stat copy {};
        const bool keepCopy = !(flags & O_TRUNC) && pCacheMgr->dirtyJournal().isDirty(path) &&
                              ::lstat(local.c_str(), &copy) == 0 && S_ISREG(copy.st_mode);
        // A new name goes to the server as it was given; a file that replaces one keeps
        // the name the server has. The journal records that name with the path.
        std::optional<std::string> spelledBefore;
        if (!replacing) spelledBefore = pCacheMgr->spellAsGiven(givenPath);
        // The new file must reach the server: recorded before the copy is made.
        if (const int error = markModified(path, local); error != 0) {
            if (!replacing) pCacheMgr->restoreSpelling(path, spelledBefore);
            return error;
        }
        handle->fileModified = true;
        // The copy is opened with the access the caller asked for, so a file created
        // read-write can be read back.
        int fd = ::open(local.c_str(), localOpenFlags(flags) | (keepCopy ? 0 : O_CREAT | O_TRUNC),
                        static_cast<mode_t>(handle->mode));
        if (fd < 0) {
            int error = errno;
            if (!replacing) pCacheMgr->restoreSpelling(path, spelledBefore);
            return error;
        }
        if (!keepCopy) ::fchmod(fd, static_cast<mode_t>(handle->mode));  // exactly the bits asked for
        handle->fd = fd;
        handle->downloadFile = false;
        pFileHandleMgr->addHandle(handle);
        VTLogMsgInfo(" Created File \"%@\", handle=%@, fileHandle.strFilename=%@", path,
                     platform::format("%p", static_cast<const void*>(handle.get())), handle->strFilename);

        if (VTLockedRecord parent = pCacheMgr->cachedObject(parentOf(path))) {
            if (!parent->setOfEntries) parent->setOfEntries.emplace();
            parent->setOfEntries->insert(lastComponentOf(path));
        }
        if (!old) folderEntriesChanged(path);
        auto record = VTFileSystemObject::create(fm.attributesOfItem(local).value_or(platform::Dict{}), path, local, path);
        record->iUseCount = 1;
        handle->pFSO = record;
        pCacheMgr->addObjectToCache(record);
        *userData = pFileHandleMgr->userDataFor(handle);
        return 0;
    } catch (const std::exception& e) {
        VTLogException("VTVolume", "createFileAtPath:attributes:flags:userData:error:", __LINE__, e);
        return EIO;
    }
}

int VTVolume::openFollowing(VTLockedRecord& record, const std::string& path, const std::string& localFile, int flags,
                            const std::shared_ptr<VTVolumeDownload>& download, void** userData) {
    auto handle = std::make_shared<VTInetFileHandle>(localFile);
    handle->mode = flags;
    handle->path = path;
    handle->downloadFile = true;
    handle->download = download;
    pFileHandleMgr->addHandle(handle);
    handle->pFSO = record.get();
    record->iUseCount += 1;
    record.unlock();
    // The open answers once the server delivers; a download that fails before that
    // fails the open, as a download in the open would.
    if (!download->awaitStart()) {
        pFileHandleMgr->removeHandle(handle);
        download->detach();
        VTObjectGuard guard(handle->pFSO->objectLock);
        handle->pFSO->iUseCount -= 1;
        return EIO;
    }
    *userData = pFileHandleMgr->userDataFor(handle);
    return 0;
}

int VTVolume::openFile(const std::string& path, int flags, void** userData) {
    try {
        VTLogMsgInfo("%@(path=%@)", "openFileAtPath", path);
        VTLockedRecord record = pCacheMgr->findObjectInCache(path);
        if (!record) return notFound(path);
        const std::string local = localPathFor(path);
        // Only these opens may follow a download while it runs.
        const bool readOnly = (flags & O_ACCMODE) == O_RDONLY && !(flags & O_TRUNC);
        while (std::shared_ptr<VTVolumeDownload> running = runningDownload(local)) {
            if (readOnly && running->attach()) return openFollowing(record, path, local, flags, running, userData);
            // Any other open works on the complete copy: it waits for the end without the
            // record (the download's last step needs the cache, whose lookups may wait for
            // the record), then looks the file up again.
            record.unlock();
            if (running->awaitEnd() == VTVolumeDownload::State::failed && !running->wasCancelled()) return EIO;
            record = pCacheMgr->findObjectInCache(path);
            if (!record) return ENOENT;
        }
        auto handle = std::make_shared<VTInetFileHandle>(local);
        handle->mode = flags;
        handle->path = path;

        const bool truncating = (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY;
        const bool haveCopy = fm.fileExists(local);
        const bool alreadyOpen = pFileHandleMgr->countOfHandlesOnCopy(local) > 0;
        const bool dirty = pCacheMgr->dirtyJournal().isDirty(path);
        // The copy already open, or one whose changes have not reached the server, is the
        // file; an open that empties the file needs no content.
        const bool download = !truncating && !((alreadyOpen || dirty) && haveCopy) &&
                              !copyIsCurrent(path, local, record->dictAttributes);
        handle->downloadFile = download;

        if (download && !pCacheMgr->isFileLocalOnly(path)) {
            VTUTIL_CreatePath(parentOf(local));
            if (readOnly && !alreadyOpen && !dirty && !isLocalLink(local)) {
                if (std::shared_ptr<VTVolumeDownload> started = startDownload(path, local, record->dictAttributes))
                    return openFollowing(record, path, local, flags, started, userData);
            }
            if (!downloadCopy(path, local, record->dictAttributes)) {
                // No copy that matches the server: refuse rather than serve stale data.
                return EIO;
            }
        }
        int openFlags = localOpenFlags(flags);
        if (truncating && !fm.fileExists(local)) {
            VTUTIL_CreatePath(parentOf(local));
            openFlags |= O_CREAT;
        }
        // The new size must reach the server: recorded before the copy is emptied.
        if (truncating) {
            if (const int error = markModified(path, local); error != 0) return error;
            handle->fileModified = true;
        }
        int fd = ::open(local.c_str(), openFlags, 0600);
        if (fd < 0) return errno;
        handle->fd = fd;
        pFileHandleMgr->addHandle(handle);
        if (truncating) {
            // Shows at once, as on a local disk: the upload comes at the last release.
            record->dictAttributes[platform::NSFileSize] = static_cast<int64_t>(0);
            contentChangedNow(record->dictAttributes);
        }
        handle->pFSO = record.get();
        record->iUseCount += 1;
        *userData = pFileHandleMgr->userDataFor(handle);
        return 0;
    } catch (const std::exception& e) {
        VTLogException("VTVolume", "openFileAtPath:mode:userData:error:", __LINE__, e);
        return EIO;
    }
}

ssize_t VTVolume::readFile(const std::string&, void* userData, char* buffer, size_t size, off_t offset) {
    VTInetFileHandlePtr handle = handleOf(userData);
    if (!handle) return -EBADF;
    int fd = handle->fd;
    if (handle->download) {
        // No lock is held while the bytes are awaited.
        const int answer = handle->download->awaitRange(offset, size, fd);
        if (answer == VTVolumeDownload::kPastEnd) return 0;
        if (answer != 0) return -answer;
    }
    if (fd == -1) return -EBADF;
    ssize_t n = ::pread(fd, buffer, size, offset);
    return n < 0 ? -errno : n;
}

int VTVolume::descriptorForReading(const std::string&, void* userData, size_t size, off_t offset, int& fd) {
    VTInetFileHandlePtr handle = handleOf(userData);
    fd = handle ? handle->fd : -1;
    if (handle && handle->download) {
        // The descriptor is handed out only once it holds the bytes asked for.
        const int answer = handle->download->awaitRange(offset, size, fd);
        if (answer == VTVolumeDownload::kPastEnd) {
            fd = -1;
            return ENOTSUP;  // readFile answers the 0 bytes
        }
        if (answer != 0) {
            fd = -1;
            return answer;
        }
    }
    return fd == -1 ? EBADF : 0;
}

void VTVolume::contentChangedNow(platform::Dict& attributes) {
    const platform::Date now(std::chrono::system_clock::now());
    attributes[platform::NSFileModificationDate] = now;
    attributes[platform::fuse::kStatusChangeDateKey] = now;
}

ssize_t VTVolume::writeFile(const std::string& path, void* userData, const char* buffer, size_t size,
                            off_t offset) {
    VTInetFileHandlePtr handle = handleOf(userData);
    if (!handle || handle->fd == -1) return -EBADF;
    // A move may rename the handle meanwhile: its names are read under the table's lock.
    const auto [handlePath, localFile] = pFileHandleMgr->namesOf(handle);
    // The journal first: a copy that changes is never taken for a clean one, not even
    // when the helper ends between the two steps. A detached handle writes to a copy
    // whose name is gone: nothing to send anywhere.
    if (!handle->fileModified && !handle->detached) {
        if (const int error = markModified(handlePath.empty() ? path : handlePath, localFile); error != 0) {
            VTLogMsgError("writeFileAtPath(%@): the change cannot be recorded, the write is refused: %@",
                          handlePath.empty() ? path : handlePath, platform::posixErrorDescription(error));
            return -error;
        }
        handle->fileModified = true;
    }
    ssize_t n = ::pwrite(handle->fd, buffer, size, offset);
    // A full cache disk (the write fails, or takes only part of the bytes) gives up the
    // copies the server has, and the rest is tried once more.
    const size_t done = n > 0 ? static_cast<size_t>(n) : 0;
    if (((n < 0 && (errno == ENOSPC || errno == EDQUOT)) || (n >= 0 && done < size)) &&
        freeCacheSpace(static_cast<int64_t>(size - done))) {
        const ssize_t more = ::pwrite(handle->fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (more >= 0) n = static_cast<ssize_t>(done) + more;
    }
    if (n < 0) return -errno;
    if (handle->pFSO) {
        VTObjectGuard guard(handle->pFSO->objectLock);
        const int64_t end = static_cast<int64_t>(offset) + n;
        if (sizeOf(handle->pFSO->dictAttributes) < end) handle->pFSO->dictAttributes[platform::NSFileSize] = end;
        contentChangedNow(handle->pFSO->dictAttributes);
    }
    VTLogMsgDebug("writeFileAtPath(pLocalPath=[%@],offset=%d,size=%d)", handlePath.empty() ? path : handlePath,
                  offset, size);
    return n;
}

int VTVolume::flushFile(const std::string&, void* userData) {
    VTInetFileHandlePtr handle = handleOf(userData);
    if (!handle || handle->fd == -1) return 0;
    return ::fsync(handle->fd) == 0 ? 0 : errno;
}

void VTVolume::releaseFile(const std::string& fusePath, void* userData) {
    VTInetFileHandlePtr handle = pFileHandleMgr->takeUserData(userData);
    // The release is over at every exit: from then on no move renames the handle.
    struct ReleaseEnd {
        VTInetFileHandleMgr& table;
        const VTInetFileHandlePtr& handle;
        ~ReleaseEnd() {
            if (handle) table.endRelease(handle);
        }
    } releaseEnd{*pFileHandleMgr, handle};
    try {
        if (!handle) {
            VTLogMsgInfo("%@(path=%@)", "releaseFileAtPath", fusePath);
            VTLogMsgError("Bad file pointer in release");
            return;
        }
        // Out of the table first (no longer counted or marked), but a move still renames
        // the handle and a removal still detaches it until the release is over: the copy
        // is sent under the name the file has when its upload's turn comes.
        pFileHandleMgr->beginRelease(handle);
        handle->closeFile();
        // The last handle that follows a running download cancels it, or waits for the
        // end of one that only has to put its copy in place.
        if (handle->download && handle->download->detach()) handle->download->awaitEnd();
        auto names = pFileHandleMgr->namesOf(handle);
        std::string path = !names.first.empty() ? names.first : fusePath;
        VTLogMsgInfo("%@(path=%@)", "releaseFileAtPath", path);
        auto detachedEnd = [&] {
            // Its name was removed (or replaced) while it was open: what it wrote went
            // with the name, and a file made since under that name is not its own.
            VTLogMsgInfo("%@(path=%@): the name was removed while open; nothing is uploaded", "releaseFileAtPath",
                         path);
            if (handle->pFSO) {
                VTObjectGuard guard(handle->pFSO->objectLock);
                handle->pFSO->iUseCount -= 1;
            }
        };
        if (handle->detached) return detachedEnd();

        bool localOnly = pCacheMgr->isFileLocalOnly(path);
        // A copy whose earlier upload failed is still dirty: this release tries again.
        bool dirty = !localOnly && pCacheMgr->dirtyJournal().isDirty(path);
        if (handle->fileModified || dirty) {
            // The copy is read, sent and recorded in the upload's turn on the name, which
            // a move or a removal of it waits for, without the record's lock: lookups,
            // opens, reads and writes of the file go on meanwhile. A change announced while
            // the copy is sent (a write, a truncation) keeps it dirty. A move or a removal
            // that was under way when the release began has renamed or detached the
            // handle by the time the turn comes: the turn is then taken on the new name.
            std::optional<NameTurn> turn;
            turn.emplace(NameTurn::upload(*this, path));
            for (auto now = pFileHandleMgr->namesOf(handle); now != names; now = pFileHandleMgr->namesOf(handle)) {
                turn.reset();
                names = now;
                path = !names.first.empty() ? names.first : fusePath;
                turn.emplace(NameTurn::upload(*this, path));
            }
            if (handle->detached) {
                turn.reset();
                return detachedEnd();
            }
            localOnly = pCacheMgr->isFileLocalOnly(path);
            dirty = !localOnly && pCacheMgr->dirtyJournal().isDirty(path);
            const std::string& local = names.second;
            pFileHandleMgr->setFileHandleModified(local, true);
            const int count = pFileHandleMgr->countOfOpenFileHandles(local);
            VTLogMsgDebug("File Handle Count = %d, File Modified=%d", count, handle->fileModified ? 1 : 0);
            if (count == 0 && (handle->fileModified || dirty)) {
                std::optional<platform::Dict> attrs = fm.attributesOfItem(local);
                VTLogMsgDebug("Attributes of file to upload ARE: %@",
                              attrs ? platform::Value(*attrs) : platform::Value());
                bool addedRead = false;
                if (attrs) {
                    int64_t perms = attrs->count(platform::NSFilePosixPermissions)
                                        ? attrs->at(platform::NSFilePosixPermissions).longLongValue() : 0;
                    if ((perms & 0444) == 0) {
                        ::chmod(local.c_str(), static_cast<mode_t>((perms | 0444) & 07777));
                        addedRead = true;
                        VTLogMsgWarning("File had 0 READ permissions, added read permissions so we can upload the file.");
                    }
                }
                if (!localOnly && attrs) {
                    uploadCopy(path, local);
                    if (addedRead) {
                        VTLogMsgInfo("Restoring permissions for file");
                        fm.setAttributes({{platform::NSFilePosixPermissions, attrs->at(platform::NSFilePosixPermissions)}},
                                         local);
                    }
                }
                turn.reset();
                // The record takes the copy's attributes as they are once it holds the
                // record: a size change that came in meanwhile (made under the record's
                // lock) shows, never the size read before the upload. A move that came
                // in meanwhile (it holds the record) took the copy and the handle along.
                if (handle->pFSO && attrs) {
                    VTObjectGuard guard(handle->pFSO->objectLock);
                    if (auto after = fm.attributesOfItem(pFileHandleMgr->namesOf(handle).second))
                        handle->pFSO->dictAttributes = *after;
                }
            }
        }
        if (handle->pFSO) {
            VTObjectGuard guard(handle->pFSO->objectLock);
            handle->pFSO->iUseCount -= 1;
        }
    } catch (const std::exception& e) {
        VTLogException("VTVolume", "releaseFileAtPath:userData:", __LINE__, e);
    }
}
