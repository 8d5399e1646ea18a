// The OneDrive for Business back end (server type 11): the Files API version 1.0 on the
// tenant's own site host, every request below "https://<host>[:port]/_api/v1.0/me/".
//
// Items are addressed by identifier through the site's path map (root "root", the
// service's alias of the drive's root folder). The access token is the profile's password
// and the refresh token its certificate password; a refresh sends no client secret (the
// client is a public one). A connection never counts as made: every connect asks the
// service for the drive first. Requests always go over TLS, whatever the profile's TLS
// mode says, since each one carries the bearer token.
//
// Uploads stream the local cache file and enter the new identifier in the map. Downloads
// follow the service's redirect to its content host, which never receives the token. A
// rename or move is one PATCH carrying the new name and folder, with "If-Match: *" (as
// for deletes). The service refuses a name that is taken (409): a file that holds it is
// moved aside first and deleted once the rename succeeded (or given its name back when the
// rename failed).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "VTInetCloud.h"
#include "VTInetEngine.h"
#include "VTInetEngineHTTPS.h"

using VTInetEngineSkyDrivePro = VTInetEngine<platform::netkit::JsonComponent, VTInet>;

class VTInetSkyDrivePro : public VTInetCloud {
public:
    explicit VTInetSkyDrivePro(std::shared_ptr<VTSiteParams> params);
    ~VTInetSkyDrivePro() override;

    platform::netkit::JsonComponent& jsonEngine() override { return engine_; }
    std::string description() const override { return "VTInetEngineSkyDrivePro"; }
    void onRedirect(const std::string& location, bool* accept) override;

    // "https://host[:port]" of the profile: the host field up to its first "/" (without a
    // scheme written in front of it), the port unless it is 443.
    std::string getBaseUrl() const;
    // The address of an endpoint below the base address's "/_api/v1.0/me/".
    std::string getRequestUrlWithEndpoint(const std::string& endpoint) const;
    // Whether the address lies below "/_api/" on the base address's host and port.
    bool isApiAddress(const std::string& url) const;

protected:
    VTCloudItemKeys itemKeys() const override;
    bool inetItemIsFolder(const std::string& jsonXPath) override;
    // The parent's identifier that the reply gives the item.
    std::optional<std::string> inetItemParentId(const std::string& jsonXPath) override;
    std::string inetItemName(const std::string& jsonXPath) override;
    void inetConfigureOAuth(VTInetOAuth2& oauth) override;
    void inetProbe() override;
    // Probes on every call: the engine never counts as connected.
    uint64_t inetConnectEx() override;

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
    // "Files/<id>" with the identifier encoded as one path segment.
    static std::string itemEndpoint(const std::string& files, const std::string& id);
    // The identifier of the folder at the raw path ("root" for the root), learnt from its
    // parent's listing when missing.
    std::optional<std::string> rootFolderId() override;
    // Sends one request with "If-Match: *" added to the other headers, which are put back
    // afterwards whether it succeeded or not.
    void requestIfMatch(const std::string& method, const std::string& url, const std::string& body = "",
                        const std::string& contentType = "");
    // PATCHes the item with the JSON body; throws on failure.
    void patchItem(const std::string& id, const std::string& body);

    // Readies the transfer engine for one download or upload: the HTTP settings and the
    // authorization.
    void prepareTransfer();

    VTInetEngineSkyDrivePro engine_;
    VTInetEngineHTTPS transfer_;  // downloads and uploads
    bool transferActive_ = false;
};
