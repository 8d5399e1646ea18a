// Zip archives made in memory, over libzip: entries compressed with deflate and, with a
// password, encrypted in the WinZip AES format (AE-2, AES-256, a fresh salt per entry).
#pragma once

#include <string>
#include <vector>

namespace platform::netkit {

// One entry of an archive: its name inside the archive ("/" separates folders) and its bytes.
struct ZipItem {
    std::string name;
    std::string bytes;
};

// The archive of the items, in their order; an empty password leaves them unencrypted.
// level is deflate's compression level (1 to 9). No items give the empty archive (its
// end record alone). Throws NetkitError (kErrLocalFile) when libzip fails.
std::string zipArchive(const std::vector<ZipItem>& items, const std::string& password, int level = 6);

// The items of a file (named by its last path component) or of a folder with everything
// below it (named by the folder's last component and the path below it). Throws
// NetkitError (kErrLocalFile) when a file cannot be read.
std::vector<ZipItem> zipItemsOf(const std::string& path);

}  // namespace platform::netkit
