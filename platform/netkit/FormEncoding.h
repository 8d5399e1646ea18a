// Percent-encoding of values that go into addresses and form bodies.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::netkit {

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as %XX, so
// that the text is one path segment or one query or form value whatever it holds.
std::string percentEncode(std::string_view text);

// Every byte but A to Z, a to z, 0 to 9 and "*", "-", ".", "@", "_" as %XX (upper-case
// digits), the blank and line breaks included: the form in which the help desk takes
// ticket texts and attachment contents.
std::string urlEncodeBytes(std::string_view text);

// An application/x-www-form-urlencoded body: name=value pairs joined by "&", names and
// values percent-encoded (a "+" stays a "+", an "&" never starts another field).
std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace platform::netkit
