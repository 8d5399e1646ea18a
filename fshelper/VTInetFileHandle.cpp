/*
 * Tracks the files that are open through the volume, each handle closing its own descriptor when
 * it goes away. A handle enters the open table, moves to the releasing list while its release
 * runs, and leaves that list at the end. Renames and detaches reach both lists, while the counts
 * and the modified flag look at the open table alone. One lock guards both lists, the user data
 * map and the handle names that a rename rewrites.
 */
#include "VTInetFileHandle.h"
#include "VTVolumeDownload.h"

#include <algorithm>
#include <unistd.h>

#include "platform/foundation/Path.h"

namespace {

using platform::path::sameOrBelow;

// `name` with its leading `from` (the same or a folder above it) replaced by `to`.
std::string renamed(const std::string& name, const std::string& from, const std::string& to) {
    // Holds only when `name` is `from` or lies below it: "/a/b/c" with "/a/b" to "/x" keeps "/c"
    // and gives "/x/c"; an equal name leaves nothing and gives `to`.
    return to + name.substr(from.size());
}

}  // namespace

VTInetFileHandle::VTInetFileHandle() = default;

VTInetFileHandle::VTInetFileHandle(std::string filename) : strFilename(std::move(filename)) {}

VTInetFileHandle::~VTInetFileHandle() { closeFile(); }

void VTInetFileHandle::closeFile() {
    if (fd != -1) {
        ::close(fd);
        // Makes a second close do nothing. Without it the destructor would close the same number
        // again, which another file may have been given meanwhile.
        fd = -1;
    }
}

void VTInetFileHandleMgr::addHandle(const VTInetFileHandlePtr& handle) {
    std::lock_guard<std::recursive_mutex> g(arrayOfOpenFileHandlesLock);
    arrayOfOpenFileHandles.push_back(handle);
}

void VTInetFileHandleMgr::removeHandle(const VTInetFileHandlePtr& handle) {
    std::lock_guard<std::recursive_mutex> g(arrayOfOpenFileHandlesLock);
    arrayOfOpenFileHandles.erase(std::remove(arrayOfOpenFileHandles.begin(), arrayOfOpenFileHandles.end(), handle),
                                 arrayOfOpenFileHandles.end());
}

void VTInetFileHandleMgr::setFileHandleModified(const std::string& localFile, bool isModified) {
    std::lock_guard<std::recursive_mutex> g(arrayOfOpenFileHandlesLock);
    // The flag belongs to the copy, so every open handle on the same local file gets it.
    for (const VTInetFileHandlePtr& h : arrayOfOpenFileHandles)
        if (h->strFilename == localFile) h->fileModified = isModified;
}

int VTInetFileHandleMgr::countOfOpenFileHandles(const std::string& localFile) const {
    std::lock_guard<std::recursive_mutex> g(arrayOfOpenFileHandlesLock);
    return static_cast<int>(std::count_if(arrayOfOpenFileHandles.begin(), arrayOfOpenFileHandles.end(),
                                          [&](const VTInetFileHandlePtr& h) { return h->strFilename == localFile; }));
}

// Leaves out a handle whose download is not installed yet, though countOfOpenFileHandles counts
// it. A handle without a download counts.
int VTInetFileHandleMgr::countOfHandlesOnCopy(const std::string& localFile) const {
    std::lock_guard<std::recursive_mutex> g(arrayOfOpenFileHandlesLock);
    return static_cast<int>(std::count_if(arrayOfOpenFileHandles.begin(), arrayOfOpenFileHandles.end(),
                                          [&](const VTInetFileHandlePtr& h) {
                                              return h->strFilename == localFile &&
                                                     (!h->download || h->download->isInstalled());
                                          }));
}

int VTInetFileHandleMgr::countOfOpenFileHandlesBelow(const std::string& localPath) const {
    std::lock_guard<std::recursive_mutex> g(arrayOfOpenFileHandlesLock);
    return static_cast<int>(std::count_if(arrayOfOpenFileHandles.begin(), arrayOfOpenFileHandles.end(),
                                          [&](const VTInetFileHandlePtr& h) { return sameOrBelow(h->strFilename, localPath); }));
}

