// A remote site kept in memory, and an engine that serves it: the volume's tests run
// real files through it, count every transfer and make transfers fail on demand.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "VTInet.h"
#include "VTInetFactory.h"
#include "VTUtil.h"
#include "platform/netkit/NetkitError.h"

namespace vttest {

struct MemoryServer {
    struct Item {
        bool folder = false;
        std::string data;
        platform::Date modified{std::chrono::seconds(1400000000)};
        int permissions = 0644;
        std::map<std::string, platform::Data> xattrs{};
        std::optional<std::string> link{};  // a symbolic link's target, as the server reports it
    };

    mutable std::mutex lock;
    std::map<std::string, Item> items{{"/", Item{true, {}, platform::Date{std::chrono::seconds(1400000000)}, 0755}}};
    std::atomic<int> uploads{0}, downloads{0}, listings{0}, properties{0}, setProperties{0};
    std::atomic<bool> failUploads{false}, failDownloads{false};
    // A server that accepts and never answers: every call's connect waits out the time-out
    // (at once here) and fails with the kit's time-out; unanswered counts those calls.
    std::atomic<bool> silent{false};
    std::atomic<int> unanswered{0};
    // Every failEvery-th call of any hook fails (0: none), counted over all hooks.
    std::atomic<int> failEvery{0};
    std::atomic<long> hookCalls{0};
    // Runs in every upload that is not made to fail, before the copy is read, with the
    // server path (set it while no upload runs).
    std::function<void(const std::string& path)> duringUpload;

    // Makes every call of the named hooks fail ("directory", "upload", "download",
    // "mkdir", "rmdir", "delete", "rename", "properties", "setxattr", "delxattr", "link").
    void failHooks(std::set<std::string> names) {
        std::lock_guard<std::mutex> g(lock);
        failing = std::move(names);
    }
    // Makes the listings of the named folders fail (the others work).
    void failListingsOf(std::set<std::string> folders) {
        std::lock_guard<std::mutex> g(lock);
        failingListings = std::move(folders);
    }
    std::set<std::string> failingListings;  // guarded by lock
    // Gives the item a new modification date, as a change on the server would.
    void touch(const std::string& path, int64_t modifiedSeconds) {
        std::lock_guard<std::mutex> g(lock);
        items.at(key(path)).modified = platform::Date{std::chrono::seconds(modifiedSeconds)};
    }
    bool shouldFail(const std::string& hook) {
        const long n = ++hookCalls;
        const int every = failEvery;
        if (every > 0 && n % every == 0) return true;
        std::lock_guard<std::mutex> g(lock);
        return failing.count(hook) > 0;
    }

    // A latch for one kind of call: the calls of the hook on the server path (a move's
    // source, a link's existing file) wait in the engine until release(); awaitHeld() waits until one has arrived (false when none
    // came within a generous limit).
    void holdCalls(const std::string& hook, const std::string& path) {
        std::lock_guard<std::mutex> g(holdLock_);
        heldHook_ = hook;
        heldPath_ = key(path);
        holding_ = true;
        held_ = 0;
    }
    bool awaitHeld() {
        std::unique_lock<std::mutex> g(holdLock_);
        return holdChanged_.wait_for(g, std::chrono::seconds(60), [&] { return held_ > 0; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> g(holdLock_);
            holding_ = false;
        }
        holdChanged_.notify_all();
    }
    // Called by the engine as a hook begins; a held call also ends when the engine is
    // interrupted (cancelled set), and then answers true.
    bool arrive(const std::string& hook, const std::string& path, const std::atomic<bool>* cancelled = nullptr) {
        std::unique_lock<std::mutex> g(holdLock_);
        if (!holding_ || hook != heldHook_ || key(path) != heldPath_) return false;
        ++held_;
        holdChanged_.notify_all();
        holdChanged_.wait(g, [&] { return !holding_ || (cancelled && *cancelled); });
        return holding_;
    }
    // An engine was interrupted: its held call looks again.
    void interrupted() {
        { std::lock_guard<std::mutex> g(holdLock_); }
        holdChanged_.notify_all();
    }

    // Server paths have no trailing "/" (but the root).
    static std::string key(std::string path) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        return path.empty() ? "/" : path;
    }
    void putFile(const std::string& path, const std::string& data, int64_t modifiedSeconds = 1400000000) {
        std::lock_guard<std::mutex> g(lock);
        items[key(path)] = Item{false, data, platform::Date{std::chrono::seconds(modifiedSeconds)}, 0644};
    }
    void putFolder(const std::string& path) {
        std::lock_guard<std::mutex> g(lock);
        items[key(path)] = Item{true, {}, platform::Date{std::chrono::seconds(1400000000)}, 0755};
    }
    std::optional<std::string> data(const std::string& path) const {
        std::lock_guard<std::mutex> g(lock);
        auto it = items.find(key(path));
        if (it == items.end() || it->second.folder) return std::nullopt;
        return it->second.data;
    }
    bool has(const std::string& path) const {
        std::lock_guard<std::mutex> g(lock);
        return items.count(key(path)) > 0;
    }
    void putLink(const std::string& path, const std::string& target) {
        std::lock_guard<std::mutex> g(lock);
        Item item;
        item.link = target;
        item.permissions = 0777;
        items[key(path)] = item;
    }
    std::optional<Item> item(const std::string& path) const {
        std::lock_guard<std::mutex> g(lock);
        auto it = items.find(key(path));
        return it == items.end() ? std::nullopt : std::optional<Item>(it->second);
    }
    // The paths of every item, the root left out.
    std::set<std::string> paths() const {
        std::lock_guard<std::mutex> g(lock);
        std::set<std::string> all;
        for (const auto& [path, item] : items)
            if (path != "/") all.insert(path);
        return all;
    }

