// The Box back end on the fake Box service (tests/fakes/cloudfake/box.py), for the
// behaviour suite and the back end's own tests: a profile whose host and port are the
// fake's API origin, uploads to the same origin, and tokens the fake knows.
#pragma once

#include <memory>
#include <string>

#include "VTInetCloud.h"
#include "VTSiteParams.h"
#include "platform/netkit/HttpComponent.h"
#include "support/BackendUnderTest.h"
#include "support/CloudFake.h"

namespace vttest {

// Trusts the fake's authority and points the service's addresses at it while it lives.
class BoxFakeSettings {
public:
    explicit BoxFakeSettings(const CloudFake& fake) {
        platform::netkit::HttpComponent::setTrustedAuthoritiesFileForTesting(fake.caFile());
        VTInetCloud::setServiceSettingForTesting("BoxClientID", "box-client");
        VTInetCloud::setServiceSettingForTesting("BoxClientSecret", "box-secret");
        VTInetCloud::setServiceSettingForTesting("BoxTokenURL", fake.apiUrl("/api/oauth2/token"));
        const std::string origin = fake.apiUrl("");
        VTInetCloud::setServiceSettingForTesting("BoxUploadURL", origin);
        VTInetCloud::setRetryWaitForTesting([](std::chrono::milliseconds) {});
        fake.addTokens({"at-box-0"}, {"rt-box-0"});
    }
    ~BoxFakeSettings() {
        VTInetCloud::setRetryWaitForTesting(nullptr);
        VTInetCloud::clearServiceSettingsForTesting();
        platform::netkit::HttpComponent::setTrustedAuthoritiesFileForTesting("");
    }
    BoxFakeSettings(const BoxFakeSettings&) = delete;
    BoxFakeSettings& operator=(const BoxFakeSettings&) = delete;
};

inline std::shared_ptr<VTSiteParams> makeBoxProfile(const CloudFake& fake) {
    auto p = std::make_shared<VTSiteParams>();
    p->strSiteName = "Box";
    p->strSiteGUID = VTSiteParams::CreateGUID();
    p->strSiteServerType = "12";
    p->strSiteHostNameOrIP = "127.0.0.1";
    const std::string api = fake.apiUrl("");
    p->strSitePort = api.substr(api.rfind(':') + 1);
    p->bSiteUseDefPort = false;
    p->setStrSiteUsername("Box");
    p->SetSitePassword("at-box-0");
    p->SetSiteCertPassword("rt-box-0");
    p->iInetCmdRetryCnt = 1;
    return p;
}

class BoxFakeBackend : public BackendUnderTest {
public:
    ~BoxFakeBackend() override { settings_.reset(); }
    void start(const TestHome&) override {
        fake_ = std::make_unique<CloudFake>("box");
        settings_ = std::make_unique<BoxFakeSettings>(*fake_);
    }
    std::shared_ptr<VTSiteParams> makeProfile() override { return makeBoxProfile(*fake_); }
    BackendCapabilities capabilities() const override {
        BackendCapabilities c;
        c.listsRecords = true;
        return c;
    }

private:
    std::unique_ptr<CloudFake> fake_;
    std::unique_ptr<BoxFakeSettings> settings_;
};

}  // namespace vttest
