// Signature Version 4 of the Amazon S3 REST interface, over OpenSSL's HMAC-SHA256.
//
// A request is signed from its method, its path as sent, its query (names and values
// before encoding), the headers chosen for signing and the SHA-256 of its body. The
// time comes from the caller (a replaceable clock), so signatures are reproducible. The
// secret key only goes into the HMAC key chain; it is never part of any text made here.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::netkit::sigv4 {

// Percent-encodes every byte except A-Z a-z 0-9 - _ . ~ (and "/" when keepSlash), with
// upper-case hexadecimal digits: the encoding of paths and query parts in a signature.
std::string uriEncode(std::string_view text, bool keepSlash);

// Lower-case hexadecimal text of bytes.
std::string hex(const std::vector<uint8_t>& bytes);

// The SHA-256 of an empty body, in hexadecimal.
extern const char* const kEmptyPayloadHash;

struct Credentials {
    std::string accessKey;
    std::string secretKey;
    std::string region = "us-east-1";
    std::string service = "s3";
};

struct Request {
    std::string method;
    // The path exactly as sent: already encoded (uriEncode with keepSlash).
    std::string path;
    // Query parameters before encoding; an empty value is signed as "name=".
    std::vector<std::pair<std::string, std::string>> query;
    // The headers to sign (Host included), as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    // Hexadecimal SHA-256 of the body (kEmptyPayloadHash for none).
    std::string payloadHash;
};

// "20130524T000000Z" (UTC).
std::string amzDate(std::chrono::system_clock::time_point time);

// The query as signed and sent: encoded names and values joined with "=", pairs sorted
// and joined with "&".
std::string canonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);
// Lower-case header names, sorted and joined with ";".
std::string signedHeaders(const Request& request);
std::string canonicalRequest(const Request& request);
// amzDateText is the x-amz-date value that the request carries.
std::string stringToSign(const Request& request, const Credentials& credentials, const std::string& amzDateText);
std::string signature(const Request& request, const Credentials& credentials, const std::string& amzDateText);
// The Authorization header's value.
std::string authorization(const Request& request, const Credentials& credentials, const std::string& amzDateText);

}  // namespace platform::netkit::sigv4
