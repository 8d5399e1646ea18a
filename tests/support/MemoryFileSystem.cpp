/*
 * Keeps a whole file tree in memory and answers file system calls on it with errno values, while
 * recording what it was asked so that a test can check the calls afterwards. The tree is a flat,
 * sorted map from full path to a shared node; folders hold no child lists, so listing, removing
 * and moving work on path prefixes. Opening or creating a file hands out a heap-allocated handle
 * that shares the node, and releaseFile must get it back to free it. One mutex guards the tree and
 * the records together.
 */
#include "support/MemoryFileSystem.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/xattr.h>

#include "platform/foundation/FileAttributes.h"

namespace vttest {

using platform::Data;
using platform::Date;
using platform::Dict;

// Nodes are held by shared pointer: hard links are several paths to one node, and an open handle
// keeps a node alive after its last path is gone.
struct MemoryFileSystem::Node {
    std::string type;
    int64_t permissions = 0644;
    int64_t owner = 0;
    int64_t group = 0;
    Date modified = std::chrono::system_clock::now();
    // Copies the member above, so a new node starts with two equal times; this relies on modified
    // being declared first.
    Date accessed = modified;
    Data content;
    std::string target;  // of a symbolic link
    int64_t links = 1;
    std::map<std::string, Data> xattrs;
};

// The path is the one used at opening and stays as it was when the item is moved; the node is what
// reads and writes act on.
struct MemoryFileSystem::Handle {
    std::string path;
    NodePtr node;
};

// The root must exist from the start, because createFile and createDirectory look up the parent,
// which for a top-level path is "/".
MemoryFileSystem::MemoryFileSystem() {
    auto root = std::make_shared<Node>();
    root->type = platform::NSFileTypeDirectory;
    root->permissions = 0755;
    nodes_["/"] = root;
}

MemoryFileSystem::~MemoryFileSystem() = default;

// Puts a fresh node at the path, replacing one already there, and does not ask for a parent
// folder. A handle opened earlier keeps the old node and its content. The call leaves no trace in
// the records.
void MemoryFileSystem::addFile(const std::string& path, const std::string& content) {
    std::lock_guard<std::mutex> guard(lock_);
    auto node = std::make_shared<Node>();
    node->type = platform::NSFileTypeRegular;
    node->content.assign(content.begin(), content.end());
    nodes_[path] = node;
}

// Holds one path at a time: a second call replaces the first. attributesOfItem uses it up.
void MemoryFileSystem::hideFromNextLookup(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    hidden_ = path;
}

std::vector<std::string> MemoryFileSystem::pathsSeen() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pathsSeen_;
}

std::vector<MemoryFileSystem::Release> MemoryFileSystem::releases() const {
    std::lock_guard<std::mutex> guard(lock_);
    return releases_;
}

std::vector<MemoryFileSystem::Move> MemoryFileSystem::moves() const {
    std::lock_guard<std::mutex> guard(lock_);
    return moves_;
}

std::vector<Dict> MemoryFileSystem::setAttributeCalls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return setAttributeCalls_;
}

// Clears the four lists only. The tree, the count of open handles, the hidden path and the last
// link target stay.
void MemoryFileSystem::forgetRecords() {
    std::lock_guard<std::mutex> guard(lock_);
    pathsSeen_.clear();
    releases_.clear();
    moves_.clear();
    setAttributeCalls_.clear();
}

std::string MemoryFileSystem::lastSymbolicLinkTarget() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lastSymbolicLinkTarget_;
}

bool MemoryFileSystem::exists(const std::string& path) const {
    std::lock_guard<std::mutex> guard(lock_);
    return nodes_.count(path) > 0;
}

size_t MemoryFileSystem::openHandles() const {
    std::lock_guard<std::mutex> guard(lock_);
    return openHandles_;
}

