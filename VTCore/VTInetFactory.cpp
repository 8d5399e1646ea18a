#include "VTInetFactory.h"

#include <map>
#include <mutex>

namespace {

struct Registry {
    std::mutex lock;
    std::map<int, VTInetFactory::Creator> creators;
    VTInetFactory::Factory testFactory;
};

// Made on first use, so back ends may register while static objects are being made.
Registry& registry() {
    static Registry* r = new Registry();  // lives as long as the process
    return *r;
}

}  // namespace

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

void VTInetFactory::setFactoryForTesting(Factory factory) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.testFactory = std::move(factory);
}
