// The map from remote paths to item identifiers that the cloud back ends keep for the
// services that address items by identifier.
//
// Keys are raw remote paths: a folder's key ends in "/" (folderKey), a file's key is its
// path unchanged. The root is entered twice, as "/" and as the empty path. There is one
// map per back-end class and site (its unique id), shared by every engine of that pair in
// the process, so that two accounts of one service never mix their identifiers.
//
// Lock: each map has its own mutex, held for one lookup or change and never across a
// network request; it is the innermost lock (nothing else is taken while it is held).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class VTInetPathMap {
public:
    explicit VTInetPathMap(const std::string& rootId);

    // The map of one back-end class for one site, made with its root entries on first use.
    static std::shared_ptr<VTInetPathMap> mapFor(const std::string& backendClass, const std::string& siteUID,
                                                 const std::string& rootId);

    // The path with "/" added unless it ends in one already.
    static std::string folderKey(const std::string& path);

    std::optional<std::string> lookup(const std::string& key) const;
    // Enters or replaces one key. An empty identifier is never entered.
    void set(const std::string& key, const std::string& id);
    void remove(const std::string& key);
    // Removes a folder's key and every key below it.
    void removeFolder(const std::string& path);
    // Both root entries ("/" and "") now map to this identifier.
    void setRoot(const std::string& id);
    // After a folder moved: every key that begins with the old folder key now begins with
    // the new one instead (the folder's own key included), replacing what was there.
    void rekeyFolder(const std::string& fromPath, const std::string& toPath);
    // A complete listing of the folder: its direct children are exactly these (key, id)
    // pairs. Children no longer listed are dropped, and so is everything below a child
    // folder that is gone or now has another identifier.
    void replaceChildren(const std::string& folderPath, const std::vector<std::pair<std::string, std::string>>& children);

    // A copy of every entry (tests and traces).
    std::map<std::string, std::string> entries() const;

private:
    void eraseBelowLocked(const std::string& folderKey, bool includingFolder);

    mutable std::mutex mutex_;  // guards map_
    std::map<std::string, std::string> map_;
};