// Takes no lock, as its callers already hold the mutex, which cannot be locked twice by one
// thread. The match is exact: "/a/" does not find "/a".
MemoryFileSystem::NodePtr MemoryFileSystem::find(const std::string& path) const {
    auto it = nodes_.find(path);
    return it == nodes_.end() ? nullptr : it->second;
}

// "/a/b" gives "/a"; "/a" has its only slash at 0 and gives "/", as does a path with no slash.
std::string MemoryFileSystem::parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The map is sorted, so the first key after "/a/" is a child if there is one. For the root the
// prefix is "/" itself, which upper_bound skips, so the root does not count as its own child.
bool MemoryFileSystem::hasChildren(const std::string& path) const {
    const std::string prefix = path == "/" ? "/" : path + "/";
    auto it = nodes_.upper_bound(prefix);
    return it != nodes_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

void MemoryFileSystem::seen(const std::string& path) { pathsSeen_.push_back(path); }

// Appends to names without clearing it, so the caller passes an empty list to get just this
// folder.
int MemoryFileSystem::contentsOfDirectory(const std::string& path, std::vector<std::string>& names) {
    std::lock_guard<std::mutex> guard(lock_);
    seen(path);
    NodePtr node = find(path);
    if (!node) return ENOENT;
    if (node->type != platform::NSFileTypeDirectory) return ENOTDIR;
    const std::string prefix = path == "/" ? "/" : path + "/";
    // Keys with a common prefix lie next to each other, so the loop can stop at the first one that
    // lacks it.
    for (auto it = nodes_.upper_bound(prefix); it != nodes_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it) {
        const std::string rest = it->first.substr(prefix.size());
        // The range holds the whole subtree. Under "/a", the key "/a/b" leaves "b" and is listed,
        // while "/a/b/c" leaves "b/c" and is passed over.
        if (rest.find('/') == std::string::npos) names.push_back(rest);
    }
    return 0;
}

void MemoryFileSystem::offerKnownAttributes(bool offer) {
    std::lock_guard<std::mutex> guard(lock_);
    offerKnown_ = offer;
}

// Answers false while offering is switched off or when the path is unknown. It neither records the
// path nor uses up a hidden one, so a test can tell it from attributesOfItem.
bool MemoryFileSystem::knownAttributesOfItem(const std::string& path, Dict& attributes) {
    std::lock_guard<std::mutex> guard(lock_);
    NodePtr node = offerKnown_ ? find(path) : nullptr;
    if (!node) return false;
    describe(*node, attributes);
    return true;
}

int MemoryFileSystem::attributesOfItem(const std::string& path, void* userData, Dict& attributes) {
    std::lock_guard<std::mutex> guard(lock_);
    seen(path);
    // Only a lookup by path can be hidden, and only once: the next one finds the item again. A
    // lookup through a handle leaves the hiding in place.
    if (!userData && !hidden_.empty() && path == hidden_) {
        hidden_.clear();
        return ENOENT;
    }
    // The handle wins over the path, so an open file still answers after it was moved or removed.
    NodePtr node = userData ? static_cast<Handle*>(userData)->node : find(path);
    if (!node) return ENOENT;
    describe(*node, attributes);
    return 0;
}

// The caller holds the lock. Sets its own keys and leaves others in the dictionary alone.
void MemoryFileSystem::describe(const Node& node, Dict& attributes) const {
    attributes[platform::NSFileType] = node.type;
    attributes[platform::NSFilePosixPermissions] = node.permissions;
    attributes[platform::NSFileOwnerAccountID] = node.owner;
    attributes[platform::NSFileGroupOwnerAccountID] = node.group;
    attributes[platform::NSFileModificationDate] = node.modified;
    attributes[platform::fuse::kAccessDateKey] = node.accessed;
    // A link's size is the length of its target text: "docs/a" gives 6. A folder gets no size at
    // all.
    if (node.type == platform::NSFileTypeSymbolicLink)
        attributes[platform::NSFileSize] = static_cast<int64_t>(node.target.size());
    else if (node.type != platform::NSFileTypeDirectory)
        attributes[platform::NSFileSize] = static_cast<int64_t>(node.content.size());
    // Folders come without a link count, as most servers give none.
    if (node.type != platform::NSFileTypeDirectory) attributes[platform::NSFileReferenceCount] = node.links;
}

// Fixed figures, whatever the tree holds: half of the size is free, and 900 of 1000 nodes. The
// path is recorded but not looked up.
int MemoryFileSystem::attributesOfFileSystem(const std::string& path, Dict& attributes) {
    std::lock_guard<std::mutex> guard(lock_);
    seen(path);
    attributes[platform::fuse::NSFileSystemSize] = int64_t(1) << 30;
    attributes[platform::fuse::NSFileSystemFreeSize] = int64_t(1) << 29;
    attributes[platform::fuse::NSFileSystemNodes] = int64_t(1000);
    attributes[platform::fuse::NSFileSystemFreeNodes] = int64_t(900);
    return 0;
}

int MemoryFileSystem::setAttributes(const std::string& path, void* userData, const Dict& attributes) {
    std::lock_guard<std::mutex> guard(lock_);
    seen(path);
    // Recorded before the lookup, so a call that ends in ENOENT is on the list too.
    setAttributeCalls_.push_back(attributes);
    NodePtr node = userData ? static_cast<Handle*>(userData)->node : find(path);
    if (!node) return ENOENT;
    // Keys not named here are passed over without an error, as are dates whose value is not a
    // date.
    for (const auto& [key, value] : attributes) {
        if (key == platform::NSFileSize) node->content.resize(static_cast<size_t>(value.longLongValue()));
        else if (key == platform::NSFilePosixPermissions) node->permissions = value.longLongValue();
        else if (key == platform::NSFileOwnerAccountID) node->owner = value.longLongValue();
        else if (key == platform::NSFileGroupOwnerAccountID) node->group = value.longLongValue();
        else if (key == platform::NSFileModificationDate && value.isDate()) node->modified = *value.date();
        else if (key == platform::fuse::kAccessDateKey && value.isDate()) node->accessed = *value.date();
    }
    return 0;
}

int MemoryFileSystem::createFile(const std::string& path, const Dict& attributes, int flags, void** userData) {
    std::lock_guard<std::mutex> guard(lock_);
    seen(path);
    NodePtr parent = find(parentOf(path));
    // A parent that is no folder is answered like a missing one, with ENOENT rather than ENOTDIR.
    if (!parent || parent->type != platform::NSFileTypeDirectory) return ENOENT;
    NodePtr node = find(path);
    if (node && (flags & O_EXCL)) return EEXIST;
    // The passed permissions count only for a new file; an existing one keeps its own and is
    // merely emptied below.
    if (!node) {
        node = std::make_shared<Node>();
        node->type = platform::NSFileTypeRegular;
        auto it = attributes.find(platform::NSFilePosixPermissions);
        if (it != attributes.end()) node->permissions = it->second.longLongValue();
        nodes_[path] = node;
    }
    node->content.clear();
    *userData = new Handle{path, node};
    ++openHandles_;
    return 0;
}

int MemoryFileSystem::openFile(const std::string& path, int flags, void** userData) {
    std::lock_guard<std::mutex> guard(lock_);
    seen(path);
    NodePtr node = find(path);
    if (!node) return ENOENT;
    if (node->type == platform::NSFileTypeDirectory) return EISDIR;
    // The access mode is a field to be masked out, not a bit to test, since O_RDONLY is 0. O_TRUNC
    // has no effect on a read-only open.
    if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) node->content.clear();
    *userData = new Handle{path, node};
    ++openHandles_;
    return 0;
}

