/*
 * Picks a TLS or a plain HTTP component from the site's server type once, at construction, then
 * passes the connection hooks straight through to it.
 */
#include "VTInetHTTP.h"

#include "VTInetEngineHTTP.h"
#include "VTInetEngineHTTPS.h"
#include "VTSiteParams.h"

VTInetHTTP::VTInetHTTP(std::shared_ptr<VTSiteParams> params) : VTInet(std::move(params)) {
    tls_ = siteParams->isServerDAVS() || siteParams->isServerS3() || siteParams->isServerGDrive() ||
           siteParams->isServerDropBox() || siteParams->isServerBox();
    if (tls_) engine = std::make_unique<VTInetEngineHTTPS>(this);
    else engine = std::make_unique<VTInetEngineHTTP>(this);
    bFeatCanUTF8 = true;
}

VTInetHTTP::~VTInetHTTP() {
    // The shutdown comes first because the hooks below dereference the component; released
    // earlier, they would use a null pointer.
    shutdown();
    engine.reset();
}

uint64_t VTInetHTTP::inetDisconnectEx() {
    engine->disconnect();
    return 0;
}

bool VTInetHTTP::componentConnected() const { return engine->connected(); }
void VTInetHTTP::componentInterrupt() { engine->interrupt(); }
std::string VTInetHTTP::componentStatusLine() const { return engine->statusLine(); }
