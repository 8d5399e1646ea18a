// Property lists as read from profiles and settings files: any bytes answer a value or
// nothing, and a value read can be written back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/foundation/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto value = platform::plist::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (value) (void)platform::plist::toXml(*value);
    return 0;
}
