/*
 * Builds the record of one remote item and answers questions about it, mostly from its attribute
 * map. The constructor fills in missing dates, picks a display name and brings the paths into one
 * form; the getters then read the map on each call, so a later change to the map shows at once.
 * Nothing here takes the record's lock, so callers sharing a record must hold it around these
 * methods.
 */
#include "VTFileSystemObject.h"
#include "VTUtil.h"

#include <chrono>

#include "VTErrorHandler.h"
#include "platform/foundation/Format.h"

namespace {

platform::Date anHourAgo() { return std::chrono::system_clock::now() - std::chrono::hours(1); }


// The trailing "/" goes first, so "docs/" becomes "docs" and then "/docs". A lone "/" and an empty
// string pass through unchanged.
void normalise(std::string& path) {
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.size() > 1 && path.front() != '/') path = "/" + path;
}

const platform::Date* dateOf(const platform::Dict& map, const char* key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second.date();
}

}  // namespace

VTFileSystemObject::VTFileSystemObject() : dtCacheDate(anHourAgo()) {}

VTFileSystemObject::VTFileSystemObject(const platform::Dict& attributes,
                                       const std::string& volumePathAndName,
                                       const std::string& localPathAndName,
                                       const std::string& remotePathAndName)
    : dictAttributes(attributes) {
    try {
        using namespace platform;
        // The order matters: after the first two steps both dates exist if either did, so the
        // third can rely on the modification date alone. With only a creation date given, all
        // three end up equal to it.
        if (!dictAttributes.count(NSFileCreationDate) && dictAttributes.count(NSFileModificationDate))
            dictAttributes[NSFileCreationDate] = dictAttributes[NSFileModificationDate];
        if (!dictAttributes.count(NSFileModificationDate) && dictAttributes.count(NSFileCreationDate))
            dictAttributes[NSFileModificationDate] = dictAttributes[NSFileCreationDate];
        if (!dictAttributes.count(NSFileAccessDate) && dictAttributes.count(NSFileModificationDate))
            dictAttributes[NSFileAccessDate] = dictAttributes[NSFileModificationDate];

        strVolumePathAndName = volumePathAndName;
        strCachePathAndName = localPathAndName;
        strRemotePathAndName = remotePathAndName;
        // The root keeps "/" here and loses it at the end of the block, so its display name is
        // empty unless the attributes supply one.
        strDisplayName = volumePathAndName == "/" ? volumePathAndName : VTUTIL_LastPathComponent(volumePathAndName);
        auto shown = dictAttributes.find(QLT_NSFileDisplayName);
        if (shown != dictAttributes.end() && shown->second.isString() && !shown->second.string()->empty())
            strDisplayName = *shown->second.string();

        normalise(strRemotePathAndName);
        normalise(strVolumePathAndName);
        if (strVolumePathAndName.empty()) strVolumePathAndName = "/";
        if (strDisplayName == "/") strDisplayName.clear();
    } catch (...) {
        // The record stays as far as it was filled.
    }
    // Set outside the try, so a record whose filling failed is dated too. GetTimeInCache() on a
    // new record gives about 3600.
    dtCacheDate = anHourAgo();
}

platform::Date VTFileSystemObject::GetCreationDate() const {
    // The fallbacks serve records that were built empty or whose map changed after construction,
    // where the constructor's filling of dates does not help.
    if (auto d = dateOf(dictAttributes, platform::NSFileCreationDate)) return *d;
    if (auto d = dateOf(dictAttributes, platform::NSFileModificationDate)) return *d;
    return std::chrono::system_clock::now();
}

platform::Date VTFileSystemObject::GetModificationDate() const {
    if (auto d = dateOf(dictAttributes, platform::NSFileModificationDate)) return *d;
    if (auto d = dateOf(dictAttributes, platform::NSFileCreationDate)) return *d;
    return std::chrono::system_clock::now();
}

platform::Date VTFileSystemObject::GetLastAccessDate() const {
    if (auto d = dateOf(dictAttributes, NSFileAccessDate)) return *d;
    return GetModificationDate();
}

bool VTFileSystemObject::isFolder() const { return fileType() == platform::NSFileTypeDirectory; }

std::string VTFileSystemObject::fileType() const {
    auto it = dictAttributes.find(platform::NSFileType);
    // An empty map means that nothing is known; a filled map without a type gives an empty string.
    // isFolder() is false for both.
    if (it == dictAttributes.end()) return dictAttributes.empty() ? platform::NSFileTypeUnknown : std::string();
    return it->second.stringValue();
}

void VTFileSystemObject::setFileType(const std::string& type) { dictAttributes[platform::NSFileType] = type; }

std::optional<uint64_t> VTFileSystemObject::fileSize() const {
    auto it = dictAttributes.find(platform::NSFileSize);
    if (it == dictAttributes.end() || !it->second.isNumber()) return std::nullopt;
    return static_cast<uint64_t>(it->second.longLongValue());
}

void VTFileSystemObject::setFileSize(uint64_t size) { dictAttributes[platform::NSFileSize] = size; }

// Only the text "true", in any letter case, counts. A value that is not a string reads as not
// deleted.
bool VTFileSystemObject::isDeleted() const {
    auto it = dictAttributes.find(NSFileDeleted);
    if (it == dictAttributes.end() || !it->second.isString()) return false;
    std::string v = *it->second.string();
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v == "true";
}

uint32_t VTFileSystemObject::GetTimeInCache() {
    auto now = std::chrono::system_clock::now();
    if (!dtCacheDate) dtCacheDate = now;
    auto diff = std::chrono::duration_cast<std::chrono::seconds>(now - *dtCacheDate).count();
    // The magnitude is taken, so a cache date 10 seconds in the future also gives 10.
    return static_cast<uint32_t>(diff < 0 ? -diff : diff);
}

std::string VTFileSystemObject::description() const {
    platform::Dict extended;
    for (const auto& [name, bytes] : attrExtended) extended[name] = bytes;
    return platform::format(
        "VTFileSystemObject: strDisplayName=%@, strVolumePathAndName=%@, strCachePathAndName=%@, "
        "strRemotePathAndName=%@, dtCacheDate=%@, dictAttributes=%@, attrExtended=%@",
        strDisplayName, strVolumePathAndName, strCachePathAndName, strRemotePathAndName,
        dtCacheDate ? platform::Value(*dtCacheDate) : platform::Value("None"),
        platform::Value(dictAttributes), platform::Value(std::move(extended)));
}
