// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

class VTEncoder {
public:
    static std::string encode(const platform::Data& data);
    static std::string encode(const uint8_t* bytes, size_t length);
    // Nothing when the length is not a multiple of 4 or the text holds a byte that is
    // not 7-bit ASCII. Other characters outside the alphabet count as 0.
    static std::optional<platform::Data> decode(std::string_view text);
    static std::optional<platform::Data> decode(const char* chars, size_t length);
};
