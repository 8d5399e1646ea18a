// What the suites that mount a real server's site with vantorafs share: the helper's
// settings, a wait long enough for a server, and the tour of ordinary POSIX tools on the
// mounted volume that every back end must pass alike.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/foundation/PropertyList.h"
#include "support/HelperProcess.h"
#include "support/TestHome.h"

namespace vttest {

// Settings for the helper: volumes in HOME/Volumes, logging at level 2.
inline bool writeMountedSiteDefaults(const TestHome& home) {
    platform::Value settings;
    settings["VolumesFolder"] = home.file("Volumes");
    settings["LoggingEnabled"] = true;
    settings["LoggingLevel"] = 2;
    return writeDefaults(home, settings);
}

// The server is slower than a local folder: waits up to fifteen seconds.
inline bool eventuallyOnServer(const std::function<bool()>& condition) {
    return eventually(condition, std::chrono::seconds(15));
}

// The names in a folder, sorted; none when it cannot be read.
inline std::vector<std::string> sortedNames(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& e : std::filesystem::directory_iterator(folder, error)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A mounted site: where its items are on the server's disk and on the volume.
struct MountedSite {
    const TestHome& home;
    std::string mountPoint;
    std::function<std::string(const std::string&)> server;  // the file behind a name on the server
    std::string volume(const std::string& name) const { return mountPoint + "/" + name; }
};

// On a site seeded with seed.txt ("from the server\n") and "existing dir/inner #1.txt"
// ("inner\n"): cat reads them; cp of payloadSize bytes in and back out; mkdir, cp into
// it, mv within and across folders. Leaves "new dir" holding moved.txt (the payload) and
// renamed.txt (the seed's text).
inline void copyAndMoveOnTheVolume(const MountedSite& site, size_t payloadSize) {
    namespace fs = std::filesystem;
    const auto& server = site.server;
    auto volume = [&](const std::string& name) { return site.volume(name); };
    std::string out;
    ASSERT_EQ(tool("/bin/cat", {volume("seed.txt")}, &out), 0) << out;
    EXPECT_EQ(out, "from the server\n");
    ASSERT_EQ(tool("/bin/cat", {volume("existing dir/inner #1.txt")}, &out), 0) << out;
    EXPECT_EQ(out, "inner\n");
    EXPECT_EQ(sortedNames(site.mountPoint), (std::vector<std::string>{"existing dir", "seed.txt"}));

    // cp in, and back out.
    std::string payload;
    for (size_t i = 0; i < payloadSize; ++i) payload += static_cast<char>('a' + i % 26);
    writeAll(site.home.file("local.txt"), payload);
    ASSERT_EQ(tool("/bin/cp", {site.home.file("local.txt"), volume("copy of local.txt")}, &out), 0) << out;
    EXPECT_TRUE(eventuallyOnServer([&] { return readAll(server("copy of local.txt")) == payload; }));
    ASSERT_EQ(tool("/bin/cp", {volume("copy of local.txt"), site.home.file("back.txt")}, &out), 0) << out;
    EXPECT_EQ(readAll(site.home.file("back.txt")), payload);

    // mkdir, cp into it, mv within and across folders.
    ASSERT_EQ(tool("/bin/mkdir", {volume("new dir")}, &out), 0) << out;
    EXPECT_TRUE(eventuallyOnServer([&] { return fs::is_directory(server("new dir")); }));
    ASSERT_EQ(tool("/bin/cp", {volume("seed.txt"), volume("new dir/seed copy.txt")}, &out), 0) << out;
    EXPECT_TRUE(eventuallyOnServer([&] { return readAll(server("new dir/seed copy.txt")) == "from the server\n"; }));
    ASSERT_EQ(tool("/bin/mv", {volume("new dir/seed copy.txt"), volume("new dir/renamed.txt")}, &out), 0) << out;
    EXPECT_TRUE(eventuallyOnServer([&] {
        return !fs::exists(server("new dir/seed copy.txt")) && readAll(server("new dir/renamed.txt")) == "from the server\n";
    }));
    ASSERT_EQ(tool("/bin/mv", {volume("copy of local.txt"), volume("new dir/moved.txt")}, &out), 0) << out;
    EXPECT_TRUE(eventuallyOnServer([&] { return readAll(server("new dir/moved.txt")) == payload; }));
    EXPECT_FALSE(fs::exists(server("copy of local.txt")));
    EXPECT_EQ(sortedNames(volume("new dir")), (std::vector<std::string>{"moved.txt", "renamed.txt"}));
}

// After copyAndMoveOnTheVolume: rmdir of the folder that is not empty fails like on a
// local folder; rm, then rmdir; rm of seed.txt leaves only "existing dir".
inline void removeFromTheVolume(const MountedSite& site) {
    namespace fs = std::filesystem;
    const auto& server = site.server;
    auto volume = [&](const std::string& name) { return site.volume(name); };
    std::string out;
    EXPECT_NE(tool("/bin/rmdir", {volume("new dir")}, &out), 0);
    EXPECT_TRUE(fs::is_directory(server("new dir")));
    ASSERT_EQ(tool("/bin/rm", {volume("new dir/moved.txt"), volume("new dir/renamed.txt")}, &out), 0) << out;
    EXPECT_TRUE(eventuallyOnServer([&] { return fs::is_empty(server("new dir")); }));
    ASSERT_EQ(tool("/bin/rmdir", {volume("new dir")}, &out), 0) << out;
    EXPECT_TRUE(eventuallyOnServer([&] { return !fs::exists(server("new dir")); }));
    ASSERT_EQ(tool("/bin/rm", {volume("seed.txt")}, &out), 0) << out;
    EXPECT_TRUE(eventuallyOnServer([&] { return !fs::exists(server("seed.txt")); }));
    EXPECT_EQ(sortedNames(site.mountPoint), (std::vector<std::string>{"existing dir"}));
    EXPECT_NE(tool("/bin/cat", {volume("seed.txt")}, &out), 0);
}

}  // namespace vttest
