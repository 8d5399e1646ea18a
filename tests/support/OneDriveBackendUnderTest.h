// The OneDrive back end on the fake OneDrive service (tests/fakes/cloudfake/onedrive.py),
// for the behaviour suite and the back end's own tests: a profile whose host and port are
// the fake's API origin and whose tokens the fake knows.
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
class OneDriveFakeSettings {
public:
    explicit OneDriveFakeSettings(const CloudFake& fake) {
        platform::netkit::HttpComponent::setTrustedAuthoritiesFileForTesting(fake.caFile());
        VTInetCloud::setServiceSettingForTesting("OneDriveClientID", "00000000480F1A2B");
        VTInetCloud::setServiceSettingForTesting("OneDriveClientSecret", "onedrive+secret+0123456789abcdef");
        VTInetCloud::setServiceSettingForTesting("OneDriveTokenURL", fake.apiUrl("/oauth20_token.srf"));
        VTInetCloud::setRetryWaitForTesting([](std::chrono::milliseconds) {});
        fake.addTokens({"at-onedrive-0"}, {"rt-onedrive-0"});
    }
    ~OneDriveFakeSettings() {
        VTInetCloud::setRetryWaitForTesting(nullptr);
        VTInetCloud::clearServiceSettingsForTesting();
        platform::netkit::HttpComponent::setTrustedAuthoritiesFileForTesting("");
    }
    OneDriveFakeSettings(const OneDriveFakeSettings&) = delete;
    OneDriveFakeSettings& operator=(const OneDriveFakeSettings&) = delete;
};

inline std::shared_ptr<VTSiteParams> makeOneDriveProfile(const CloudFake& fake,
                                                         const std::string& access = "at-onedrive-0",
                                                         const std::string& refresh = "rt-onedrive-0") {
    auto p = std::make_shared<VTSiteParams>();
    p->strSiteName = "OneDrive";
    p->strSiteGUID = VTSiteParams::CreateGUID();
    p->strSiteServerType = "10";
    p->strSiteHostNameOrIP = "127.0.0.1";
    const std::string api = fake.apiUrl("");
    p->strSitePort = api.substr(api.rfind(':') + 1);
    p->bSiteUseDefPort = false;
    p->setStrSiteUsername("user");
    p->SetSitePassword(access);
    p->SetSiteCertPassword(refresh);
    p->iInetCmdRetryCnt = 1;
    return p;
}

class OneDriveFakeBackend : public BackendUnderTest {
public:
    ~OneDriveFakeBackend() override { settings_.reset(); }
    void start(const TestHome&) override {
        fake_ = std::make_unique<CloudFake>("onedrive");
        settings_ = std::make_unique<OneDriveFakeSettings>(*fake_);
    }
    std::shared_ptr<VTSiteParams> makeProfile() override { return makeOneDriveProfile(*fake_); }
    BackendCapabilities capabilities() const override {
        BackendCapabilities c;
        c.listsRecords = true;
        return c;
    }

private:
    std::unique_ptr<CloudFake> fake_;
    std::unique_ptr<OneDriveFakeSettings> settings_;
};

}  // namespace vttest
