#include "VTDate.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/foundation/DateFormat.h"

namespace {

// Reads an ISO 8601 date-time with an explicit zone, the whole text and nothing else:
//   YYYY-MM-DD ('T' | 't' | ' ') HH:MM:SS [('.' | ',') digit+] zone
//   zone: 'Z' | 'z' | ('+' | '-') HH [[':'] MM] | [' '] "GMT" | [' '] "UTC"
// The fraction of a second is dropped. Gives the seconds since 1970 of the moment named.
class IsoReader {
public:
    explicit IsoReader(std::string_view text) : text_(text) {}

    std::optional<int64_t> read() {
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
        if (!number(4, year) || !literal('-') || !number(2, month) || !literal('-') ||
            !number(2, day)) {
            return std::nullopt;
        }
        if (!literal('T') && !literal('t') && !literal(' ')) return std::nullopt;
        if (!number(2, hour) || !literal(':') || !number(2, minute) || !literal(':') ||
            !number(2, second)) {
            return std::nullopt;
        }
        if (literal('.') || literal(',')) {
            if (!digit()) return std::nullopt;
            while (digit()) {
            }
        }
        const std::optional<int> offset = zone();
        if (!offset || pos_ != text_.size()) return std::nullopt;

        if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
            minute > 59 || second > 60) {
            return std::nullopt;
        }
        // As timegm: a leap second 60 runs on into the next minute.
        const int64_t clock = daysFromCivil(year, month, day) * 86400 + hour * 3600 +
                              minute * 60 + second;
        return clock - *offset;
    }

    // Reads HTTP's preferred date form (IMF-fixdate), the whole text and nothing else:
    //   Sun, 06 Nov 1994 08:49:37 GMT
    // with English names in that letter case and a weekday that fits the date; a numeric
    // zone ("+0000", "-0800") may stand for "GMT", as in mail dates. Gives the seconds
    // since 1970 of the moment named.
    std::optional<int64_t> readHttp() {
        static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        int weekday = -1;
        for (int i = 0; i < 7 && weekday < 0; ++i)
            if (word(kDays[i])) weekday = i;
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
        if (weekday < 0 || !word(", ") || !number(2, day) || !literal(' ')) return std::nullopt;
        for (int i = 0; i < 12 && month == 0; ++i)
            if (word(kMonths[i])) month = i + 1;
        if (month == 0 || !literal(' ') || !number(4, year) || !literal(' ') || !number(2, hour) ||
            !literal(':') || !number(2, minute) || !literal(':') || !number(2, second)) {
            return std::nullopt;
        }
        int offset = 0;
        if (!word(" GMT")) {
            int zoneHours = 0, zoneMinutes = 0;
            if (!literal(' ')) return std::nullopt;
            const bool west = literal('-');
            if (!west && !literal('+')) return std::nullopt;
            if (!number(2, zoneHours) || !number(2, zoneMinutes) || zoneHours > 23 || zoneMinutes > 59)
                return std::nullopt;
            offset = (zoneHours * 3600 + zoneMinutes * 60) * (west ? -1 : 1);
        }
        if (pos_ != text_.size()) return std::nullopt;
        if (day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59) return std::nullopt;
        const int64_t days = daysFromCivil(year, month, day);
        // 1970-01-01 was a Thursday.
        if (((days % 7) + 7 + 4) % 7 != weekday) return std::nullopt;
        return days * 86400 + hour * 3600 + minute * 60 + second - offset;
    }

private:
    // The zone's offset east of UTC in seconds.
    std::optional<int> zone() {
        if (literal('Z') || literal('z')) return 0;
        if (word(" GMT") || word(" UTC") || word("GMT") || word("UTC")) return 0;
        const bool west = literal('-');
        if (!west && !literal('+')) return std::nullopt;
        int hours = 0, minutes = 0;
        if (!number(2, hours)) return std::nullopt;
        if (literal(':')) {
            if (!number(2, minutes)) return std::nullopt;
        } else if (pos_ < text_.size()) {
            if (!number(2, minutes)) return std::nullopt;
        }
        if (hours > 23 || minutes > 59) return std::nullopt;
        const int offset = hours * 3600 + minutes * 60;
        return west ? -offset : offset;
    }

