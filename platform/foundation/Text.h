// Unicode text helpers on ICU.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::text {

// Canonical composition (NFC) and decomposition (NFD) of UTF-8 text. Invalid UTF-8 is
// returned unchanged.
std::string nfc(std::string_view s);
std::string nfd(std::string_view s);

// True for well-formed UTF-8 only: no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF, no sequence cut short.
bool isValidUtf8(std::string_view s);

// True when both texts are the same but for the case of ASCII letters. Other bytes are
// compared as they are, whatever the locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Appends the UTF-8 form of a code point (at most U+10FFFF) to `out`.
void appendUtf8(std::string& out, uint32_t codePoint);

// True when every byte is below 128.
bool isAscii(std::string_view s);

}  // namespace platform::text
