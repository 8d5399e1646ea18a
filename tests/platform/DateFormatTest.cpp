/*
 * Checks DateFormatter in both directions: moments to text under a pattern, zone and locale, and
 * text back to moments under strict rules. Expected moments come from utc(), which does its own
 * calendar arithmetic and depends on neither the time zone nor the formatter. Tests that depend on
 * the environment change it through ScopedEnv and build their formatters while the change is in
 * force. An empty zone means the local one, and leaving out the locale takes it from the
 * environment.
 */
#include "platform/foundation/DateFormat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::Date;
using platform::DateFormatter;

// A moment given as UTC clock time, with milliseconds.
Date utc(int year, int month, int day, int hour, int minute, int second, int millis = 0) {
    using namespace std::chrono;
    // sys_days counts UTC days and knows no time zone, so a changed TZ cannot shift the expected
    // values.
    const sys_days days{std::chrono::year(year) / month / day};
    return Date(days) + hours(hour) + minutes(minute) + seconds(second) + milliseconds(millis);
}

// Sets an environment variable for one test and puts the old value back afterwards.
class ScopedEnv {
public:
    // Keeps the name pointer without copying it, so the name must outlive the object; the tests
    // pass literals. The old value is copied before the change, because setenv may invalidate what
    // getenv returned.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }
    // A copy would restore the variable a second time, possibly after another test had changed it.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Null removes the variable, which lets the destructor bring back an unset state as well as a
    // value.
    void set(const char* value) {
        if (value) {
            setenv(name_, value, 1);
        } else {
            unsetenv(name_);
        }
        // Makes the C library read TZ again, so a change takes effect at once, both on entry and
        // on restoring.
        tzset();
    }
    const char* name_;
    // nullopt means the variable was not set, which differs from being set to an empty string.
    std::optional<std::string> old_;
};

TEST(DateFormatTest, FormatsInUtcWithMilliseconds) {
    const DateFormatter f("yyyy-MM-dd HH:mm:ss.SSS", "UTC", "en_US_POSIX");
    EXPECT_EQ(f.format(utc(2014, 3, 1, 10, 0, 0, 250)), "2014-03-01 10:00:00.250");
    EXPECT_EQ(f.format(utc(2014, 3, 1, 10, 0, 0, 7)), "2014-03-01 10:00:00.007");
    // Below a millisecond is cut off, not rounded.
    EXPECT_EQ(f.format(utc(2014, 3, 1, 10, 0, 0, 7) + std::chrono::microseconds(999)),
              "2014-03-01 10:00:00.007");
}

TEST(DateFormatTest, FormatsBefore1970) {
    const DateFormatter f("yyyy-MM-dd HH:mm:ss.SSS", "UTC", "en_US_POSIX");
    EXPECT_EQ(f.format(Date{}), "1970-01-01 00:00:00.000");
    EXPECT_EQ(f.format(utc(1969, 12, 31, 23, 59, 59, 500)), "1969-12-31 23:59:59.500");
    // Times before 1970 are negative counts, so cutting off must go towards the past: minus one
    // microsecond belongs to the last millisecond of 1969. Rounding towards zero would print the
    // first moment of 1970.
    EXPECT_EQ(f.format(Date{} - std::chrono::microseconds(1)), "1969-12-31 23:59:59.999");
}

TEST(DateFormatTest, LocalZoneIsTheTestsBerlinZone) {
    // tests/support/main.cpp sets TZ=Europe/Berlin: UTC+1 in winter, UTC+2 in summer.
    const DateFormatter local("yyyy-MM-dd HH:mm:ss.SSS", "", "en_US_POSIX");
    const DateFormatter inUtc("yyyy-MM-dd HH:mm:ss.SSS", "UTC", "en_US_POSIX");
    const Date winter = utc(2014, 3, 1, 10, 0, 0, 123);
    const Date summer = utc(2013, 5, 6, 7, 8, 9, 456);
    EXPECT_EQ(local.format(winter), "2014-03-01 11:00:00.123");
    EXPECT_EQ(inUtc.format(winter), "2014-03-01 10:00:00.123");
    EXPECT_EQ(local.format(summer), "2013-05-06 09:08:09.456");
    EXPECT_EQ(inUtc.format(summer), "2013-05-06 07:08:09.456");
}

