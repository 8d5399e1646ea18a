#include "platform/foundation/Text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::text::isAscii;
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

TEST(TextTest, IsAscii) {
    EXPECT_TRUE(isAscii(""));
    EXPECT_TRUE(isAscii("plain text\t\n~\x7F"));
    EXPECT_FALSE(isAscii(kUComposed));
    EXPECT_FALSE(isAscii("abc\x80"));
    EXPECT_FALSE(isAscii("\xFF"));
}

}  // namespace
