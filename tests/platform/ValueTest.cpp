/*
 * Checks how a Value holding text, a number or nothing reads as bool and int, and that a copied
 * dictionary can change without touching its source.
 */
#include <gtest/gtest.h>

#include <climits>

#include "platform/foundation/Value.h"

namespace {

using platform::Value;

// The start of a text decides: "9x" is true by its 9. Leading zeros do not settle it, so "007" is
// true while "000" is false.
TEST(Value, BooleanReadingOfTextsAndNumbers) {
    struct Case {
        Value value;
        bool expected;
    } cases[] = {
        {Value("YES"), true},  {Value("yes"), true}, {Value("True"), true}, {Value("t"), true},
        {Value("1"), true},    {Value("9x"), true},  {Value("  Y"), true},  {Value("-1"), true},
        {Value("007"), true},  {Value("NO"), false}, {Value("0"), false},   {Value("000"), false},
        {Value(""), false},    {Value("false"), false}, {Value("no"), false},
        {Value(2), true},      {Value(0), false},    {Value(0.5), true},    {Value(true), true},
        {Value(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.value.boolValue(), c.expected) << c.value.description();
}

// Trailing characters are ignored, so "  -7x" gives -7. Numbers beyond int stop at INT_MAX or
// INT_MIN instead of wrapping.
TEST(Value, IntegerReadingOfTextsAndNumbers) {
    struct Case {
        Value value;
        int expected;
    } cases[] = {
        {Value("42"), 42},  {Value("  -7x"), -7}, {Value("+3"), 3},     {Value("abc"), 0},
        {Value(""), 0},     {Value(3.9), 3},      {Value(true), 1},     {Value(), 0},
        {Value("99999999999"), INT_MAX},          {Value("-99999999999"), INT_MIN},
    };
    for (const Case& c : cases) EXPECT_EQ(c.value.intValue(), c.expected) << c.value.description();
}

TEST(Value, DictionaryCopiesAreIndependent) {
    Value a;
    a["x"] = 1;
    Value b = a;
    b["x"] = 2;
    b["y"] = "new";
    EXPECT_EQ(a.find("x")->intValue(), 1);
    EXPECT_EQ(a.find("y"), nullptr);
    EXPECT_EQ(b.find("x")->intValue(), 2);
    EXPECT_TRUE(b.erase("y"));
    EXPECT_FALSE(b.erase("y"));
    EXPECT_FALSE(a == b);
    // Equality goes by content: with "y" erased and "x" back at 1, b matches a again.
    b["x"] = 1;
    EXPECT_TRUE(a == b);
}

}  // namespace
