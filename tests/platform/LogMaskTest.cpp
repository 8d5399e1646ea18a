/*
 * Checks which header names isSecretHeader picks out and how maskSecrets rewrites a whole request
 * header.
 */
#include "platform/foundation/LogMask.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LogMaskTest, SecretHeaders) {
    // Names match whole and in any case, so Cookie2 and X-Authorization stay readable.
    const struct {
        std::string field;
        bool secret;
    } cases[] = {
        {"Authorization", true},       {"authorization", true},
        {"PROXY-AUTHORIZATION", true}, {"Cookie", true},
        {"set-cookie", true},          {"Content-Type", false},
        {"WWW-Authenticate", false},   {"Cookie2", false},
        {"X-Authorization", false},    {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::isSecretHeader(c.field), c.secret) << c.field;
}

TEST(LogMaskTest, MasksCredentialsInAHeaderBlock) {
    // The mask has eight stars whatever the value's length, and it also covers the access_token in
    // the request line.
    const std::string block =
        "GET /a?access_token=t1 HTTP/1.1\r\nAuthorization: Bearer b2\r\nCookie: c=3\r\n"
        "Host: h\r\n";
    EXPECT_EQ(platform::maskSecrets(block),
              "GET /a?access_token=******** HTTP/1.1\r\nAuthorization: ********\r\n"
              "Cookie: ********\r\nHost: h\r\n");
}

}  // namespace
