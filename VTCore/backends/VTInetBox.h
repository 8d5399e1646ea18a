// The Box back end (server type 12), over version 2.0 of the Box content API.
//
// Items are addressed by identifier through the site's path map (root "0"); the access
// token is the profile's password and the refresh token its certificate password (Box
// refresh tokens are good for one refresh only). Listings page through a folder's items
// with the fields the records need; uploads are multipart forms whose attributes come
// before the file; downloads follow the service's redirect to its content host, which
// never receives the token.
//
// Box keeps one item of a name in a folder: an upload onto a taken name becomes a new
// version of that file, and a rename onto a taken name moves the other file aside first
// and removes it once the rename succeeded (or moves it back when it failed).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "VTInetCloud.h"
#include "VTInetEngine.h"
#include "VTInetEngineHTTPS.h"
#include "VTInetEngineWebUploadS.h"

using VTInetEngineBox = VTInetEngine<platform::netkit::JsonComponent, VTInet>;

class VTInetBox : public VTInetCloud {
public:
    explicit VTInetBox(std::shared_ptr<VTSiteParams> params);
    ~VTInetBox() override;

    platform::netkit::JsonComponent& jsonEngine() override { return engine_; }
    std::string description() const override { return "VTInetEngineBox"; }
    // Redirects are followed only during a download (to the content host, without the token).
    void onRedirect(const std::string& location, bool* accept) override;

protected:
    VTCloudItemKeys itemKeys() const override;
    bool inetItemIsFolder(const std::string& jsonXPath) override;
    // The parent's identifier that the reply gives the item.
    std::optional<std::string> inetItemParentId(const std::string& jsonXPath) override;
    std::string rootFolderName() const override { return "All Files"; }
    void inetCompleteRecord(const std::string& jsonXPath, VTFileSystemObject& record) override;
    void inetConfigureOAuth(VTInetOAuth2& oauth) override;
    void inetProbe() override;

    uint64_t inetDirectoryEx() override;
    uint64_t inetGetPropertiesEx(VTFileSystemObjectPtr* fileSystemObject) override;
    uint64_t inetUploadEx() override;
    uint64_t inetDownloadEx() override;
    uint64_t inetCreateDirectoryEx() override;
    uint64_t inetRemoveDirectoryEx() override;
    uint64_t inetDeleteFileEx() override;
    uint64_t inetRenameEx() override;

    bool componentConnected() const override;
    void componentInterrupt() override;
    std::string componentStatusLine() const override;

private:
    std::string apiOrigin() const;
    std::string api(const std::string& pathAndQuery) const { return apiOrigin() + pathAndQuery; }
    std::string uploadOrigin() const;
    std::optional<std::string> rootFolderId() override;
    // Sends the form to the address on the upload engine; the reply is parsed into the
    // JSON engine (also a failure's).
    void sendUpload(const std::string& url, const std::string* attributes, const std::string& fileName);
    // PUTs the JSON body to the item; throws on failure.
    void putItem(bool folder, const std::string& id, const std::string& body);
    // The identifier of the item that a 409 reply names as the holder of the name.
    std::optional<std::string> conflictId();

    VTInetEngineBox engine_;
    VTInetEngineHTTPS download_;
    VTInetEngineWebUploadS upload_;
    int activeTransfer_ = 0;  // 1 download, 2 upload
    bool followRedirects_ = false;
};
