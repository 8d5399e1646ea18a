/*
 * Turns bytes into percent-escaped text through one shared helper, whose callers differ only in
 * the punctuation they let through, and joins escaped pairs into a form body.
 */
#include "platform/netkit/FormEncoding.h"

namespace platform::netkit {

namespace {

// The text with every byte that is neither a letter, a digit nor one of kept as %XX.
std::string escapeAllBut(std::string_view text, std::string_view kept) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that a byte above 0x7F does not become a negative index into digits: 0xE9
    // splits into 14 and 9 and gives %E9.
    for (unsigned char c : text) {
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (alnum || kept.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string percentEncode(std::string_view text) { return escapeAllBut(text, "-._~"); }

std::string urlEncodeBytes(std::string_view text) { return escapeAllBut(text, "*-.@_"); }

std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        // Even a field with an empty name and value leaves "=" behind, so body is empty only
        // before the first field.
        if (!body.empty()) body += '&';
        body += percentEncode(name);
        body += '=';
        body += percentEncode(value);
    }
    return body;
}

}  // namespace platform::netkit
