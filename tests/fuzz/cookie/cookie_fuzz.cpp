// Set-Cookie header values as servers send them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/netkit/HttpComponent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string header(reinterpret_cast<const char*>(data), size);
    (void)platform::netkit::parseSetCookie(header, "example.com");
    return 0;
}
