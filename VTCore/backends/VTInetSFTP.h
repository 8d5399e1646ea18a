// The SFTP back end: sites of server type 4.
//
// The back end drives one SFTP component of the network kit (VTInetEngineSFTP), which
// passes its events on to the back end; the back end turns each listing entry into a
// record, answers keyboard-interactive prompts with the site password and judges the
// server's host key. The operation template hands every hook the item's raw server path
// (the profile's remote folder joined with the volume path).
//
// The component lives from the back end's creation until a disconnect or a failed
// connect; the next connect makes a new one. At every sign-in the profile's remote
// folder (shared by every engine of the site) becomes the configured folder in the
// server's canonical form, written once; a folder that cannot be entered fails the
// connect with VT_E_INET_CWD and leaves the profile as it was.
//
// Host keys: the key must be the one in ~/.ssh/known_hosts (of our own home-folder
// lookup) for the host. A changed key, or a key of another type, is refused. For an
// unknown host the installed alert presenter is asked (the helper's non-interactive one
// answers no); an accepted key is recorded.
//
// Names: at SFTP version 3 with the profile's UTF-8 switch off, names are ASCII: listing
// entries with other bytes are skipped and logged, and a request naming such a path is
// refused; nothing is ever substituted.
//
// One thread at a time, like every engine; inetCancel may come from another thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "VTInet.h"
#include "VTInetEngine.h"
#include "platform/netkit/SftpComponent.h"

class VTInetSFTP;

// The kit's SFTP component with its events passed on to the owning back end
// (VTInetEngine.h). pParent does not keep the owner alive: the owner owns the component.
class VTInetEngineSFTP : public VTInetEngine<platform::netkit::SftpComponent, VTInetSFTP> {
public:
    explicit VTInetEngineSFTP(VTInetSFTP* parent) : VTInetEngine(parent) {}

    // The SFTP version in use: first the one asked for, then the one agreed; 0 until the
    // first connect.
    int iProtoVersion = 0;

    // Version 3: UTF-8 when the owner's bFeatCanUTF8 is set, else ASCII; other versions UTF-8.
    int innerGetCodePage() const override;
};

class VTInetSFTP : public VTInet {
public:
    explicit VTInetSFTP(std::shared_ptr<VTSiteParams> params);
    ~VTInetSFTP() override;

    // The component, or null between a disconnect and the next connect.
    VTInetEngineSFTP* getEngine() { return engine.get(); }

    // ---- Events of the component (on the thread inside its call) ----
    // One listing entry: one record in the working lists, unless its name cannot be a
    // file name here.
    void onDirList(const platform::netkit::SftpFileInfo& entry);
    void onSSHKeyboardInteractive(const std::string& name, const std::string& instructions, const std::string& prompt,
                                  std::string& response, bool echoResponse);
    void onSSHServerAuthentication(const std::string& hostKey, const std::string& fingerprint,
                                   const std::string& keyAlgorithm, const std::string& known, bool& accept);
    void onSSHCustomAuth(const std::string& packet);

    // The base rule, then: a failure whose text says "no such file" is not retried,
    // unless it also says "non-socket".
    bool inetShouldRetryEx(uint64_t result) override;
    // The status code and text of the failure the last hook reported (the component may
    // be gone since).
    int GetLastReplyCode() override { return lastErrorCode_; }
    std::string inetLastReply() override { return lastErrorText_; }

    // The known-hosts file: ~/.ssh/known_hosts of our home-folder lookup.
    static std::string knownHostsFile();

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

    bool componentConnected() const override { return engine && engine->connected(); }
    void componentInterrupt() override;
    // Keeps the component's error number and text of a failed hook for the retry rule.
    void inetHookFailed(const std::exception& e) override;

private:
    // Makes the profile's configured folder the session's folder and records it in the
    // profile (one write); VT_E_INET_CWD when it cannot be entered.
    uint64_t enterRemoteFolder();
    // Replaces (or drops, with null) the component; guarded against inetCancel.
    void setEngine(std::unique_ptr<VTInetEngineSFTP> made);
    // The sub-error of a failure.
    void noteFailure(const std::exception& e);
    // Rename over an existing item: the item goes aside, the source takes its name, the
    // aside copy is removed; on failure everything goes back. False when it does not
    // apply (no such target, or a file and a folder).
    bool renameOver(const std::string& from, const std::string& to);
    // The volume path of a child of the folder being listed.
    std::string childVolumePath(const std::string& name) const;

    std::unique_ptr<VTInetEngineSFTP> engine;
    // Guards the replacement of engine against inetCancel's interrupt from another thread.
    mutable std::mutex engineLock_;
    int lastErrorCode_ = 0;
    std::string lastErrorText_;
};
