/*
 * Talks to S3 and services like it: a method fills a Call, send() passes it to sendOnce(), and
 * that resolves the address, signs, performs the request and turns a refusal into a NetkitError
 * carrying the service's own error code. Results are read from the last reply the component holds,
 * so they must be taken before the next request. Regions learned from a refusal are kept per
 * bucket and reused. Large uploads run on several threads, where separate sender components do the
 * requests and partsLock_ guards the state they share; large copies go part by part on the calling
 * thread.
 */
#include "platform/netkit/S3Component.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <pugixml.hpp>
#include <thread>

#include "platform/crypto/Crypto.h"
#include "platform/netkit/SigV4.h"

namespace platform::netkit {

namespace {

// The size test comes first: with a longer tail the subtraction would wrap round and compare()
// would throw.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Equal sizes are checked first because std::equal reads b for the whole length of a. The casts
// matter too: tolower is undefined for a negative char, which a byte above 127 can be.
bool equalsNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Percent escapes decoded, and "+" as a blank: the form S3 uses for encoding-type=url.
std::string formDecode(const std::string& text) {
    // "a%2Fb+c" gives "a/b c". An escape that is cut short or not hexadecimal is kept as it
    // stands, so "100%" comes back unchanged rather than failing the listing.
    std::string out;
    out.reserve(text.size());
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Without a key, targetFor() would build the address of the bucket itself, and a deleteObject("")
// would go out as the deletion of the bucket.
void requireKey(const std::string& key) {
    if (key.empty()) throw NetkitError(kErrBadSetting, "No object key");
}

// A missing child gives "", since pugixml answers lookups on null nodes with further null nodes;
// callers can therefore chain on a failed parse and test just the final text.
std::string childText(const pugi::xml_node& node, const char* name) { return node.child(name).text().as_string(); }

// The root element of an XML text ("" when it is not XML).
pugi::xml_node parseRoot(pugi::xml_document& doc, const std::string& xml) {
    // The node points into doc, so doc must outlive it. On a failed parse the null node has the
    // name "", which is why callers compare the root's name instead of checking for an error.
    if (!doc.load_buffer(xml.data(), xml.size())) return {};
    return doc.document_element();
}

// Enough for element text and for attributes in double quotes. ETags need it because they arrive
// with their double quotes and are written back into the completion document.
std::string xmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Accepts regular files alone: a directory or a pipe has no size that could be signed and sent as
// a length. stat() follows symbolic links, so a link to a regular file is accepted.
uint64_t fileSizeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw NetkitError(kErrLocalFile, "Cannot read " + path);
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace

S3Component::S3Component() : clock_([] { return std::chrono::system_clock::now(); }) {}

// The key's bytes are overwritten before the string frees them, so they do not linger in released
// memory.
S3Component::~S3Component() { crypto::cleanse(secretKey_.data(), secretKey_.size()); }

// The old key is wiped before the assignment, which may move to a new buffer and release the old
// one with its contents intact.
void S3Component::setSecretKey(const std::string& key) {
    crypto::cleanse(secretKey_.data(), secretKey_.size());
    secretKey_ = key;
}

// An empty function restores the system clock, so sendOnce() can call clock_ without testing it.
void S3Component::setClock(std::function<std::chrono::system_clock::time_point()> clock) {
    clock_ = clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); };
}

// "Key=value" sets and returns "", a bare "Key" returns the current value. The split is at the
// first '=', so a value may itself contain one. Names not handled here go on to the HTTP component
// unchanged.
std::string S3Component::config(const std::string& setting) {
    const size_t eq = setting.find('=');
    const std::string key = setting.substr(0, eq);
    const bool setting_ = eq != std::string::npos;
    const std::string value = setting_ ? setting.substr(eq + 1) : std::string();
    auto number = [&](uint64_t low, uint64_t high) -> uint64_t {
        try {
            // stoull stops at the first character it cannot use, so "10x" would read as 10;
            // comparing the count used with the whole length rejects it. Text that is no number,
            // or one too large, throws inside the try and ends in the same kErrBadSetting.
            size_t used = 0;
            unsigned long long n = std::stoull(value, &used);
            if (used == value.size() && n >= low && n <= high) return n;
        } catch (const std::exception&) {
        }
        throw NetkitError(kErrBadSetting, "Bad value for " + key + ": " + value);
    };
    // The two listing results are read-only: they describe the last page fetched by listObjects(),
    // and a caller reads them to decide whether and where to continue.
    if (equalsNoCase(key, "IsTruncated")) {
        if (setting_) throw NetkitError(kErrBadSetting, "IsTruncated cannot be set");
        return truncated_ ? "1" : "0";
    }
    if (equalsNoCase(key, "NextMarker")) {
        if (setting_) throw NetkitError(kErrBadSetting, "NextMarker cannot be set");
        return nextMarker_;
    }
    if (equalsNoCase(key, "MaxKeys")) {
        if (!setting_) return std::to_string(maxKeys_);
        maxKeys_ = static_cast<int>(number(1, 1000));
        return {};
    }
    if (equalsNoCase(key, "SimpleUploadLimit")) {
        if (!setting_) return std::to_string(simpleUploadLimit_);
        // With 0, any file that is not empty goes up in parts. The upper bound keeps
        // putObjectFromFile() from choosing a single request larger than one may be.
        simpleUploadLimit_ = number(0, kMaxSingleRequest);
        return {};
    }
    if (equalsNoCase(key, "Region")) {
        // Reading gives the region in effect, even if none was set. "Region=" with nothing after
        // it clears the setting, and the region is then derived from the host again.
        if (!setting_) return currentRegion();
        region_ = value;
        return {};
    }
    return HttpComponent::config(setting);
}

// ---- Addressing ----

std::string S3Component::regionOfHost(const std::string& host) {
    // The host "s3.eu-west-1" before the Amazon tail gives "eu-west-1", and so does the older
    // dashed form "s3-eu-west-1". A host outside that domain, or one that names no region, gives
    // "us-east-1", the region S3 assumes by default.
    std::string h = host;
    for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string tail = ".amazonaws.com";
    if (!endsWith(h, tail)) return "us-east-1";
    std::string head = h.substr(0, h.size() - tail.size());
    // Drop a bucket label in front: "<bucket>.s3.<region>".
    size_t s3 = head.rfind("s3.");
    // The match must start the name or follow a dot, so that a bucket label merely ending in "s3"
    // is not mistaken for the service label. rfind takes the rightmost match, which lies behind a
    // bucket label in front.
    size_t s3dash = head.rfind("s3-");
    if (s3 != std::string::npos && (s3 == 0 || head[s3 - 1] == '.')) {
        std::string region = head.substr(s3 + 3);
        if (!region.empty() && region.find('.') == std::string::npos && region != "dualstack") return region;
    } else if (s3dash != std::string::npos && (s3dash == 0 || head[s3dash - 1] == '.')) {
        std::string region = head.substr(s3dash + 3);
        if (!region.empty() && region.find('.') == std::string::npos && region != "external-1") return region;
    }
    return "us-east-1";
}

// A leading '[' is taken as a bracketed IPv6 address without parsing it, because inet_pton does
// not accept the brackets. Addresses matter here because a bucket label cannot be put in front of
// one.
bool S3Component::isAddress(const std::string& host) {
    std::string h = host;
    if (!h.empty() && h.front() == '[') return true;
    in_addr v4;
    in6_addr v6;
    return ::inet_pton(AF_INET, h.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, h.c_str(), &v6) == 1;
}

bool S3Component::isDnsSafeBucket(const std::string& name) {
    if (name.size() < 3 || name.size() > 63) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
    if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos) return false;
    if (name.front() == '-' || name.back() == '-') return false;
    return !isAddress(name);
}

