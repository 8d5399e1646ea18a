// Unicode text helpers on ICU.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// Canonical composition (NFC) and decomposition (NFD) of UTF-8 text. Invalid UTF-8 is
// returned unchanged.
std::string nfc(std::string_view s);
std::string nfd(std::string_view s);

// True when every byte is below 128.
bool isAscii(std::string_view s);

}  // namespace platform::text