    bool literal(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    bool word(std::string_view w) {
        if (text_.substr(pos_, w.size()) == w) {
            pos_ += w.size();
            return true;
        }
        return false;
    }

    bool digit() {
        if (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            ++pos_;
            return true;
        }
        return false;
    }

    // Exactly `count` digits.
    bool number(int count, int& value) {
        value = 0;
        for (int i = 0; i < count; ++i) {
            if (!digit()) return false;
            value = value * 10 + (text_[pos_ - 1] - '0');
        }
        return true;
    }

    static bool isLeapYear(int year) {
        return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    }

    static int daysInMonth(int year, int month) {
        static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
    }

    // Days since 1970-01-01 of a date in the proleptic Gregorian calendar (H. Hinnant).
    static int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
        year -= month <= 2;
        const int64_t era = (year >= 0 ? year : year - 399) / 400;
        const int64_t yearOfEra = year - era * 400;
        const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
        const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
        return era * 146097 + dayOfEra - 719468;
    }

    std::string_view text_;
    size_t pos_ = 0;
};

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
}

// The edits for texts that do not name a moment, in this order.
std::string editDate(std::string s) {
    replaceAll(s, "GMT", "???");
    if (s.find('T') != std::string::npos && s.front() != 'T') replaceAll(s, "T", " ");
    replaceAll(s, "Z", "");
    replaceAll(s, "-", "/");
    if (const size_t dot = s.find('.'); dot != std::string::npos) s.resize(dot);
    replaceAll(s, "???", "GMT");
    return s;
}

// Writes a moment in the local zone. Making an ICU formatter costs far more than using one,
// so each thread keeps one, made again when TZ has changed since.
std::string formatLocal(platform::Date date) {
    struct Cache {
        std::optional<std::string> tz;
        std::unique_ptr<platform::DateFormatter> formatter;
    };
    thread_local Cache cache;
    const char* tzValue = std::getenv("TZ");
    std::optional<std::string> tz = tzValue ? std::optional<std::string>(tzValue) : std::nullopt;
    if (!cache.formatter || cache.tz != tz) {
        cache.formatter.reset();
        // A fixed locale: the digits and calendar of this pattern must not vary.
        cache.formatter = std::make_unique<platform::DateFormatter>("yyyy/MM/dd HH:mm:ss", "",
                                                                    "en_US_POSIX");
        cache.tz = std::move(tz);
    }
    return cache.formatter->format(date);
}

}  // namespace

std::string VTDate::cleanDate(const std::string& text) {
    if (text.empty()) return text;
    try {
        if (const std::optional<int64_t> seconds = IsoReader(text).read()) {
            // Only moments a Date can hold (1678 to 2261); others are edited as text.
            using Seconds = std::chrono::seconds;
            const int64_t lowest =
                std::chrono::duration_cast<Seconds>(platform::Date::duration::min()).count() + 1;
            const int64_t highest =
                std::chrono::duration_cast<Seconds>(platform::Date::duration::max()).count() - 1;
            if (*seconds >= lowest && *seconds <= highest) {
                return formatLocal(platform::Date(Seconds(*seconds)));
            }
        }
        return editDate(text);
    } catch (...) {
        return text;
    }
}

std::optional<platform::Date> VTDate::readMoment(const std::string& text) {
    std::optional<int64_t> seconds = IsoReader(text).read();
    if (!seconds) seconds = IsoReader(text).readHttp();
    if (!seconds) return std::nullopt;
    using Seconds = std::chrono::seconds;
    const int64_t lowest = std::chrono::duration_cast<Seconds>(platform::Date::duration::min()).count() + 1;
    const int64_t highest = std::chrono::duration_cast<Seconds>(platform::Date::duration::max()).count() - 1;
    if (*seconds < lowest || *seconds > highest) return std::nullopt;
    return platform::Date(Seconds(*seconds));
}

uint64_t VTDate::secondsSince1970(platform::Date date) {
    const auto since = date.time_since_epoch();
    if (since.count() <= 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}