// Rounds size / kMaxParts up, so the count stays within kMaxParts, but does not go below
// kMinPartSize. If the limit were 10 parts, 101 bytes would need (101 + 9) / 10 = 11 bytes a part;
// rounding down to 10 would leave an eleventh part.
uint64_t S3Component::partSizeFor(uint64_t size) {
    return std::max(kMinPartSize, (size + kMaxParts - 1) / kMaxParts);
}

// A region set explicitly wins over the one read from the host, which matters for hosts that name
// none.
std::string S3Component::currentRegion() const { return region_.empty() ? regionOfHost(host_) : region_; }

// Builds host, path, URL and signing region together, since the signature has to agree with the
// address used. It reads the component's current state each time, so a region learned by send()
// takes effect on the next call.
S3Component::Target S3Component::targetFor(const Call& call) const {
    Target t;
    std::string hostName = host_;
    t.region = currentRegion();
    if (!call.bucket.empty()) {
        // A bucket found earlier to live elsewhere replaces both host and region; changing just
        // one would sign for a region that the addressed host does not serve.
        auto it = bucketRegions_.find(call.bucket);
        if (it != bucketRegions_.end()) {
            hostName = it->second.first;
            t.region = it->second.second;
        }
    }
    const bool tls = useTls();
    // The bucket goes into the host name if that yields a usable one. Over TLS a bucket with a dot
    // stays in the path, because a wildcard certificate covers a single label: "my.bucket" in
    // front of the host would fail the name check.
    const bool vhost = virtualHosting_ && !call.bucket.empty() && isDnsSafeBucket(call.bucket) &&
                       !isAddress(hostName) && !(tls && call.bucket.find('.') != std::string::npos);
    if (vhost) hostName = call.bucket + "." + hostName;
    std::string portPart;
    // The default port is left out, and the same text serves the Host header and the URL. The
    // header is signed, so a difference between the two would invalidate the signature.
    if (port_ != 0 && port_ != (tls ? 443 : 80)) portPart = ":" + std::to_string(port_);
    t.host = hostName + portPart;
    if (vhost) t.path = "/" + sigv4::uriEncode(call.key, true);
    else if (call.bucket.empty()) t.path = "/";
    else if (call.key.empty() && call.method != "GET") t.path = "/" + sigv4::uriEncode(call.bucket, false);
    else t.path = "/" + sigv4::uriEncode(call.bucket, false) + "/" + sigv4::uriEncode(call.key, true);
    // The query in the URL comes from the signer's own routine, so it goes out in the form the
    // signature is computed over.
    const std::string query = sigv4::canonicalQuery(call.query);
    t.url = std::string(tls ? "https" : "http") + "://" + t.host + t.path + (query.empty() ? "" : "?" + query);
    return t;
}

