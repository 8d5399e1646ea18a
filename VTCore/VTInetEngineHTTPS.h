// The network kit's HTTP component over TLS driven for a back end (a cloud back end's
// downloads and file uploads, a second engine of a site). Every event reaches pParent,
// the back end that made it. The server's certificate is checked by the kit against the
// system's trusted authorities (or the tests' authority); checking is never switched off.
#pragma once

#include "VTInetEngine.h"
#include "platform/netkit/HttpComponent.h"

class VTInetEngineHTTPS : public VTInetEngine<platform::netkit::HttpComponent, VTInet> {
public:
    explicit VTInetEngineHTTPS(VTInet* parent) : VTInetEngine(parent) { setUseTls(true); }
};