// The result is a byte count, so errors come back negated here and in writeFile, unlike the
// positive errno values of the other calls.
ssize_t MemoryFileSystem::readFile(const std::string& path, void* userData, char* buffer, size_t size,
                                   off_t offset) {
    std::lock_guard<std::mutex> guard(lock_);
    seen(path);
    if (!userData) return -EBADF;
    const Data& content = static_cast<Handle*>(userData)->node->content;
    if (offset < 0) return -EINVAL;
    // Must come before the subtraction below, which would wrap round for an offset past the end.
    // With 10 bytes of content, offset 8 and size 4 read 2 bytes; offset 10 reads 0.
    if (static_cast<size_t>(offset) >= content.size()) return 0;
    const size_t n = std::min(size, content.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, content.data() + offset, n);
    return static_cast<ssize_t>(n);
}

ssize_t MemoryFileSystem::writeFile(const std::string& path, void* userData, const char* buffer, size_t size,
                                    off_t offset) {
    std::lock_guard<std::mutex> guard(lock_);
    seen(path);
    if (!userData) return -EBADF;
    if (offset < 0) return -EINVAL;
    Node& node = *static_cast<Handle*>(userData)->node;
    // Grows the content but never cuts it. With 5 bytes, writing 4 at offset 8 makes 12; writing 2
    // at offset 0 leaves 5.
    if (node.content.size() < static_cast<size_t>(offset) + size) node.content.resize(static_cast<size_t>(offset) + size);
    std::memcpy(node.content.data() + offset, buffer, size);
    node.modified = std::chrono::system_clock::now();
    return static_cast<ssize_t>(size);
}

