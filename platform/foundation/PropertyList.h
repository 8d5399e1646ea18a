// Property-list files: XML read and write (binary lists are read as well).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/foundation/Value.h"

namespace platform::plist {

// Parses an XML (or binary) property list; nothing when the text is not one.
std::optional<Value> parse(std::string_view bytes);

// Writes the value as an XML property list (with the usual header and DOCTYPE).
std::string toXml(const Value& value);

// Reads a property-list file; nothing when it is missing or unreadable.
std::optional<Value> readFile(const std::string& path);

// Writes the value as an XML property list to a temporary file in the same folder and
// renames it over the path, so a reader sees the old or the new file whole. The file
// gets the given permission bits. Answers false (with errno set) when it failed; the
// old file is then untouched.
bool writeFileAtomically(const std::string& path, const Value& value, mode_t mode = 0600);

}  // namespace platform::plist
