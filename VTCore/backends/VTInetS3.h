// The Amazon S3 back end: sites of server type 5.
//
// The volume shows the account's buckets as its top folders; below a bucket, object keys
// are split into folders at "/". A folder is a common key prefix or an empty folder object
// whose key ends in "/"; a rename is a copy followed by a delete, object by object. The
// engine's raw remote path is "/" + bucket + "/" + key (inetPreProcessS3URL splits it).
//
// Keys that hold an empty, "." or ".." component are never requested, and listings skip
// the entries they would make: such a key cannot be a path of the volume. Requests that
// need an object key refuse an empty one (the bucket itself).
//
// Connected: the bucket listing at connect succeeded (or, for a key limited to one bucket
// that may not list the buckets, that bucket answered), and the engine was not
// disconnected since.
//
// One thread at a time, like every engine.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VTInet.h"
#include "VTInetEngine.h"
#include "platform/netkit/S3Component.h"

class VTInetS3;

// The kit's S3 component with its events passed on to the owning back end (VTInetEngine.h),
// and the two events of its own: bucket and prefix lists.
class VTInetEngineS3 : public VTInetEngine<platform::netkit::S3Component, VTInetS3> {
public:
    explicit VTInetEngineS3(VTInetS3* parent) : VTInetEngine(parent) {}

    // True while a property request runs: bucket-list events are then ignored.
    bool bInGetProperties = false;
    // The common prefixes of the listing in progress, each once, in the order received.
    std::vector<std::string> arrayOfFolders;

    void onBucketList(const std::string& bucketName, const std::string& creationDate, const std::string& ownerId,
                      const std::string& ownerName) override;
    void onPrefixList(const std::string& prefix, const std::string& otherData) override;
};

class VTInetS3 : public VTInet {
public:
    explicit VTInetS3(std::shared_ptr<VTSiteParams> params);
    ~VTInetS3() override;

    std::string description() const override { return "VTInetS3"; }
    VTInetEngineS3& getEngine() { return *engine; }

    // Splits a raw remote path: sets the component's bucket and object prefix and answers
    // the key. "/photos/2015/a.jpg" gives bucket photos and key 2015/a.jpg; "/photos/2015/"
    // the key 2015/; "/photos" and "/photos/" an empty key; "/" and "" leave both empty.
    std::string inetPreProcessS3URL(const std::string& path);

    // Events of the component.
    void onBucketList(const std::string& bucketName, const std::string& creationDate, const std::string& ownerId,
                      const std::string& ownerName);
    void onPrefixList(const std::string& prefix, const std::string& otherData);

    // The component's status code (HTTP/1.1 and HTTP/2 alike) and status line.
    int GetLastReplyCode() override;
    std::string inetLastReply() override;
    bool inetShouldRetryEx(uint64_t result) override;

    // Tests only: component settings applied at every connect ("SSLCAFile=<pem>" to trust a
    // test authority, "MaxKeys=3", "SimpleUploadLimit=1024", ...). Certificate checking
    // itself is never switched off.
    static void setComponentConfigForTesting(const std::vector<std::string>& settings);

    // The endpoint of a profile's host field: scheme and path removed ("https://h:9000/x"
    // gives "h:9000" less its port, "h").
    static std::string endpointHost(const std::string& hostField);
    // True for a key that may name an object: not empty, and no empty, "." or ".."
    // component (a folder key's one trailing "/" aside).
    static bool isRequestableKey(const std::string& key);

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

    bool componentConnected() const override { return bConnected_; }
    void componentInterrupt() override;
    std::string componentStatusLine() const override;
    using VTInet::inetDumpProtocolSpecifics;
    void inetDumpProtocolSpecifics() override;
    std::string inetClassName() const override { return "VTInetS3"; }
    // A refused signature or key, or no answer at all, ends the connection.
    void inetHookFailed(const std::exception& e) override;

private:
    // The volume path of a child of the engine's current item.
    std::string childVolumePath(const std::string& name) const;
    // Lists every page of the component's bucket under its prefix, calling each for each
    // object; the marker must advance from page to page, else the listing fails.
    void forEachObjectPage(const std::function<void(const std::vector<platform::netkit::S3Object>&)>& each);
    VTFileSystemObjectPtr recordFor(const std::string& volumePath, const std::string& localPath,
                                    const std::string& remotePath, platform::Date date, uint64_t size, bool folder);
    // Moves one object: copy to the destination bucket and key, then delete the source.
    void moveObject(const std::string& fromBucket, const std::string& fromKey, uint64_t size,
                    const std::string& toBucket, const std::string& toKey);

    std::unique_ptr<VTInetEngineS3> engine;
    bool bConnected_ = false;
    bool bListingBuckets_ = false;
};
