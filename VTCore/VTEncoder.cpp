/*
 * Turns bytes into Base64 text and back, passing each group of three bytes and four characters
 * through a 24-bit number. The reverse table is computed from the same alphabet at compile time,
 * so both directions agree. The overloads without a length pass on to those with one.
 */
#include "VTEncoder.h"

#include <array>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 128> makeReverse() {
    std::array<uint8_t, 128> table{};
    for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
    return table;
}
constexpr std::array<uint8_t, 128> kReverse = makeReverse();

}  // namespace

std::string VTEncoder::encode(const platform::Data& data) { return encode(data.data(), data.size()); }

std::string VTEncoder::encode(const uint8_t* bytes, size_t length) {
    std::string out;
    // Rounds up to whole groups: 4 bytes need 4 * (6 / 3) = 8 characters.
    out.reserve(4 * ((length + 2) / 3));
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = length - i;
    if (rest) {
        // Unused low bits stay 0: the single byte 0x4D gives "TQ==".
        uint32_t v = uint32_t(bytes[i]) << 16;
        if (rest == 2) v |= uint32_t(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<platform::Data> VTEncoder::decode(std::string_view text) {
    return decode(text.data(), text.size());
}

std::optional<platform::Data> VTEncoder::decode(const char* chars, size_t length) {
    if (!chars || length % 4 != 0) return std::nullopt;
    // kReverse has 128 entries, so this must come before the lookup below.
    for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(chars[i]) >= 128) return std::nullopt;
    size_t len = length;
    while (len > 0 && chars[len - 1] == '=') --len;
    const size_t padding = length - len;
    // For "TQ==" the padding is 2, giving (12 - 6) / 4 = 1 byte.
    const size_t outLength = (3 * length - 3 * padding) / 4;
    platform::Data out;
    out.reserve(outLength + 2);
    for (size_t i = 0; i < len; i += 4) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            // Missing characters of the last group count as "A" (0).
            uint8_t c = i + k < len ? static_cast<uint8_t>(chars[i + k]) : 'A';
            v = (v << 6) | kReverse[c];
        }
        out.push_back(static_cast<uint8_t>(v >> 16));
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    }
    // Each group wrote three bytes; this cuts off those that came from padding.
    out.resize(outLength);
    return out;
}