TEST(DateFormatTest, NamedZone) {
    const DateFormatter f("yyyy-MM-dd HH:mm ZZZZZ", "America/New_York", "en_US_POSIX");
    EXPECT_EQ(f.format(utc(2014, 3, 1, 10, 0, 0)), "2014-03-01 05:00 -05:00");
    // The same UTC hour shows one hour later than in March, since New York is four hours behind
    // UTC in summer and five in winter.
    EXPECT_EQ(f.format(utc(2014, 7, 1, 10, 0, 0)), "2014-07-01 06:00 -04:00");
}

// Each formatter is built after TZ has changed. 10:00 UTC is 19:00 in Tokyo, and the last check
// sees 11:00 again because the scopes have put the Berlin zone back.
TEST(DateFormatTest, LocalZoneFollowsTzChangedAfterStart) {
    const Date d = utc(2014, 3, 1, 10, 0, 0);
    {
        ScopedEnv tz("TZ", "Asia/Tokyo");
        EXPECT_EQ(DateFormatter("HH:mm", "", "en_US_POSIX").format(d), "19:00");
    }
    {
        ScopedEnv tz("TZ", "UTC");
        EXPECT_EQ(DateFormatter("HH:mm", "", "en_US_POSIX").format(d), "10:00");
    }
    EXPECT_EQ(DateFormatter("HH:mm", "", "en_US_POSIX").format(d), "11:00");
}

TEST(DateFormatTest, UnknownZoneIsRefused) {
    // ICU answers an unknown zone name with a zone that behaves like GMT, so without the exception
    // a misspelled name would quietly print UTC times.
    EXPECT_THROW(DateFormatter("HH:mm", "Mars/Olympus_Mons", "en_US_POSIX"),
                 std::invalid_argument);
}

// "YYYY" is the week-numbering year of the locale, "yyyy" the calendar year.
// en_US: weeks start on Sunday and week 1 is the week holding January 1st.
// de_DE: ISO 8601 weeks, Monday to Sunday, week 1 is the week holding the first Thursday.
TEST(DateFormatTest, WeekYearDiffersFromCalendarYear) {
    const DateFormatter weekYearUs("YYYY", "UTC", "en_US");
    const DateFormatter yearUs("yyyy", "UTC", "en_US");
    const DateFormatter weekYearIso("YYYY", "UTC", "de_DE");

    // Monday 2014-12-29: in the week of 2015-01-01 in both systems.
    const Date monday = utc(2014, 12, 29, 12, 0, 0);
    EXPECT_EQ(weekYearUs.format(monday), "2015");
    EXPECT_EQ(yearUs.format(monday), "2014");
    EXPECT_EQ(weekYearIso.format(monday), "2015");

    // Sunday 2014-12-28: starts the US week of 2015-01-01, ends ISO week 52 of 2014.
    const Date sunday = utc(2014, 12, 28, 12, 0, 0);
    EXPECT_EQ(weekYearUs.format(sunday), "2015");
    EXPECT_EQ(weekYearIso.format(sunday), "2014");

    // Friday 2016-01-01: US week 1 of 2016, but ISO week 53 of 2015.
    const Date friday = utc(2016, 1, 1, 12, 0, 0);
    EXPECT_EQ(weekYearUs.format(friday), "2016");
    EXPECT_EQ(weekYearIso.format(friday), "2015");
    EXPECT_EQ(yearUs.format(friday), "2016");
}

TEST(DateFormatTest, WeekYearPatternWithMilliseconds) {
    const DateFormatter f("YYYY-MM-dd HH:mm:ss.SSS", "UTC", "en_US");
    // The pattern mixes the week-numbering year with the calendar month and day, so 2014-12-29
    // prints as 2015-12-29. In March both years agree, and the mix goes unnoticed.
    EXPECT_EQ(f.format(utc(2014, 12, 29, 8, 9, 10, 11)), "2015-12-29 08:09:10.011");
    EXPECT_EQ(f.format(utc(2014, 3, 1, 10, 0, 0, 250)), "2014-03-01 10:00:00.250");
}

