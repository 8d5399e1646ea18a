// The file manager: attributes, create, copy, move, remove, links and extended
// attributes of local items, on POSIX calls. Failures answer false (or nothing) and
// fill the error given with the errno of the call that failed.
//
// Linux has no BSD file flags and no settable creation date: those attributes are
// read where the kernel reports them and otherwise ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/types.h>
#include <vector>

#include "platform/foundation/FileAttributes.h"
#include "platform/foundation/Value.h"

namespace platform {

class FileManager {
public:
    static FileManager& shared();

    // The attributes of the item itself (a symbolic link is not followed): NSFileType,
    // NSFileSize, NSFileModificationDate, NSFileCreationDate (where the file system
    // records a birth time), NSFilePosixPermissions, NSFileOwnerAccountID,
    // NSFileGroupOwnerAccountID, NSFileReferenceCount, NSFileSystemNumber and
    // NSFileSystemFileNumber. Nothing when the item does not exist.
    std::optional<Dict> attributesOfItem(const std::string& path, std::error_code* error = nullptr) const;

    // Applies NSFilePosixPermissions, NSFileModificationDate, NSFileAccessDate (a date not
    // given stays as it is), NSFileOwnerAccountID and NSFileGroupOwnerAccountID; other keys
    // are ignored. Stops at the first failure.
    bool setAttributes(const Dict& attributes, const std::string& path, std::error_code* error = nullptr) const;

    bool fileExists(const std::string& path, bool* isDirectory = nullptr) const;

    // Creates a folder (and its missing parents when asked) with the given mode.
    bool createDirectory(const std::string& path, bool withIntermediates, mode_t mode = 0755,
                         std::error_code* error = nullptr) const;

    // Copies a file (its data, permission bits, times and user extended attributes), a
    // symbolic link (as a link) or a folder with everything in it. Fails when the
    // destination exists.
    bool copyItem(const std::string& from, const std::string& to, std::error_code* error = nullptr) const;

    // Renames an item; fails when the destination exists.
    bool moveItem(const std::string& from, const std::string& to, std::error_code* error = nullptr) const;

    // Removes a file, a link or a folder with everything in it.
    bool removeItem(const std::string& path, std::error_code* error = nullptr) const;

    // The names in a folder, without "." and "..".
    std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path,
                                                                std::error_code* error = nullptr) const;

    bool createSymbolicLink(const std::string& path, const std::string& destination,
                            std::error_code* error = nullptr) const;
    std::optional<std::string> destinationOfSymbolicLink(const std::string& path,
                                                         std::error_code* error = nullptr) const;
    bool linkItem(const std::string& existing, const std::string& newPath,
                  std::error_code* error = nullptr) const;
};

// Writes a file whole through a temporary file beside it that is renamed into place, so
// that readers see either the old or the new contents and a failure leaves no partial
// file. False, with errno set, on failure.
bool writeFileAtomically(const std::string& path, std::string_view contents, mode_t mode = 0600);

// The text of a POSIX error number, as an error's description.
std::string posixErrorDescription(int code);

}  // namespace platform
