// A second engine for a site: a back end without operations of its own that owns one
// HTTP component (over TLS for WebDAV over TLS, Amazon S3, Google Drive, Dropbox and Box
// sites, plain otherwise). The back end that made it drives the component directly
// (getEngine) and sees its events through this engine's handlers.
#pragma once

#include <memory>

#include "VTInet.h"
#include "platform/netkit/HttpComponent.h"

class VTInetHTTP : public VTInet {
public:
    explicit VTInetHTTP(std::shared_ptr<VTSiteParams> params);
    ~VTInetHTTP() override;

    platform::netkit::HttpComponent& getEngine() { return *engine; }
    // Whether the component speaks TLS (tests and traces).
    bool usesTls() const { return tls_; }
    std::string description() const override { return "VTInetHTTP"; }

protected:
    // Closes the component's connection; answers 0 (so a release never reaches the
    // default hook's fatal line).
    uint64_t inetDisconnectEx() override;
    bool componentConnected() const override;
    void componentInterrupt() override;
    std::string componentStatusLine() const override;

private:
    std::unique_ptr<platform::netkit::HttpComponent> engine;
    bool tls_ = false;
};
