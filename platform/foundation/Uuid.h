// New UUIDs as text.
#pragma once

#include <string>

namespace platform {

// A new random UUID in upper-case hexadecimal, 8-4-4-4-12
// ("0F6A3C2E-9B1D-4E57-8A60-3D2C7B9E1F04").
std::string newUuidString();

}  // namespace platform
