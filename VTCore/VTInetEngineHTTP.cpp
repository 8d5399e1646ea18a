/*
 * Replaces the inherited cookie forwarder without calling it, so the event ends in this one log
 * line.
 */
#include "VTInetEngineHTTP.h"

#include "VTInet.h"
#include "VTSiteParams.h"
#include "platform/foundation/LogMask.h"

void VTInetEngineHTTP::onSetCookie(const std::string& name, const std::string&, const std::string& expires,
                                   const std::string& domain, const std::string& path, bool secure) {
    // The owner is tested first because the profile and the log prefix are both read through it.
    if (!pParent || !pParent->siteParams || !pParent->siteParams->bInetTraceProtocol) return;
    VTLogMsgSuccess("%@ onSetCookie(name=%@,value=%@,expires=%@,domain=%@,path=%@,secure=%d)",
                    pParent->strInetLogPrefix, name, std::string(platform::kSecretMask), expires, domain, path,
                    secure ? 1 : 0);
}
