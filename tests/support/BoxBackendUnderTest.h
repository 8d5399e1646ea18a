// The Box back end on the fake Box service (tests/fakes/cloudfake/box.py): a profile whose
// host and port are the fake's API origin, uploads to the same origin, and tokens the fake
// knows.
#pragma once

#include <memory>

#include "support/CloudBackendUnderTest.h"

namespace vttest {

inline const CloudFakeService& boxFakeService() {
    static const CloudFakeService service{
        .module = "box",
        .siteName = "Box",
        .serverType = "12",
        .tokenLayout = VTCloudTokenLayout::PasswordFields,
        .userNamePlaceholder = "Box",
        .access = "at-box-0",
        .refresh = "rt-box-0",
        .settings = [](const CloudFake& fake) -> std::vector<std::pair<std::string, std::string>> {
            return {{"BoxClientID", "box-client"},
                    {"BoxClientSecret", "box-secret"},
                    {"BoxTokenURL", fake.apiUrl("/api/oauth2/token")},
                    {"BoxUploadURL", fake.apiUrl("")}};
        },
    };
    return service;
}

class BoxFakeBackend : public CloudFakeBackend {
public:
    BoxFakeBackend() : CloudFakeBackend(boxFakeService()) {}
};

}  // namespace vttest
