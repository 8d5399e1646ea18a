// The Amazon S3 back end on a server of tests/support/S3Peer.h, for the behaviour suite
// and the back end's own tests: a profile whose remote folder is the server's bucket, so
// the volume's root is the bucket's top.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backends/VTInetS3.h"
#include "support/BackendUnderTest.h"
#include "support/S3Peer.h"

namespace vttest {

// A profile for an S3 server on 127.0.0.1, signing with the test key pair; the bucket as
// remote folder unless told otherwise.
inline std::shared_ptr<VTSiteParams> makeS3Profile(const S3Server& server,
                                                   const std::string& remoteFolder = S3Server::kBucket) {
    auto p = std::make_shared<VTSiteParams>();
    p->strSiteName = "S3";
    p->strSiteGUID = VTSiteParams::CreateGUID();
    p->strSiteServerType = "5";
    p->iHttpSslMode = server.tls() ? 2 : 0;
    p->strSiteHostNameOrIP = "127.0.0.1";
    p->strSitePort = std::to_string(server.port());
    p->setStrSiteRemoteDir(remoteFolder);
    p->setStrSiteUsername(S3Server::kAccessKey);
    p->SetSitePassword(S3Server::kSecretKey);
    p->iInetCmdRetryCnt = 1;
    return p;
}

// Trusts the server's test authority (and applies further component settings) for the
// engines made while it lives.
class S3TestSettings {
public:
    S3TestSettings(const S3Server& server, std::vector<std::string> more = {}) {
        if (server.tls()) more.push_back("SSLCAFile=" + server.caFile());
        VTInetS3::setComponentConfigForTesting(more);
    }
    ~S3TestSettings() { VTInetS3::setComponentConfigForTesting({}); }
    S3TestSettings(const S3TestSettings&) = delete;
    S3TestSettings& operator=(const S3TestSettings&) = delete;
};

class S3PeerBackend : public BackendUnderTest {
public:
    explicit S3PeerBackend(bool tls) : tls_(tls) {}
    ~S3PeerBackend() override { settings_.reset(); }

    void start(const TestHome&) override {
        peer_ = std::make_unique<S3Peer>(tls_);
        settings_ = std::make_unique<S3TestSettings>(*peer_);
    }
    std::shared_ptr<VTSiteParams> makeProfile() override { return makeS3Profile(*peer_); }
    BackendCapabilities capabilities() const override {
        BackendCapabilities c;
        c.listsRecords = true;
        c.keepsNormalisation = true;  // keys are bytes
        return c;
    }

private:
    bool tls_;
    std::unique_ptr<S3Peer> peer_;
    std::unique_ptr<S3TestSettings> settings_;
};

}  // namespace vttest
