/*
 * Runs the S3 component against a local peer that checks request signatures, once over plain HTTP
 * and once over TLS. The helper aim sets host, port, keys and bucket, and has to run before the
 * first request. The round trip then takes one object through upload, lookup, download, copy,
 * listing and deletion, each step building on the one before. Listings arrive through overridden
 * callbacks, which a recorder collects. Region, bucket name and part size rules are checked
 * separately without a server.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/netkit/S3Component.h"
#include "support/S3Peer.h"
#include "support/TempDir.h"

namespace nk = platform::netkit;
using vttest::S3Server;

namespace {

// Binary mode keeps the bytes as they are, so the comparison with the uploaded text is exact. A
// file that cannot be opened reads as empty.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary stream closes at the end of the statement, so the file is complete before the
// upload reads it.
void writeAll(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A component pointed at a server, signing with the test key pair.
void aim(nk::S3Component& s3, const S3Server& server, const std::string& secret = S3Server::kSecretKey) {
    s3.setHost("127.0.0.1");
    s3.setPort(server.port());
    s3.setUseTls(server.tls());
    // The peer's certificate comes from its own authority, which the component has to be told
    // about; a plain connection needs none.
    if (server.tls()) s3.config("SSLCAFile=" + server.caFile());
    s3.setAccessKey(S3Server::kAccessKey);
    s3.setSecretKey(secret);
    s3.setBucket(S3Server::kBucket);
}

struct Recorder : nk::S3Component {
    std::vector<std::string> buckets, prefixes;
    // Only the name is kept from each bucket reported. Entries add up over several listings, as
    // nothing clears the vectors.
    void onBucketList(const std::string& name, const std::string&, const std::string&, const std::string&) override {
        buckets.push_back(name);
    }
    void onPrefixList(const std::string& prefix, const std::string&) override { prefixes.push_back(prefix); }
};

}  // namespace

TEST(S3Component, Addressing) {
    struct Case {
        const char* host;
        const char* region;
    } regions[] = {{"s3.amazonaws.com", "us-east-1"},
                   {"s3.eu-west-1.amazonaws.com", "eu-west-1"},
                   {"s3-ap-south-1.amazonaws.com", "ap-south-1"},
                   {"s3.example.com", "us-east-1"},
                   {"127.0.0.1", "us-east-1"}};
    // The region is read from both the dotted and the dashed host form. Hosts that name no region,
    // an IP address among them, fall back to "us-east-1".
    for (const auto& c : regions) EXPECT_EQ(nk::S3Component::regionOfHost(c.host), c.region) << c.host;
    struct Name {
        std::string name;
        // A safe name can stand as a host label in front of the S3 host. The table covers the
        // length limits (2 fails, 63 passes, 64 fails), upper case, underscores, empty labels, a
        // leading dash and names that look like an IP address.
        bool dnsSafe;
    } names[] = {{"photos", true},     {"my.photos", true},   {"ab", false},         {"Photos", false},
                 {"a..b", false},      {"-ab", false},        {"ab_c", false},       {"192.168.1.2", false},
                 {"a.b.", false},      {std::string(63, 'a'), true}, {std::string(64, 'a'), false}};
    for (const auto& n : names) EXPECT_EQ(nk::S3Component::isDnsSafeBucket(n.name), n.dnsSafe) << n.name;
    EXPECT_EQ(nk::S3Component::partSizeFor(1), nk::S3Component::kMinPartSize);
    const uint64_t big = 200ull * 1024 * 1024 * 1024;
    // An upload has a limited number of parts, so large objects need larger parts. With S3's
    // public limits of 5 MiB and 10,000 parts, the smallest size would reach only about 48.8 GiB
    // of these 200.
    EXPECT_GE(nk::S3Component::partSizeFor(big) * nk::S3Component::kMaxParts, big);
}

class S3ComponentPeer : public ::testing::TestWithParam<bool> {
protected:
    vttest::S3Peer peer{GetParam()};
    vttest::TempDir dir;
};

TEST_P(S3ComponentPeer, ObjectsRoundTrip) {
    Recorder s3;
    aim(s3, peer);
    s3.listBuckets();
    EXPECT_EQ(s3.buckets, std::vector<std::string>{S3Server::kBucket});

    // The line break and control bytes would show any text conversion on the way. Each hexadecimal
    // escape ends at the next character that is not a hexadecimal digit, here the backslash and
    // the blank.
    const std::string body = "some bytes\n\x01\x02 and more";
    writeAll(dir.file("up"), body);
    // The key mixes blanks, "+", "#", ";", "%" and UTF-8, which must be escaped alike in the
    // address and in the signature, or the peer refuses the request.
    const std::string key = "a b/c+d#e;%f \xC3\xA9.txt";
    s3.putObjectFromFile(key, dir.file("up"));
    auto head = s3.headObject(key);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->size, body.size());
    // A missing object gives an empty result and no exception.
    EXPECT_FALSE(s3.headObject("a b/missing"));

    s3.getObject(key, dir.file("down"));
    EXPECT_EQ(readAll(dir.file("down")), body);

    // substr(4) drops "a b/", so the copy lies under another top-level prefix, "copy/".
    s3.copyObject(S3Server::kBucket, key, body.size(), "copy/" + key.substr(4));
    // With "/" as delimiter, keys are grouped up to their first slash, so the two objects are
    // reported as two prefixes.
    s3.setDelimiter("/");
    s3.setObjectPrefix("");
    s3.listObjects();
    EXPECT_EQ(s3.prefixes, (std::vector<std::string>{"a b/", "copy/"}));

    s3.deleteObject(key);
    EXPECT_FALSE(s3.headObject(key));
    EXPECT_TRUE(s3.headBucket());
    // The bucket is changed last, since every later request would go to the missing one.
    s3.setBucket("no-such-bucket");
    EXPECT_FALSE(s3.headBucket());
}

// The peer checks signatures: a bucket request with its trailing "/" passes, a wrong
// secret is refused with S3's code, and the secret never appears in what was sent.
TEST_P(S3ComponentPeer, SignaturesAreChecked) {
    nk::S3Component good;
    aim(good, peer);
    // Must be on before the listing; otherwise there might be no recorded request, and the search
    // for the secret below would prove nothing.
    good.config("TransferredRequest=on");
    good.setObjectPrefix("x");
    good.listObjects();
    EXPECT_EQ(good.config("IsTruncated"), "0");
    EXPECT_EQ(good.sentHeaders().find(S3Server::kSecretKey), std::string::npos);
    EXPECT_EQ(good.transferredRequest().find(S3Server::kSecretKey), std::string::npos);

    nk::S3Component bad;
    // The access key stays valid and only the secret differs, so the refusal can come from nothing
    // but the signature.
    aim(bad, peer, "not-the-secret");
    try {
        bad.listBuckets();
        FAIL() << "a wrong secret was accepted";
    } catch (const nk::NetkitError& e) {
        EXPECT_EQ(e.code(), nk::kErrHttpStatus);
        EXPECT_EQ(bad.lastErrorCode(), "SignatureDoesNotMatch");
        EXPECT_NE(std::string(e.what()).find("SignatureDoesNotMatch"), std::string::npos);
    }
}

// The parameter reaches the peer through GetParam, and the name function turns it into a readable
// ending, as in "ObjectsRoundTrip/Tls".
INSTANTIATE_TEST_SUITE_P(PlainAndTls, S3ComponentPeer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });
