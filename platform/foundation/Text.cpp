#include "platform/foundation/Text.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace platform::text {

namespace {

// Well-formed UTF-8 only: no stray continuation bytes, no overlong forms, no surrogates,
// nothing above U+10FFFF, no sequence cut short.
bool isValidUtf8(std::string_view s) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

enum class Form { Composed, Decomposed };

std::string normalize(std::string_view s, Form form) {
    // ASCII is the same in every normal form; text ICU cannot take goes back as it came.
    if (isAscii(s) || s.size() > INT32_MAX || !isValidUtf8(s)) return std::string(s);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = form == Form::Composed
                                             ? icu::Normalizer2::getNFCInstance(status)
                                             : icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || !normalizer) return std::string(s);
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

bool isAscii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace platform::text
