// Reading and writing the whole content of a file in tests.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace vttest {

// The file's content; empty when it cannot be read.
inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Replaces the file's content with the text.
inline void writeAll(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace vttest
