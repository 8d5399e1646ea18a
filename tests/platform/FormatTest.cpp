/*
 * Pins platform::format: matching arguments fill their placeholders first, then mismatched,
 * missing and surplus ones are tried.
 */
#include <gtest/gtest.h>

#include "platform/foundation/Format.h"

namespace {

struct Described {
    std::string description() const { return "described"; }
};

TEST(Format, PlaceholdersTakeTheirArgumentsByType) {
    using platform::format;
    EXPECT_EQ(format("%@ Uploading file: \"%@\"", "GET", std::string("a b.txt")),
              "GET Uploading file: \"a b.txt\"");
    EXPECT_EQ(format("%d|%ld|%lld|%u|%lu|%llu", -1, -2L, -3LL, 4u, 5UL, 18446744073709551615ULL),
              "-1|-2|-3|4|5|18446744073709551615");
    EXPECT_EQ(format("%02d:%-3s|%.3f|%x|%X|%%", 7, "ab", 1.5, 255, 255), "07:ab |1.500|ff|FF|%");
    EXPECT_EQ(format("%@ and %@", 42, platform::Value(int64_t(-5))), "42 and -5");
    EXPECT_EQ(format("%@", Described{}), "described");
    // A null pointer prints (null), so description() is not called through it.
    const Described* none = nullptr;
    EXPECT_EQ(format("%@", none), "(null)");
}

TEST(Format, MismatchesNeverReadWrongMemory) {
    using platform::format;
    // The argument's own type decides the text when the placeholder names another one.
    EXPECT_EQ(format("%d", "text"), "text");
    EXPECT_EQ(format("%s", 12), "12");
    // A placeholder left without an argument becomes (null), while a surplus argument is dropped.
    EXPECT_EQ(format("%@ %@", "one"), "one (null)");
    EXPECT_EQ(format("no placeholders", 1, 2), "no placeholders");
    EXPECT_EQ(format("100%"), "100%");
    EXPECT_EQ(format("%q stays", 1), "%q stays");
}

}  // namespace
