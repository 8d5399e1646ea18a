// Ordering of texts the way the desktop sorts names for people.
#pragma once

#include <string_view>

namespace platform::text {

// Compares two UTF-8 texts in the user's locale as the desktop's file lists do: letter
// case and accents decide only between texts that are otherwise equal (lower case
// first), and runs of digits compare by their numeric value ("File 9" before
// "File 10"). Answers a negative number, 0 or a positive number; only identical texts
// answer 0.
int localizedStandardCompare(std::string_view a, std::string_view b);

}  // namespace platform::text
