// A remote site kept in memory, and an engine that serves it: the volume's tests run
// real files through it, count every transfer and make transfers fail on demand.
#pragma once

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "VTInet.h"
#include "VTInetFactory.h"
#include "VTUtil.h"

namespace vttest {

struct MemoryServer {
    struct Item {
        bool folder = false;
        std::string data;
        platform::Date modified{std::chrono::seconds(1400000000)};
        int permissions = 0644;
    };

    mutable std::mutex lock;
    std::map<std::string, Item> items{{"/", Item{true, {}, platform::Date{std::chrono::seconds(1400000000)}, 0755}}};
    std::atomic<int> uploads{0}, downloads{0}, listings{0}, properties{0}, setProperties{0};
    std::atomic<bool> failUploads{false}, failDownloads{false};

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

protected:
    uint64_t inetConnectEx() override { return 0; }
    uint64_t inetDisconnectEx() override { return 0; }

    uint64_t inetDirectoryEx() override {
        ++server_->listings;
        std::lock_guard<std::mutex> g(server_->lock);
        const std::string folder = MemoryServer::key(strInetRemotePathAndNameRAW);
        const std::string prefix = folder == "/" ? "/" : folder + "/";
        for (const auto& [path, item] : server_->items) {
            if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
            std::string name = path.substr(prefix.size());
            if (name.find('/') != std::string::npos) continue;
            filesysNamesCache.push_back(name);
            filesysObjectsCache.push_back(VTFileSystemObject::create(
                attributesOf(item), VTUTIL_AddSlash(strInetVolumePathAndName) + name,
                VTUTIL_AddSlash(strInetLocalCachePathAndName) + name, path));
        }
        return 0;
    }
    uint64_t inetGetPropertiesEx(VTFileSystemObjectPtr* out) override {
        ++server_->properties;
        std::lock_guard<std::mutex> g(server_->lock);
        auto it = server_->items.find(MemoryServer::key(strInetRemotePathAndNameRAW));
        if (it != server_->items.end())
            *out = VTFileSystemObject::create(attributesOf(it->second), strInetVolumePathAndName,
                                              strInetLocalCachePathAndName, it->first);
        return 0;
    }
    uint64_t inetUploadEx() override {
        ++server_->uploads;
        if (server_->failUploads) return VT_E_INET_UPLOAD;
        std::ifstream in(strInetLocalCachePathAndName, std::ios::binary);
        if (!in) return VT_E_INET_UPLOAD;
        std::string data((std::istreambuf_iterator<char>(in)), {});
        std::lock_guard<std::mutex> g(server_->lock);
        auto& item = server_->items[MemoryServer::key(strInetRemotePathAndNameRAW)];
        item.folder = false;
        item.data = std::move(data);
        item.modified = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
        return 0;
    }
    uint64_t inetDownloadEx() override {
        ++server_->downloads;
        if (server_->failDownloads) return VT_E_INET_DOWNLOAD;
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
        std::lock_guard<std::mutex> g(server_->lock);
        auto it = server_->items.find(MemoryServer::key(strInetRemotePathAndNameRAW));
        if (it == server_->items.end()) return VT_E_INET_SETPROP;
        if (auto size = attributes.find(platform::NSFileSize); size != attributes.end())
            it->second.data.resize(static_cast<size_t>(size->second.longLongValue()));
        return 0;
    }
    uint64_t inetCreateDirectoryEx() override {
        server_->putFolder(strInetRemotePathAndNameRAW);
        return 0;
    }
    uint64_t inetRemoveDirectoryEx() override {
        std::lock_guard<std::mutex> g(server_->lock);
        return server_->items.erase(MemoryServer::key(strInetRemotePathAndNameRAW)) ? uint64_t(0) : uint64_t(VT_E_INET_RMDIR);
    }
    uint64_t inetDeleteFileEx() override {
        std::lock_guard<std::mutex> g(server_->lock);
        server_->items.erase(MemoryServer::key(strInetRemotePathAndNameRAW));
        return 0;
    }
    uint64_t inetRenameEx() override {
        std::lock_guard<std::mutex> g(server_->lock);
        auto it = server_->items.find(MemoryServer::key(strInetRemotePathAndNameRAW));
        if (it == server_->items.end()) return VT_E_INET_RENAME;
        server_->items[MemoryServer::key(strInetDestRemotePathAndNameRAW)] = it->second;
        server_->items.erase(it);
        return 0;
    }

private:
    static platform::Dict attributesOf(const MemoryServer::Item& item) {
        return {{platform::NSFileType, item.folder ? platform::NSFileTypeDirectory : platform::NSFileTypeRegular},
                {platform::NSFileSize, static_cast<int64_t>(item.data.size())},
                {platform::NSFileModificationDate, item.modified},
                {platform::NSFilePosixPermissions, item.permissions}};
    }

    std::shared_ptr<MemoryServer> server_;
};

}  // namespace vttest
