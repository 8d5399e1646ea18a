// The remote access engine: one connection to one remote site.
//
// Every public file operation is a template method: it refuses re-entry (a nested call
// on a busy engine answers VT_E_INET_BUSY), calls the back end's connect hook, maps the
// volume path to the server's raw and encoded paths and the local cache path, calls the
// back end's hook of the same name with the suffix "Ex", and retries a failed hook,
// disconnecting in between, as far as the retry rule and the profile's retry count
// allow. Back ends only fill the hooks.
//
// An engine has no lock of its own and is used by one thread at a time; the helper's
// pool marks an engine in use by holding the lock every VTErrorHandler carries.
// Release-time work (the disconnect) runs in the most-derived class: each back end's
// destructor calls shutdown().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "VTErrorHandler.h"
#include "VTFileSystemObject.h"
#include "platform/foundation/Value.h"

class VTSiteParams;

class VTInet : public VTErrorHandler {
public:
    explicit VTInet(std::shared_ptr<VTSiteParams> params);
    ~VTInet() override;

    // ---- Public operations: each answers a result code (0 success) and stores it in
    // the error record (but inetDisconnect). Volume paths begin with "/"; "" or "/" is
    // the root of the volume.
    uint64_t inetConnect();
    uint64_t inetDisconnect();
    uint64_t inetDirectory(const std::string& path, std::vector<std::string>* arrayOfEntries,
                           std::vector<VTFileSystemObjectPtr>* arrayOfObjects);
    uint64_t inetUpload(const std::string& path, const std::string& localFile);
    uint64_t inetDownload(const std::string& path, const std::string& localFile);
    uint64_t inetCreateDirectory(const std::string& path);
    uint64_t inetRemoveDirectory(const std::string& path);
    uint64_t inetDeleteFile(const std::string& path);
    uint64_t inetRename(const std::string& path, const std::string& toDestination);
    // Result 0 with no record means that the item does not exist.
    uint64_t inetGetProperties(const std::string& path, VTFileSystemObjectPtr* fileSystemObject);
    uint64_t inetSetProperties(const std::string& path, const platform::Dict& attributes);
    uint64_t inetRemoveExtendedAttribute(const std::string& name, const std::string& ofItemAtPath);
    uint64_t inetSetExtendedAttribute(const std::string& name, const std::string& ofItemAtPath,
                                      const platform::Data& value, int64_t position, uint32_t options);
    // Not a template operation: the base answers 65535 without a log line.
    virtual uint64_t inetLinkItem(const std::string& path, const std::string& otherPath);
    // Cancels the operation in progress (or the next one); always answers 1.
    uint64_t inetInterrupt();

    // Copies the other engine's cookies into this engine's component.
    virtual void inetCopyCookies(VTInet& other);
    // Hands back a copy of the sub-error text; answers 0.
    uint64_t inetGetLastErrorMsg(std::string* message);
    // The reply code and text of the last exchange, by server type.
    virtual int GetLastReplyCode();
    virtual std::string inetLastReply();
    // Whether a failed hook is tried again.
    virtual bool inetShouldRetryEx(uint64_t result);
    // The path rules: fills the raw and encoded server paths and the local cache path
    // for the volume path, and answers the volume path to work on.
    std::string inetPreprocessVolumePathAndNameEx(const std::string& path, bool resolveLink = false);
    uint64_t inetTransferStatus(int64_t* currentBytes, int64_t* totalBytes, int64_t* percentComplete);

    // The class name; back ends answer a fixed text.
    virtual std::string description() const;