// ---- Sending ----

void S3Component::send(const Call& call) {
    // A bucket in another region is refused with 301 or 400, and the reply tells the right region.
    // The region is remembered and the request is sent once more; a second refusal goes to the
    // caller, so there is no loop. This applies to Amazon hosts alone, because the new host name
    // is built on their naming scheme.
    try {
        sendOnce(call);
    } catch (const NetkitError& e) {
        const int status = statusCode();
        std::string host = host_;
        for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (e.code() != kErrHttpStatus || (status != 301 && status != 400) || call.bucket.empty() ||
            !(host == "amazonaws.com" || endsWith(host, ".amazonaws.com")))
            throw;
        // The header is tried first because a HEAD reply has no body; otherwise the region is read
        // from the error document.
        std::string region = replyHeader("x-amz-bucket-region");
        if (region.empty()) {
            pugi::xml_document doc;
            region = childText(parseRoot(doc, transferredData()), "Region");
        }
        // The text becomes part of a host name, so it may hold nothing but letters, digits and
        // dashes.
        bool plain = !region.empty();
        for (char c : region) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '-');
        // If the reply names the region just used, the refusal had another cause and repeating the
        // request would fail in the same way.
        if (!plain || region == targetFor(call).region) throw;
        bucketRegions_[call.bucket] = {"s3." + region + ".amazonaws.com", region};
        sendOnce(call);
    }
}

// One signed attempt. The headers are fixed before signing and then copied to the request, so a
// header added to the request afterwards is not covered by the signature.
void S3Component::sendOnce(const Call& call) {
    lastErrorCode_.clear();
    const Target target = targetFor(call);
    const std::string date = sigv4::amzDate(clock_());
    sigv4::Request signing;
    signing.method = call.method;
    signing.path = target.path;
    signing.query = call.query;
    // The hash of a file body must come from the caller, who has already read the range to be
    // sent. A body in memory is hashed here, and a request without one is signed with the hash of
    // empty text.
    signing.payloadHash = !call.bodyFile.empty() ? call.payloadHash
                                                 : sigv4::hex(crypto::sha256(crypto::bytesOf(call.body)));
    // The credentials use the target's region, not the configured one, and the date signed is the
    // same string that goes into x-amz-date. Taking the clock twice could give two different
    // seconds.
    signing.headers = {{"Host", target.host}, {"x-amz-content-sha256", signing.payloadHash}, {"x-amz-date", date}};
    for (const auto& h : call.headers) signing.headers.push_back(h);
    sigv4::Credentials credentials{accessKey_, secretKey_, target.region, "s3"};

    Request r;
    r.method = call.method;
    r.url = target.url;
    // The signature covers the path as encoded. A key such as "a/../b" is a legal object name, and
    // collapsing its dot segments would ask for another object under a signature that no longer
    // fits.
    r.pathAsIs = true;
    for (const auto& [name, value] : signing.headers) r.headers.push_back(name + ": " + value);
    r.headers.push_back("Authorization: " + sigv4::authorization(signing, credentials, date));
    // No unsigned content type of libcurl's own on a POST.
    bool typed = false;
    for (const auto& h : call.headers) typed = typed || equalsNoCase(h.first, "Content-Type");
    if (!typed) r.headers.push_back("Content-Type:");
    r.hasBody = call.hasBody || !call.bodyFile.empty();
    r.body = call.body;
    r.bodyFile = call.bodyFile;
    r.bodyFileOffset = call.bodyOffset;
    r.bodyFileLength = call.bodyLength;
    r.responseFile = call.responseFile;
    try {
        perform(r);
    } catch (const NetkitError& e) {
        // Failures without an HTTP answer pass through untouched. With one, the service's code and
        // message are added to the text while the error code stays the same, so headObject() can
        // still test for kErrHttpStatus.
        if (e.code() != kErrHttpStatus && e.code() != kErrRedirect) throw;
        pugi::xml_document doc;
        pugi::xml_node root = parseRoot(doc, transferredData());
        if (std::string(root.name()) != "Error") {
            // With no error document, as after a HEAD, the status number stands in for the
            // service's code, for example "404".
            lastErrorCode_ = std::to_string(statusCode());
            throw;
        }
        lastErrorCode_ = childText(root, "Code");
        throw NetkitError(e.code(), std::string(e.what()) + ": " + lastErrorCode_ + ": " + childText(root, "Message"));
    }
    const int status = statusCode();
    // Catches statuses that perform() returned without throwing, so that a redirect reply is not
    // read as a result.
    if (status >= 300) failWithReply(transferredData());
    // S3 can begin a copy or the completion of an upload with status 200 and report the failure
    // later in the body. Calls that can meet this set bodyMayHoldError; without the check they
    // would pass as successful.
    if (call.bodyMayHoldError) {
        pugi::xml_document doc;
        if (std::string(parseRoot(doc, transferredData()).name()) == "Error") failWithReply(transferredData());
    }
}

