// A remote access engine whose hooks follow a script: it counts every hook call,
// answers the results it is told to, and keeps a small tree of items in memory.
// Tests of the engine template, the record cache, the pool and the volume run on it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VTInet.h"
#include "VTUtil.h"

namespace vttest {

class ScriptedInet : public VTInet {
public:
    using VTInet::VTInet;
    ~ScriptedInet() override { shutdown(); }

    // What the hook saw: the template's path fields when it was called.
    struct Seen {
        std::string volume, raw, enc, local, destRaw, destEnc;
    };

    // Results per hook name ("connect", "directory", "upload", ...): each call takes the
    // next result of the list; when the list is used up the hook answers 0.
    std::map<std::string, std::vector<uint64_t>> results;
    std::map<std::string, int> calls;
    std::map<std::string, Seen> seen;
    // Runs inside every hook call after it was counted (nested calls, interrupts, throws).
    std::function<void(const std::string& hook)> during;
    std::string lastReply;  // what inetLastReply answers
    bool connected = false;

    // The listing: name and, for a link, its target.
    std::vector<std::pair<std::string, std::optional<std::string>>> entries;
    // Properties by raw server path.
    std::map<std::string, platform::Dict> items;

    std::string inetLastReply() override { return lastReply; }

protected:
    uint64_t step(const std::string& hook) {
        ++calls[hook];
        seen[hook] = {strInetVolumePathAndName, strInetRemotePathAndNameRAW, strInetRemotePathAndNameENC,
                      strInetLocalCachePathAndName, strInetDestRemotePathAndNameRAW,
                      strInetDestRemotePathAndNameENC};
        if (during) during(hook);
        auto& list = results[hook];
        if (list.empty()) return 0;
        uint64_t r = list.front();
        list.erase(list.begin());
        return r;
    }

    uint64_t inetConnectEx() override {
        uint64_t r = step("connect");
        if (r == 0) connected = true;
        return r;
    }
    uint64_t inetDisconnectEx() override {
        connected = false;
        return step("disconnect");
    }
    uint64_t inetDirectoryEx() override {
        uint64_t r = step("directory");
        if (r != 0) return r;
        for (const auto& [name, target] : entries) {
            filesysNamesCache.push_back(name);
            std::string volume = VTUTIL_AddSlash(strInetVolumePathAndName) + name;
            auto record = VTFileSystemObject::create(platform::Dict{{platform::NSFileType, platform::NSFileTypeRegular}},
                                                     volume, strInetLocalCachePathAndName + "/" + name,
                                                     strInetCurrentRemotePath + name);
            record->strLinkDestPathAndName = target;
            filesysObjectsCache.push_back(record);
        }
        return 0;
    }
    uint64_t inetUploadEx() override { return step("upload"); }
    uint64_t inetDownloadEx() override { return step("download"); }
    uint64_t inetCreateDirectoryEx() override { return step("mkdir"); }
    uint64_t inetRemoveDirectoryEx() override { return step("rmdir"); }
    uint64_t inetDeleteFileEx() override { return step("delete"); }
    uint64_t inetRenameEx() override { return step("rename"); }
    uint64_t inetGetPropertiesEx(VTFileSystemObjectPtr* out) override {
        uint64_t r = step("properties");
        auto it = items.find(strInetRemotePathAndNameRAW);
        if (r == 0 && it != items.end())
            *out = VTFileSystemObject::create(it->second, strInetVolumePathAndName, strInetLocalCachePathAndName,
                                              strInetRemotePathAndNameRAW);
        return r;
    }
    uint64_t inetSetPropertiesEx(const platform::Dict&) override { return step("setprops"); }
    bool componentConnected() const override { return connected; }
};

}  // namespace vttest
