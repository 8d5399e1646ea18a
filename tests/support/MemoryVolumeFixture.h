// A fixture with a volume on a server kept in memory (MemoryInet), under a temporary
// HOME; the server starts with the folder /docs holding a.txt ("server text").
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "VTInetFactory.h"
#include "VTVolume.h"
#include "support/MemoryInet.h"
#include "support/TestHome.h"

namespace vttest {

// Gives each test its own server and volume, and calls the volume directly, with no FUSE layer
// between. SetUp fills the server and routes new engines to it before it builds the volume. The
// handle from open or create goes into read and write, and the test itself must release it.
class MemoryVolumeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        params = std::make_shared<VTSiteParams>();
        params->strSiteName = "Mem";
        params->strSiteGUID = "0B8E6C3A-8F5D-4B8E-9D7A-3C2B1A0F9E8D";
        params->strSiteServerType = "99";
        params->iInetCmdRetryCnt = 0;
        server->putFolder("/docs");
        server->putFile("/docs/a.txt", "server text");
        MemoryInet::install(server);
        volume = std::make_unique<VTVolume>(params);
    }
    void TearDown() override {
        // The volume goes while the factory is still set; clearing the factory then drops its
        // reference to the server.
        volume.reset();
        VTInetFactory::setFactoryForTesting(nullptr);
    }

    // The path of the volume's local copy of an item.
    std::string local(const std::string& path) const { return volume->localRootPath_ + path; }

    void* open(const std::string& path, int flags) {
        void* handle = nullptr;
        // EXPECT_EQ lets the test run on after a failure, so the handle returned may be null.
        EXPECT_EQ(volume->openFile(path, flags, &handle), 0) << path;
        return handle;
    }
    void* create(const std::string& path, int permissions = 0644, int flags = O_RDWR | O_CREAT) {
        void* handle = nullptr;
        EXPECT_EQ(volume->createFile(path, {{platform::NSFilePosixPermissions, permissions}}, flags, &handle), 0)
            << path;
        return handle;
    }
    std::string read(const std::string& path, void* handle, size_t size = 4096, off_t offset = 0) {
        std::string buf(size, '\0');
        ssize_t n = volume->readFile(path, handle, buf.data(), size, offset);
        // Cut to the bytes really read: "server text" from offset 7 gives "text", while a negative
        // result gives "<error>".
        return n < 0 ? std::string("<error>") : buf.substr(0, static_cast<size_t>(n));
    }
    ssize_t write(const std::string& path, void* handle, const std::string& data, off_t offset = 0) {
        return volume->writeFile(path, handle, data.data(), data.size(), offset);
    }

    // Declared first, so it is destroyed after the server and volume.
    TestHome home;
    std::shared_ptr<VTSiteParams> params;
    std::shared_ptr<MemoryServer> server = std::make_shared<MemoryServer>();
    std::unique_ptr<VTVolume> volume;
};

}  // namespace vttest