// Counterpart of the handling in sendOnce() for replies that perform() accepted. The status line
// in the text may therefore be a 200 when the body held the error.
void S3Component::failWithReply(const std::string& body) {
    pugi::xml_document doc;
    pugi::xml_node root = parseRoot(doc, body);
    std::string text = "HTTP error " + statusLine();
    if (std::string(root.name()) == "Error") {
        lastErrorCode_ = childText(root, "Code");
        text += ": " + lastErrorCode_ + ": " + childText(root, "Message");
    } else {
        lastErrorCode_ = std::to_string(statusCode());
    }
    fail(kErrHttpStatus, text);
}

// ---- Listings ----

void S3Component::listBuckets() {
    Call call;
    call.method = "GET";
    send(call);
    parseBucketList(transferredData());
}

// The list is filled completely before the first event, so a handler that looks at it sees the
// whole result and not just the buckets reported so far.
void S3Component::parseBucketList(const std::string& xml) {
    buckets_.clear();
    pugi::xml_document doc;
    pugi::xml_node root = parseRoot(doc, xml);
    if (std::string(root.name()) != "ListAllMyBucketsResult") fail(kErrBadReply, "Not a bucket list");
    const std::string ownerId = childText(root.child("Owner"), "ID");
    const std::string ownerName = childText(root.child("Owner"), "DisplayName");
    for (pugi::xml_node b : root.child("Buckets").children("Bucket"))
        buckets_.push_back({childText(b, "Name"), childText(b, "CreationDate")});
    for (const S3Bucket& b : buckets_) onBucketList(b.name, b.creationDate, ownerId, ownerName);
}

// Fetches one page. To go on, the caller reads IsTruncated and NextMarker through config(), sets
// the marker and calls again.
void S3Component::listObjects() {
    Call call;
    call.method = "GET";
    call.bucket = bucket_;
    if (bucket_.empty()) fail(kErrBadSetting, "No bucket to list");
    if (!delimiter_.empty()) call.query.emplace_back("delimiter", delimiter_);
    // Keys may contain control characters that XML 1.0 cannot represent; asking for the encoded
    // form keeps the reply parseable.
    call.query.emplace_back("encoding-type", "url");
    if (!marker_.empty()) call.query.emplace_back("marker", marker_);
    call.query.emplace_back("max-keys", std::to_string(maxKeys_));
    call.query.emplace_back("prefix", prefix_);
    // The previous page is dropped before sending, so a failed request does not leave old entries
    // or an old marker that look like its result.
    objects_.clear();
    prefixes_.clear();
    truncated_ = false;
    nextMarker_.clear();
    send(call);
    parseObjectPage(transferredData());
}

void S3Component::parseObjectPage(const std::string& xml) {
    pugi::xml_document doc;
    pugi::xml_node root = parseRoot(doc, xml);
    if (std::string(root.name()) != "ListBucketResult") fail(kErrBadReply, "Not an object listing");
    // Decoding depends on what the reply declares, not on what was asked: a service that ignores
    // encoding-type sends plain keys, and decoding those would turn a '+' into a blank.
    const bool encoded = equalsNoCase(childText(root, "EncodingType"), "url");
    auto text = [&](const std::string& value) { return encoded ? formDecode(value) : value; };
    const std::string truncated = childText(root, "IsTruncated");
    truncated_ = equalsNoCase(truncated, "true") || truncated == "1";
    for (pugi::xml_node c : root.children("Contents")) {
        S3Object o;
        o.key = text(childText(c, "Key"));
        o.lastModified = childText(c, "LastModified");
        o.size = c.child("Size").text().as_ullong();
        o.etag = childText(c, "ETag");
        objects_.push_back(std::move(o));
    }
    for (pugi::xml_node p : root.children("CommonPrefixes"))
        for (pugi::xml_node prefix : p.children("Prefix")) prefixes_.push_back(text(prefix.text().as_string()));
    // S3 gives NextMarker just for listings with a delimiter, so otherwise it is worked out here.
    // The next page starts after the greatest name seen, be it a key or a prefix: with the last
    // key "a.txt" and the last prefix "b/", the marker is "b/". Using "a.txt" would list "b/"
    // again.
    if (truncated_) {
        nextMarker_ = text(childText(root, "NextMarker"));
        if (nextMarker_.empty()) {
            if (!objects_.empty()) nextMarker_ = objects_.back().key;
            if (!delimiter_.empty() && !prefixes_.empty() && prefixes_.back() > nextMarker_)
                nextMarker_ = prefixes_.back();
        }
    }
    // The events come last, when the objects, the prefixes and the marker of the page are complete
    // and can be read from a handler.
    for (const std::string& prefix : prefixes_) onPrefixList(prefix, "");
}

