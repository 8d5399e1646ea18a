// A cloud back end on its fake service (tests/fakes/cloudfake), for the behaviour suite and
// the back end's own tests: the service settings that point the back end at the fake, a
// profile holding tokens the fake knows, and the suite's entry. Each service states its
// facts once in a CloudFakeService (see GDriveBackendUnderTest.h and its neighbours).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "VTInetCloud.h"
#include "VTSiteParams.h"
#include "platform/netkit/HttpComponent.h"
#include "support/BackendUnderTest.h"
#include "support/CloudFake.h"

namespace vttest {

// One service as its tests meet it.
struct CloudFakeService {
    std::string module = {};  // the fake's service module ("gdrive", "box", ...)
    std::string siteName = {};
    std::string serverType = {};  // strSiteServerType
    VTCloudTokenLayout tokenLayout = VTCloudTokenLayout::PasswordFields;
    std::string userNamePlaceholder = {};   // PasswordFields: the fixed user name
    std::string access = {}, refresh = {};  // the tokens of a new profile
    // The service settings (key, value) that point the back end at the fake.
    std::function<std::vector<std::pair<std::string, std::string>>(const CloudFake&)> settings = {};
    // The site's port is the fake's API port (else the back end reads its addresses from
    // the settings alone).
    bool portOfApi = true;
    int httpSslMode = 0;
};

// Trusts the fake's authority, points the service's settings at it and waits no time
// between retries while it lives.
class CloudFakeSettings {
public:
    CloudFakeSettings(const CloudFakeService& service, const CloudFake& fake) {
        platform::netkit::HttpComponent::setTrustedAuthoritiesFileForTesting(fake.caFile());
        for (const auto& [key, value] : service.settings(fake)) VTInetCloud::setServiceSettingForTesting(key, value);
        VTInetCloud::setRetryWaitForTesting([](std::chrono::milliseconds) {});
    }
    ~CloudFakeSettings() {
        VTInetCloud::setRetryWaitForTesting(nullptr);
        VTInetCloud::clearServiceSettingsForTesting();
        platform::netkit::HttpComponent::setTrustedAuthoritiesFileForTesting("");
    }
    CloudFakeSettings(const CloudFakeSettings&) = delete;
    CloudFakeSettings& operator=(const CloudFakeSettings&) = delete;
};

// A profile holding the tokens where the service keeps them; the fake is told that both
// are valid.
inline std::shared_ptr<VTSiteParams> makeCloudProfile(const CloudFakeService& service, const CloudFake& fake,
                                                      const std::string& access, const std::string& refresh) {
    fake.addTokens({access}, {refresh});
    auto p = std::make_shared<VTSiteParams>();
    p->strSiteName = service.siteName;
    p->strSiteGUID = VTSiteParams::CreateGUID();
    p->strSiteServerType = service.serverType;
    p->iHttpSslMode = service.httpSslMode;
    p->strSiteHostNameOrIP = "127.0.0.1";
    if (service.portOfApi) {
        const std::string api = fake.apiUrl("");
        p->strSitePort = api.substr(api.rfind(':') + 1);
        p->bSiteUseDefPort = false;
    }
    if (service.tokenLayout == VTCloudTokenLayout::UserNamePair) {
        p->setStrSiteUsername(access + "|" + refresh);
        p->SetSitePassword("Bearer " + access);
    } else {
        p->setStrSiteUsername(service.userNamePlaceholder);
        p->SetSitePassword(access);
        p->SetSiteCertPassword(refresh);
    }
    p->iInetCmdRetryCnt = 1;
    return p;
}

inline std::shared_ptr<VTSiteParams> makeCloudProfile(const CloudFakeService& service, const CloudFake& fake) {
    return makeCloudProfile(service, fake, service.access, service.refresh);
}

// The behaviour suite's entry for a cloud back end.
class CloudFakeBackend : public BackendUnderTest {
public:
    explicit CloudFakeBackend(CloudFakeService service) : service_(std::move(service)) {}
    ~CloudFakeBackend() override { settings_.reset(); }
    void start(const TestHome&) override {
        fake_ = std::make_unique<CloudFake>(service_.module);
        settings_ = std::make_unique<CloudFakeSettings>(service_, *fake_);
    }
    std::shared_ptr<VTSiteParams> makeProfile() override { return makeCloudProfile(service_, *fake_); }
    BackendCapabilities capabilities() const override {
        BackendCapabilities c;
        c.listsRecords = true;
        return c;
    }

private:
    CloudFakeService service_;
    std::unique_ptr<CloudFake> fake_;
    std::unique_ptr<CloudFakeSettings> settings_;
};

}  // namespace vttest
