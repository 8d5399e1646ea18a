/*
 * Keeps one process-wide table from server type to creator and makes back ends from it. The
 * built-in creators are entered the first time any of the public functions asks for the table.
 * Registration, the test factory and the lookup share one lock. Lookup copies the callable and
 * releases the lock before running it, so a creator may itself call the factory without a
 * deadlock.
 */
#include "VTInetFactory.h"

#include <map>
#include <mutex>

#include "VTSiteParams.h"
#include "backends/VTInetBox.h"
#include "backends/VTInetDAV.h"
#include "backends/VTInetDropBox.h"
#include "backends/VTInetFTP.h"
#include "backends/VTInetGDRIVE.h"
#include "backends/VTInetLBFS.h"
#include "backends/VTInetSFTP.h"
#include "backends/VTInetSkyDrive.h"
#include "backends/VTInetSkyDrivePro.h"
#include "backends/VTInetS3.h"

namespace {

// lock guards both other fields. While testFactory is set, creators is kept but not consulted.
struct Registry {
    std::mutex lock;
    std::map<int, VTInetFactory::Creator> creators;
    VTInetFactory::Factory testFactory;
};

// The back ends built into the core library. They are listed here rather than
// registering themselves from static objects, which the linker drops from a static
// library when nothing else refers to their file.
void registerBuiltInBackends(std::map<int, VTInetFactory::Creator>& creators) {
    // The plain and the TLS type share a class, as FTP and FTPS do below. The creator is not told
    // the type, so the back end has only the profile to tell them apart.
    creators[VTServerTypeDAV] = [](const std::shared_ptr<VTSiteParams>& params) {
        return std::make_shared<VTInetDAV>(params);
    };
    creators[VTServerTypeDAVS] = [](const std::shared_ptr<VTSiteParams>& params) {
        return std::make_shared<VTInetDAV>(params);
    };
    creators[VTServerTypeOrvalen] = [](const std::shared_ptr<VTSiteParams>& params) {
        return std::make_shared<VTInetOrvalen>(params);
    };
    creators[VTServerTypeFTP] = [](const std::shared_ptr<VTSiteParams>& params) {
        return std::make_shared<VTInetFTP>(params);
    };
    creators[VTServerTypeFTPS] = [](const std::shared_ptr<VTSiteParams>& params) {
        return std::make_shared<VTInetFTP>(params);
    };
    creators[VTServerTypeSFTP] = [](const std::shared_ptr<VTSiteParams>& params) {
        return std::make_shared<VTInetSFTP>(params);
    };
    creators[VTServerTypeS3] = [](const std::shared_ptr<VTSiteParams>& params) {
        return std::make_shared<VTInetS3>(params);
    };
    creators[VTServerTypeDropBox] = [](const std::shared_ptr<VTSiteParams>& params) {
        return std::make_shared<VTInetDropBox>(params);
    };
    creators[VTServerTypeGDrive] = [](const std::shared_ptr<VTSiteParams>& params) {
        return std::make_shared<VTInetGDRIVE>(params);
    };
    creators[VTServerTypeBox] = [](const std::shared_ptr<VTSiteParams>& params) {
        return std::make_shared<VTInetBox>(params);
    };
    creators[VTServerTypeSkyDrive] = [](const std::shared_ptr<VTSiteParams>& params) {
        return std::make_shared<VTInetSkyDrive>(params);
    };
    creators[VTServerTypeSkyDrivePro] = [](const std::shared_ptr<VTSiteParams>& params) {
        return std::make_shared<VTInetSkyDrivePro>(params);
    };
    creators[VTServerTypeLBFS] = [](const std::shared_ptr<VTSiteParams>& params) {
        return std::make_shared<VTInetLBFS>(params);
    };
}

// Made on first use, so back ends may register while static objects are being made.
Registry& registry() {
    // The language runs this initialiser once even if several threads arrive together, so filling
    // the table needs no lock. The object is never deleted, so it can still be used while static
    // objects are destroyed at exit.
    static Registry* r = [] {
        auto* made = new Registry();  // lives as long as the process
        registerBuiltInBackends(made->creators);
        return made;
    }();
    return *r;
}

}  // namespace

// A second registration for a type replaces the first, built-in ones included, and removing a type
// that has no creator does nothing. Engines already made are not affected.
void VTInetFactory::registerType(int type, Creator creator) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    if (creator) r.creators[type] = std::move(creator);
    else r.creators.erase(type);
}

std::shared_ptr<VTInet> VTInetFactory::create(int type, const std::shared_ptr<VTSiteParams>& params) {
    Registry& r = registry();
    Factory testFactory;
    Creator creator;
    {
        // The callables are copied so that another thread replacing an entry can't destroy one
        // while it runs. find is used because indexing would add an empty creator for an unknown
        // type.
        std::lock_guard<std::mutex> g(r.lock);
        testFactory = r.testFactory;
        if (!testFactory) {
            auto it = r.creators.find(type);
            if (it != r.creators.end()) creator = it->second;
        }
    }
    // Called without the lock: making an engine may take its time.
    if (testFactory) return testFactory(type, params);
    return creator ? creator(params) : nullptr;
}

// Leaves the creators untouched, so a null factory brings them back, along with changes registered
// in the meantime.
void VTInetFactory::setFactoryForTesting(Factory factory) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.testFactory = std::move(factory);
}
