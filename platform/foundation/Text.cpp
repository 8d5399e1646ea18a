/*
 * Normalises, checks, compares and builds UTF-8 text. nfc and nfd both go through normalize, which
 * hands ICU only text that has passed isAscii, the 32-bit size limit and isValidUtf8, and falls
 * back to the input bytes when ICU reports a failure. The other functions work byte by byte
 * without ICU, and none of them keeps state between calls.
 */
#include "platform/foundation/Text.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace platform::text {

namespace {

enum class Form { Composed, Decomposed };

std::string normalize(std::string_view s, Form form) {
    // ASCII is the same in every normal form; text ICU cannot take goes back as it came.
    if (isAscii(s) || s.size() > INT32_MAX || !isValidUtf8(s)) return std::string(s);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = form == Form::Composed
                                             ? icu::Normalizer2::getNFCInstance(status)
                                             : icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || !normalizer) return std::string(s);
    // ICU works in UTF-16, so the text is converted here and back below; the size check above
    // keeps the narrowing to int32_t exact.
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(
        icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    const icu::UnicodeString output = normalizer->normalize(input, status);
    if (U_FAILURE(status)) return std::string(s);
    std::string out;
    output.toUTF8String(out);
    return out;
}

}  // namespace

std::string nfc(std::string_view s) { return normalize(s, Form::Composed); }

std::string nfd(std::string_view s) { return normalize(s, Form::Decomposed); }

bool isValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<uint8_t>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n;
        uint32_t cp;
        // C0 and C1 could only begin overlong forms and F5 upward would pass U+10FFFF, so neither
        // is accepted as a lead byte. n counts the continuation bytes still to come.
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            auto t = static_cast<uint8_t>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        // The lead byte alone does not settle the range: E0 80 80 decodes to 0, which is overlong,
        // and F4 90 80 80 to 0x110000. Two-byte forms need no test, as C2 already gives at least
        // 0x80.
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        i += n + 1;
    }
    return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // For example, 0x20AC is split into 0x2, 0x02 and 0x2C, giving E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isAscii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace platform::text
