// The OneDrive for Business back end on the fake service
// (tests/fakes/cloudfake/onedrivebusiness.py): a profile whose host and port are the
// fake's API origin, with its TLS mode off as profiles of this type may have it, and
// tokens the fake knows.
#pragma once

#include <memory>
#include <string>

#include "support/CloudBackendUnderTest.h"

namespace vttest {

inline constexpr const char* kOneDriveBusinessClientId = "5b3c2a1d-0e9f-4a8b-9c7d-6e5f4a3b2c1d";

inline const CloudFakeService& oneDriveBusinessFakeService() {
    static const CloudFakeService service{
        .module = "onedrivebusiness",
        .siteName = "OneDriveBusiness",
        .serverType = "11",
        .tokenLayout = VTCloudTokenLayout::PasswordFields,
        .userNamePlaceholder = "OneDriveBusinessUser",
        .access = "at-odb-0",
        .refresh = "rt-odb-0",
        .settings = [](const CloudFake& fake) -> std::vector<std::pair<std::string, std::string>> {
            return {{"OneDriveBusinessClientID", kOneDriveBusinessClientId},
                    {"OneDriveBusinessTokenURL", fake.apiUrl("/common/oauth2/token")}};
        },
    };
    return service;
}

// The port of the fake's API origin.
inline std::string oneDriveBusinessFakePort(const CloudFake& fake) {
    const std::string api = fake.apiUrl("");
    return api.substr(api.rfind(':') + 1);
}

class OneDriveBusinessFakeBackend : public CloudFakeBackend {
public:
    OneDriveBusinessFakeBackend() : CloudFakeBackend(oneDriveBusinessFakeService()) {}
};

}  // namespace vttest