TEST(DateFormatTest, ExplicitLocaleNames) {
    const Date d = utc(2014, 3, 1, 10, 0, 0);
    EXPECT_EQ(DateFormatter("MMMM", "UTC", "en_US").format(d), "March");
    EXPECT_EQ(DateFormatter("MMMM", "UTC", "de_DE").format(d), "März");
    EXPECT_EQ(DateFormatter("MMMM", "UTC", "fr_FR").format(d), "mars");
}

// LC_ALL outranks LC_TIME, which outranks LANG; an empty value counts as unset, and the codeset
// and modifier are ignored. Each block sets or clears the variables that could decide its result,
// so the machine's own locale does not show through. The POSIX names and a bare environment give
// English month names.
TEST(DateFormatTest, UserLocaleFromEnvironment) {
    const Date d = utc(2014, 3, 1, 10, 0, 0);
    {
        ScopedEnv all("LC_ALL", "de_DE.UTF-8@euro");
        ScopedEnv time("LC_TIME", "fr_FR.UTF-8");
        EXPECT_EQ(DateFormatter("MMMM", "UTC").format(d), "März");
    }
    {
        ScopedEnv all("LC_ALL", nullptr);
        ScopedEnv time("LC_TIME", "fr_FR.UTF-8");
        ScopedEnv lang("LANG", "de_DE.UTF-8");
        EXPECT_EQ(DateFormatter("MMMM", "UTC").format(d), "mars");
    }
    {
        ScopedEnv all("LC_ALL", "");
        ScopedEnv time("LC_TIME", nullptr);
        ScopedEnv lang("LANG", "de_DE.UTF-8");
        EXPECT_EQ(DateFormatter("MMMM", "UTC").format(d), "März");
    }
    for (const char* posix : {"C", "POSIX", "C.UTF-8"}) {
        ScopedEnv all("LC_ALL", posix);
        EXPECT_EQ(DateFormatter("MMMM", "UTC").format(d), "March") << posix;
    }
    {
        ScopedEnv all("LC_ALL", nullptr);
        ScopedEnv time("LC_TIME", nullptr);
        ScopedEnv lang("LANG", nullptr);
        EXPECT_EQ(DateFormatter("MMMM", "UTC").format(d), "March");
    }
}

TEST(DateFormatTest, ParsesTheWholeText) {
    const DateFormatter f("yyyy-MM-dd HH:mm:ss.SSS", "UTC", "en_US_POSIX");
    const std::optional<Date> d = f.parse("2014-03-01 10:00:00.250");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, utc(2014, 3, 1, 10, 0, 0, 250));
    EXPECT_EQ(f.format(*d), "2014-03-01 10:00:00.250");
}

TEST(DateFormatTest, ParsesInTheLocalZone) {
    const DateFormatter f("yyyy-MM-dd HH:mm:ss", "", "en_US_POSIX");
    // The text is read as Berlin clock time: 11:00 in winter is 10:00 UTC, and 09:08:09 in summer
    // is 07:08:09 UTC.
    EXPECT_EQ(f.parse("2014-03-01 11:00:00"), utc(2014, 3, 1, 10, 0, 0));
    EXPECT_EQ(f.parse("2013-05-06 09:08:09"), utc(2013, 5, 6, 7, 8, 9));
}

// ICU can stop after the part that fits the pattern and still report success, so the text must be
// used up to its end; even one trailing space is refused. Text that ends early or lacks the
// separating space fails too.
TEST(DateFormatTest, ParseRefusesWhatThePatternDoesNotReadWhole) {
    const DateFormatter f("yyyy-MM-dd HH:mm:ss", "UTC", "en_US_POSIX");
    EXPECT_EQ(f.parse("2014-03-01 10:00:00 trailing"), std::nullopt);
    EXPECT_EQ(f.parse("2014-03-01 10:00:00 "), std::nullopt);
    EXPECT_EQ(f.parse("2014-03-01 10:00"), std::nullopt);
    EXPECT_EQ(f.parse("2014-03-0110:00:00"), std::nullopt);
    EXPECT_EQ(f.parse(""), std::nullopt);
    EXPECT_EQ(f.parse("garbage"), std::nullopt);
}

