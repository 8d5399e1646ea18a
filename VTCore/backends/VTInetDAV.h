// The WebDAV back end: sites of server types 1 (WebDAV), 6 (WebDAV over TLS) and 13
// (Orvalen, served by VTInetOrvalen, which is this back end under another name).
//
// The back end drives one WebDAV component of the network kit (VTInetEngineDAV, or
// VTInetEngineDAVS when the profile asks for TLS), which passes its events on to the
// back end. The operation template hands every hook the item's server-absolute paths
// (raw and percent-encoded, without scheme and host); inetMakeResourceURI turns one into
// the address of a request.
//
// Connected: a connect probe (PROPFIND for property names on the site's root, Depth 0)
// succeeded and, since then, no request failed for want of a connection or of a valid
// log-on, and the engine was not disconnected. Until then every operation probes again.
//
// Reply entries: each entry of a PROPFIND reply arrives through onResourceProperties
// while the request runs. Only properties with a successful (2xx) status count. Names
// are listed in the bytes the server wrote them in, whatever their Unicode form, and
// requests send paths in the bytes they are given. A listing skips entries that are not
// children of the listed folder (another folder, another host), and those whose name is
// "", "." or "..", or holds "/" or NUL once decoded. Volume paths are the entry's server
// path without the site's root path (the path in the host field joined with the remote
// folder), removed once, as a prefix.
//
// Cookies: all engines of a site that copy cookies from the site's first engine share
// its cookie store, which has a lock of its own.
//
// One thread at a time, like every engine.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VTInet.h"
#include "VTInetEngine.h"
#include "platform/netkit/WebDavComponent.h"

class VTInetDAV;

// The kit's WebDAV component with its events passed on to the owning back end.
class VTInetEngineDAV : public VTInetEngine<platform::netkit::WebDavComponent, VTInetDAV> {
public:
    explicit VTInetEngineDAV(VTInetDAV* parent) : VTInetEngine(parent) {}

    // Passed on, then followed whatever the handler answered; the kit never carries
    // credentials or cookies to another origin, never goes from https to http, and
    // never sends a request that changes the server (an upload, a move, ...) to another
    // origin: such a redirect fails the request.
    void onRedirect(const std::string& location, bool& accept) override;
    // One entry of a multistatus reply.
    void onDirList(const platform::netkit::DavEntry& entry) override;
};

// The same component over TLS; the server's certificate is checked by the kit against
// the trusted authorities.
class VTInetEngineDAVS : public VTInetEngineDAV {
public:
    explicit VTInetEngineDAVS(VTInetDAV* parent);
};

class VTInetDAV : public VTInet {
public:
    explicit VTInetDAV(std::shared_ptr<VTSiteParams> params);
    ~VTInetDAV() override;

    // The component this back end drives.
    VTInetEngineDAV& getEngine() { return *engine; }

    // The absolute address of a server path: the site's base address and the path, with
    // no "//" inside the path and the path's trailing "/" kept.
    std::string inetMakeResourceURI(const std::string& serverPath) const;
    // One entry of a PROPFIND reply (ignored while connecting).
    void onResourceProperties(const platform::netkit::DavEntry& entry);

    // The volume path of an entry's decoded server path: the site's root path removed
    // once, as a leading prefix ("/" for the root itself). A path outside the root stays
    // as it is.
    std::string volumePathForServerPath(const std::string& serverPath) const;
    // The server path of a reply's address: scheme and host dropped.
    static std::string serverPathOfHref(const std::string& href);
    // The PROPPATCH instructions for new attributes (empty when none applies).
    static std::vector<platform::netkit::DavPropertyChange> proppatchChanges(const platform::Dict& attributes,
                                                                             bool useGetLastModified);

    // The reply code of the last exchange: the component's status code, right for
    // HTTP/1.1 and HTTP/2 alike (0 when no reply arrived).
    int GetLastReplyCode() override;
    // The component's status line.
    std::string inetLastReply() override;
    // Also no retry after 401, 404 or any status above 400.
    bool inetShouldRetryEx(uint64_t result) override;
    // Shares the other engine's cookie store when it is a WebDAV engine too.
    void inetCopyCookies(VTInet& other) override;

    // Tests only: a PEM file of the authorities that TLS connections trust instead of the
    // system's (the network kit's seam, for every component of the process). Certificate
    // checking itself is never switched off.
    static void setTrustedAuthoritiesFileForTesting(const std::string& pemFile);

    // Whether the entry for the item asked about (Depth 0) has arrived.
    bool bFoundResource = false;
    // Server names whose 404 to the connect probe asks for an OPTIONS request instead.
    std::vector<std::string> knownServerTypes{"Oracle-Application-Server"};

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
    std::vector<std::pair<std::string, std::string>> componentCookies() const override;
    void componentAddCookie(const std::string& name, const std::string& value) override;
    using VTInet::inetDumpProtocolSpecifics;
    void inetDumpProtocolSpecifics() override;
    // Records a failed request: the component's error number, and whether the engine
    // still counts as connected.
    void inetHookFailed(const std::exception& e) override;

private:
    // Names of the properties a PROPFIND asks for, or none for an allprop request.
    std::vector<platform::netkit::DavPropertyName> propertySet() const;
    platform::netkit::PropfindKind propertyKind() const;
    // The server path of the site's root, with a trailing "/".
    std::string rootServerPath() const;
    // True when a listing's reply address names a child of the folder being listed: the
    // site's host (when the address names one) and the listed folder's path, decoded,
    // with one more component. Other folders, "../.." and other hosts are not.
    bool hrefIsChildOfListedFolder(const std::string& href) const;
    // volumePathForServerPath with the root server path given.
    static std::string volumePathUnderRoot(const std::string& serverPath, const std::string& root);
    // The probe failed with a log-on problem or no connection: clears the credentials and
    // closes the connection.
    void dropLogon();

    std::unique_ptr<VTInetEngineDAV> engine;
    bool bConnected_ = false;
    // The root server path for the entries of the PROPFIND that runs, taken from the
    // profile when the request starts; empty outside a request.
    std::optional<std::string> requestRoot_;
};

// Orvalen servers: the WebDAV back end under its own name. Its retry rule reads no
// last reply.
class VTInetOrvalen : public VTInetDAV {
public:
    using VTInetDAV::VTInetDAV;

    std::string inetLastReply() override { return {}; }
};