void MemoryFileSystem::releaseFile(const std::string& path, void* userData) {
    std::lock_guard<std::mutex> guard(lock_);
    seen(path);
    auto* handle = static_cast<Handle*>(userData);
    // Keeps the path given now beside the one used at opening, so a test can see a move in
    // between. It must be read before the handle is deleted; a null handle is recorded with an
    // empty path.
    releases_.push_back({path, handle ? handle->path : std::string()});
    if (handle) --openHandles_;
    delete handle;
}

int MemoryFileSystem::createDirectory(const std::string& path, const Dict& attributes) {
    std::lock_guard<std::mutex> guard(lock_);
    seen(path);
    if (find(path)) return EEXIST;
    NodePtr parent = find(parentOf(path));
    if (!parent) return ENOENT;
    auto node = std::make_shared<Node>();
    node->type = platform::NSFileTypeDirectory;
    auto it = attributes.find(platform::NSFilePosixPermissions);
    // Falls back to 0755 because the node's own default, 0644, is meant for files.
    node->permissions = it != attributes.end() ? it->second.longLongValue() : 0755;
    nodes_[path] = node;
    return 0;
}

int MemoryFileSystem::removeDirectory(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    seen(path);
    NodePtr node = find(path);
    if (!node) return ENOENT;
    if (node->type != platform::NSFileTypeDirectory) return ENOTDIR;
    if (hasChildren(path)) return ENOTEMPTY;
    nodes_.erase(path);
    return 0;
}

int MemoryFileSystem::moveItem(const std::string& source, const std::string& destination, unsigned flags) {
    std::lock_guard<std::mutex> guard(lock_);
    seen(source);
    seen(destination);
    // Recorded even when the source turns out to be missing. The flags are only noted here and do
    // not change the move.
    moves_.push_back({source, destination, flags});
    if (!find(source)) return ENOENT;
    // The item and everything below it take the new path.
    std::map<std::string, NodePtr> moved;
    // The closing slash keeps a move of "/a" from taking "/ab" along.
    const std::string prefix = source + "/";
    for (auto it = nodes_.begin(); it != nodes_.end();) {
        if (it->first == source || it->first.compare(0, prefix.size(), prefix) == 0) {
            // Moving "/a" to "/b" turns "/a/x" into "/b" plus "/x". The new entries wait in a
            // separate map so that the loop does not walk over them.
            moved[destination + it->first.substr(source.size())] = it->second;
            it = nodes_.erase(it);
        } else {
            ++it;
        }
    }
    // Only the keys change: the nodes are the same objects, so open handles stay valid. An entry
    // already at a new path is replaced.
    for (auto& [path, node] : moved) nodes_[path] = node;
    return 0;
}

