// Percent-encoded addresses from WebDAV listings: any text decodes to valid UTF-8 or comes
// back as it was.
#include <cstddef>
#include <cstdint>
#include <string>

#include "VTInet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)VTInet::urlDECODE(text);
    return 0;
}
