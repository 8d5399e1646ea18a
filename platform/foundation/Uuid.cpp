/*
 * Generates a UUID and returns its 36 characters without the terminating zero.
 */
#include "platform/foundation/Uuid.h"

#include <uuid/uuid.h>

namespace platform {

std::string newUuidString() {
    uuid_t id;
    uuid_generate(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return std::string(text, 36);
}

}  // namespace platform
