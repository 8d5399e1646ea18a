// The Google Drive back end on the fake Drive service (tests/fakes/cloudfake/gdrive.py): a
// profile whose host and port are the fake's API origin and whose tokens the fake knows.
#pragma once

#include <memory>

#include "support/CloudBackendUnderTest.h"

namespace vttest {

inline const CloudFakeService& gdriveFakeService() {
    static const CloudFakeService service{
        .module = "gdrive",
        .siteName = "GoogleDrive",
        .serverType = "7",
        .tokenLayout = VTCloudTokenLayout::UserNamePair,
        .access = "at-drive-0",
        .refresh = "rt-drive-0",
        .settings = [](const CloudFake& fake) -> std::vector<std::pair<std::string, std::string>> {
            return {{"GDriveClientID", "gdrive-client"},
                    {"GDriveClientSecret", "gdrive-secret"},
                    {"GDriveTokenURL", fake.apiUrl("/o/oauth2/token")}};
        },
    };
    return service;
}

class GDriveFakeBackend : public CloudFakeBackend {
public:
    GDriveFakeBackend() : CloudFakeBackend(gdriveFakeService()) {}
};

}  // namespace vttest
