// The Amazon S3 component of the network kit: the S3 REST interface over the HTTP
// component, requests signed with Signature Version 4 (SigV4.h), replies read with
// pugixml.
//
// Addressing: the endpoint is host() and port() (0: the scheme's own), TLS by the HTTP
// component's switch. A bucket goes into the host name (virtual hosting) only when the
// switch asks for it, the bucket's name is DNS-safe (3 to 63 of a-z 0-9 . -, no empty
// label, not an address), the endpoint is a name and not an address, and the name has
// no "." under TLS (a wildcard certificate covers one label). Otherwise the bucket is the
// first path segment. Paths are sent as they are (no "/../" folding), keys encoded as
// S3 signs them.
//
// Region: config("Region=...") or, by default, the one an "s3.<region>.amazonaws.com"
// host names, else us-east-1. An amazonaws.com endpoint that answers 301 or 400 naming
// another region for a bucket is asked once more at "s3.<region>.amazonaws.com"; the
// bucket keeps that address and region from then on. Redirects are never followed.
//
// Failures throw NetkitError. An S3 error reply (status >= 300, or a 200 reply to a
// copy or to the completion of a multipart upload whose body is an <Error>) throws
// kErrHttpStatus with "HTTP error <status reason>: <Code>: <Message>"; lastErrorCode()
// keeps the <Code>.
//
// Config keys besides the HTTP component's:
//   IsTruncated          (read) "1" when the last object page was cut short, else "0"
//   NextMarker           (read) the marker that continues the last page: <NextMarker> when
//                        sent, else its last key (with a delimiter: the larger of the last
//                        key and the last common prefix); "" when the page was complete
//   MaxKeys=<n>          most entries of one object page (default 1000)
//   SimpleUploadLimit=<n> files up to n bytes go in one PUT, larger ones in parts
//                        (default 100 MiB; at most 5 GiB)
//   Region=<name>        the region signed for (empty: from the host, see above)
//
// Multipart uploads send kPartsInParallel parts at once, each part streamed from its range
// of the file on a connection of its own (a part sender: a second component with this
// one's settings, working on a thread of its own while the calling thread waits). The
// completion lists the parts in order. The first part that fails stops the others: those
// in flight are interrupted, no further one starts, and once every sender has stopped the
// upload is aborted and the failure thrown. Events of the part senders are not delivered;
// the calling thread reports the upload's progress (onStartTransfer, onTransfer with the
// bytes of the finished parts, onEndTransfer).
//
// One thread at a time, like every component; interrupt() from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/netkit/HttpComponent.h"

namespace platform::netkit {

struct S3Bucket {
    std::string name;
    std::string creationDate;  // as the server wrote it
};

struct S3Object {
    std::string key;
    std::string lastModified;  // as the server wrote it (ISO 8601 in listings, HTTP date in HEAD)
    uint64_t size = 0;
    std::string etag;
};

class S3Component : public HttpComponent {
public:
    // Largest object one PUT or one copy request may create.
    static constexpr uint64_t kMaxSingleRequest = 5ull * 1024 * 1024 * 1024;
    // Smallest part of a multipart upload, and the most parts one upload may have.
    static constexpr uint64_t kMinPartSize = 8ull * 1024 * 1024;
    static constexpr uint64_t kMaxParts = 10000;
    // Parts of one multipart upload in flight at once.
    static constexpr unsigned kPartsInParallel = 4;

    S3Component();
    ~S3Component() override;

    // ---- Events ----
    // One bucket of a bucket listing.
    virtual void onBucketList(const std::string& bucketName, const std::string& creationDate,
                              const std::string& ownerId, const std::string& ownerName) {
        (void)bucketName, (void)creationDate, (void)ownerId, (void)ownerName;
    }
    // One common prefix of an object page.
    virtual void onPrefixList(const std::string& prefix, const std::string& otherData) {
        (void)prefix, (void)otherData;
    }

    // ---- Properties ----
    const std::string& accessKey() const { return accessKey_; }
    void setAccessKey(const std::string& key) { accessKey_ = key; }
    void setSecretKey(const std::string& key);
    bool hasSecretKey() const { return !secretKey_.empty(); }
    // The endpoint: a host name or address, without scheme, port or path.
    const std::string& host() const { return host_; }
    void setHost(const std::string& host) { host_ = host; }
    int port() const { return port_; }
    void setPort(int port) { port_ = port; }
    bool virtualHosting() const { return virtualHosting_; }
    void setVirtualHosting(bool on) { virtualHosting_ = on; }
    const std::string& bucket() const { return bucket_; }
    void setBucket(const std::string& bucket) { bucket_ = bucket; }
    // Listing parameters.
    const std::string& objectPrefix() const { return prefix_; }
    void setObjectPrefix(const std::string& prefix) { prefix_ = prefix; }
    const std::string& delimiter() const { return delimiter_; }
    void setDelimiter(const std::string& delimiter) { delimiter_ = delimiter; }
    const std::string& marker() const { return marker_; }
    void setMarker(const std::string& marker) { marker_ = marker; }
    // Content type of the next object created or copied ("" sends none).
    const std::string& contentType() const { return contentType_; }
    void setContentType(const std::string& type) { contentType_ = type; }
    // The time signed into requests (tests replace it).
    void setClock(std::function<std::chrono::system_clock::time_point()> clock);

    std::string config(const std::string& setting);

    // Also stops the parts of a multipart upload in flight.
    void interrupt() override;

    // ---- Results ----
    // The buckets of the last listBuckets, in the server's order.
    const std::vector<S3Bucket>& buckets() const { return buckets_; }
    // The objects and common prefixes of the last listObjects page, in the server's order.
    const std::vector<S3Object>& objects() const { return objects_; }
    const std::vector<std::string>& prefixes() const { return prefixes_; }
    // The <Code> of the last S3 error reply ("" when the last request succeeded).
    const std::string& lastErrorCode() const { return lastErrorCode_; }

    // ---- Requests ----
    void listBuckets();
    // One page of bucket()'s objects under objectPrefix(), after marker(), grouped by
    // delimiter() when it is set. Prefixes also arrive through onPrefixList.
    void listObjects();
    // HEAD of an object of bucket(): its size, date and tag, or none when it does not exist.
    std::optional<S3Object> headObject(const std::string& key);
    // HEAD of bucket(): true when it exists and may be reached, false when it does not exist.
    bool headBucket();
    // GET of an object of bucket() into localFile (replaced only by a complete reply).
    void getObject(const std::string& key, const std::string& localFile);
    // Creates an object of bucket() from localFile; multipart above SimpleUploadLimit (a
    // failed multipart upload is aborted).
    void putObjectFromFile(const std::string& key, const std::string& localFile);
    // Creates an object of bucket() from memory (a folder object).
    void putObjectData(const std::string& key, const std::string& data);
    // Copies sourceBucket/sourceKey (of size sourceSize, needed above 5 GiB) to key in
    // bucket(), in parts above 5 GiB. With a content type set, the copy gets it.
    void copyObject(const std::string& sourceBucket, const std::string& sourceKey, uint64_t sourceSize,
                    const std::string& key);
    void deleteObject(const std::string& key);
    // Creates or deletes a bucket (LocationConstraint outside us-east-1).
    void createBucket(const std::string& name);
    void deleteBucket(const std::string& name);

