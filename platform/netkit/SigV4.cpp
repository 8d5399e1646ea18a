/*
 * Turns a request into its Signature Version 4 Authorization value. The request is first flattened
 * into one canonical text; its SHA-256, with the time and scope, forms the text to sign, and an
 * HMAC key derived from the secret signs that. The signed header text and the list of header names
 * both come from canonicalHeaderList, so they agree. The functions keep no state between calls, so
 * one amzDateText must serve the whole signature.
 */
#include "platform/netkit/SigV4.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "platform/crypto/Crypto.h"
#include "platform/netkit/FormEncoding.h"

namespace platform::netkit::sigv4 {

namespace crypto = platform::crypto;

const char* const kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Encodes the pieces between slashes separately, so "a b/c" becomes "a%20b/c". Empty pieces add
// nothing, which preserves doubled and trailing slashes.
std::string uriEncode(std::string_view text, bool keepSlash) {
    if (!keepSlash) return percentEncode(text);
    std::string out;
    out.reserve(text.size());
    for (size_t start = 0;;) {
        const size_t slash = text.find('/', start);
        out += percentEncode(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) return out;
        out += '/';
        start = slash + 1;
    }
}

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string amzDate(std::chrono::system_clock::time_point time) {
    std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    // UTC whatever the local time zone is; scope() and signature() take their day from the first
    // eight characters of this text.
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
    return buffer;
}

std::string canonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(query.size());
    for (const auto& [name, value] : query) encoded.emplace_back(uriEncode(name, false), uriEncode(value, false));
    // Sorted after encoding, because encoding can change the order: "a1" precedes "a:" raw, but
    // "a%3A" precedes "a1". Equal names are ordered by value.
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty()) out += '&';
        out += name + "=" + value;
    }
    return out;
}

namespace {

std::string lower(std::string text) {
    // The cast matters: tolower is undefined for a negative char other than EOF.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Leading and trailing blanks removed, inner runs of blanks made one.
std::string trimmedValue(const std::string& value) {
    std::string out;
    bool blank = false;
    for (char c : value) {
        if (c == ' ' || c == '\t') {
            // A blank is only remembered here and written before the next visible character, so
            // leading and trailing ones vanish: " a \t b " gives "a b".
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// Header names (lower case) with their values, sorted by name; repeated names joined.
std::vector<std::pair<std::string, std::string>> canonicalHeaderList(const Request& request) {
    std::vector<std::pair<std::string, std::string>> list;
    for (const auto& [name, value] : request.headers) {
        std::string key = lower(name);
        // Names are matched in lower case and values joined in request order: "X-A: 1" then "x-a:
        // 2" gives "x-a" with "1,2".
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == key; });
        if (it != list.end())
            it->second += "," + trimmedValue(value);
        else
            list.emplace_back(key, trimmedValue(value));
    }
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return list;
}

std::string scope(const Credentials& credentials, const std::string& amzDateText) {
    return amzDateText.substr(0, 8) + "/" + credentials.region + "/" + credentials.service + "/aws4_request";
}

}  // namespace

std::string signedHeaders(const Request& request) {
    std::string out;
    for (const auto& [name, value] : canonicalHeaderList(request)) {
        if (!out.empty()) out += ';';
        out += name;
    }
    return out;
}

std::string canonicalRequest(const Request& request) {
    std::string headers;
    for (const auto& [name, value] : canonicalHeaderList(request)) headers += name + ":" + value + "\n";
    // The path goes in unchanged, as encoding it again would turn "%" into "%25". Each header line
    // ends in a newline, so the extra one leaves an empty line before the signed names.
    return request.method + "\n" + (request.path.empty() ? "/" : request.path) + "\n" +
           canonicalQuery(request.query) + "\n" + headers + "\n" + signedHeaders(request) + "\n" +
           request.payloadHash;
}

std::string stringToSign(const Request& request, const Credentials& credentials, const std::string& amzDateText) {
    return "AWS4-HMAC-SHA256\n" + amzDateText + "\n" + scope(credentials, amzDateText) + "\n" +
           hex(crypto::sha256(crypto::bytesOf(canonicalRequest(request))));
}

std::string signature(const Request& request, const Credentials& credentials, const std::string& amzDateText) {
    std::string secret = "AWS4" + credentials.secretKey;
    // The key chain starts with the day and then takes in region, service and the fixed ending, in
    // the same order as scope() writes them.
    crypto::Bytes key = crypto::hmacSha256(crypto::bytesOf(secret), crypto::bytesOf(amzDateText.substr(0, 8)));
    crypto::cleanse(secret.data(), secret.size());
    for (const std::string& step : {credentials.region, credentials.service, std::string("aws4_request")}) {
        crypto::Bytes next = crypto::hmacSha256(key, crypto::bytesOf(step));
        // The old key is wiped before the assignment replaces its buffer.
        crypto::cleanse(key.data(), key.size());
        key = std::move(next);
    }
    crypto::Bytes mac = crypto::hmacSha256(key, crypto::bytesOf(stringToSign(request, credentials, amzDateText)));
    crypto::cleanse(key.data(), key.size());
    return hex(mac);
}

std::string authorization(const Request& request, const Credentials& credentials, const std::string& amzDateText) {
    return "AWS4-HMAC-SHA256 Credential=" + credentials.accessKey + "/" + scope(credentials, amzDateText) +
           ",SignedHeaders=" + signedHeaders(request) + ",Signature=" + signature(request, credentials, amzDateText);
}

}  // namespace platform::netkit::sigv4
