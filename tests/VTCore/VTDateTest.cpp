/*
 * Feeds date texts and moments to VTDate and compares the results with fixed expectations or with
 * ICU's formatters. One table of inputs drives both the plain cleanDate test and the one on many
 * threads, and its expected texts hold only while the process runs in the Berlin zone. The tests
 * that change TZ or LC_ALL therefore put the old value back before they end, since the environment
 * is shared by the whole process. The remaining tests work on moments: secondsSince1970 turns one
 * into a count, and readMoment turns a text into one or refuses it.
 */
#include "VTCore/VTDate.h"
#include "platform/foundation/DateFormat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// One row: a text for cleanDate and the exact text it must return. A row with a valid ISO zone is
// converted, so 2014-03-30T01:00:00Z becomes 03:00:00 because the Berlin clock jumps from 02:00 to
// 03:00 at that moment. A row that fails a check, such as month 13, keeps its clock time and only
// has its characters edited.
struct Case {
    const char* input;
    const char* expected;
};

// The tests run with TZ=Europe/Berlin (tests/support/main.cpp): UTC+1 until the last Sunday
// of March, UTC+2 in summer.
const Case kCases[] = {
    // ISO 8601 with a zone: the moment, written in the local zone. March: UTC+1.
    {"2014-03-01T10:00:00Z", "2014/03/01 11:00:00"},
    {"2014-03-01T10:00:00.250Z", "2014/03/01 11:00:00"},
    {"2014-03-01T10:00:00.123456789Z", "2014/03/01 11:00:00"},
    {"2014-03-01T10:00:00.999Z", "2014/03/01 11:00:00"},  // cut off, not rounded
    {"2014-03-01T10:00:00,5Z", "2014/03/01 11:00:00"},
    {"2014-03-01t10:00:00z", "2014/03/01 11:00:00"},
    {"2014-03-01 10:00:00Z", "2014/03/01 11:00:00"},
    {"2014-03-01T12:00:00+02:00", "2014/03/01 11:00:00"},
    {"2014-03-01T10:00:00+0000", "2014/03/01 11:00:00"},
    {"2014-03-01T11:00:00+01", "2014/03/01 11:00:00"},
    {"2014-03-01T05:00:00-05:00", "2014/03/01 11:00:00"},
    {"2014-03-01T05:30:00-0430", "2014/03/01 11:00:00"},
    {"2014-03-01T10:00:00-00:00", "2014/03/01 11:00:00"},
    {"2014-03-01T10:00:00UTC", "2014/03/01 11:00:00"},
    {"2014-03-01T10:00:00GMT", "2014/03/01 11:00:00"},
    {"2014-03-01T10:00:00 UTC", "2014/03/01 11:00:00"},
    // May: UTC+2.
    {"2013-05-06 07:08:09.5 GMT", "2013/05/06 09:08:09"},
    {"2013-05-06 07:08:09 GMT", "2013/05/06 09:08:09"},
    {"2013-05-06T07:08:09Z", "2013/05/06 09:08:09"},
    // The other season across a day, a year and the DST change.
    {"2013-07-01T22:30:00Z", "2013/07/02 00:30:00"},
    {"2013-12-31T23:30:00Z", "2014/01/01 00:30:00"},
    {"2014-03-30T00:59:59Z", "2014/03/30 01:59:59"},
    {"2014-03-30T01:00:00Z", "2014/03/30 03:00:00"},
    {"2014-10-26T00:30:00Z", "2014/10/26 02:30:00"},
    {"2014-10-26T01:30:00Z", "2014/10/26 02:30:00"},
    // Leap day, leap second, before 1970.
    {"2012-02-29T10:00:00Z", "2012/02/29 11:00:00"},
    {"2014-03-01T10:59:60Z", "2014/03/01 12:00:00"},
    {"1969-12-31T23:59:59Z", "1970/01/01 00:59:59"},
    {"1900-01-01T00:00:00Z", "1900/01/01 01:00:00"},

    // No zone, not ISO, or not valid: the text edits.
    {"2013-05-06T07:08:09", "2013/05/06 07:08:09"},
    {"2013-05-06T07:08:09.123", "2013/05/06 07:08:09"},
    {"2013-05-06 07:08:09", "2013/05/06 07:08:09"},
    {"Sat, 01 Mar 2014 10:00:00 GMT", "Sat, 01 Mar 2014 10:00:00 GMT"},
    {"Tue, 04 Mar 2014 10:00:00 UTC", "Tue, 04 Mar 2014 10:00:00 UTC"},  // begins with T
    {"06-05-2013 07:08 UTC", "06/05/2013 07:08 U C"},
    {"2013-05-06 07:08:09 UTC+1", "2013/05/06 07:08:09 U C+1"},
    {"2013-05-06 07:08:09 GMT+1", "2013/05/06 07:08:09 GMT+1"},
    {"2013-05-06T07:08:09 GMT+01:00", "2013/05/06 07:08:09 GMT+01:00"},
    {"2014-13-01T10:00:00Z", "2014/13/01 10:00:00"},       // month 13
    {"2014-00-01T10:00:00Z", "2014/00/01 10:00:00"},       // month 0
    {"2013-02-29T10:00:00Z", "2013/02/29 10:00:00"},       // no leap day in 2013
    {"2014-04-31T10:00:00Z", "2014/04/31 10:00:00"},       // April has 30 days
    {"2014-03-01T24:00:00Z", "2014/03/01 24:00:00"},       // hour 24
    {"2014-03-01T10:60:00Z", "2014/03/01 10:60:00"},       // minute 60
    {"2014-03-01T10:00:61Z", "2014/03/01 10:00:61"},       // second 61
    {"2014-03-01T10:00:00+24:00", "2014/03/01 10:00:00+24:00"},
    {"2014-03-01T10:00:00.Z", "2014/03/01 10:00:00"},      // a point without digits
    {"2014-03-01T10:00:00Zjunk", "2014/03/01 10:00:00junk"},
    {"2014-03-01T10:00:00+01:0", "2014/03/01 10:00:00+01:0"},
    {"2014-3-1T10:00:00Z", "2014/3/1 10:00:00"},
    {"2014-03-01  10:00:00Z", "2014/03/01  10:00:00"},
    {"9999-12-31T23:59:59Z", "9999/12/31 23:59:59"},       // beyond what a Date holds
    {"not a date", "not a date"},
    {"T-shirt.Z", "T/shirt"},
    {"a???b", "aGMTb"},  // the edits use "???" to keep "GMT" whole
    {"", ""},
};

