// Dates as the servers send them, made readable for the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

class VTDate {
public:
    // Turns a server's date text into local "yyyy/MM/dd HH:mm:ss" text.
    static std::string cleanDate(const std::string& text);
    // The moment that a text with its own zone names: ISO 8601 with a zone (the zone's
    // colon may be left out: "2011-10-12T23:18:23+0000"), or HTTP's "Sun, 06 Nov 1994
    // 08:49:37 GMT", also with a numeric zone ("Tue, 19 Jul 2011 21:55:38 +0000"); whole
    // seconds. None for any other text, which only the date formats can read.
    static std::optional<platform::Date> readMoment(const std::string& text);
    // Whole seconds since 1970 (fraction cut off; 0 for dates before 1970).
    static uint64_t secondsSince1970(platform::Date date);
};