    // The path itself or a path below it.
    static bool sameOrBelow(const std::string& path, const std::string& base) {
        if (base == "/") return true;
        return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                                path[base.size()] == '/');
    }

private:
    std::set<std::string> failing;
    std::mutex holdLock_;
    std::condition_variable holdChanged_;
    bool holding_ = false;
    int held_ = 0;
    std::string heldHook_, heldPath_;
};

class MemoryInet : public VTInet {
public:
    MemoryInet(std::shared_ptr<VTSiteParams> params, std::shared_ptr<MemoryServer> server)
        : VTInet(std::move(params)), server_(std::move(server)) {}
    ~MemoryInet() override { shutdown(); }

    // Makes every engine of the profiles' type 99 serve the given server.
    static void install(const std::shared_ptr<MemoryServer>& server) {
        VTInetFactory::setFactoryForTesting([server](int, const std::shared_ptr<VTSiteParams>& params) {
            return std::make_shared<MemoryInet>(params, server);
        });
    }

    // A hard link: the new name gets the same content (the two stay separate items here).
    uint64_t inetLinkItem(const std::string& path, const std::string& otherPath) override {
        server_->arrive("link", path);
        if (server_->shouldFail("link")) return VT_E_NOTIMPL;
        std::lock_guard<std::mutex> g(server_->lock);
        auto it = server_->items.find(MemoryServer::key(path));
        if (it == server_->items.end() || it->second.folder) {
            setM_iQLLastSubError(ENOENT);
            return VT_E_NOTIMPL;
        }
        if (server_->items.count(MemoryServer::key(otherPath))) {
            setM_iQLLastSubError(EEXIST);
            return VT_E_NOTIMPL;
        }
        server_->items[MemoryServer::key(otherPath)] = it->second;
        return 0;
    }

protected:
    void componentInterrupt() override { server_->interrupted(); }
    uint64_t inetConnectEx() override {
        if (!server_->silent) return 0;
        ++server_->unanswered;
        return runHook("inetConnectEx", VT_E_INET_CONNECT, hookLines("inetConnectEx", ""), []() -> uint64_t {
            throw platform::netkit::NetkitError(platform::netkit::kErrTimeout, "no answer within the time-out");
        });
    }
    uint64_t inetDisconnectEx() override { return 0; }

