// The keys and type values of a file's attribute dictionary, as the file manager
// reports them and the volume hands them on.
#pragma once

namespace platform {

// Filled by attributesOfItem with one of the NSFileType texts below, not with a number.
inline constexpr const char* NSFileType = "NSFileType";
inline constexpr const char* NSFileSize = "NSFileSize";
inline constexpr const char* NSFileModificationDate = "NSFileModificationDate";
inline constexpr const char* NSFileCreationDate = "NSFileCreationDate";
// Only the low twelve bits of the mode, without the file type: a mode of 0100644 is reported as
// 0644, which is 420 as an integer.
inline constexpr const char* NSFilePosixPermissions = "NSFilePosixPermissions";
inline constexpr const char* NSFileReferenceCount = "NSFileReferenceCount";
inline constexpr const char* NSFileSystemNumber = "NSFileSystemNumber";
// An inode number is unique only within one file system, so it identifies a file only together
// with NSFileSystemNumber. Hard links to one file agree in both.
inline constexpr const char* NSFileSystemFileNumber = "NSFileSystemFileNumber";
inline constexpr const char* NSFileOwnerAccountID = "NSFileOwnerAccountID";
inline constexpr const char* NSFileGroupOwnerAccountID = "NSFileGroupOwnerAccountID";
inline constexpr const char* NSFileImmutable = "NSFileImmutable";
inline constexpr const char* NSFileAppendOnly = "NSFileAppendOnly";

inline constexpr const char* NSFileTypeDirectory = "NSFileTypeDirectory";
inline constexpr const char* NSFileTypeRegular = "NSFileTypeRegular";
inline constexpr const char* NSFileTypeSymbolicLink = "NSFileTypeSymbolicLink";
inline constexpr const char* NSFileTypeSocket = "NSFileTypeSocket";
inline constexpr const char* NSFileTypeCharacterSpecial = "NSFileTypeCharacterSpecial";
inline constexpr const char* NSFileTypeBlockSpecial = "NSFileTypeBlockSpecial";
// Also the answer for a named pipe, which has no type value of its own here.
inline constexpr const char* NSFileTypeUnknown = "NSFileTypeUnknown";

}  // namespace platform
