#include "platform/foundation/Text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::text::equalsIgnoringCase;
using platform::text::isAscii;
using platform::text::isValidUtf8;
using platform::text::nfc;
using platform::text::nfd;

const std::string kUComposed = "\xC3\xBC";        // U+00FC
const std::string kUDecomposed = "\x75\xCC\x88";  // u + U+0308

TEST(TextTest, PrecomposedAndDecomposedUmlaut) {
    EXPECT_EQ(nfd(kUComposed), kUDecomposed);
    EXPECT_EQ(nfc(kUDecomposed), kUComposed);
    EXPECT_EQ(nfc(kUComposed), kUComposed);
    EXPECT_EQ(nfd(kUDecomposed), kUDecomposed);
}

TEST(TextTest, MixedString) {
    // "Grüße aus Köln.txt": one name written both ways, as two file systems would.
    const std::string composed = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln.txt";
    const std::string decomposed = "Gru\xCC\x88\xC3\x9F" "e aus Ko\xCC\x88ln.txt";
    EXPECT_EQ(nfd(composed), decomposed);
    EXPECT_EQ(nfc(decomposed), composed);
    // A string half in each form comes out whole in the form asked for.
    const std::string half = "Gr\xC3\xBC\xC3\x9F" "e aus Ko\xCC\x88ln.txt";
    EXPECT_EQ(nfc(half), composed);
    EXPECT_EQ(nfd(half), decomposed);
}

TEST(TextTest, CanonicalOrderOfMarks) {
    // a + dot below (U+0323) + diaeresis (U+0308) in either order is one NFD text.
    const std::string belowFirst = "a\xCC\xA3\xCC\x88";
    const std::string aboveFirst = "a\xCC\x88\xCC\xA3";
    EXPECT_EQ(nfd(aboveFirst), belowFirst);
    EXPECT_EQ(nfc(aboveFirst), nfc(belowFirst));
    EXPECT_EQ(nfc(belowFirst), "\xE1\xBA\xA1\xCC\x88");  // U+1EA1 + U+0308
}

TEST(TextTest, Hangul) {
    const std::string han = "\xED\x95\x9C";                     // U+D55C
    const std::string jamo = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB";  // U+1112 U+1161 U+11AB
    EXPECT_EQ(nfd(han), jamo);
    EXPECT_EQ(nfc(jamo), han);
    // "한국어"
    const std::string word = "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4";
    EXPECT_EQ(nfc(nfd(word)), word);
    EXPECT_EQ(nfd(word).size(), 8u * 3u);  // 3 + 3 + 2 jamo of 3 bytes each
}

TEST(TextTest, Idempotent) {
    for (const std::string& s : {kUComposed, kUDecomposed, std::string("\xED\x95\x9C"),
                                 std::string("plain"), std::string("a\xCC\x88\xCC\xA3")}) {
        EXPECT_EQ(nfc(nfc(s)), nfc(s));
        EXPECT_EQ(nfd(nfd(s)), nfd(s));
        EXPECT_EQ(nfc(nfd(s)), nfc(s));
        EXPECT_EQ(nfd(nfc(s)), nfd(s));
    }
}

TEST(TextTest, AsciiAndEmptyUnchanged) {
    EXPECT_EQ(nfc(""), "");
    EXPECT_EQ(nfd(""), "");
    EXPECT_EQ(nfc("Hello, World/1.txt"), "Hello, World/1.txt");
    EXPECT_EQ(nfd("Hello, World/1.txt"), "Hello, World/1.txt");
    const std::string withNul("a\0b", 3);
    EXPECT_EQ(nfc(withNul), withNul);
}

TEST(TextTest, NulInsideNonAsciiKept) {
    const std::string s = std::string("u\xCC\x88", 3) + std::string("\0x", 2);
    EXPECT_EQ(nfc(s), kUComposed + std::string("\0x", 2));
}

