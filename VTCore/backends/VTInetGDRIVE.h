// The Google Drive back end (server type 7), over version 2 of the Drive REST API.
//
// Items are addressed by identifier through the site's path map (root "root"); tokens
// live in the profile's user name ("<access>|<refresh>") and are refreshed through the
// OAuth component. Every request carries the token in its Authorization header, never in
// its query.
//
// Google documents have no content of their own: they are listed as files named with an
// extension of their type ("Budget.gsheet") whose content is a one-line link text that
// the application opens in the browser. A listing writes that text into the site cache
// only where no cache file exists yet; a download writes it into the file it is given.
//
// Drive keeps several items of one title in a folder: a rename onto an existing name
// removes the item it replaced, as a rename on a file system does.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "VTInetCloud.h"
#include "VTInetEngine.h"
#include "VTInetEngineHTTPS.h"

using VTInetEngineGDRIVE = VTInetEngine<platform::netkit::JsonComponent, VTInet>;

class VTInetGDRIVE : public VTInetCloud {
public:
    explicit VTInetGDRIVE(std::shared_ptr<VTSiteParams> params);
    ~VTInetGDRIVE() override;

    platform::netkit::JsonComponent& jsonEngine() override { return engine_; }
    std::string description() const override { return "VTInetEngineGDRIVE"; }

    // The extension of a Google document type ("gsheet"), or "" for other types.
    static std::string googleExtension(const std::string& mimeType);
    // Whether the name ends in "." and the extension of a Google document type.
    static bool isGoogleDoc(const std::string& name);
    // The link text of a Google document: {"url": "<address>", "resource_id": "spreadsheet:<id>"}.
    static std::string linkText(const std::string& alternateLink, const std::string& id);

protected:
    VTCloudItemKeys itemKeys() const override;
    bool inetItemIsFolder(const std::string& jsonXPath) override;
    // An item may lie in several folders: one of its parents must be the listed folder.
    bool inetItemIsInListedFolder(const std::string& jsonXPath, const std::string& folderId) override;
    std::string inetChildName(const std::string& jsonXPath, const std::string& name) override;
    void inetCompleteRecord(const std::string& jsonXPath, VTFileSystemObject& record) override;
    void inetConfigureOAuth(VTInetOAuth2& oauth) override;
    void inetProbe() override;
    bool failsConnectOnProbeFailure() const override { return true; }
    std::string probeFailureLine() const override { return "Failed to connect to server, Error: %@"; }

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
    // "https://host[:port]" of the API, from the profile.
    std::string apiOrigin() const;
    std::string api(const std::string& pathAndQuery) const { return apiOrigin() + pathAndQuery; }
    // The identifier of the folder at the raw path ("root" for the root), learnt from its
    // parent's listing when missing.
    std::optional<std::string> rootFolderId() override;
    // Readies the transfer engine: the authorization and the further header lines.
    void prepareTransfer(const std::string& headers);
    // Deletes the item (a 2xx reply is success).
    void deleteItem(const std::string& id);

    VTInetEngineGDRIVE engine_;
    VTInetEngineHTTPS transfer_;  // uploads and downloads
    bool transferActive_ = false;
};
