// The fixture of a cloud back end's own tests: a temporary HOME, the service's fake with
// the settings pointing at it, a profile whose tokens the fake knows, and the few helpers
// these tests share.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "VTInet.h"
#include "support/CloudBackendUnderTest.h"
#include "support/TestHome.h"

namespace vttest {

template <class Backend>
class CloudBackendTest : public ::testing::Test {
protected:
    explicit CloudBackendTest(const CloudFakeService& service)
        : fake(service.module), settings(service, fake), profile(makeCloudProfile(service, fake)) {}

    std::shared_ptr<Backend> engine() { return std::make_shared<Backend>(profile); }
    std::vector<std::string> names(VTInet& e, const std::string& path,
                                   std::vector<VTFileSystemObjectPtr>* records = nullptr) {
        std::vector<std::string> entries;
        EXPECT_EQ(0u, e.inetDirectory(path, &entries, records)) << path;
        return entries;
    }
    // A file of the test's HOME holding the text.
    std::string local(const std::string& name, const std::string& text) {
        const std::string path = home.file(name);
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    static std::string readText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    TestHome home;
    CloudFake fake;
    CloudFakeSettings settings;
    std::shared_ptr<VTSiteParams> profile;
};

}  // namespace vttest
