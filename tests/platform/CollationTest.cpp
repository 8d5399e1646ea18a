/*
 * Pins the order that localizedStandardCompare gives to names, first through std::sort and then
 * pairwise on look-alike spellings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/foundation/Collation.h"

TEST(Collation, SortsNamesAsTheDesktopDoes) {
    std::vector<std::string> names = {"File 10", "b", "File 9", "Port", "A", "port", "\xC3\xA9t\xC3\xA9", "ete", "Z"};
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return platform::text::localizedStandardCompare(a, b) < 0;
    });
    // Digits count as numbers, so 9 precedes 10. Accents and case decide only between otherwise
    // equal words, as in port before Port.
    const std::vector<std::string> expected = {"A", "b", "ete", "\xC3\xA9t\xC3\xA9", "File 9", "File 10",
                                               "port", "Port", "Z"};
    EXPECT_EQ(names, expected);
}

TEST(Collation, OnlyIdenticalTextsAreEqual) {
    EXPECT_EQ(platform::text::localizedStandardCompare("same", "same"), 0);
    // Precomposed and decomposed spellings of one name still get one fixed order.
    const std::string nfc = "caf\xC3\xA9", nfd = "cafe\xCC\x81";
    int ab = platform::text::localizedStandardCompare(nfc, nfd);
    int ba = platform::text::localizedStandardCompare(nfd, nfc);
    EXPECT_NE(ab, 0);
    // Swapping the arguments must flip the sign, or sorting would have no consistent order.
    EXPECT_EQ(ab, -ba);
}
