// The Dropbox back end on the fake Dropbox service (tests/fakes/cloudfake/dropbox.py), for
// the behaviour suite and the back end's own tests.
#pragma once

#include <memory>
#include <string>

#include "VTInetCloud.h"
#include "VTSiteParams.h"
#include "platform/netkit/HttpComponent.h"
#include "support/BackendUnderTest.h"
#include "support/CloudFake.h"

namespace vttest {

// Points the Dropbox settings at the fake and trusts its authority while it lives.
class DropboxFakeSettings {
public:
    explicit DropboxFakeSettings(const CloudFake& fake) {
        VTInetCloud::setServiceSettingForTesting("DropboxAPIURL", fake.apiUrl(""));
        VTInetCloud::setServiceSettingForTesting("DropboxContentURL", fake.contentUrl(""));
        VTInetCloud::setServiceSettingForTesting("DropboxTokenURL", fake.apiUrl("/1/oauth2/token"));
        VTInetCloud::setServiceSettingForTesting("DropboxClientID", "dbappkey0000001");
        VTInetCloud::setServiceSettingForTesting("DropboxClientSecret", "dbappsecret0001");
        platform::netkit::HttpComponent::setTrustedAuthoritiesFileForTesting(fake.caFile());
    }
    ~DropboxFakeSettings() {
        platform::netkit::HttpComponent::setTrustedAuthoritiesFileForTesting("");
        VTInetCloud::clearServiceSettingsForTesting();
    }
    DropboxFakeSettings(const DropboxFakeSettings&) = delete;
    DropboxFakeSettings& operator=(const DropboxFakeSettings&) = delete;
};

// A Dropbox profile holding the tokens as the service keeps them ("access|refresh",
// "Bearer access"); the fake is told that both are valid.
inline std::shared_ptr<VTSiteParams> makeDropboxProfile(const CloudFake& fake, const std::string& access = "at-db-0",
                                                        const std::string& refresh = "rt-db-0") {
    fake.addTokens({access}, {refresh});
    auto p = std::make_shared<VTSiteParams>();
    p->strSiteName = "Dropbox";
    p->strSiteGUID = VTSiteParams::CreateGUID();
    p->strSiteServerType = "9";
    p->iHttpSslMode = 2;
    p->strSiteHostNameOrIP = "127.0.0.1";
    p->setStrSiteUsername(access + "|" + refresh);
    p->SetSitePassword("Bearer " + access);
    p->iInetCmdRetryCnt = 1;
    return p;
}

class DropboxFakeBackend : public BackendUnderTest {
public:
    ~DropboxFakeBackend() override { settings_.reset(); }

    void start(const TestHome&) override {
        fake_ = std::make_unique<CloudFake>("dropbox");
        settings_ = std::make_unique<DropboxFakeSettings>(*fake_);
    }
    std::shared_ptr<VTSiteParams> makeProfile() override { return makeDropboxProfile(*fake_); }
    BackendCapabilities capabilities() const override {
        BackendCapabilities c;
        c.listsRecords = true;
        return c;
    }

private:
    std::unique_ptr<CloudFake> fake_;
    std::unique_ptr<DropboxFakeSettings> settings_;
};

}  // namespace vttest
