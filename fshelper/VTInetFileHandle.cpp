#include "VTInetFileHandle.h"

#include <algorithm>
#include <unistd.h>

namespace {

bool sameOrBelow(const std::string& name, const std::string& base) {
    return name == base || (name.size() > base.size() && name.compare(0, base.size(), base) == 0 &&
                            name[base.size()] == '/');
}

}  // namespace

VTInetFileHandle::VTInetFileHandle() = default;

VTInetFileHandle::VTInetFileHandle(std::string filename) : strFilename(std::move(filename)) {}

VTInetFileHandle::~VTInetFileHandle() { closeFile(); }

void VTInetFileHandle::closeFile() {
    if (fd != -1) {
        ::close(fd);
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
    for (const VTInetFileHandlePtr& h : arrayOfOpenFileHandles)
        if (h->strFilename == localFile) h->fileModified = isModified;
}

int VTInetFileHandleMgr::countOfOpenFileHandles(const std::string& localFile) const {
    std::lock_guard<std::recursive_mutex> g(arrayOfOpenFileHandlesLock);
    return static_cast<int>(std::count_if(arrayOfOpenFileHandles.begin(), arrayOfOpenFileHandles.end(),
                                          [&](const VTInetFileHandlePtr& h) { return h->strFilename == localFile; }));
}

int VTInetFileHandleMgr::countOfOpenFileHandlesBelow(const std::string& localPath) const {
    std::lock_guard<std::recursive_mutex> g(arrayOfOpenFileHandlesLock);
    return static_cast<int>(std::count_if(arrayOfOpenFileHandles.begin(), arrayOfOpenFileHandles.end(),
                                          [&](const VTInetFileHandlePtr& h) { return sameOrBelow(h->strFilename, localPath); }));
}

std::vector<VTInetFileHandlePtr> VTInetFileHandleMgr::removeAllHandles() {
    std::lock_guard<std::recursive_mutex> g(arrayOfOpenFileHandlesLock);
    std::vector<VTInetFileHandlePtr> all;
    all.swap(arrayOfOpenFileHandles);
    return all;
}
