// Points HOME and the XDG folders at a temporary folder for one test, and makes the
// process look like an ordinary user with nobody else logged in; restores all at the end.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "VTSystemParams.h"
#include "support/TempDir.h"

namespace vttest {

class TestHome {
public:
    TestHome() {
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "SUDO_USER"}) {
            const char* v = std::getenv(name);
            saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
        }
        setenv("HOME", dir_.path().c_str(), 1);
        setenv("XDG_DATA_HOME", dir_.file("data").c_str(), 1);
        setenv("XDG_STATE_HOME", dir_.file("state").c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir_.file("config").c_str(), 1);
        unsetenv("SUDO_USER");
        VTSystemParams::SetIdentityForTesting([] { return uid_t(1000); }, [] { return std::string(); });
    }
    ~TestHome() {
        VTSystemParams::SetIdentityForTesting(nullptr, nullptr);
        for (const auto& [name, v] : saved_) {
            if (v) setenv(name.c_str(), v->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    const std::string& path() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // The application-support and logs folders that the product uses under this home.
    std::string appSupport() const { return dir_.file("data/Quillan Technologies/Vantora"); }
    std::string logs() const { return dir_.file("state/Quillan Technologies"); }

private:
    TempDir dir_;
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vttest
