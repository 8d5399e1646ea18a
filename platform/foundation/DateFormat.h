// Date formatting and parsing with Unicode date-format patterns, on ICU.
// Pattern letters are ICU's: "yyyy" is the calendar year and "YYYY" the week-numbering
// year of the locale, "SSS" milliseconds, "ZZZZZ" a numeric zone such as "+01:00".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace platform {

class DateFormatter {
public:
    // timeZone: an Olson id such as "UTC" or "Europe/Berlin"; empty for the process's
    // local zone (from TZ). locale: an ICU locale id; empty for the user's locale
    // (from LC_ALL / LC_TIME / LANG).
    explicit DateFormatter(const std::string& pattern, const std::string& timeZone = "",
                           const std::string& locale = "");
    ~DateFormatter();
    DateFormatter(const DateFormatter&) = delete;
    DateFormatter& operator=(const DateFormatter&) = delete;

    std::string format(Date date) const;
    // Strict parse: the pattern must read the whole text.
    std::optional<Date> parse(std::string_view text) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Formats with a pattern in the local zone and the user's locale: a shorthand for one-off use.
std::string formatDate(Date date, const std::string& pattern);

}  // namespace platform
