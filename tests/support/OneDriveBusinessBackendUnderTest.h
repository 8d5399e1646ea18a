// The OneDrive for Business back end on the fake service
// (tests/fakes/cloudfake/onedrivebusiness.py), for the behaviour suite and the back end's
// own tests: a profile whose host and port are the fake's API origin, and tokens the
// fake knows.
#pragma once

#include <memory>
#include <string>

#include "VTInetCloud.h"
#include "VTSiteParams.h"
#include "platform/netkit/HttpComponent.h"
#include "support/BackendUnderTest.h"
#include "support/CloudFake.h"

namespace vttest {

// Trusts the fake's authority and points the token address at it while it lives.
class OneDriveBusinessFakeSettings {
public:
    static constexpr const char* kClientId = "5b3c2a1d-0e9f-4a8b-9c7d-6e5f4a3b2c1d";

    explicit OneDriveBusinessFakeSettings(const CloudFake& fake) {
        platform::netkit::HttpComponent::setTrustedAuthoritiesFileForTesting(fake.caFile());
        VTInetCloud::setServiceSettingForTesting("OneDriveBusinessClientID", kClientId);
        VTInetCloud::setServiceSettingForTesting("OneDriveBusinessTokenURL", fake.apiUrl("/common/oauth2/token"));
        VTInetCloud::setRetryWaitForTesting([](std::chrono::milliseconds) {});
        fake.addTokens({"at-odb-0"}, {"rt-odb-0"});
    }
    ~OneDriveBusinessFakeSettings() {
        VTInetCloud::setRetryWaitForTesting(nullptr);
        VTInetCloud::clearServiceSettingsForTesting();
        platform::netkit::HttpComponent::setTrustedAuthoritiesFileForTesting("");
    }
    OneDriveBusinessFakeSettings(const OneDriveBusinessFakeSettings&) = delete;
    OneDriveBusinessFakeSettings& operator=(const OneDriveBusinessFakeSettings&) = delete;
};

// The port of the fake's API origin.
inline std::string oneDriveBusinessFakePort(const CloudFake& fake) {
    const std::string api = fake.apiUrl("");
    return api.substr(api.rfind(':') + 1);
}

// A profile as the service keeps its tokens; its TLS mode is left off, as a profile of
// this type carries it.
inline std::shared_ptr<VTSiteParams> makeOneDriveBusinessProfile(const CloudFake& fake) {
    auto p = std::make_shared<VTSiteParams>();
    p->strSiteName = "OneDriveBusiness";
    p->strSiteGUID = VTSiteParams::CreateGUID();
    p->strSiteServerType = "11";
    p->strSiteHostNameOrIP = "127.0.0.1";
    p->strSitePort = oneDriveBusinessFakePort(fake);
    p->bSiteUseDefPort = false;
    p->setStrSiteUsername("OneDriveBusinessUser");
    p->SetSitePassword("at-odb-0");
    p->SetSiteCertPassword("rt-odb-0");
    p->iInetCmdRetryCnt = 1;
    return p;
}

class OneDriveBusinessFakeBackend : public BackendUnderTest {
public:
    ~OneDriveBusinessFakeBackend() override { settings_.reset(); }
    void start(const TestHome&) override {
        fake_ = std::make_unique<CloudFake>("onedrivebusiness");
        settings_ = std::make_unique<OneDriveBusinessFakeSettings>(*fake_);
    }
    std::shared_ptr<VTSiteParams> makeProfile() override { return makeOneDriveBusinessProfile(*fake_); }
    BackendCapabilities capabilities() const override {
        BackendCapabilities c;
        c.listsRecords = true;
        return c;
    }

private:
    std::unique_ptr<CloudFake> fake_;
    std::unique_ptr<OneDriveBusinessFakeSettings> settings_;
};

}  // namespace vttest
