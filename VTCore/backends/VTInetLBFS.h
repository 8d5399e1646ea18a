// The local-folder back end (server type 99): serves the folder
// "~/vantora_test_folder/LBFS/" as if it were a remote server, so that the helper and the
// operation template run without a network. Every hook maps onto file-manager or POSIX
// calls on a path below that root folder; no network component is driven.
//
// Local paths: the root joined with the item's volume path. A volume path is checked
// before it is joined: empty and "." components are dropped, and a path with a ".."
// component or a NUL byte is refused, so no operation ever reaches outside the root.
// Rename and hard link map both of their paths the same way.
//
// Failures of local calls answer 65535 (the extended-attribute hooks 1213 and 1217) with
// the errno value and its description as the sub-error. Replacing an item never leaves it
// half-written: an upload (and a download into the caller's file) copies to a temporary
// name in the same folder and renames it over the item only once the copy is complete.
// Such copies that a process left when it ended mid-way are removed from the whole root
// folder at the process's first connection to it, before any upload of its own.
//
// One thread at a time, like every engine; several engines of a site may work on the same
// root folder, with no coordination beyond the file system's own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "VTInet.h"
#include "platform/foundation/FileManager.h"

class VTInetLBFS : public VTInet {
public:
    explicit VTInetLBFS(std::shared_ptr<VTSiteParams> params);
    ~VTInetLBFS() override;

    std::string description() const override { return "VTInet(LBFS)"; }

    // Links the existing item (first volume path) under a new name (second volume path).
    // Called directly by the helper's volume, outside the operation template.
    uint64_t inetLinkItem(const std::string& path, const std::string& otherPath) override;

    // The local path of a volume path below the root, or none when the path could leave
    // the root (a ".." component or a NUL byte).
    virtual std::optional<std::string> localPathForVolumePath(const std::string& volumePath) const;

    // The process's shared file manager.
    platform::FileManager& fm;
    // The root folder, with a trailing "/": "~/vantora_test_folder/LBFS/" with "~" expanded.
    std::string localRootPath_;
    // The error of the last failed local call where a hook records one; none at first.
    std::error_code pLastError;

protected:
    uint64_t inetConnectEx() override;
    uint64_t inetDisconnectEx() override;
    uint64_t inetDirectoryEx() override;
    uint64_t inetUploadEx() override;
    uint64_t inetDownloadEx() override;
    uint64_t inetCreateDirectoryEx() override;
    uint64_t inetRemoveDirectoryEx() override;
    uint64_t inetDeleteFileEx() override;
    uint64_t inetRenameEx() override;
    uint64_t inetGetPropertiesEx(VTFileSystemObjectPtr* fileSystemObject) override;
    uint64_t inetSetPropertiesEx(const platform::Dict& attributes) override;
    uint64_t inetRemoveExtendedAttributeEx(const std::string& name) override;
    uint64_t inetSetExtendedAttributeEx(const std::string& name, const platform::Data& value, int64_t position,
                                        uint32_t options) override;
    std::string inetClassName() const override { return "VTInetLBFS"; }

private:
    // The log prefix of a hook: "VTInet(LBFS):inetUpload:" and so on.
    std::string hookPrefix(const char* hook) const;
    // Sets the sub-error to a POSIX error number and its description.
    void setPosixSubError(int code);
    // A failed local call: records the error number as the last error and the sub-error,
    // and answers the hook's result.
    uint64_t posixFailure(int code, uint64_t result = VT_E_NOTIMPL);
    // Maps the current item's volume path and stores the local path in the raw path
    // field; on a refused path records EINVAL and answers none.
    std::optional<std::string> mapCurrentItem();
    // Records a refused volume path (EINVAL) and logs it.
    void refusePath(const std::string& volumePath);
    // The volume path of the rename destination, worked back from its raw server path.
    std::string destinationVolumePath() const;
};
