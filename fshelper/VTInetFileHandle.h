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
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VTErrorHandler.h"
#include "VTFileSystemObject.h"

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
};

using VTInetFileHandlePtr = std::shared_ptr<VTInetFileHandle>;

class VTInetFileHandleMgr : public VTErrorHandler {
public:
    void addHandle(const VTInetFileHandlePtr& handle);
    void removeHandle(const VTInetFileHandlePtr& handle);
    void setFileHandleModified(const std::string& localFile, bool isModified);
    // The number of open handles on the local file (exact comparison of the names).
    int countOfOpenFileHandles(const std::string& localFile) const;
    // The number of open handles on the local file or on anything below it (a folder).
    int countOfOpenFileHandlesBelow(const std::string& localPath) const;
    // Takes every handle out of the table (when the volume goes away with files open).
    std::vector<VTInetFileHandlePtr> removeAllHandles();

private:
    std::vector<VTInetFileHandlePtr> arrayOfOpenFileHandles;
    mutable std::recursive_mutex arrayOfOpenFileHandlesLock;
};
