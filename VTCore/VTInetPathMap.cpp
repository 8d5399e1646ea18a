/*
 * Keeps path keys in a sorted map, so that a folder's subtree is one contiguous range: a scan
 * starts at lower_bound of the folder key and stops at the first key without that prefix. Moving,
 * removing and relisting folders all rest on this scan, and the trailing slash keeps "/a/" from
 * matching "/ab". Callers of eraseBelowLocked must already hold mutex_, which is not recursive.
 */
#include "VTInetPathMap.h"

#include <set>

namespace {

bool startsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

// Whether key names a direct child of the folder key: "F/name" or "F/name/".
bool isDirectChild(const std::string& key, const std::string& folder) {
    if (key.size() <= folder.size() || !startsWith(key, folder)) return false;
    // For the folder "/a/", the key "/a/b/" has its next slash at index 4, its last character, and
    // passes; "/a/b/c" also has it at 4, but ends at 5, and fails.
    size_t slash = key.find('/', folder.size());
    return slash == std::string::npos || slash == key.size() - 1;
}

}  // namespace

VTInetPathMap::VTInetPathMap(const std::string& rootId) { setRoot(rootId); }

std::shared_ptr<VTInetPathMap> VTInetPathMap::mapFor(const std::string& backendClass, const std::string& siteUID,
                                                     const std::string& rootId) {
    static std::mutex registryLock;
    static std::map<std::pair<std::string, std::string>, std::shared_ptr<VTInetPathMap>> registry;
    std::lock_guard<std::mutex> g(registryLock);
    auto& slot = registry[{backendClass, siteUID}];
    // rootId counts only when the map is created; later calls for the same pair get the existing
    // map with its root entries unchanged.
    if (!slot) slot = std::make_shared<VTInetPathMap>(rootId);
    return slot;
}

std::string VTInetPathMap::folderKey(const std::string& path) {
    if (!path.empty() && path.back() == '/') return path;
    return path + "/";
}

std::optional<std::string> VTInetPathMap::lookup(const std::string& key) const {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

void VTInetPathMap::set(const std::string& key, const std::string& id) {
    if (id.empty()) return;
    std::lock_guard<std::mutex> g(mutex_);
    map_[key] = id;
}

void VTInetPathMap::remove(const std::string& key) {
    std::lock_guard<std::mutex> g(mutex_);
    map_.erase(key);
}

void VTInetPathMap::removeFolder(const std::string& path) {
    std::lock_guard<std::mutex> g(mutex_);
    eraseBelowLocked(folderKey(path), true);
}

void VTInetPathMap::setRoot(const std::string& id) {
    std::lock_guard<std::mutex> g(mutex_);
    map_["/"] = id;
    map_[""] = id;
}

void VTInetPathMap::eraseBelowLocked(const std::string& folder, bool includingFolder) {
    // The root entries survive here even when includingFolder is true.
    if (folder == "/") {
        // Below the root: everything but the root entries.
        for (auto it = map_.begin(); it != map_.end();) {
            if (it->first.empty() || it->first == "/") ++it;
            else it = map_.erase(it);
        }
        return;
    }
    for (auto it = map_.lower_bound(folder); it != map_.end() && startsWith(it->first, folder);) {
        if (!includingFolder && it->first == folder) ++it;
        else it = map_.erase(it);
    }
}

void VTInetPathMap::rekeyFolder(const std::string& fromPath, const std::string& toPath) {
    const std::string from = folderKey(fromPath), to = folderKey(toPath);
    if (from == to || from == "/") return;
    std::lock_guard<std::mutex> g(mutex_);
    // Entries are collected before they are inserted again, because new keys can fall inside the
    // scanned range, as when "/a/" becomes "/a/b/".
    std::vector<std::pair<std::string, std::string>> moved;
    for (auto it = map_.lower_bound(from); it != map_.end() && startsWith(it->first, from);) {
        moved.emplace_back(to + it->first.substr(from.size()), it->second);
        it = map_.erase(it);
    }
    // What the destination held before is gone: the folder that moved replaces it.
    eraseBelowLocked(to, true);
    for (auto& [key, id] : moved) map_[key] = id;
}

void VTInetPathMap::replaceChildren(const std::string& folderPath,
                                    const std::vector<std::pair<std::string, std::string>>& children) {
    const std::string folder = folderKey(folderPath);
    std::map<std::string, std::string> listed;
    // Among duplicate keys the last one wins. A pair skipped here counts as not listed.
    for (const auto& [key, id] : children)
        if (!id.empty() && isDirectChild(key, folder)) listed[key] = id;
    std::lock_guard<std::mutex> g(mutex_);
    // Keys are gathered first, since erasing during the scan would invalidate its iterator.
    std::vector<std::string> gone;
    for (auto it = map_.lower_bound(folder); it != map_.end() && startsWith(it->first, folder); ++it) {
        // Deeper keys are passed over, so an unchanged child folder keeps its known descendants.
        if (!isDirectChild(it->first, folder)) continue;
        auto now = listed.find(it->first);
        if (now == listed.end() || now->second != it->second) gone.push_back(it->first);
    }
    for (const auto& key : gone) {
        if (key.back() == '/') eraseBelowLocked(key, true);
        else map_.erase(key);
    }
    for (const auto& [key, id] : listed) map_[key] = id;
}

std::map<std::string, std::string> VTInetPathMap::entries() const {
    std::lock_guard<std::mutex> g(mutex_);
    return map_;
}