// What ICU's strict mode still lets through: white space before a numeric field is
// skipped, and a numeric field may have fewer digits than the pattern letters.
TEST(DateFormatTest, ParseTakesWhatIcuStrictModeTakes) {
    const DateFormatter f("yyyy-MM-dd HH:mm:ss", "UTC", "en_US_POSIX");
    EXPECT_EQ(f.parse(" 2014-03-01 10:00:00"), utc(2014, 3, 1, 10, 0, 0));
    EXPECT_EQ(f.parse("2014-03-01  10:00:00"), utc(2014, 3, 1, 10, 0, 0));
    EXPECT_EQ(f.parse("2014-03-01 1:00:00"), utc(2014, 3, 1, 1, 0, 0));
}

// A lenient parser would roll these over: month 13 into January 2015, February 30 into March 2,
// and hour 25 into 01:00 the next day.
TEST(DateFormatTest, ParseIsNotLenient) {
    const DateFormatter f("yyyy-MM-dd HH:mm:ss", "UTC", "en_US_POSIX");
    EXPECT_EQ(f.parse("2014-13-01 10:00:00"), std::nullopt);
    EXPECT_EQ(f.parse("2014-02-30 10:00:00"), std::nullopt);
    EXPECT_EQ(f.parse("2014-03-01 25:00:00"), std::nullopt);
}

TEST(DateFormatTest, ParseWithNumericZone) {
    const DateFormatter f("yyyy-MM-dd'T'HH:mm:ssZZZZZ", "UTC", "en_US_POSIX");
    // An offset in the text outranks the formatter's own zone: 12:00 at +02:00 is 10:00 UTC. When
    // writing, a zero offset appears as Z.
    EXPECT_EQ(f.parse("2014-03-01T12:00:00+02:00"), utc(2014, 3, 1, 10, 0, 0));
    EXPECT_EQ(f.format(utc(2014, 3, 1, 10, 0, 0)), "2014-03-01T10:00:00Z");
}

TEST(DateFormatTest, ParseOutsideWhatADateHoldsFails) {
    const DateFormatter f("yyyy-MM-dd", "UTC", "en_US_POSIX");
    // The year 3000 parses as a calendar date but does not fit a Date, so it must fail rather than
    // wrap around. The limits tested agree with a 64-bit count of nanoseconds since 1970, which
    // ends in 2262.
    EXPECT_EQ(f.parse("3000-01-01"), std::nullopt);
    EXPECT_EQ(f.parse("2200-01-01"), utc(2200, 1, 1, 0, 0, 0));
}

TEST(DateFormatTest, FormatDateUsesLocalZoneAndUserLocale) {
    // Fixes the locale so that the month name does not depend on the machine; the zone remains
    // Berlin, hence 11:00.
    ScopedEnv all("LC_ALL", "C");
    EXPECT_EQ(platform::formatDate(utc(2014, 3, 1, 10, 0, 0, 5), "yyyy-MM-dd HH:mm:ss.SSS"),
              "2014-03-01 11:00:00.005");
    EXPECT_EQ(platform::formatDate(utc(2014, 3, 1, 10, 0, 0), "MMMM"), "March");
}

// All threads format and parse through one const formatter. Each works on its own day of March, so
// text or state leaking from one thread to another would show up as a failed round trip.
TEST(DateFormatTest, OneFormatterSharedByThreads) {
    const DateFormatter f("yyyy-MM-dd HH:mm:ss.SSS", "UTC", "en_US_POSIX");
    std::vector<std::thread> threads;
    // Each thread counts in its own element, and the counts are read only after the joins, so no
    // lock is needed.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&f, &failures, t] {
            for (int i = 0; i < 500; ++i) {
                // i stays below 500 and fits the pattern's milliseconds, so parsing must give back
                // exactly the same moment.
                const Date d = utc(2014, 3, 1 + t, 10, 0, 0, i);
                const std::string text = f.format(d);
                if (f.parse(text) != d) ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