// Both steps happen under one hold of the lock, so a rename or detach never finds the handle in
// neither list. A handle that detachHandles has already taken out of the table is still added
// here.
void VTInetFileHandleMgr::beginRelease(const VTInetFileHandlePtr& handle) {
    std::lock_guard<std::recursive_mutex> g(arrayOfOpenFileHandlesLock);
    arrayOfOpenFileHandles.erase(std::remove(arrayOfOpenFileHandles.begin(), arrayOfOpenFileHandles.end(), handle),
                                 arrayOfOpenFileHandles.end());
    releasing_.push_back(handle);
}

void VTInetFileHandleMgr::endRelease(const VTInetFileHandlePtr& handle) {
    std::lock_guard<std::recursive_mutex> g(arrayOfOpenFileHandlesLock);
    if (auto it = std::find(releasing_.begin(), releasing_.end(), handle); it != releasing_.end()) releasing_.erase(it);
}

std::vector<VTInetFileHandlePtr> VTInetFileHandleMgr::removeAllHandles() {
    std::lock_guard<std::recursive_mutex> g(arrayOfOpenFileHandlesLock);
    std::vector<VTInetFileHandlePtr> all;
    // Empties the open table in one step. Handles in release stay listed, and user data not yet
    // taken keeps its handle alive, and so its descriptor open.
    all.swap(arrayOfOpenFileHandles);
    return all;
}

// Copies both names under the lock that renameHandles holds, so the pair is from before or after a
// rename, never half of each.
std::pair<std::string, std::string> VTInetFileHandleMgr::namesOf(const VTInetFileHandlePtr& handle) const {
    std::lock_guard<std::recursive_mutex> g(arrayOfOpenFileHandlesLock);
    return {handle->path, handle->strFilename};
}

void VTInetFileHandleMgr::renameHandles(const std::string& fromLocal, const std::string& toLocal,
                                        const std::string& fromPath, const std::string& toPath) {
    std::lock_guard<std::recursive_mutex> g(arrayOfOpenFileHandlesLock);
    for (const auto* handles : {&arrayOfOpenFileHandles, &releasing_})
        for (const VTInetFileHandlePtr& h : *handles) {
            // The local name decides whether a handle moves at all; its volume path is then tested
            // on its own, and stays if it is not below `fromPath`.
            if (!sameOrBelow(h->strFilename, fromLocal)) continue;
            h->strFilename = renamed(h->strFilename, fromLocal, toLocal);
            if (sameOrBelow(h->path, fromPath)) h->path = renamed(h->path, fromPath, toPath);
        }
}

int VTInetFileHandleMgr::detachHandles(const std::string& localPath) {
    std::lock_guard<std::recursive_mutex> g(arrayOfOpenFileHandlesLock);
    int count = 0;
    for (auto it = arrayOfOpenFileHandles.begin(); it != arrayOfOpenFileHandles.end();) {
        if (sameOrBelow((*it)->strFilename, localPath)) {
            (*it)->detached = true;
            // erase answers the next element, so only the other branch advances.
            it = arrayOfOpenFileHandles.erase(it);
            ++count;
        } else {
            ++it;
        }
    }
    // Handles in release are marked but stay listed for endRelease, and the answer does not count
    // them.
    for (const VTInetFileHandlePtr& h : releasing_)
        if (sameOrBelow(h->strFilename, localPath)) h->detached = true;
    return count;
}

// The value given out is the address of a heap-held shared pointer that the map owns, so it stays
// valid until takeUserData. Each call makes a new one, even for the same handle.
void* VTInetFileHandleMgr::userDataFor(const VTInetFileHandlePtr& handle) {
    auto holder = std::make_unique<VTInetFileHandlePtr>(handle);
    void* userData = holder.get();
    std::lock_guard<std::recursive_mutex> g(arrayOfOpenFileHandlesLock);
    userData_.emplace(userData, std::move(holder));
    return userData;
}

// Reads through the pointer without consulting the map, so a value other than null must come from
// userDataFor and not have been taken yet.
VTInetFileHandlePtr VTInetFileHandleMgr::handleOf(void* userData) {
    return userData ? *static_cast<VTInetFileHandlePtr*>(userData) : nullptr;
}

VTInetFileHandlePtr VTInetFileHandleMgr::takeUserData(void* userData) {
    std::unique_ptr<VTInetFileHandlePtr> holder;
    {
        std::lock_guard<std::recursive_mutex> g(arrayOfOpenFileHandlesLock);
        auto it = userData_.find(userData);
        // An unknown, null or already taken value is only compared as a key, never read through.
        if (it == userData_.end()) return nullptr;
        holder = std::move(it->second);
        userData_.erase(it);
    }
    return *holder;
}
