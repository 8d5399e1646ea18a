// One back end as the behaviour suite sees it: a site to talk to (a real peer on loopback,
// a fake, or the local folder), profiles and engines that reach it, and what the back end
// can keep, so that the suite asks of each back end only what it can answer.
//
// A back end joins the suite with a subclass and one line in the suite's list
// (tests/VTCore/BackendBehaviourTest.cpp). For every test the suite makes a temporary
// HOME, then the back end, calls start(), and makes one profile and one engine; the back
// end is destroyed (and its peer stopped) at the end of the test.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "VTInet.h"
#include "VTSiteParams.h"
#include "support/TestHome.h"

namespace vttest {

struct BackendCapabilities {
    // The listing hands back one record per entry besides the names.
    bool listsRecords = false;
    // Permission bits set with NSFilePosixPermissions are kept and read back.
    bool keepsPermissions = false;
    // A modification date set with NSFileModificationDate is kept (to the second).
    bool keepsModificationDate = false;
    // NSFileSize in a set-properties request cuts the item to that size.
    bool setsSize = false;
    // Names are kept byte for byte: the NFC and NFD forms of a name are two items, and a
    // listing hands each name back in the form it was written.
    bool keepsNormalisation = false;
    // Any Unicode name can be written (false: only names of Windows code page 1252, as on
    // an FTP server that does not speak UTF-8).
    bool writesAnyUnicodeName = true;
};

class BackendUnderTest {
public:
    virtual ~BackendUnderTest() = default;

    // Makes the site ready and empty: starts the peer (on 127.0.0.1, from a folder below
    // the test's HOME) or does nothing when the engine needs none.
    virtual void start(const TestHome& home) = 0;
    // A new profile for the site, owned by a shared_ptr as the engines expect.
    virtual std::shared_ptr<VTSiteParams> makeProfile() = 0;
    // A new engine for the profile; by default the one the engine factory makes.
    virtual std::shared_ptr<VTInet> makeEngine(const std::shared_ptr<VTSiteParams>& profile) {
        return profile->createInetEngine();
    }
    virtual BackendCapabilities capabilities() const = 0;
};

// One entry of the suite's list: a name for the test names and a maker.
struct BackendParam {
    std::string name;
    std::function<std::unique_ptr<BackendUnderTest>()> make;
};

inline void PrintTo(const BackendParam& param, std::ostream* out) { *out << param.name; }

}  // namespace vttest
