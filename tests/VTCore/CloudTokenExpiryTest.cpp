// An access token that expires while a volume lists several folders at once: every cloud
// service, each on its fake.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VTInet.h"
#include "VTSiteParams.h"
#include "support/BoxBackendUnderTest.h"
#include "support/DropboxBackendUnderTest.h"
#include "support/GDriveBackendUnderTest.h"
#include "support/OneDriveBackendUnderTest.h"
#include "support/OneDriveBusinessBackendUnderTest.h"
#include "support/TestHome.h"

namespace {

using vttest::CloudFake;

struct Service {
    std::string name;
    std::string module;
    // The settings that point the back end at the fake (kept while the guard lives), and
    // a profile holding tokens the fake knows.
    std::function<std::shared_ptr<void>(const CloudFake&)> settings;
    std::function<std::shared_ptr<VTSiteParams>(const CloudFake&)> profile;
};

void PrintTo(const Service& service, std::ostream* out) { *out << service.name; }

Service fromFakeService(const std::string& name, const vttest::CloudFakeService& (*service)()) {
    return {name, service().module,
            [service](const CloudFake& fake) {
                return std::static_pointer_cast<void>(std::make_shared<vttest::CloudFakeSettings>(service(), fake));
            },
            [service](const CloudFake& fake) { return vttest::makeCloudProfile(service(), fake); }};
}

const Service kServices[] = {
    fromFakeService("GoogleDrive", vttest::gdriveFakeService),
    fromFakeService("Box", vttest::boxFakeService),
    {"OneDrive", "onedrive",
     [](const CloudFake& fake) {
         return std::static_pointer_cast<void>(std::make_shared<vttest::OneDriveFakeSettings>(fake));
     },
     [](const CloudFake& fake) { return vttest::makeOneDriveProfile(fake); }},
    fromFakeService("OneDriveBusiness", vttest::oneDriveBusinessFakeService),
    fromFakeService("Dropbox", vttest::dropboxFakeService),
};

class CloudTokenExpiryTest : public ::testing::TestWithParam<Service> {};

TEST_P(CloudTokenExpiryTest, ConnectionsMadeAfterTheExpiryRefreshAndListEveryFolder) {
    vttest::TestHome home;
    CloudFake fake(GetParam().module);
    auto settings = GetParam().settings(fake);
    auto profile = GetParam().profile(fake);
    // The connect itself recovers: no retry of the operation stands in for it.
    profile->iInetCmdRetryCnt = 0;
    constexpr int kFolders = 4;
    nlohmann::json tree = nlohmann::json::object();
    for (int i = 1; i <= kFolders; ++i)
        tree["f" + std::to_string(i)] = {{"n" + std::to_string(i) + ".txt", std::to_string(i)}};
    fake.seed(tree);

    // The lasting connection lists the root with the first token, which then expires.
    std::shared_ptr<VTInet> first = profile->createInetEngine();
    ASSERT_TRUE(first);
    std::vector<std::string> root;
    ASSERT_EQ(0u, first->inetDirectory("/", &root, nullptr));
    ASSERT_EQ(size_t(kFolders), root.size());
    fake.expireAccessTokens();

    // Four folders at once, each on a connection of its own made after the expiry.
    std::vector<uint64_t> results(kFolders, 1);
    std::vector<std::vector<std::string>> names(kFolders);
    std::vector<std::shared_ptr<VTInet>> engines;
    for (int i = 0; i < kFolders; ++i) engines.push_back(profile->createInetEngine());
    std::vector<std::thread> threads;
    for (int i = 0; i < kFolders; ++i)
        threads.emplace_back([&, i] {
            results[i] = engines[i]->inetDirectory("/f" + std::to_string(i + 1), &names[i], nullptr);
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kFolders; ++i) {
        EXPECT_EQ(0u, results[i]) << "/f" << i + 1;
        EXPECT_EQ(std::vector<std::string>{"n" + std::to_string(i + 1) + ".txt"}, names[i]) << "/f" << i + 1;
    }
    EXPECT_FALSE(profile->GetSitePassword().empty()) << "a new access token is stored";
}

TEST_P(CloudTokenExpiryTest, ARefusedRefreshStillFailsTheConnect) {
    vttest::TestHome home;
    CloudFake fake(GetParam().module);
    auto settings = GetParam().settings(fake);
    auto profile = GetParam().profile(fake);
    profile->iInetCmdRetryCnt = 0;
    std::shared_ptr<VTInet> engine = profile->createInetEngine();
    ASSERT_EQ(0u, engine->inetConnect());
    engine->inetDisconnect();
    fake.expireAccessTokens();
    fake.fault({{"method", "POST"}, {"path", ".*token.*"}, {"status", 400},
                {"body", R"({"error":"invalid_grant"})"}, {"count", 10}});
    std::vector<std::string> names;
    EXPECT_NE(0u, engine->inetDirectory("/", &names, nullptr));
    EXPECT_TRUE(names.empty());
}

INSTANTIATE_TEST_SUITE_P(Services, CloudTokenExpiryTest, ::testing::ValuesIn(kServices),
                         [](const ::testing::TestParamInfo<Service>& info) { return info.param.name; });

}  // namespace
