// Base64 texts as read from profiles and replies: any text decodes or answers nothing, and
// what it decodes to comes back from its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "VTEncoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto bytes = VTEncoder::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!bytes) return 0;
    if (VTEncoder::decode(VTEncoder::encode(*bytes)) != bytes) std::abort();
    return 0;
}