    uint64_t inetDirectoryEx() override {
        server_->arrive("directory", strInetRemotePathAndNameRAW);
        ++server_->listings;
        if (server_->shouldFail("directory")) return VT_E_INET_DIRECTORY;
        std::lock_guard<std::mutex> g(server_->lock);
        const std::string folder = MemoryServer::key(strInetRemotePathAndNameRAW);
        if (server_->failingListings.count(folder)) return VT_E_INET_DIRECTORY;
        const std::string prefix = folder == "/" ? "/" : folder + "/";
        for (const auto& [path, item] : server_->items) {
            if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
            std::string name = path.substr(prefix.size());
            if (name.find('/') != std::string::npos) continue;
            filesysNamesCache.push_back(name);
            auto record = VTFileSystemObject::create(attributesOf(item), VTUTIL_AddSlash(strInetVolumePathAndName) + name,
                                                     VTUTIL_AddSlash(strInetLocalCachePathAndName) + name, path);
            record->strLinkDestPathAndName = item.link;
            filesysObjectsCache.push_back(record);
        }
        return 0;
    }
    uint64_t inetGetPropertiesEx(VTFileSystemObjectPtr* out) override {
        server_->arrive("properties", strInetRemotePathAndNameRAW);
        ++server_->properties;
        if (server_->shouldFail("properties")) return VT_E_INET_GETPROP;
        std::lock_guard<std::mutex> g(server_->lock);
        auto it = server_->items.find(MemoryServer::key(strInetRemotePathAndNameRAW));
        if (it != server_->items.end()) {
            *out = VTFileSystemObject::create(attributesOf(it->second), strInetVolumePathAndName,
                                              strInetLocalCachePathAndName, it->first);
            (*out)->attrExtended = it->second.xattrs;
            (*out)->strLinkDestPathAndName = it->second.link;
        }
        return 0;
    }
    uint64_t inetUploadEx() override {
        // Interrupted while held: nothing reaches the server.
        if (server_->arrive("upload", strInetRemotePathAndNameRAW, &bCancelOperation)) return VT_E_CANCELLED;
        ++server_->uploads;
        if (server_->failUploads || server_->shouldFail("upload")) return VT_E_INET_UPLOAD;
        if (server_->duringUpload) server_->duringUpload(MemoryServer::key(strInetRemotePathAndNameRAW));
        std::ifstream in(strInetLocalCachePathAndName, std::ios::binary);
        if (!in) return VT_E_INET_UPLOAD;
        std::string data((std::istreambuf_iterator<char>(in)), {});
        std::lock_guard<std::mutex> g(server_->lock);
        auto existing = server_->items.find(MemoryServer::key(strInetRemotePathAndNameRAW));
        if (existing != server_->items.end() && existing->second.folder) return VT_E_INET_UPLOAD;
        auto& item = server_->items[MemoryServer::key(strInetRemotePathAndNameRAW)];
        item.folder = false;
        item.data = std::move(data);
        item.modified = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
        return 0;
    }
    uint64_t inetDownloadEx() override {
        ++server_->downloads;
        if (server_->failDownloads || server_->shouldFail("download")) return VT_E_INET_DOWNLOAD;
        std::string data;
        {
            std::lock_guard<std::mutex> g(server_->lock);
            auto it = server_->items.find(MemoryServer::key(strInetRemotePathAndNameRAW));
            if (it == server_->items.end() || it->second.folder) return VT_E_INET_DOWNLOAD;
            data = it->second.data;
        }
        std::ofstream out(strInetLocalCachePathAndName, std::ios::binary | std::ios::trunc);
        out << data;
        return out ? uint64_t(0) : uint64_t(VT_E_INET_DOWNLOAD);
    }
    uint64_t inetSetPropertiesEx(const platform::Dict& attributes) override {
        ++server_->setProperties;
        if (server_->shouldFail("setprop")) return VT_E_INET_SETPROP;
        std::lock_guard<std::mutex> g(server_->lock);
        auto it = server_->items.find(MemoryServer::key(strInetRemotePathAndNameRAW));
        if (it == server_->items.end()) return VT_E_INET_SETPROP;
        // Like the WebDAV back end: properties never change the content (a new size
        // reaches the server by an upload).
        (void)attributes;
        return 0;
    }
    uint64_t inetCreateDirectoryEx() override {
        server_->arrive("mkdir", strInetRemotePathAndNameRAW);
        if (server_->shouldFail("mkdir")) return VT_E_INET_CREATEDIR;
        if (server_->has(strInetRemotePathAndNameRAW)) return VT_E_INET_CREATEDIR;
        server_->putFolder(strInetRemotePathAndNameRAW);
        return 0;
    }
    // Like several services: the folder goes with everything in it.
    uint64_t inetRemoveDirectoryEx() override {
        server_->arrive("rmdir", strInetRemotePathAndNameRAW);
        if (server_->shouldFail("rmdir")) return VT_E_INET_RMDIR;
        std::lock_guard<std::mutex> g(server_->lock);
        const std::string folder = MemoryServer::key(strInetRemotePathAndNameRAW);
        if (!server_->items.count(folder)) return VT_E_INET_RMDIR;
        for (auto it = server_->items.begin(); it != server_->items.end();)
            it = MemoryServer::sameOrBelow(it->first, folder) && it->first != "/" ? server_->items.erase(it) : std::next(it);
        return 0;
    }
    uint64_t inetDeleteFileEx() override {
        server_->arrive("delete", strInetRemotePathAndNameRAW);
        if (server_->shouldFail("delete")) return VT_E_INET_DELETEFILE;
        std::lock_guard<std::mutex> g(server_->lock);
        server_->items.erase(MemoryServer::key(strInetRemotePathAndNameRAW));
        return 0;
    }
    // Renames the item and everything below it; an item at the destination is replaced.
    uint64_t inetRenameEx() override {
        server_->arrive("rename", strInetRemotePathAndNameRAW);
        if (server_->shouldFail("rename")) return VT_E_INET_RENAME;
        std::lock_guard<std::mutex> g(server_->lock);
        const std::string from = MemoryServer::key(strInetRemotePathAndNameRAW);
        const std::string to = MemoryServer::key(strInetDestRemotePathAndNameRAW);
        auto source = server_->items.find(from);
        if (source == server_->items.end()) return VT_E_INET_RENAME;
        // As rename(2): a file replaces a file, a folder only an empty folder.
        if (auto target = server_->items.find(to); target != server_->items.end() && from != to) {
            if (target->second.folder != source->second.folder) return VT_E_INET_RENAME;
            for (const auto& [path, item] : server_->items)
                if (path != to && MemoryServer::sameOrBelow(path, to)) return VT_E_INET_RENAME;
        }
        std::map<std::string, MemoryServer::Item> moving;
        for (auto it = server_->items.begin(); it != server_->items.end();) {
            if (MemoryServer::sameOrBelow(it->first, to) && it->first != "/") {
                it = server_->items.erase(it);
            } else if (MemoryServer::sameOrBelow(it->first, from)) {
                moving[to + it->first.substr(from.size())] = it->second;
                it = server_->items.erase(it);
            } else {
                ++it;
            }
        }
        server_->items.insert(moving.begin(), moving.end());
        return 0;
    }
    uint64_t inetSetExtendedAttributeEx(const std::string& name, const platform::Data& value, int64_t,
                                        uint32_t) override {
        if (server_->shouldFail("setxattr")) return VT_E_INET_SETEXATTR;
        std::lock_guard<std::mutex> g(server_->lock);
        auto it = server_->items.find(MemoryServer::key(strInetRemotePathAndNameRAW));
        if (it == server_->items.end()) return VT_E_INET_SETEXATTR;
        it->second.xattrs[name] = value;
        return 0;
    }
    uint64_t inetRemoveExtendedAttributeEx(const std::string& name) override {
        if (server_->shouldFail("delxattr")) return VT_E_INET_DELXATTR;
        std::lock_guard<std::mutex> g(server_->lock);
        auto it = server_->items.find(MemoryServer::key(strInetRemotePathAndNameRAW));
        if (it == server_->items.end() || !it->second.xattrs.erase(name)) return VT_E_INET_DELXATTR;
        return 0;
    }

private:
    static platform::Dict attributesOf(const MemoryServer::Item& item) {
        return {{platform::NSFileType, item.link     ? platform::NSFileTypeSymbolicLink
                                       : item.folder ? platform::NSFileTypeDirectory
                                                     : platform::NSFileTypeRegular},
                {platform::NSFileSize, static_cast<int64_t>(item.data.size())},
                {platform::NSFileModificationDate, item.modified},
                {platform::NSFilePosixPermissions, item.permissions}};
    }

    std::shared_ptr<MemoryServer> server_;
};

}  // namespace vttest