    // ---- Fields (one thread at a time, see above).
    std::shared_ptr<VTSiteParams> siteParams;
    std::vector<std::string> filesysNamesCache;
    std::vector<VTFileSystemObjectPtr> filesysObjectsCache;
    platform::Date dtLastActivity;
    VTFileSystemObjectPtr pFileSystemObject;
    std::atomic<bool> bCancelOperation{false};
    bool bIAmBusy = false;
    std::string strInetCurrentRemotePath;
    std::string strInetRemotePathAndNameENC;
    std::string strInetRemotePathAndNameRAW;
    std::string strInetDestRemotePathAndNameENC;
    std::string strInetDestRemotePathAndNameRAW;
    std::string strInetLocalCachePathAndName;
    std::string strInetVolumePathAndName;
    std::string strInetLogPrefix;
    bool bFtpIsInMLST = false, bFtpIsInMLSD = false, bFtpIsInFEAT = false, bFtpDidDoFEAT = false;
    bool bFtpFeatCanMLST = false, bFtpFeatCanMLSD = false, bFtpFeatCanSIZE = false;
    bool bFtpFeatCanDQTA = false, bFtpFeatCanMDTM = false, bFtpFeatCanMFMT = false, bFtpFeatCanMFCT = false;
    bool bFeatCanUTF8 = false;
    bool bIsConnecting = false;
    bool bFoundResource = false;
    std::string strInetAccountName;
    int64_t ullInetDiskQuota = 0;
    int64_t ullInetDiskQuotaUsed = 0;
    bool bAuthSchemeSupported = false;
    int64_t llCurrentBytes = 0;
    int64_t llTotalBytes = 0;
    int64_t iPercentComplete = 0;
    std::vector<std::string> knownServerTypes{"Oracle-Application-Server"};

protected:
    // ---- Hooks. The defaults write "<hook>(<description>) not implemented" at the fatal
    // level and answer 65535.
    virtual uint64_t inetConnectEx();
    virtual uint64_t inetDisconnectEx();
    virtual uint64_t inetDirectoryEx();
    virtual uint64_t inetUploadEx();
    virtual uint64_t inetDownloadEx();
    virtual uint64_t inetCreateDirectoryEx();
    virtual uint64_t inetRemoveDirectoryEx();
    virtual uint64_t inetDeleteFileEx();
    virtual uint64_t inetRenameEx();
    virtual uint64_t inetGetPropertiesEx(VTFileSystemObjectPtr* fileSystemObject);
    virtual uint64_t inetSetPropertiesEx(const platform::Dict& attributes);
    virtual uint64_t inetRemoveExtendedAttributeEx(const std::string& name);
    virtual uint64_t inetSetExtendedAttributeEx(const std::string& name, const platform::Data& value,
                                                int64_t position, uint32_t options);

    // ---- The network component, seen from the base. Back ends that drive one override
    // these; the defaults describe an engine without a component.
    // True while the component reports itself connected.
    virtual bool componentConnected() const { return false; }
    // Interrupts a blocking call of the component, when it can be interrupted.
    virtual void componentInterrupt() {}
    // The component's last reply (FTP), last error code and text (SFTP) and HTTP status line.
    virtual std::string componentLastReply() const { return {}; }
    virtual int componentLastErrorCode() const { return 0; }
    virtual std::string componentLastErrorText() const { return {}; }
    virtual std::string componentStatusLine() const { return {}; }
    // The component's cookies (name, value), first to last, and adding one.
    virtual std::vector<std::pair<std::string, std::string>> componentCookies() const { return {}; }
    virtual void componentAddCookie(const std::string& name, const std::string& value) {
        (void)name;
        (void)value;
    }
    // Writes the protocol exchange of the last call to the trace (when the profile asks).
    virtual void inetDumpProtocolSpecifics() {}

    // Back-end destructors call this first: it runs the public disconnect while the
    // most-derived object still exists.
    void shutdown();

private:
    struct Operation;
    uint64_t runOperation(const Operation& op);
    uint64_t finishOperation(uint64_t result);
    // Records the server path of every listed link and gives the link its target's
    // attributes; forgets links whose items are no longer links.
    void resolveListedLinks();
    std::string siteCachePath() const;

    bool shutDown_ = false;
};