TEST(TextTest, InvalidUtf8Unchanged) {
    const std::string cases[] = {
        "\xFF",                                 // never in UTF-8
        "abc\x80",                              // stray continuation byte
        "u\xCC\x88\xC3",                        // cut short at the end, after a decomposable
        "\xC0\xAF",                             // overlong '/'
        "\xED\xA0\x80",                         // a surrogate
        "\xF4\x90\x80\x80",                     // above U+10FFFF
        "Gru\xCC\x88\xC3\x9F" "e \xE9t\xE9",    // Latin-1 mixed into UTF-8
    };
    for (const std::string& s : cases) {
        EXPECT_EQ(nfc(s), s);
        EXPECT_EQ(nfd(s), s);
    }
}

TEST(TextTest, IsValidUtf8) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {std::string("a\0b", 3), true},
        {"\x7F", true},
        {"\xC2\x80", true},                  // U+0080, the first of two bytes
        {"\xDF\xBF", true},                  // U+07FF
        {"\xE0\xA0\x80", true},              // U+0800, the first of three bytes
        {"\xED\x9F\xBF", true},              // U+D7FF, just below the surrogates
        {"\xEE\x80\x80", true},              // U+E000, just above them
        {"\xEF\xBF\xBF", true},              // U+FFFF
        {"\xF0\x90\x80\x80", true},          // U+10000, the first of four bytes
        {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF, the last code point
        {"Gr\xC3\xBC\xC3\x9F" "e.txt", true},
        {"\x80", false},                      // stray continuation byte
        {"\xC3", false},                      // cut short
        {"\xE2\x82", false},                  // cut short
        {"\xF0\x9F\x98", false},              // cut short
        {"\xC3\x28", false},                  // continuation byte missing
        {"\xC0\xAF", false},                  // overlong '/'
        {"\xC1\xBF", false},                  // overlong U+007F
        {"\xE0\x80\xAF", false},              // overlong '/' in three bytes
        {"\xE0\x9F\xBF", false},              // overlong U+07FF
        {"\xF0\x80\x80\xAF", false},          // overlong '/' in four bytes
        {"\xF0\x8F\xBF\xBF", false},          // overlong U+FFFF
        {"\xED\xA0\x80", false},              // U+D800, a high surrogate
        {"\xED\xBF\xBF", false},              // U+DFFF, a low surrogate
        {"\xED\xA0\xBD\xED\xB8\x80", false},  // a surrogate pair written as two (CESU-8)
        {"\xF4\x90\x80\x80", false},          // U+110000
        {"\xF5\x80\x80\x80", false},          // a lead byte beyond Unicode
        {"\xF8\x88\x80\x80\x80", false},      // five bytes
        {"\xFE", false},
        {"\xFF", false},
        {"caf\xE9", false},                   // Latin-1
    };
    for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

TEST(TextTest, EqualsIgnoringCase) {
    const struct {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"Authorization", "authorization", true},
        {"SET-COOKIE", "Set-Cookie", true},
        {"plist", "PList", true},
        {"a@[`{", "A@[`{", true},            // the marks next to the letters stay what they are
        {"@", "`", false},
        {"[", "{", false},
        {"Cookie", "Cookies", false},
        {"Cookie", "Cookid", false},
        {std::string("a\0b", 3), std::string("A\0B", 3), true},
        {std::string("a\0b", 3), "a", false},
        {"\xC3\xA9", "\xC3\xA9", true},      // the same non-ASCII bytes
        {"\xC3\xA9", "\xC3\x89", false},     // e and E with an acute accent: only ASCII letters fold
        {"\xE9", "\xC9", false},             // Latin-1 bytes are no letters either
    };
    for (const auto& c : cases) EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(TextTest, IsAscii) {
    EXPECT_TRUE(isAscii(""));
    EXPECT_TRUE(isAscii("plain text\t\n~\x7F"));
    EXPECT_FALSE(isAscii(kUComposed));
    EXPECT_FALSE(isAscii("abc\x80"));
    EXPECT_FALSE(isAscii("\xFF"));
}

}  // namespace