int MemoryFileSystem::removeItem(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    seen(path);
    NodePtr node = find(path);
    if (!node) return ENOENT;
    if (node->type == platform::NSFileTypeDirectory) return EISDIR;
    // Seen through the file's other hard links and through handles still open on it.
    --node->links;
    nodes_.erase(path);
    return 0;
}

int MemoryFileSystem::linkItem(const std::string& path, const std::string& newPath) {
    std::lock_guard<std::mutex> guard(lock_);
    seen(path);
    seen(newPath);
    NodePtr node = find(path);
    if (!node) return ENOENT;
    if (find(newPath)) return EEXIST;
    // Both paths now lead to one node, so content, permissions and extended attributes are shared,
    // and the count goes from 1 to 2 for the first extra link.
    ++node->links;
    nodes_[newPath] = node;
    return 0;
}

int MemoryFileSystem::createSymbolicLink(const std::string& path, const std::string& target) {
    std::lock_guard<std::mutex> guard(lock_);
    seen(path);
    // Kept exactly as passed and before the check below, so a test can read the target even of a
    // link refused with EEXIST.
    lastSymbolicLinkTarget_ = target;
    if (find(path)) return EEXIST;
    auto node = std::make_shared<Node>();
    node->type = platform::NSFileTypeSymbolicLink;
    node->permissions = 0777;
    node->target = target;
    nodes_[path] = node;
    return 0;
}

int MemoryFileSystem::destinationOfSymbolicLink(const std::string& path, std::string& target) {
    std::lock_guard<std::mutex> guard(lock_);
    seen(path);
    NodePtr node = find(path);
    if (!node) return ENOENT;
    if (node->type != platform::NSFileTypeSymbolicLink) return EINVAL;
    target = node->target;
    return 0;
}

int MemoryFileSystem::extendedAttributesOfItem(const std::string& path, std::vector<std::string>& names) {
    std::lock_guard<std::mutex> guard(lock_);
    seen(path);
    NodePtr node = find(path);
    if (!node) return ENOENT;
    for (const auto& [name, value] : node->xattrs) names.push_back(name);
    return 0;
}

int MemoryFileSystem::valueOfExtendedAttribute(const std::string& name, const std::string& path, Data& value) {
    std::lock_guard<std::mutex> guard(lock_);
    seen(path);
    NodePtr node = find(path);
    if (!node) return ENOENT;
    auto it = node->xattrs.find(name);
    // ENODATA says that the item exists but lacks the attribute; ENOENT above means that there is
    // no item.
    if (it == node->xattrs.end()) return ENODATA;
    value = it->second;
    return 0;
}

int MemoryFileSystem::setExtendedAttribute(const std::string& name, const std::string& path, const Data& value,
                                           int options) {
    std::lock_guard<std::mutex> guard(lock_);
    seen(path);
    NodePtr node = find(path);
    if (!node) return ENOENT;
    const bool present = node->xattrs.count(name) > 0;
    // With neither flag set, the value is created or replaced as needed.
    if ((options & XATTR_CREATE) && present) return EEXIST;
    if ((options & XATTR_REPLACE) && !present) return ENODATA;
    node->xattrs[name] = value;
    return 0;
}

int MemoryFileSystem::removeExtendedAttribute(const std::string& name, const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    seen(path);
    NodePtr node = find(path);
    if (!node) return ENOENT;
    // erase answers how many entries it removed, 0 or 1, which saves a lookup beforehand.
    return node->xattrs.erase(name) ? 0 : ENODATA;
}

}  // namespace vttest
