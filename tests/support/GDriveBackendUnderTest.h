// The Google Drive back end on the fake Drive service (tests/fakes/cloudfake/gdrive.py),
// for the behaviour suite and the back end's own tests: a profile whose host and port
// are the fake's API origin and whose tokens the fake knows.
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
class GDriveFakeSettings {
public:
    explicit GDriveFakeSettings(const CloudFake& fake) {
        platform::netkit::HttpComponent::setTrustedAuthoritiesFileForTesting(fake.caFile());
        VTInetCloud::setServiceSettingForTesting("GDriveClientID", "gdrive-client");
        VTInetCloud::setServiceSettingForTesting("GDriveClientSecret", "gdrive-secret");
        VTInetCloud::setServiceSettingForTesting("GDriveTokenURL", fake.apiUrl("/o/oauth2/token"));
        VTInetCloud::setRetryWaitForTesting([](std::chrono::milliseconds) {});
        fake.addTokens({"at-drive-0"}, {"rt-drive-0"});
    }
    ~GDriveFakeSettings() {
        VTInetCloud::setRetryWaitForTesting(nullptr);
        VTInetCloud::clearServiceSettingsForTesting();
        platform::netkit::HttpComponent::setTrustedAuthoritiesFileForTesting("");
    }
    GDriveFakeSettings(const GDriveFakeSettings&) = delete;
    GDriveFakeSettings& operator=(const GDriveFakeSettings&) = delete;
};

inline std::shared_ptr<VTSiteParams> makeGDriveProfile(const CloudFake& fake) {
    auto p = std::make_shared<VTSiteParams>();
    p->strSiteName = "GoogleDrive";
    p->strSiteGUID = VTSiteParams::CreateGUID();
    p->strSiteServerType = "7";
    p->strSiteHostNameOrIP = "127.0.0.1";
    const std::string api = fake.apiUrl("");
    p->strSitePort = api.substr(api.rfind(':') + 1);
    p->bSiteUseDefPort = false;
    p->setStrSiteUsername("at-drive-0|rt-drive-0");
    p->SetSitePassword("Bearer at-drive-0");
    p->iInetCmdRetryCnt = 1;
    return p;
}

class GDriveFakeBackend : public BackendUnderTest {
public:
    ~GDriveFakeBackend() override { settings_.reset(); }
    void start(const TestHome&) override {
        fake_ = std::make_unique<CloudFake>("gdrive");
        settings_ = std::make_unique<GDriveFakeSettings>(*fake_);
    }
    std::shared_ptr<VTSiteParams> makeProfile() override { return makeGDriveProfile(*fake_); }
    BackendCapabilities capabilities() const override {
        BackendCapabilities c;
        c.listsRecords = true;
        return c;
    }

private:
    std::unique_ptr<CloudFake> fake_;
    std::unique_ptr<GDriveFakeSettings> settings_;
};

}  // namespace vttest