// ---- Objects ----

std::optional<S3Object> S3Component::headObject(const std::string& key) {
    requireKey(key);
    Call call;
    call.method = "HEAD";
    call.bucket = bucket_;
    call.key = key;
    try {
        send(call);
    } catch (const NetkitError& e) {
        if (e.code() == kErrHttpStatus && statusCode() == 404) return std::nullopt;
        throw;
    }
    S3Object o;
    o.key = key;
    o.lastModified = replyHeader("Last-Modified");
    o.etag = replyHeader("ETag");
    // An absent or unreadable Content-Length makes stoull throw and leaves a size of 0, so a size
    // of 0 does not prove that the object is empty.
    try {
        o.size = std::stoull(replyHeader("Content-Length"));
    } catch (const std::exception&) {
        o.size = 0;
    }
    return o;
}

// False means a 404 and nothing else. A bucket that exists but may not be accessed ends in an
// exception.
bool S3Component::headBucket() {
    Call call;
    call.method = "HEAD";
    call.bucket = bucket_;
    try {
        send(call);
    } catch (const NetkitError& e) {
        if (e.code() == kErrHttpStatus && statusCode() == 404) return false;
        throw;
    }
    return true;
}

// The reply body is directed to localFile through the call instead of being fetched into a string
// here.
void S3Component::getObject(const std::string& key, const std::string& localFile) {
    requireKey(key);
    Call call;
    call.method = "GET";
    call.bucket = bucket_;
    call.key = key;
    call.responseFile = localFile;
    send(call);
}

void S3Component::putObjectFromFile(const std::string& key, const std::string& localFile) {
    requireKey(key);
    const uint64_t size = fileSizeOf(localFile);
    // A file of exactly the limit still goes in one request. Because the limit is at least 0, a
    // multipart upload gets at least one byte, which the percentage in sendParts() relies on as it
    // divides by the size.
    if (size > simpleUploadLimit_) {
        multipartUpload(key, localFile, size);
        return;
    }
    // The file is read once for the hash and again as the body, so it must not change in between:
    // the service compares the body with the signed hash and refuses a mismatch.
    auto hash = crypto::sha256OfFileRange(localFile, 0, size);
    if (!hash) throw NetkitError(kErrLocalFile, "Cannot read " + localFile);
    Call call;
    call.method = "PUT";
    call.bucket = bucket_;
    call.key = key;
    call.bodyFile = localFile;
    call.bodyLength = static_cast<int64_t>(size);
    call.payloadHash = sigv4::hex(*hash);
    if (!contentType_.empty()) call.headers.emplace_back("Content-Type", contentType_);
    send(call);
}

void S3Component::putObjectData(const std::string& key, const std::string& data) {
    requireKey(key);
    Call call;
    call.method = "PUT";
    call.bucket = bucket_;
    call.key = key;
    call.body = data;
    // Set explicitly because data may be empty, and an empty object is still a PUT with a body.
    call.hasBody = true;
    if (!contentType_.empty()) call.headers.emplace_back("Content-Type", contentType_);
    send(call);
}

// Three steps: obtain an upload id, send the parts, then list their ETags in order to have the
// object assembled. The object does not appear under its key before the last step succeeds.
void S3Component::multipartUpload(const std::string& key, const std::string& localFile, uint64_t size) {
    Call start;
    start.method = "POST";
    start.bucket = bucket_;
    start.key = key;
    start.query = {{"uploads", ""}};
    start.hasBody = true;
    // The content type belongs to the request that starts the upload; the parts and the completion
    // do not define it for the object.
    if (!contentType_.empty()) start.headers.emplace_back("Content-Type", contentType_);
    send(start);
    pugi::xml_document doc;
    const std::string uploadId = childText(parseRoot(doc, transferredData()), "UploadId");
    if (uploadId.empty()) fail(kErrBadReply, "No upload id in the reply to a multipart upload");
    try {
        const std::vector<std::string> etags = sendParts(key, uploadId, localFile, size);
        std::string complete = "<CompleteMultipartUpload>";
        // etags is indexed from 0 while part numbers start at 1, so etags[0] is written as part 1.
        // S3 requires ascending numbers, which the order of the vector provides.
        for (size_t i = 0; i < etags.size(); ++i)
            complete += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + xmlEscape(etags[i]) +
                        "</ETag></Part>";
        complete += "</CompleteMultipartUpload>";
        Call finish;
        finish.method = "POST";
        finish.bucket = bucket_;
        finish.key = key;
        finish.query = {{"uploadId", uploadId}};
        finish.body = complete;
        finish.hasBody = true;
        finish.headers.emplace_back("Content-Type", "application/xml");
        finish.bodyMayHoldError = true;
        send(finish);
    } catch (...) {
        // Parts already stored would occupy space until the upload is ended, so a failure at
        // either step discards them. This is a single attempt whose own NetkitError is dropped,
        // because the caller needs the error that caused the failure.
        Call abort;
        abort.method = "DELETE";
        abort.bucket = bucket_;
        abort.key = key;
        abort.query = {{"uploadId", uploadId}};
        try {
            sendOnce(abort);
        } catch (const NetkitError&) {
        }
        throw;
    }
}

