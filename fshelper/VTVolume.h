// The volume: answers every file-system operation on the mounted site.
//
// A write-back file cache: each remote file has a copy in the site's cache folder at the
// same relative path; the record cache says what exists and with which attributes;
// opening a file downloads its copy when needed, reads and writes go to the copy, and
// the copy is uploaded when the last handle that wrote to it is released.
//
// Nothing the user wrote is lost: a copy with changes that have not reached the server
// is dirty (VTDirtyJournal) until an upload of it succeeds; it is never overwritten by a
// download, and a failed upload is tried again at the next release of the file and when
// the helper starts or stops (uploadDirtyCopies). A download goes to a temporary file
// that replaces the copy only when it is complete.
//
// Threads: the FUSE layer calls from several threads at once; every operation runs on
// the calling thread, server calls included. Locks, in the helper's order: the record
// cache's lock, a record's lock, the engine pool's lock, an engine's lock, the open-file
// table's lock, and the dirty journal's (a leaf). Create is the operation here that
// changes the cache while it holds a record: it takes the cache lock before its lookup.
#pragma once

#include <memory>
#include <string>

#include "VTErrorHandler.h"
#include "VTInetCacheMgr.h"
#include "VTInetFileHandle.h"
#include "VTSiteParams.h"
#include "platform/foundation/FileManager.h"
#include "platform/fuse/FileSystemDelegate.h"

class VTVolume : public VTErrorHandler, public platform::fuse::FileSystemDelegate {
public:
    explicit VTVolume(std::shared_ptr<VTSiteParams> params);
    ~VTVolume() override;

    void verifyCacheDirExists();
    // Uploads every dirty copy that no handle has open; answers how many uploads failed.
    int uploadDirtyCopies();
    // When the volume is gone: closes the files still open, and uploads every copy that
    // was changed (through them or before); answers how many uploads failed.
    int finishPendingUploads();
    // Empties the site's cache folder but for the copies whose changes have not reached
    // the server (and the folders that hold them). False when something could not be
    // removed.
    bool purgeCache();

    // ---- Files ----
    int contentsOfDirectory(const std::string& path, std::vector<std::string>& names) override;
    int attributesOfItem(const std::string& path, void* userData, platform::Dict& attributes) override;
    int attributesOfFileSystem(const std::string& path, platform::Dict& attributes) override;
    int setAttributes(const std::string& path, void* userData, const platform::Dict& attributes) override;
    int createFile(const std::string& path, const platform::Dict& attributes, int flags, void** userData) override;
    int openFile(const std::string& path, int flags, void** userData) override;
    ssize_t readFile(const std::string& path, void* userData, char* buffer, size_t size, off_t offset) override;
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

    std::shared_ptr<VTSiteParams> siteParams;
    platform::FileManager& fm;
    std::string localRootPath_;
    std::unique_ptr<VTInetCacheMgr> pCacheMgr;
    std::unique_ptr<VTInetFileHandleMgr> pFileHandleMgr;

private:
    std::string localPathFor(const std::string& volumePath) const;
    // Marks the copy changed: every handle on it, and the journal.
    void markModified(const std::string& volumePath, const std::string& localFile);
    // True when the copy exists and carries the record's modification date.
    bool copyIsCurrent(const std::string& path, const std::string& localFile,
                       const platform::Dict& recordAttributes) const;
    // Downloads the item into a temporary file and moves it over the copy when complete,
    // stamped with the record's attributes. False when the download failed.
    bool downloadCopy(const std::string& path, const std::string& localFile, const platform::Dict& attributes);
    // Uploads the copy; on success the journal forgets it. False when it failed.
    bool uploadCopy(const std::string& path, const std::string& localFile);
    // The handle behind the user data of an open file.
    static VTInetFileHandlePtr handleOf(void* userData);
};
