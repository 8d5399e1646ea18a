// The buckets of an Amazon S3 account, for the bucket lists of the site wizard and the
// settings sheet: listing them (the root of the site without its remote folder) and
// making one (a folder made at that root). Both work on a copy of the profile whose
// remote folder is empty, so the profile itself never changes, and may run on any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class VTSiteParams;

class VTS3Buckets {
public:
    struct Outcome {
        uint64_t result = 0;             // 0 on success
        std::vector<std::string> names;  // the buckets, in the server's order
        std::string error;               // the engine's sub-error text on failure
    };

    // A copy of the profile for the calls below, made on the caller's thread.
    static std::shared_ptr<VTSiteParams> rootProfile(VTSiteParams& site);
    static Outcome listBuckets(const std::shared_ptr<VTSiteParams>& root);
    static Outcome createBucket(const std::shared_ptr<VTSiteParams>& root, const std::string& name);

    // "vantora-" and a new unique id, in lower case: 44 characters.
    static std::string defaultBucketName();
    // Empty when S3 accepts the name; otherwise the (localised) rule it breaks: 3 to 63
    // characters of a-z, 0-9, "." and "-".
    static std::string bucketNameProblem(const std::string& name);
};
