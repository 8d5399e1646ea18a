/*
 * Lists and creates S3 buckets by treating them as folders at the root of a site. rootProfile
 * comes first and makes a separate copy with both remote folders blank; listBuckets and
 * createBucket then each open their own engine from that copy, make one request and disconnect.
 * The two bucket-name helpers need no connection.
 */
#include "VTS3Buckets.h"

#include <algorithm>
#include <cctype>

#include "VTInet.h"
#include "VTSiteParams.h"
#include "VTSiteWizardRules.h"
#include "VTUtil.h"

std::shared_ptr<VTSiteParams> VTS3Buckets::rootProfile(VTSiteParams& site) {
    std::shared_ptr<VTSiteParams> root = VTSiteWizardRules::copyProfile(site);
    root->setStrSiteRemoteDir("");
    root->setStrInitialRemoteDir("");
    return root;
}

VTS3Buckets::Outcome VTS3Buckets::listBuckets(const std::shared_ptr<VTSiteParams>& root) {
    Outcome outcome;
    std::shared_ptr<VTInet> engine = root->createInetEngine();
    if (!engine) {
        // Without an engine the result is still nonzero, so the caller sees a failure, though with
        // no error text.
        outcome.result = 65535;
        return outcome;
    }
    outcome.result = engine->inetDirectory("", &outcome.names, nullptr);
    if (outcome.result != 0) {
        outcome.names.clear();
        // The error text is read before disconnecting, so that it describes the listing; the
        // engine's general message only fills in when the sub-error is empty.
        outcome.error = engine->m_strQLLastSubErrorStr();
        if (outcome.error.empty()) engine->inetGetLastErrorMsg(&outcome.error);
    }
    engine->inetDisconnect();
    return outcome;
}

VTS3Buckets::Outcome VTS3Buckets::createBucket(const std::shared_ptr<VTSiteParams>& root, const std::string& name) {
    Outcome outcome;
    std::shared_ptr<VTInet> engine = root->createInetEngine();
    if (!engine) {
        outcome.result = 65535;
        return outcome;
    }
    outcome.result = engine->inetCreateDirectory("/" + name);
    if (outcome.result != 0) outcome.error = engine->m_strQLLastSubErrorStr();
    engine->inetDisconnect();
    return outcome;
}

std::string VTS3Buckets::defaultBucketName() {
    std::string name = "Vantora-" + VTSiteParams::CreateGUID();
    // bucketNameProblem rejects capitals, so the "V" of the prefix has to be lowered as well.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return name;
}

std::string VTS3Buckets::bucketNameProblem(const std::string& name) {
    const bool fits = name.size() >= 3 && name.size() <= 63 &&
                      std::all_of(name.begin(), name.end(), [](unsigned char c) {
                          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
                      });
    return fits ? std::string() : VTUTIL_LoadString("VTSTR_S3_BADBUCKETNAME");
}
