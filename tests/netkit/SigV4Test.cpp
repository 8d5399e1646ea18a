#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/crypto/Crypto.h"
#include "platform/netkit/SigV4.h"
#include "support/TempDir.h"

namespace sigv4 = platform::netkit::sigv4;

namespace {

const sigv4::Credentials kExampleCredentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                                             "us-east-1", "s3"};
const char* const kExampleHost = "examplebucket.s3.amazonaws.com";
const char* const kExampleDate = "20130524T000000Z";

}  // namespace

// The four examples that AWS publishes for header-signed S3 requests.
TEST(SigV4, PublishedExamples) {
    struct Case {
        const char* name;
        sigv4::Request request;
        const char* signature;
    };
    std::string putBodyHash =
        sigv4::hex(platform::crypto::sha256(platform::crypto::bytesOf("Welcome to Amazon S3.")));
    Case cases[] = {
        {"GET object with Range",
         {"GET",
          "/test.txt",
          {},
          {{"Host", kExampleHost},
           {"Range", "bytes=0-9"},
           {"x-amz-content-sha256", sigv4::kEmptyPayloadHash},
           {"x-amz-date", kExampleDate}},
          sigv4::kEmptyPayloadHash},
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"GET bucket lifecycle",
         {"GET",
          "/",
          {{"lifecycle", ""}},
          {{"Host", kExampleHost}, {"x-amz-content-sha256", sigv4::kEmptyPayloadHash}, {"x-amz-date", kExampleDate}},
          sigv4::kEmptyPayloadHash},
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"GET bucket listing",
         {"GET",
          "/",
          {{"prefix", "J"}, {"max-keys", "2"}},
          {{"Host", kExampleHost}, {"x-amz-content-sha256", sigv4::kEmptyPayloadHash}, {"x-amz-date", kExampleDate}},
          sigv4::kEmptyPayloadHash},
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
        {"PUT object",
         {"PUT",
          sigv4::uriEncode("/test$file.text", true),
          {},
          {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
           {"Host", kExampleHost},
           {"x-amz-content-sha256", putBodyHash},
           {"x-amz-date", kExampleDate},
           {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
          putBodyHash},
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sigv4::signature(c.request, kExampleCredentials, kExampleDate), c.signature);
    }
    std::string auth = sigv4::authorization(cases[0].request, kExampleCredentials, kExampleDate);
    EXPECT_EQ(auth,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    EXPECT_EQ(auth.find(kExampleCredentials.secretKey), std::string::npos);
}

TEST(SigV4, EncodingAndQueryOrder) {
    EXPECT_EQ(sigv4::uriEncode("a b/c+d~e_f.g-h\xC3\xA9#%;", true), "a%20b/c%2Bd~e_f.g-h%C3%A9%23%25%3B");
    EXPECT_EQ(sigv4::uriEncode("a/b", false), "a%2Fb");
    // Sorted by encoded name; "uploads" without a value is signed as "uploads=".
    EXPECT_EQ(sigv4::canonicalQuery({{"prefix", "a/b c"}, {"delimiter", "/"}, {"uploads", ""}}),
              "delimiter=%2F&prefix=a%2Fb%20c&uploads=");
    EXPECT_EQ(sigv4::amzDate(std::chrono::system_clock::from_time_t(1369353600)), kExampleDate);
}

TEST(SigV4, FileRangeDigest) {
    vttest::TempDir dir;
    std::string path = dir.path() + "/data";
    std::string content;
    for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) content += static_cast<char>('a' + i % 23);
    std::ofstream(path, std::ios::binary) << content;
    namespace crypto = platform::crypto;
    struct Case {
        uint64_t offset, length;
    } cases[] = {{0, 0}, {0, content.size()}, {5, 1}, {1024 * 1024 - 3, 2 * 1024 * 1024 + 9}};
    for (const auto& c : cases) {
        auto digest = crypto::sha256OfFileRange(path, c.offset, c.length);
        ASSERT_TRUE(digest);
        EXPECT_EQ(*digest, crypto::sha256(crypto::bytesOf(std::string_view(content).substr(c.offset, c.length))));
    }
    EXPECT_FALSE(crypto::sha256OfFileRange(path, content.size() - 2, 3));
    EXPECT_FALSE(crypto::sha256OfFileRange(dir.path() + "/missing", 0, 1));
}