    // ---- Addressing, also for tests ----
    // The region an endpoint host names ("s3.eu-west-1.amazonaws.com", "s3-eu-west-1.amazonaws.com"),
    // else us-east-1.
    static std::string regionOfHost(const std::string& host);
    // True for a bucket name that may go into a host name.
    static bool isDnsSafeBucket(const std::string& name);
    // True for a host given as an IPv4 or IPv6 address.
    static bool isAddress(const std::string& host);
    // The part size of a multipart upload of size bytes.
    static uint64_t partSizeFor(uint64_t size);

private:
    struct Target {
        std::string host;    // the Host header's value (name and port when not the scheme's)
        std::string url;     // the full address, query included
        std::string path;    // the path as sent
        std::string region;
    };
    struct Call {
        std::string method;
        std::string bucket;  // "" for the service (bucket listing)
        std::string key;     // "" for the bucket itself
        std::vector<std::pair<std::string, std::string>> query;
        std::vector<std::pair<std::string, std::string>> headers;  // beyond the signed trio
        std::string body;
        bool hasBody = false;
        std::string bodyFile;
        int64_t bodyOffset = 0;
        int64_t bodyLength = -1;
        std::string payloadHash;  // of a file body; computed for a body in memory
        std::string responseFile;
        bool bodyMayHoldError = false;  // a 200 reply may carry an <Error>
    };
    Target targetFor(const Call& call) const;
    // Signs and sends; a region hint of an amazonaws.com endpoint is followed once.
    void send(const Call& call);
    void sendOnce(const Call& call);
    // Throws the S3 error of the last reply.
    [[noreturn]] void failWithReply(const std::string& body);
    void multipartUpload(const std::string& key, const std::string& localFile, uint64_t size);
    // The parts of a multipart upload under way, shared by the calling thread and the part
    // senders; guarded by partsLock_.
    struct PartRun {
        std::vector<std::unique_ptr<S3Component>> senders;
        std::vector<std::string> etags;  // by part, "" until sent
        uint64_t next = 0;               // the next part to send (0-based)
        unsigned running = 0;            // senders whose thread has not finished
        uint64_t bytesSent = 0;          // the bytes of the parts sent
        std::exception_ptr failure;      // the first failure; no part starts after it
        std::condition_variable changed;
    };
    // Sends the parts of upload uploadId and answers their ETags in part order, or throws
    // the first failure once every sender has stopped.
    std::vector<std::string> sendParts(const std::string& key, const std::string& uploadId,
                                       const std::string& localFile, uint64_t size);
    // One sender's work: parts taken in turn until none is left or one failed.
    void partSenderLoop(PartRun& run, S3Component& sender, const std::string& key, const std::string& uploadId,
                        const std::string& localFile, uint64_t size, uint64_t partSize);
    // Sends one part from its range of localFile; answers its ETag.
    std::string sendPart(const std::string& key, const std::string& uploadId, const std::string& localFile,
                         uint64_t offset, uint64_t length, uint64_t partNumber);
    // A component with this one's settings and credentials, for one part sender.
    std::unique_ptr<S3Component> makePartSender() const;
    // Keeps the first failure and interrupts every sender. Needs partsLock_.
    void stopParts(PartRun& run, std::exception_ptr failure);
    void multipartCopy(const std::string& sourceBucket, const std::string& sourceKey, uint64_t size,
                       const std::string& key);
    std::string copySource(const std::string& sourceBucket, const std::string& sourceKey) const;
    std::string currentRegion() const;
    void parseBucketList(const std::string& xml);
    void parseObjectPage(const std::string& xml);

    std::string accessKey_, secretKey_, host_;
    int port_ = 0;
    bool virtualHosting_ = false;
    std::string bucket_, prefix_, delimiter_, marker_, contentType_;
    std::string region_;  // config Region; empty: from the host
    int maxKeys_ = 1000;
    uint64_t simpleUploadLimit_ = 100ull * 1024 * 1024;
    std::function<std::chrono::system_clock::time_point()> clock_;
    // Buckets that live in another region than the endpoint's: their host and region.
    std::map<std::string, std::pair<std::string, std::string>> bucketRegions_;

    // Lock order: partsLock_ is taken alone, or before a part sender's own lock (taken
    // inside its interrupt()); no network call is made while it is held. It guards
    // activeParts_ and every field of the PartRun that it points to.
    std::mutex partsLock_;
    PartRun* activeParts_ = nullptr;

    std::vector<S3Bucket> buckets_;
    std::vector<S3Object> objects_;
    std::vector<std::string> prefixes_;
    bool truncated_ = false;
    std::string nextMarker_;
    std::string lastErrorCode_;
};

}  // namespace platform::netkit
