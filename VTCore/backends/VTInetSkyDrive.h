// The OneDrive back end (server type 10) for personal accounts, over version 5.0 of the
// Live REST API.
//
// Items are addressed by identifier through the site's path map, whose root entries
// hold the service's alias "me/skydrive" until a connect probe has read the root
// folder's own identifier. The access token is the profile's password and the refresh
// token its certificate password. Every request carries the token in its Authorization
// header (the service also takes it as an access_token query value, which would put it
// into addresses: it is never sent that way). Downloads follow the service's redirect to
// its content host, which never receives the token.
//
// The engine counts as connected only once a probe succeeded: a probe that fails for
// another reason than a refused token leaves the connect answering 0, and the next
// operation probes again.
//
// OneDrive keeps one item of a name in a folder. A rename onto a taken name moves the
// file holding it aside first and deletes it once the rename succeeded (or gives it its
// name back when the rename failed). A move takes two requests (MOVE into the folder,
// then the new name); when the second fails the item stays in the new folder under its
// old name, and the map says so.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "VTInetCloud.h"
#include "VTInetEngine.h"
#include "VTInetEngineHTTPS.h"

using VTInetEngineSkyDrive = VTInetEngine<platform::netkit::JsonComponent, VTInet>;

class VTInetSkyDrive : public VTInetCloud {
public:
    explicit VTInetSkyDrive(std::shared_ptr<VTSiteParams> params);
    ~VTInetSkyDrive() override;

    platform::netkit::JsonComponent& jsonEngine() override { return engine_; }
    std::string description() const override { return "VTInetEngineSkyDrive"; }
    // Redirects are followed only during a download (to the content host, without the token).
    void onRedirect(const std::string& location, bool* accept) override;

    // The service's alias of the root folder, the root entries of the map until a probe
    // has read the root's identifier.
    static constexpr const char* kRootAlias = "me/skydrive";
    // The connected mark's value.
    static constexpr const char* kConnectedMark = "OneDrive";
    const std::string& baseURI() const { return strBaseURI_; }
    const std::string& rootFolderID() const { return strRootFolderID_; }

protected:
    VTCloudItemKeys itemKeys() const override;
    bool inetItemIsFolder(const std::string& jsonXPath) override;
    std::string inetItemName(const std::string& jsonXPath) override;
    void inetConfigureOAuth(VTInetOAuth2& oauth) override;
    void inetProbe() override;

    uint64_t inetConnectEx() override;
    uint64_t inetDisconnectEx() override;
    uint64_t inetDirectoryEx() override;
    uint64_t inetGetPropertiesEx(VTFileSystemObjectPtr* fileSystemObject) override;
    uint64_t inetUploadEx() override;
    uint64_t inetDownloadEx() override;
    uint64_t inetCreateDirectoryEx() override;
    uint64_t inetRemoveDirectoryEx() override;
    uint64_t inetDeleteFileEx() override;
    uint64_t inetRenameEx() override;

    // The trace of the last exchange of the JSON engine (after every hook; a transfer's
    // own exchange is written when it ends).
    using VTInetCloud::inetDumpProtocolSpecifics;
    void inetDumpProtocolSpecifics() override { inetDumpProtocolSpecifics(engine_); }

    bool componentConnected() const override;
    void componentInterrupt() override;
    std::string componentStatusLine() const override;

private:
    // "https://host[:port]" of the API, from the profile.
    std::string apiOrigin() const;
    // The address of /v5.0/<id><rest>, the identifier encoded one path segment at a time.
    std::string itemUrl(const std::string& id, const std::string& rest = "") const;
    // The identifier of the folder at the raw path, learnt from its parent's listing when
    // missing.
    // Sends a JSON body to the item (PUT for a new name, MOVE for a new folder) and
    // answers the identifier the reply names.
    std::string changeItem(const std::string& method, const std::string& id, const std::string& member,
                           const std::string& value);
    // Runs step, which gives the item movingId the destination's name. When the service
    // refuses it because a file holds that name and the item is a file too, that file is
    // moved aside, step runs again, and the file is then deleted (or gets its name back
    // when step failed again).
    void replacingDestination(const std::string& destination, const std::string& movingId, bool movingFolder,
                              const std::function<void()>& step);
    // Whether the last reply refused a name that is taken.
    bool nameTaken();

    VTInetEngineSkyDrive engine_;
    VTInetEngineHTTPS transfer_;  // uploads and downloads
    bool transferActive_ = false;
    bool followRedirects_ = false;
    std::string strBaseURI_;       // the connected mark: kConnectedMark once a probe succeeded
    std::string strRootFolderID_;  // read by the probe
};
