// The Dropbox back end (server type 9): the service's Core API version 1, items
// addressed by their paths below the "dropbox" root, so no path-to-identifier map.
//
// Tokens live in the profile as user name "<access>|<refresh>" and password
// "Bearer <access>". A refused token empties only the access token: the next connect
// refreshes with the stored refresh token, and only a refused refresh asks for a new
// sign-in. Files up to kSingleUploadLimit bytes are uploaded in one request streamed
// from disk; larger ones in pieces of kPieceSize bytes, one piece in memory at a time.
// The one-request upload and the commit get four times the command time-out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "VTInetCloud.h"
#include "VTInetEngine.h"

class VTInetDropBox : public VTInetCloud {
public:
    static constexpr int64_t kSingleUploadLimit = 152043520;
    static constexpr int64_t kPieceSize = 4096000;
    // Folders of up to this many items list in one request.
    static constexpr int kListLimit = 25000;

    explicit VTInetDropBox(std::shared_ptr<VTSiteParams> params);
    ~VTInetDropBox() override;

    std::string description() const override { return "VTInetEngineDropBox"; }
    platform::netkit::JsonComponent& jsonEngine() override { return engine_; }

    // Tests: smaller upload limits (0 for both: the real ones).
    static void setUploadLimitsForTesting(int64_t singleUploadLimit, int64_t pieceSize);

protected:
    VTCloudItemKeys itemKeys() const override;
    bool inetItemIsFolder(const std::string& jsonXPath) override;
    std::string inetItemName(const std::string& jsonXPath) override;
    // The item's path must name the listed folder as its parent (paths compared without
    // regard to ASCII case, as the service does).
    bool inetItemIsInListedFolder(const std::string& jsonXPath, const std::string& folderId) override;
    // RFC 2822 dates with a numeric zone ("Tue, 19 Jul 2011 21:55:38 +0000").
    std::optional<platform::Date> readServiceDate(const std::string& text) override;
    void inetConfigureOAuth(VTInetOAuth2& oauth) override;
    void inetProbe() override;

    uint64_t inetDirectoryEx() override;
    uint64_t inetUploadEx() override;
    uint64_t inetDownloadEx() override;
    uint64_t inetCreateDirectoryEx() override;
    uint64_t inetRemoveDirectoryEx() override;
    uint64_t inetDeleteFileEx() override;
    uint64_t inetRenameEx() override;
    uint64_t inetGetPropertiesEx(VTFileSystemObjectPtr* fileSystemObject) override;

private:
    std::string apiUrl(const std::string& path) const;
    std::string contentUrl(const std::string& path) const;
    // The remote path as the service takes it: from "/", percent-encoded but for "/".
    static std::string encodedPath(const std::string& rawPath);
    void configureTls(platform::netkit::HttpComponent& component);
    // POST /1/fileops/<op> with the query's values (names and values encoded here).
    void fileOp(const std::string& op, const std::string& query);
    // Whether a file (not a folder) is at the raw path.
    bool fileExists(const std::string& rawPath);
    void uploadInPieces(int64_t size);
    void uploadInOneRequest();

    VTInetEngine<platform::netkit::JsonComponent, VTInet> engine_;
};