// A component holds one reply at a time, so parallel parts need a component apiece. The learned
// regions are copied as well, so the parts go straight to the address that starting the upload
// found. The clock is copied too and is then called from the senders' threads.
std::unique_ptr<S3Component> S3Component::makePartSender() const {
    auto sender = std::make_unique<S3Component>();
    copySettingsTo(*sender);
    sender->accessKey_ = accessKey_;
    sender->secretKey_ = secretKey_;
    sender->host_ = host_;
    sender->port_ = port_;
    sender->virtualHosting_ = virtualHosting_;
    sender->bucket_ = bucket_;
    sender->region_ = region_;
    sender->clock_ = clock_;
    sender->bucketRegions_ = bucketRegions_;
    return sender;
}

// The base call stops a request of this component itself; during a multipart upload the requests
// run in the senders, which are reached through activeParts_. That pointer is set just while
// sendParts() runs, and the lock keeps the run alive while it is used here.
void S3Component::interrupt() {
    HttpComponent::interrupt();
    std::lock_guard<std::mutex> guard(partsLock_);
    if (activeParts_)
        stopParts(*activeParts_, std::make_exception_ptr(NetkitError(kErrInterrupted, "The transfer was interrupted")));
}

// The caller must hold partsLock_. The first failure is kept: interrupting the other senders makes
// them fail too, and their errors would otherwise hide the cause.
void S3Component::stopParts(PartRun& run, std::exception_ptr failure) {
    if (!run.failure) run.failure = std::move(failure);
    // A sender between two parts is not inside a call: it sees the failure before its next.
    for (const auto& sender : run.senders) sender->HttpComponent::interrupt();
    // Wakes the calling thread in sendParts(), which may be waiting for progress or for the
    // senders to end.
    run.changed.notify_all();
}

// Runs on a sender's component, so bucket_ and the reply read below are the sender's own.
// partNumber counts from 1. The ETag must be read before that sender starts another part, which
// replaces the reply.
std::string S3Component::sendPart(const std::string& key, const std::string& uploadId, const std::string& localFile,
                                  uint64_t offset, uint64_t length, uint64_t partNumber) {
    auto hash = crypto::sha256OfFileRange(localFile, offset, length);
    if (!hash) throw NetkitError(kErrLocalFile, "Cannot read " + localFile);
    Call put;
    put.method = "PUT";
    put.bucket = bucket_;
    put.key = key;
    put.query = {{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadId}};
    put.bodyFile = localFile;
    put.bodyOffset = static_cast<int64_t>(offset);
    put.bodyLength = static_cast<int64_t>(length);
    put.payloadHash = sigv4::hex(*hash);
    send(put);
    const std::string etag = replyHeader("ETag");
    if (etag.empty()) fail(kErrBadReply, "No ETag in the reply to part " + std::to_string(partNumber));
    return etag;
}

// Body of a sender's thread. "this" is the component that owns the upload and its lock, while
// sender does the network work; the lock is not held during a transfer, so the parts really run in
// parallel.
void S3Component::partSenderLoop(PartRun& run, S3Component& sender, const std::string& key,
                                 const std::string& uploadId, const std::string& localFile, uint64_t size,
                                 uint64_t partSize) {
    for (;;) {
        uint64_t part = 0;
        {
            std::lock_guard<std::mutex> guard(partsLock_);
            // Checking for a failure and taking the next index happen under one lock, so no part
            // is handed out twice and none is begun after a failure was recorded.
            if (run.failure || run.next == run.etags.size()) break;
            part = run.next++;
        }
        const uint64_t offset = part * partSize;
        // The last part takes what is left: for 25 bytes in parts of 10, part index 2 starts at 20
        // and has min(10, 5) = 5 bytes.
        const uint64_t length = std::min(partSize, size - offset);
        try {
            std::string etag = sender.sendPart(key, uploadId, localFile, offset, length, part + 1);
            std::lock_guard<std::mutex> guard(partsLock_);
            run.etags[part] = std::move(etag);
            run.bytesSent += length;
            run.changed.notify_all();
        } catch (...) {
            // No exception may leave a thread's function, as that would end the process; it is
            // stored in the run and raised again on the calling thread.
            std::lock_guard<std::mutex> guard(partsLock_);
            stopParts(run, std::current_exception());
            break;
        }
    }
    std::lock_guard<std::mutex> guard(partsLock_);
    // Reached on every way out of the loop. The calling thread waits for this count to fall to 0,
    // so it would wait forever if an exit skipped it.
    --run.running;
    run.changed.notify_all();
}

