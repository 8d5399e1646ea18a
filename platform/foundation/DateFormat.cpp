#include "platform/foundation/DateFormat.h"

#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace platform {

namespace {

// The user's locale for dates, as POSIX resolves it: LC_ALL, else LC_TIME, else LANG (the
// first one set and not empty). The code set (".UTF-8") and modifier ("@euro") are cut
// off; "C", "POSIX" or nothing at all mean the fixed "en_US_POSIX".
std::string userLocaleId() {
    std::string id;
    for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            id = value;
            break;
        }
    }
    id = id.substr(0, id.find_first_of(".@"));
    if (id.empty() || id == "C" || id == "POSIX") return "en_US_POSIX";
    return id;
}

// The zone to format in. The host's zone is detected afresh for every formatter (ICU reads
// TZ again), so a change of TZ after start applies to formatters made later.
std::unique_ptr<icu::TimeZone> makeTimeZone(const std::string& timeZone) {
    if (timeZone.empty()) {
        std::unique_ptr<icu::TimeZone> host(icu::TimeZone::detectHostTimeZone());
        if (!host) throw std::runtime_error("DateFormatter: cannot detect the local time zone");
        return host;
    }
    std::unique_ptr<icu::TimeZone> zone(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
    if (!zone || *zone == icu::TimeZone::getUnknown()) {
        throw std::invalid_argument("DateFormatter: unknown time zone \"" + timeZone + "\"");
    }
    return zone;
}

// Milliseconds since 1970 that a Date can hold (its clock counts nanoseconds in 64 bits).
constexpr double kMinMillis = static_cast<double>(
    std::chrono::duration_cast<std::chrono::milliseconds>(Date::duration::min()).count() + 1);
constexpr double kMaxMillis = static_cast<double>(
    std::chrono::duration_cast<std::chrono::milliseconds>(Date::duration::max()).count() - 1);

}  // namespace

struct DateFormatter::Impl {
    // One ICU formatter must not be used by two threads at once: every use holds the mutex.
    std::mutex mutex;
    std::unique_ptr<icu::SimpleDateFormat> format;
};

DateFormatter::DateFormatter(const std::string& pattern, const std::string& timeZone,
                             const std::string& locale)
    : impl_(std::make_unique<Impl>()) {
    const std::string localeId = locale.empty() ? userLocaleId() : locale;
    UErrorCode status = U_ZERO_ERROR;
    impl_->format = std::make_unique<icu::SimpleDateFormat>(
        icu::UnicodeString::fromUTF8(pattern), icu::Locale(localeId.c_str()), status);
    if (U_FAILURE(status)) {
        throw std::invalid_argument("DateFormatter: bad pattern \"" + pattern +
                                    "\": " + u_errorName(status));
    }
    impl_->format->adoptTimeZone(makeTimeZone(timeZone).release());
    // Strict: no lenient calendar fields, no skipped whitespace, no partial literals.
    impl_->format->setLenient(false);
}

DateFormatter::~DateFormatter() = default;

std::string DateFormatter::format(Date date) const {
    // Whole milliseconds, rounded down (so that 0.5 ms before 1970 is 23:59:59.999).
    const auto millis =
        std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count();
    icu::UnicodeString text;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        const icu::DateFormat& format = *impl_->format;
        format.format(static_cast<UDate>(millis), text);
    }
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::optional<Date> DateFormatter::parse(std::string_view text) const {
    if (text.empty()) return std::nullopt;
    if (text.size() > INT32_MAX) return std::nullopt;
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::ParsePosition position(0);
    UDate millis = 0;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        const icu::DateFormat& format = *impl_->format;
        millis = format.parse(input, position);
    }
    if (position.getErrorIndex() != -1 || position.getIndex() != input.length()) {
        return std::nullopt;
    }
    if (!std::isfinite(millis) || millis < kMinMillis || millis > kMaxMillis) return std::nullopt;
    return Date(std::chrono::duration_cast<Date::duration>(
        std::chrono::milliseconds(static_cast<int64_t>(std::llround(millis)))));
}

std::string formatDate(Date date, const std::string& pattern) {
    return DateFormatter(pattern).format(date);
}

}  // namespace platform
