// Volume paths: "/" for the root, no trailing "/" otherwise.
#pragma once

#include <string>

// The folder that holds a volume path ("/" for the root and for a top-level item).
inline std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// The last component of a volume path.
inline std::string lastComponentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
