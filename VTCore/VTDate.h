// Dates as the servers send them, made readable for the user.
#pragma once

#include <cstdint>
#include <string>

#include "platform/foundation/Value.h"

class VTDate {
public:
    // Turns a server's date text into local "yyyy/MM/dd HH:mm:ss" text.
    static std::string cleanDate(const std::string& text);
    // Whole seconds since 1970 (fraction cut off; 0 for dates before 1970).
    static uint64_t secondsSince1970(platform::Date date);
};
