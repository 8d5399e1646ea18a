// Which remote access engine serves a server type.
//
// Each back end registers a creator for the server types it serves; a site profile's
// createInetEngine asks here. A type without a creator has no engine. Tests install
// one factory that answers for every type, so the record cache, the engine pool and the
// volume can run on a scripted engine.
#pragma once

#include <functional>
#include <memory>

class VTInet;
class VTSiteParams;

class VTInetFactory {
public:
    using Creator = std::function<std::shared_ptr<VTInet>(const std::shared_ptr<VTSiteParams>& params)>;
    using Factory = std::function<std::shared_ptr<VTInet>(int type, const std::shared_ptr<VTSiteParams>& params)>;

    // Makes the creator the one for the type; a null creator removes the type.
    static void registerType(int type, Creator creator);
    // A new engine for the profile, or null when the type has none. Exceptions of the
    // creator reach the caller.
    static std::shared_ptr<VTInet> create(int type, const std::shared_ptr<VTSiteParams>& params);

    // Replaces the whole registry with one factory until it is called again with null.
    static void setFactoryForTesting(Factory factory);
};