std::vector<std::string> S3Component::sendParts(const std::string& key, const std::string& uploadId,
                                                const std::string& localFile, uint64_t size) {
    const uint64_t partSize = partSizeFor(size);
    // Rounds up so that a remainder gets its own part: 25 bytes in parts of 10 make (25 + 9) / 10
    // = 3. No more senders are made than there are parts.
    const uint64_t parts = (size + partSize - 1) / partSize;
    PartRun run;
    run.etags.resize(parts);
    const uint64_t senders = std::min<uint64_t>(kPartsInParallel, parts);
    for (uint64_t i = 0; i < senders; ++i) run.senders.push_back(makePartSender());

    std::vector<std::thread> threads;
    // On every way out: no sender is left running, and interrupt() no longer sees the run.
    struct Finish {
        S3Component& self;
        PartRun& run;
        std::vector<std::thread>& threads;
        ~Finish() {
            {
                // The senders use run and the caller's strings by reference, so none may outlive
                // this call. Those still working are stopped first, otherwise the wait would last
                // until their parts were through.
                std::unique_lock<std::mutex> lock(self.partsLock_);
                if (run.running > 0) self.stopParts(run, std::make_exception_ptr(NetkitError(kErrAborted, "Stopped")));
                run.changed.wait(lock, [&] { return run.running == 0; });
                self.activeParts_ = nullptr;
            }
            // Joined after the lock is released, because a thread that has counted itself out may
            // still be letting go of the lock. Destroying a thread object that was not joined
            // would end the process.
            for (auto& thread : threads) thread.join();
        }
    };
    // Declared before lock on purpose: locals are destroyed in reverse order, so lock gives up
    // partsLock_ before the destructor of Finish takes it. The other order would deadlock when an
    // exception passes through. run and threads stand earlier still, so they outlive both.
    Finish finish{*this, run, threads};
    std::unique_lock<std::mutex> lock(partsLock_);
    activeParts_ = &run;
    for (const auto& sender : run.senders) {
        try {
            // Threads start while the lock is held, so they stop at their first lock until this
            // thread waits or unlocks. That makes it correct to raise the count after the start:
            // no sender can lower it before it was raised.
            threads.emplace_back([this, &run, s = sender.get(), &key, &uploadId, &localFile, size, partSize] {
                partSenderLoop(run, *s, key, uploadId, localFile, size, partSize);
            });
            ++run.running;
        } catch (...) {
            // If the system refuses a thread, the upload is given up. The senders already started
            // see the failure and end, and the count covers them alone.
            stopParts(run, std::current_exception());
            break;
        }
    }
    // Progress is reported here, on the calling thread; a handler that throws or answers
    // false stops the parts like a failed one.
    uint64_t reported = 0;
    bool started = false;
    for (;;) {
        // Several finished parts may be reported in one event, since just the latest sum counts.
        // After a failure no further progress is reported.
        if (!run.failure && run.bytesSent != reported) {
            reported = run.bytesSent;
            // The handlers run without the lock, so senders can go on and a handler may call
            // interrupt(), which takes the same lock.
            lock.unlock();
            std::exception_ptr stopped;
            try {
                // The start event waits for the first finished part, and "started" is set after
                // the handler returns. If nothing was sent, or that handler throws, there is no
                // matching end event.
                if (!started) onStartTransfer(kDirectionUpload);
                started = true;
                // With 10 of 25 bytes sent this is 10 * 100 / 25 = 40. Multiplying first keeps the
                // integer division from giving 0 until the end.
                const int percent = static_cast<int>(reported * 100 / size);
                if (!onTransfer(kDirectionUpload, static_cast<int64_t>(reported), percent, nullptr, 0))
                    stopped = std::make_exception_ptr(NetkitError(kErrAborted, "The transfer was aborted"));
            } catch (...) {
                stopped = std::current_exception();
            }
            lock.lock();
            if (stopped) stopParts(run, stopped);
            // The state may have changed while the lock was released, so it is tested again before
            // waiting. Waiting at once could miss a notification sent in the meantime.
            continue;
        }
        // Tested after the progress branch, so a successful run reports its last bytes, at 100
        // percent, before the loop ends. The plain wait needs no condition because the loop checks
        // everything again after a wake-up.
        if (run.running == 0) break;
        run.changed.wait(lock);
    }
    const std::exception_ptr failure = run.failure;
    lock.unlock();
    if (started) onEndTransfer(kDirectionUpload);
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const NetkitError& e) {
            // The error arose in a sender, so it is raised again through this component, the one
            // whose events the caller follows. Exceptions of other types, for instance from a
            // handler, leave as they are.
            fail(e.code(), e.what());
        }
    }
    return run.etags;
}

// The source goes into a header, so it needs the same encoding as a path; a raw key with blanks or
// non-ASCII letters would not name the object.
std::string S3Component::copySource(const std::string& sourceBucket, const std::string& sourceKey) const {
    return "/" + sigv4::uriEncode(sourceBucket, false) + "/" + sigv4::uriEncode(sourceKey, true);
}

