// Multistatus reply bodies of WebDAV servers: any bytes give entries or the kit's error,
// never more.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/netkit/NetkitError.h"
#include "platform/netkit/WebDavComponent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const std::string_view body(reinterpret_cast<const char*>(data), size);
        for (const platform::netkit::DavEntry& entry : platform::netkit::parseMultistatus(body)) {
            (void)entry.isCollection();
            (void)entry.find("getcontentlength");
        }
    } catch (const platform::netkit::NetkitError&) {
        // Not a multistatus reply: the answer a bad body gets.
    }
    return 0;
}