// EXPECT_EQ lets the loop go on after a failure, so one run shows every wrong row with its input.
TEST(VTDateTest, CleanDateTable) {
    for (const Case& c : kCases) {
        EXPECT_EQ(VTDate::cleanDate(c.input), c.expected) << "input: \"" << c.input << "\"";
    }
}

// The zone must be looked up at the time of the call: a zone remembered from an earlier call would
// still give Berlin times after the switch.
TEST(VTDateTest, CleanDateFollowsTheLocalZone) {
    const char* old = std::getenv("TZ");
    // The text is copied because the pointer from getenv may no longer be valid once setenv
    // replaces the variable.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TZ", "America/New_York", 1);
    // tzset makes the C library read TZ again after each change.
    tzset();
    // New York is UTC-5 in March, so 10:00 becomes 05:00; in May it is UTC-4, so 07:08:09 becomes
    // 03:08:09.
    EXPECT_EQ(VTDate::cleanDate("2014-03-01T10:00:00Z"), "2014/03/01 05:00:00");
    EXPECT_EQ(VTDate::cleanDate("2013-05-06 07:08:09 GMT"), "2013/05/06 03:08:09");
    setenv("TZ", "UTC", 1);
    tzset();
    // 12:00 at +02:00 is 10:00 UTC, and with a UTC local zone that is also the text.
    EXPECT_EQ(VTDate::cleanDate("2014-03-01T12:00:00+02:00"), "2014/03/01 10:00:00");
    // A TZ that was not set has to be removed again; an empty value would be a different setting.
    if (saved) {
        setenv("TZ", saved->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    // Back in Berlin, 10:00 UTC is 11:00 again. This shows that the switch back is followed too
    // and that later tests find the zone their tables need.
    EXPECT_EQ(VTDate::cleanDate("2014-03-01T10:00:00Z"), "2014/03/01 11:00:00");
}

// The expected text has the Gregorian year and ASCII digits under each locale; with the Thai
// calendar the year 2014 would come out as 2557.
TEST(VTDateTest, CleanDateIgnoresTheUserLocale) {
    const char* old = std::getenv("LC_ALL");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    // Thai uses the Buddhist calendar and Arabic (Egypt) its own digits by default.
    for (const char* locale : {"th_TH.UTF-8", "ar_EG.UTF-8", "de_DE.UTF-8"}) {
        setenv("LC_ALL", locale, 1);
        EXPECT_EQ(VTDate::cleanDate("2014-03-01T10:00:00Z"), "2014/03/01 11:00:00") << locale;
    }
    // As with TZ, a variable that was absent is removed rather than left at the last locale of the
    // loop.
    if (saved) {
        setenv("LC_ALL", saved->c_str(), 1);
    } else {
        unsetenv("LC_ALL");
    }
}

// Eight threads call cleanDate together, so state shared between calls without protection could
// mix up their results.
TEST(VTDateTest, CleanDateOnManyThreads) {
    std::vector<std::thread> threads;
    // Each thread counts in its own element and the vector keeps its size, so no lock is needed;
    // the counts are read only after the joins.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < 200; ++i) {
                // Each thread starts one row later than the one before, so they tend to convert
                // different texts at the same time. The 200 rounds exceed the number of rows, and
                // the remainder wraps the index, so each thread covers the whole table.
                const Case& c = kCases[(t + i) % std::size(kCases)];
                if (VTDate::cleanDate(c.input) != c.expected) ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// The result is a count of full seconds: fractions are cut off, and a moment before 1970 gives 0
// instead of a negative or wrapped number.
TEST(VTDateTest, SecondsSince1970) {
    using namespace std::chrono;
    EXPECT_EQ(VTDate::secondsSince1970(platform::Date{}), 0u);
    // This is one microsecond short of 10:00:01, so a result that rounded would be one too high.
    const platform::Date date = platform::Date(sys_days{year(2014) / 3 / 1}) + hours(10) +
                                milliseconds(999) + microseconds(999);
    EXPECT_EQ(VTDate::secondsSince1970(date), 1393668000u);
    EXPECT_EQ(VTDate::secondsSince1970(platform::Date{} + milliseconds(1500)), 1u);
    EXPECT_EQ(VTDate::secondsSince1970(platform::Date{} + nanoseconds(1)), 0u);
    EXPECT_EQ(VTDate::secondsSince1970(platform::Date{} - seconds(1)), 0u);
    EXPECT_EQ(VTDate::secondsSince1970(platform::Date{} - milliseconds(1)), 0u);
    EXPECT_EQ(VTDate::secondsSince1970(platform::Date(sys_days{year(1900) / 1 / 1})), 0u);
}

}  // namespace

// Moments read without a formatter must be the ones the formatters read: compared over
// many instants from 1950 to 2200 with ICU's reading of the same text.
TEST(VTDateTest, ReadMomentAgreesWithTheFormatters) {
    // ICU writes and reads the HTTP form. The ISO text is written in the zone of St. John's, whose
    // offset is not a full hour (-03:30 in winter), so the minutes of an offset are tested as
    // well.
    const platform::DateFormatter httpWriter("EEE, dd MMM yyyy HH:mm:ss 'GMT'", "UTC", "en_US_POSIX");
    const platform::DateFormatter httpReader("EEE, dd MMM yyyy HH:mm:ss zzz", "UTC", "en_US_POSIX");
    const platform::DateFormatter isoWriter("yyyy-MM-dd'T'HH:mm:ssZZZZZ", "America/St_Johns", "en_US_POSIX");
    // The fixed seed repeats the same moments on each run, so a failure can be reproduced.
    std::mt19937_64 random(17);
    std::uniform_int_distribution<int64_t> seconds(-631152000, 7258118400);
    for (int i = 0; i < 2000; ++i) {
        // Full seconds only: neither text form carries a fraction, so a finer moment could not
        // come back equal.
        const platform::Date moment{std::chrono::seconds(seconds(random))};
        const std::string http = httpWriter.format(moment);
        EXPECT_EQ(VTDate::readMoment(http), moment) << http;
        EXPECT_EQ(httpReader.parse(http), moment) << http;
        const std::string iso = isoWriter.format(moment);
        EXPECT_EQ(VTDate::readMoment(iso), moment) << iso;
    }
}

// readMoment gives a value only for a text that matches one of its forms completely, and nullopt
// for the rest, down to a single blank at the end. A second of 60 is refused in the HTTP form
// here, although cleanDate accepts it in an ISO text.
TEST(VTDateTest, ReadMomentTakesOnlyTheExactForms) {
    const platform::Date nov6{std::chrono::seconds(784111777)};  // Sun, 06 Nov 1994 08:49:37 GMT
    struct Case {
        const char* text;
        // nullopt means the text must be refused. In the rows with an offset, the offset is
        // subtracted: 10:49:37 +0200 and 00:49:37 -0800 are both 08:49:37 GMT. The fraction .250
        // is dropped.
        std::optional<platform::Date> moment;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
        {"1994-11-06T08:49:37Z", nov6},
        {"1994-11-06T09:49:37.250+01:00", nov6},
        {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},   // the wrong weekday
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},    // one digit
        {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt},   // another letter case
        {"Sun, 06 Nov 1994 08:49:37 +0000", nov6},         // a numeric zone
        {"Sun, 06 Nov 1994 10:49:37 +0200", nov6},
        {"Sun, 06 Nov 1994 00:49:37 -0800", nov6},
        {"Sun, 06 Nov 1994 08:49:37 +000", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 +2400", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 0000", std::nullopt},
        {"1994-11-06T08:49:37+0000", nov6},                // the zone without its colon
        {"1994-11-06T03:49:37-0500", nov6},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"Thu, 31 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
        {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},  // left to the formatters
        {"1994/11/06 09:49:37", std::nullopt},             // local: no zone of its own
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(VTDate::readMoment(c.text), c.moment) << c.text;
}
