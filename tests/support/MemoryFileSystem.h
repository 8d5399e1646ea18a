// A file-system delegate that keeps everything in memory, for tests of the FUSE layer.
// It answers like the volume does (POSIX errno values, attribute dictionaries) and
// records what reached it, so a test can see the paths, flags and dictionaries that the
// layer handed on.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fuse/FileSystemDelegate.h"

namespace vttest {

class MemoryFileSystem : public platform::fuse::FileSystemDelegate {
public:
    struct Release {
        std::string path;        // the path the layer passed
        std::string handlePath;  // the path the handle was opened with
    };
    struct Move {
        std::string source;
        std::string destination;
        unsigned flags;
    };

    MemoryFileSystem();
    ~MemoryFileSystem() override;

    // ---- Changes behind the kernel's back, as another client of the server makes them ----
    void addFile(const std::string& path, const std::string& content);
    // The next attributes request for path answers ENOENT, as if the item appeared just after.
    void hideFromNextLookup(const std::string& path);
    // From now on, listings may carry the attributes of the entries (off at first).
    void offerKnownAttributes(bool offer);

    // ---- What reached the delegate ----
    std::vector<std::string> pathsSeen() const;  // every path argument, in order
    std::vector<Release> releases() const;
    std::vector<Move> moves() const;
    std::vector<platform::Dict> setAttributeCalls() const;  // each dictionary, in order
    void forgetRecords();                                  // empties the records above
    std::string lastSymbolicLinkTarget() const;
    bool exists(const std::string& path) const;
    size_t openHandles() const;

    // ---- The delegate ----
    int contentsOfDirectory(const std::string& path, std::vector<std::string>& names) override;
    int attributesOfItem(const std::string& path, void* userData, platform::Dict& attributes) override;
    // Not recorded in pathsSeen, so a test sees which entries still needed a lookup.
    bool knownAttributesOfItem(const std::string& path, platform::Dict& attributes) override;
    int attributesOfFileSystem(const std::string& path, platform::Dict& attributes) override;
    int setAttributes(const std::string& path, void* userData, const platform::Dict& attributes) override;
    int createFile(const std::string& path, const platform::Dict& attributes, int flags, void** userData) override;
    int openFile(const std::string& path, int flags, void** userData) override;
    ssize_t readFile(const std::string& path, void* userData, char* buffer, size_t size, off_t offset) override;
    ssize_t writeFile(const std::string& path, void* userData, const char* buffer, size_t size,
                      off_t offset) override;
    void releaseFile(const std::string& path, void* userData) override;
    int createDirectory(const std::string& path, const platform::Dict& attributes) override;
    int removeDirectory(const std::string& path) override;
    // Like the volume's move, this one never refuses an existing destination: it replaces it.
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

private:
    struct Node;
    struct Handle;
    using NodePtr = std::shared_ptr<Node>;

    NodePtr find(const std::string& path) const;
    static std::string parentOf(const std::string& path);
    bool hasChildren(const std::string& path) const;
    void describe(const Node& node, platform::Dict& attributes) const;
    void seen(const std::string& path);

    mutable std::mutex lock_;
    std::map<std::string, NodePtr> nodes_;
    std::vector<std::string> pathsSeen_;
    std::vector<Release> releases_;
    std::vector<Move> moves_;
    std::vector<platform::Dict> setAttributeCalls_;
    std::string lastSymbolicLinkTarget_;
    size_t openHandles_ = 0;
    std::string hidden_;
    bool offerKnown_ = false;
};

}  // namespace vttest
