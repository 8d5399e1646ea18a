// The record of one remote file or folder.
//
// A plain data holder shared by the threads that serve the volume. A thread reads or
// changes a cached record's fields only while it holds the record's own recursive lock
// (lockObject / unlockObject). In the helper a record's lock comes before the record
// cache's lock, which never waits for a record (see VTInetCacheMgr.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/foundation/FileAttributes.h"
#include "platform/foundation/Value.h"

// The system's own keys of the attribute map.
inline constexpr const char* NSFileAccessDate = "NSFileAccessDate";
inline constexpr const char* NSFileGUID = "NSFileGUID";
inline constexpr const char* NSFileETAG = "NSFileETAG";
inline constexpr const char* NSFileDeleted = "NSFileDeleted";
inline constexpr const char* QLT_NSFileDisplayName = "QLT_NSFileDisplayName";
inline constexpr const char* QLT_NSNoServerFolderDates = "QLT_NSNoServerFolderDates";
inline constexpr const char* Vantora_altLinkData = "Vantora_altLinkData";
inline constexpr const char* Vantora_altLlink = "Vantora_altLlink";

class VTFileSystemObject {
public:
    // An empty record, counted one hour old.
    VTFileSystemObject();
    // The designated initialiser: fills the dates from each other and normalises the
    // paths (one trailing "/" removed, one leading "/" added to paths longer than one
    // character; an empty volume path is the root).
    VTFileSystemObject(const platform::Dict& attributes, const std::string& volumePathAndName,
                       const std::string& localPathAndName, const std::string& remotePathAndName);

    static std::shared_ptr<VTFileSystemObject> create(const platform::Dict& attributes,
                                                      const std::string& volumePathAndName,
                                                      const std::string& localPathAndName,
                                                      const std::string& remotePathAndName) {
        return std::make_shared<VTFileSystemObject>(attributes, volumePathAndName, localPathAndName,
                                                    remotePathAndName);
    }

    platform::Date GetCreationDate() const;
    platform::Date GetModificationDate() const;
    platform::Date GetLastAccessDate() const;

    bool isFolder() const;
    std::string fileType() const;
    void setFileType(const std::string& type);
    // The size, or none when the map holds none.
    std::optional<uint64_t> fileSize() const;
    void setFileSize(uint64_t size);
    bool isDeleted() const;

    void lockObject() { objectLock.lock(); }
    void unlockObject() { objectLock.unlock(); }

    // Whole seconds between now and the cache date; a record without one is stamped now.
    uint32_t GetTimeInCache();

    std::string description() const;

    std::string strDisplayName;
    std::string strVolumePathAndName;
    std::string strCachePathAndName;
    std::string strRemotePathAndName;
    platform::Dict dictAttributes;
    std::recursive_mutex objectLock;
    bool bPrecomposed = false;
    int32_t iUseCount = 0;
    std::optional<std::string> strLinkDestPathAndName;
    std::optional<platform::Date> dtCacheDate;
    std::map<std::string, platform::Data> attrExtended;
    // For a folder: the names of its children; none until it has been listed.
    std::optional<std::set<std::string>> setOfEntries;
};

using VTFileSystemObjectPtr = std::shared_ptr<VTFileSystemObject>;

// Locks a record for the lifetime of the guard.
using VTObjectGuard = std::unique_lock<std::recursive_mutex>;