// The service copies the data itself, with nothing passing through this process. sourceSize comes
// from the caller and is used to choose the method and, for a copy in parts, the ranges, so it
// must be the true size.
void S3Component::copyObject(const std::string& sourceBucket, const std::string& sourceKey, uint64_t sourceSize,
                             const std::string& key) {
    requireKey(sourceKey);
    requireKey(key);
    if (sourceSize > kMaxSingleRequest) {
        multipartCopy(sourceBucket, sourceKey, sourceSize, key);
        return;
    }
    Call call;
    call.method = "PUT";
    call.bucket = bucket_;
    call.key = key;
    call.hasBody = true;
    call.headers.emplace_back("x-amz-copy-source", copySource(sourceBucket, sourceKey));
    if (!contentType_.empty()) {
        // By default S3 takes the metadata over from the source and ignores a new content type;
        // REPLACE makes the one given here count.
        call.headers.emplace_back("x-amz-metadata-directive", "REPLACE");
        call.headers.emplace_back("Content-Type", contentType_);
    }
    call.bodyMayHoldError = true;
    send(call);
}

// Same three steps as multipartUpload(), but the parts are requested one after another on this
// component, since each just asks the service to copy a range.
void S3Component::multipartCopy(const std::string& sourceBucket, const std::string& sourceKey, uint64_t size,
                                const std::string& key) {
    Call start;
    start.method = "POST";
    start.bucket = bucket_;
    start.key = key;
    start.query = {{"uploads", ""}};
    start.hasBody = true;
    if (!contentType_.empty()) start.headers.emplace_back("Content-Type", contentType_);
    send(start);
    pugi::xml_document doc;
    const std::string uploadId = childText(parseRoot(doc, transferredData()), "UploadId");
    if (uploadId.empty()) fail(kErrBadReply, "No upload id in the reply to a multipart copy");
    try {
        // At least 1 GiB a part: no data is sent from here, so larger parts mean fewer requests.
        // partSizeFor() still decides when the part limit calls for more.
        const uint64_t partSize = std::max<uint64_t>(partSizeFor(size), 1ull << 30);
        std::string complete = "<CompleteMultipartUpload>";
        uint64_t part = 1;
        for (uint64_t offset = 0; offset < size; offset += partSize, ++part) {
            // The range header includes its last byte, hence the -1. With parts of 1 GiB the
            // second one is "bytes=1073741824-2147483647", and the final one ends at size - 1.
            const uint64_t last = std::min(size, offset + partSize) - 1;
            Call copy;
            copy.method = "PUT";
            copy.bucket = bucket_;
            copy.key = key;
            copy.query = {{"partNumber", std::to_string(part)}, {"uploadId", uploadId}};
            copy.hasBody = true;
            copy.headers.emplace_back("x-amz-copy-source", copySource(sourceBucket, sourceKey));
            copy.headers.emplace_back("x-amz-copy-source-range",
                                      "bytes=" + std::to_string(offset) + "-" + std::to_string(last));
            copy.bodyMayHoldError = true;
            send(copy);
            pugi::xml_document reply;
            // For a copied part the ETag is in the reply's XML and not in a header as for an
            // uploaded part.
            const std::string etag = childText(parseRoot(reply, transferredData()), "ETag");
            if (etag.empty()) fail(kErrBadReply, "No ETag in the reply to part " + std::to_string(part));
            complete += "<Part><PartNumber>" + std::to_string(part) + "</PartNumber><ETag>" + xmlEscape(etag) +
                        "</ETag></Part>";
        }
        complete += "</CompleteMultipartUpload>";
        Call finish;
        finish.method = "POST";
        finish.bucket = bucket_;
        finish.key = key;
        finish.query = {{"uploadId", uploadId}};
        finish.body = complete;
        finish.hasBody = true;
        finish.headers.emplace_back("Content-Type", "application/xml");
        finish.bodyMayHoldError = true;
        send(finish);
    } catch (...) {
        // As in multipartUpload(), the parts copied so far are discarded and the first error is
        // the one reported.
        Call abort;
        abort.method = "DELETE";
        abort.bucket = bucket_;
        abort.key = key;
        abort.query = {{"uploadId", uploadId}};
        try {
            sendOnce(abort);
        } catch (const NetkitError&) {
        }
        throw;
    }
}

// S3 also answers success for a key that does not exist, so returning normally does not show that
// there was an object.
void S3Component::deleteObject(const std::string& key) {
    requireKey(key);
    Call call;
    call.method = "DELETE";
    call.bucket = bucket_;
    call.key = key;
    send(call);
}

// ---- Buckets ----

void S3Component::createBucket(const std::string& name) {
    Call call;
    call.method = "PUT";
    call.bucket = name;
    call.hasBody = true;
    const std::string region = currentRegion();
    // S3 takes "us-east-1" as the default and does not accept it as a location constraint, so the
    // body stays empty there. For other regions the constraint must name the region the request is
    // sent to.
    if (region != "us-east-1") {
        call.body = "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                    "<LocationConstraint>" + xmlEscape(region) + "</LocationConstraint></CreateBucketConfiguration>";
        call.headers.emplace_back("Content-Type", "application/xml");
    }
    send(call);
}

void S3Component::deleteBucket(const std::string& name) {
    Call call;
    call.method = "DELETE";
    call.bucket = name;
    send(call);
}

}  // namespace platform::netkit
