// The Dropbox back end on the fake Dropbox service (tests/fakes/cloudfake/dropbox.py): the
// service's addresses point at the fake, and the profile holds tokens the fake knows.
#pragma once

#include <memory>
#include <string>

#include "support/CloudBackendUnderTest.h"

namespace vttest {

inline const CloudFakeService& dropboxFakeService() {
    static const CloudFakeService service{
        .module = "dropbox",
        .siteName = "Dropbox",
        .serverType = "9",
        .tokenLayout = VTCloudTokenLayout::UserNamePair,
        .access = "at-db-0",
        .refresh = "rt-db-0",
        .settings = [](const CloudFake& fake) -> std::vector<std::pair<std::string, std::string>> {
            return {{"DropboxAPIURL", fake.apiUrl("")},
                    {"DropboxContentURL", fake.contentUrl("")},
                    {"DropboxTokenURL", fake.apiUrl("/1/oauth2/token")},
                    {"DropboxClientID", "dbappkey0000001"},
                    {"DropboxClientSecret", "dbappsecret0001"}};
        },
        .portOfApi = false,
        .httpSslMode = 2,
    };
    return service;
}

class DropboxFakeBackend : public CloudFakeBackend {
public:
    DropboxFakeBackend() : CloudFakeBackend(dropboxFakeService()) {}
};

}  // namespace vttest
