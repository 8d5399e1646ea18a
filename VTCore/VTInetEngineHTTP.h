// The network kit's plain HTTP component driven for a back end: downloads into the
// cache, uploads of a file as the body, any request a cloud back end sends besides its
// JSON engine. Its events reach pParent, the back end that made it; a cookie the server
// sets stays here: it is logged (value masked) when the owner's profile traces the
// protocol, and never reaches the owner's cookie handler.
#pragma once

#include <string>

#include "VTInetEngine.h"
#include "platform/netkit/HttpComponent.h"

class VTInetEngineHTTP : public VTInetEngine<platform::netkit::HttpComponent, VTInet> {
public:
    explicit VTInetEngineHTTP(VTInet* parent) : VTInetEngine(parent) {}

    void onSetCookie(const std::string& name, const std::string& value, const std::string& expires,
                     const std::string& domain, const std::string& path, bool secure) override;
};
