// The delegate that a mounted file system calls for every operation on the volume.
//
// The FUSE layer converts each request of the kernel into one call here, on the thread
// that received it (several at once), with the path already in canonical decomposition
// (NFD), so that a name typed in either Unicode form finds its item. The path of an item
// that a call makes (createFile, createDirectory, linkItem's new path, moveItem's
// destination, createSymbolicLink's path and target) comes in the bytes the user gave:
// Linux keeps names as bytes, and the item is made under those. Listings answer each
// name in the bytes it is kept under. Answers are POSIX error numbers: 0 for success, a
// positive errno otherwise.
// Attributes travel as dictionaries with the file manager's keys (NSFileType,
// NSFileSize, NSFilePosixPermissions, NSFileModificationDate, ...), so the delegate
// knows nothing of the kernel's structures.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/foundation/Value.h"

namespace platform::fuse {

// The key of the access date in attribute dictionaries (set by a utimens request).
inline constexpr const char* kAccessDateKey = "NSFileAccessDate";
// The key of the status-change date (ctime): when the item's attributes or, for a folder,
// its entries last changed; the modification date where it is missing.
inline constexpr const char* kStatusChangeDateKey = "NSFileStatusChangeDate";
// File-system attribute keys (attributesOfFileSystem).
inline constexpr const char* NSFileSystemSize = "NSFileSystemSize";
inline constexpr const char* NSFileSystemFreeSize = "NSFileSystemFreeSize";
inline constexpr const char* NSFileSystemNodes = "NSFileSystemNodes";
inline constexpr const char* NSFileSystemFreeNodes = "NSFileSystemFreeNodes";

class FileSystemDelegate {
public:
    virtual ~FileSystemDelegate() = default;

    // ---- Files (the user data is what createFile/openFile handed out) ----
    virtual int contentsOfDirectory(const std::string& path, std::vector<std::string>& names) = 0;
    // The attributes of an item that the delegate can answer at once, without asking a
    // server or waiting; false (the default) when it cannot. A listing hands these to the
    // kernel with the names, which then need no lookup of their own.
    virtual bool knownAttributesOfItem(const std::string& path, Dict& attributes) {
        (void)path;
        (void)attributes;
        return false;
    }
    // userData is null when the request does not come through an open file.
    virtual int attributesOfItem(const std::string& path, void* userData, Dict& attributes) = 0;
    virtual int attributesOfFileSystem(const std::string& path, Dict& attributes) = 0;
    // attributes holds only what the request changes: NSFileSize (truncate),
    // NSFilePosixPermissions (chmod), NSFileOwnerAccountID/NSFileGroupOwnerAccountID
    // (chown), NSFileModificationDate and NSFileAccessDate (utimens).
    virtual int setAttributes(const std::string& path, void* userData, const Dict& attributes) = 0;
    // flags are the open(2) flags of the request; attributes carry the permission bits.
    virtual int createFile(const std::string& path, const Dict& attributes, int flags, void** userData) = 0;
    virtual int openFile(const std::string& path, int flags, void** userData) = 0;
    // Answer the byte count, or a negative errno.
    virtual ssize_t readFile(const std::string& path, void* userData, char* buffer, size_t size, off_t offset) = 0;
    virtual ssize_t writeFile(const std::string& path, void* userData, const char* buffer, size_t size,
                              off_t offset) = 0;
    // For reads that the kernel may take straight from a local file: answers 0 and a
    // descriptor that holds the bytes [offset, offset + size) at the same offsets (or the
    // file's end before them), or an errno. ENOTSUP (the default) makes the read go through
    // readFile. The descriptor stays the handle's until the handle is released.
    virtual int descriptorForReading(const std::string& path, void* userData, size_t size, off_t offset, int& fd) {
        (void)path;
        (void)userData;
        (void)size;
        (void)offset;
        fd = -1;
        return ENOTSUP;
    }
    // Makes the copy's data durable where the volume keeps it (fsync); 0 by default.
    virtual int flushFile(const std::string& path, void* userData) {
        (void)path;
        (void)userData;
        return 0;
    }
    virtual void releaseFile(const std::string& path, void* userData) = 0;

    // ---- Namespace ----
    virtual int createDirectory(const std::string& path, const Dict& attributes) = 0;
    virtual int removeDirectory(const std::string& path) = 0;
    // flags: 0, RENAME_NOREPLACE or RENAME_EXCHANGE from <linux/fs.h>.
    virtual int moveItem(const std::string& source, const std::string& destination, unsigned flags) = 0;
    virtual int removeItem(const std::string& path) = 0;
    virtual int linkItem(const std::string& path, const std::string& newPath) = 0;
    virtual int createSymbolicLink(const std::string& path, const std::string& target) = 0;
    virtual int destinationOfSymbolicLink(const std::string& path, std::string& target) = 0;

    // ---- Extended attributes (names arrive with their namespace, "user.x") ----
    virtual int extendedAttributesOfItem(const std::string& path, std::vector<std::string>& names) = 0;
    virtual int valueOfExtendedAttribute(const std::string& name, const std::string& path, Data& value) = 0;
    // options: XATTR_CREATE / XATTR_REPLACE from <sys/xattr.h>.
    virtual int setExtendedAttribute(const std::string& name, const std::string& path, const Data& value,
                                     int options) = 0;
    virtual int removeExtendedAttribute(const std::string& name, const std::string& path) = 0;

    // ---- Ending ----
    // The volume is being ended (a termination signal arrived): the calls in progress that
    // wait on something outside should give up now, so that the loop, which waits for
    // them, can end. Called on a thread of the layer while calls run; later calls are not
    // affected. Nothing by default.
    virtual void interruptCalls() {}
};

}  // namespace platform::fuse
