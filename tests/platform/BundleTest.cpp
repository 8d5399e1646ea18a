/*
 * Exercises three layers: parsing of strings tables, choosing languages from the environment, and
 * looking up resources in a folder of .lproj directories. The parser cases compare whole tables,
 * with nullopt standing for refused input. The language cases run in a fixture that clears the
 * four locale variables and puts them back afterwards. The bundle cases build a small resource
 * folder, open Bundle objects on it with an explicit language list, and compare returned pointers
 * as well as contents, because a table is expected to be read once and kept. The final cases swap
 * the process-wide main bundle and must leave it reset for later tests.
 */
#include "platform/foundation/Bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/PropertyList.h"
#include "support/TempDir.h"

namespace platform {
namespace {

// Makes the parent folders first, because an ofstream does not create them; a test can then write
// "de.lproj/X.strings" in one call. Binary mode and truncation leave exactly the given bytes in
// the file, which TablesAreReadOnce needs when it overwrites a table.
void writeText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// ---- parseStrings ----

struct StringsCase {
    const char* name;
    std::string input;
    // nullopt means the whole input is refused. An empty table is a different result: the input is
    // valid but holds no entries.
    std::optional<StringsTable> expected;
};

// Raw literals hand backslashes to the parser unchanged, while ordinary literals put real newlines
// and bytes into the input. In the octal case \101 is 65, "A", and \0 stops at the "y", so the
// expected value is the four bytes x, A, NUL, y and needs an explicit length. The pair D83D DE00
// joins into U+1F600, four bytes in UTF-8; a lone half becomes U+FFFD. An unknown escape such as
// \z just loses its backslash.
TEST(BundleTest, ParsesStringsFiles) {
    const std::vector<StringsCase> cases = {
        {"simple", R"("Yes" = "Ja";)", StringsTable{{"Yes", "Ja"}}},
        {"empty", "", StringsTable{}},
        {"only a comment", "/* nothing here */\n// nor here", StringsTable{}},
        {"blanks everywhere", "\n\t \"a\"\n=\r\n  \"b\"\n ;\n\n\"c\"=\"d\";",
         StringsTable{{"a", "b"}, {"c", "d"}}},
        {"comments between tokens",
         "/* head */ \"a\" /* x */ = // to the line's end\n \"b\" /**/; // tail",
         StringsTable{{"a", "b"}}},
        {"comment signs inside strings", R"("a" = "/* no */ // no";)",
         StringsTable{{"a", "/* no */ // no"}}},
        {"escapes", R"("k\"ey" = "q\" b\\ n\n t\t r\r s\' x\z";)",
         StringsTable{{"k\"ey", "q\" b\\ n\n t\t r\r s' xz"}}},
        {"octal escape", R"("a" = "x\101\0y";)", StringsTable{{"a", std::string("xA\0y", 4)}}},
        {"unicode escapes", R"("a" = "\U00e4\U00DF \U20AC";)",
         StringsTable{{"a", "äß €"}}},
        {"surrogate pair", R"("smile" = "\UD83D\UDE00!";)",
         StringsTable{{"smile", "\xF0\x9F\x98\x80!"}}},
        {"lone surrogate", R"("a" = "\UD83Dx";)", StringsTable{{"a", "\xEF\xBF\xBDx"}}},
        {"literal UTF-8 and newlines", "\"Grüße\" = \"zwei\nZeilen\";",
         StringsTable{{"Grüße", "zwei\nZeilen"}}},
        {"unquoted tokens", "key = value;\npath/to.x = a-b_c$:1;\n\"q\" = plain;",
         StringsTable{{"key", "value"}, {"path/to.x", "a-b_c$:1"}, {"q", "plain"}}},
        {"key without value", R"("Yes"; "No" = "Nein"; OK;)",
         StringsTable{{"Yes", "Yes"}, {"No", "Nein"}, {"OK", "OK"}}},
        {"later entry wins", R"("a" = "1"; "a" = "2";)", StringsTable{{"a", "2"}}},
        {"empty strings", R"("" = "";)", StringsTable{{"", ""}}},
        {"in braces", "{\n \"a\" = \"b\";\n}\n", StringsTable{{"a", "b"}}},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF\"a\" = \"b\";", StringsTable{{"a", "b"}}},
        {"missing semicolon", R"("a" = "b")", std::nullopt},
        {"missing semicolon between entries", R"("a" = "b" "c" = "d";)", std::nullopt},
        {"missing value", R"("a" = ;)", std::nullopt},
        {"missing key", R"(= "b";)", std::nullopt},
        {"unterminated string", R"("a" = "b;)", std::nullopt},
        {"unterminated comment", R"("a" = "b"; /* open)", std::nullopt},
        {"backslash at the end", "\"a\" = \"b\\", std::nullopt},
        {"stray character", R"("a" = "b"; #)", std::nullopt},
        {"unclosed brace", R"({ "a" = "b";)", std::nullopt},
        {"invalid UTF-8", "\"a\" = \"\xC3\";", std::nullopt},
    };
    for (const auto& c : cases) {
        // Comparing optionals checks acceptance and content together, and the streamed name tells
        // which row failed.
        EXPECT_EQ(parseStrings(c.input), c.expected) << c.name;
    }
}

// Encodes text as UTF-16 in the chosen byte order, with the byte-order mark in front. The unit
// 0x00E4 becomes 00 E4 in big-endian order and E4 00 in little-endian order. Surrogate halves are
// written as separate units, so an emoji takes four bytes.
std::string utf16(std::u16string_view text, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t u : text) {
        char hi = static_cast<char>(u >> 8);
        char lo = static_cast<char>(u & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    }
    return out;
}

TEST(BundleTest, ParsesUtf16StringsFiles) {
    const std::u16string text = u"/* Deutsch */\n\"Yes\" = \"Ja\";\n\"Smile\" = \"Grüße 😀\";\n";
    const StringsTable expected{{"Yes", "Ja"}, {"Smile", "Grüße \xF0\x9F\x98\x80"}};
    EXPECT_EQ(parseStrings(utf16(text, false)), expected);
    EXPECT_EQ(parseStrings(utf16(text, true)), expected);
    // An odd number of bytes or a lone surrogate is no UTF-16 text.
    EXPECT_EQ(parseStrings(utf16(text, false) + "x"), std::nullopt);
    // The bytes 3D D8 are the little-endian unit 0xD83D, a high surrogate, and a quote follows
    // where its low half belongs. substr(2) drops the second byte-order mark so that the pieces
    // form one text. Unlike the \UD83D escape above, which turns into a replacement character, a
    // broken unit in the encoding itself refuses the whole file.
    EXPECT_EQ(parseStrings(utf16(u"\"a\" = \"", false) + std::string("\x3D\xD8", 2) +
                           utf16(u"\";", false).substr(2)),
              std::nullopt);
}

// ---- preferredLanguages ----

class LanguageEnvironment : public ::testing::Test {
protected:
    // TearDown pairs these names with saved_ by index, so SetUp must walk them in this same order.
    static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

    // Clears the variables so that the settings of the machine running the tests cannot change the
    // results. Each value is copied before unsetenv, since the pointer from getenv may not outlive
    // a change to the environment.
    void SetUp() override {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(name);
        }
    }
    // A variable that was unset is removed again rather than set to an empty string, which keeps
    // the two states apart for later tests.
    void TearDown() override {
        for (size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i]) {
                ::setenv(kNames[i], saved_[i]->c_str(), 1);
            } else {
                ::unsetenv(kNames[i]);
            }
        }
    }
    static void set(const char* name, const char* value) { ::setenv(name, value, 1); }

    // One entry for each name in kNames; nullopt records that the variable was not set.
    std::vector<std::optional<std::string>> saved_;
};

using Languages = std::vector<std::string>;

// An empty value, C and POSIX name no language, and a codeset after the name changes nothing, so
// the list falls back to "en" alone.
TEST_F(LanguageEnvironment, EnglishWhenNothingIsSet) {
    EXPECT_EQ(preferredLanguages(), Languages{"en"});
    set("LANG", "");
    EXPECT_EQ(preferredLanguages(), Languages{"en"});
    set("LANG", "C");
    EXPECT_EQ(preferredLanguages(), Languages{"en"});
    set("LANG", "POSIX");
    EXPECT_EQ(preferredLanguages(), Languages{"en"});
    set("LANG", "C.UTF-8");
    EXPECT_EQ(preferredLanguages(), Languages{"en"});
}

// The codeset after the dot and the modifier after the @ are cut off, then the bare language
// follows the full locale: de_DE.UTF-8@euro gives de_DE, de. A value without a territory gives one
// entry, not the same one twice.
TEST_F(LanguageEnvironment, LangGivesTheLocaleAndItsLanguage) {
    set("LANG", "de_DE.UTF-8");
    EXPECT_EQ(preferredLanguages(), (Languages{"de_DE", "de"}));
    set("LANG", "de_DE.UTF-8@euro");
    EXPECT_EQ(preferredLanguages(), (Languages{"de_DE", "de"}));
    set("LANG", "fr");
    EXPECT_EQ(preferredLanguages(), Languages{"fr"});
}

// The settings add up within the test. LANG stays set throughout, LC_MESSAGES outranks it and
// LC_ALL outranks both. Emptying LC_ALL makes it count as unset, so the French value shows through
// again.
TEST_F(LanguageEnvironment, FirstOfLcAllLcMessagesAndLangThatIsSet) {
    set("LANG", "de_DE.UTF-8");
    set("LC_MESSAGES", "fr_FR.UTF-8");
    EXPECT_EQ(preferredLanguages(), (Languages{"fr_FR", "fr"}));
    set("LC_ALL", "it_IT");
    EXPECT_EQ(preferredLanguages(), (Languages{"it_IT", "it"}));
    set("LC_ALL", "");
    EXPECT_EQ(preferredLanguages(), (Languages{"fr_FR", "fr"}));
}

// Each list element adds its locale and then its language, skipping what is already there: de_DE
// adds de_DE and de, fr adds fr, de_AT adds only itself, and the last de adds nothing. The Italian
// LANG is not appended once the list has named a language. Empty elements between colons are
// passed over.
TEST_F(LanguageEnvironment, LanguageListComesFirst) {
    set("LANG", "it_IT.UTF-8");
    set("LANGUAGE", "de_DE:fr:de_AT:de");
    EXPECT_EQ(preferredLanguages(), (Languages{"de_DE", "de", "fr", "de_AT"}));
    set("LANGUAGE", "");
    EXPECT_EQ(preferredLanguages(), (Languages{"it_IT", "it"}));
    // A list that names no language leaves the choice to the locale.
    set("LANGUAGE", "C");
    EXPECT_EQ(preferredLanguages(), (Languages{"it_IT", "it"}));
    set("LANGUAGE", "::nl_BE.UTF-8:");
    EXPECT_EQ(preferredLanguages(), (Languages{"nl_BE", "nl"}));
}

// ---- Bundle ----

class BundleFolder : public ::testing::Test {
protected:
    // Lays out the cases the tests need: German has both strings files, English has no
    // InfoPlist.strings, and French has a folder with nothing in it, so a language can be present
    // and still lack a table.
    void SetUp() override {
        Dict info;
        info["CFBundleName"] = Value("Test");
        info["CFBundleDisplayName"] = Value("Test Program");
        ASSERT_TRUE(plist::writeFileAtomically(dir_.file("Info.plist"), Value(info), 0644));
        writeText(dir_.file("de.lproj/InfoPlist.strings"),
                  "/* Deutsch */\n\"CFBundleDisplayName\" = \"Testprogramm\";\n");
        writeText(dir_.file("en.lproj/Localizable.strings"), "\"Yes\" = \"Yes\";\n");
        writeText(dir_.file("de.lproj/Localizable.strings"), "\"Yes\" = \"Ja\";\n");
        std::filesystem::create_directories(dir_.file("fr.lproj"));
    }

    vttest::TempDir dir_;
};

// The French folder is empty, so the localized info comes from German, the next language in the
// list. It holds just the translated key; CFBundleName from Info.plist is not merged into it.
TEST_F(BundleFolder, ReadsInfoAndLocalizedInfo) {
    Bundle bundle(dir_.path(), {"fr", "de", "en"});
    EXPECT_EQ(bundle.resourcePath(), dir_.path());
    EXPECT_EQ(bundle.languages(), (Languages{"fr", "de", "en"}));
    const Value* info = bundle.infoDictionary();
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->find("CFBundleName"), nullptr);
    EXPECT_EQ(*info->find("CFBundleName"), Value("Test"));

    const Value* localized = bundle.localizedInfoDictionary();
    ASSERT_NE(localized, nullptr);
    EXPECT_EQ(*localized, Value(Dict{{"CFBundleDisplayName", Value("Testprogramm")}}));

    // en.lproj has no InfoPlist.strings, and German is not in this bundle's list, so there is
    // nothing to fall back on.
    Bundle english(dir_.path(), {"en"});
    EXPECT_EQ(english.localizedInfoDictionary(), nullptr);
}

TEST_F(BundleFolder, TablesOfOneOrThePreferredLanguage) {
    Bundle bundle(dir_.path(), {"fr", "de", "en"});
    const StringsTable* en = bundle.table("Localizable", "en");
    ASSERT_NE(en, nullptr);
    EXPECT_EQ(*en, (StringsTable{{"Yes", "Yes"}}));

    // fr.lproj has no Localizable.strings: the next preferred language that has one.
    const StringsTable* preferred = bundle.table("Localizable");
    ASSERT_NE(preferred, nullptr);
    EXPECT_EQ(*preferred, (StringsTable{{"Yes", "Ja"}}));
    // Equal pointers show that asking by language and asking by preference share one stored table.
    EXPECT_EQ(bundle.table("Localizable", "de"), preferred);

    // Naming a language turns the fallback off: French has a folder but no such table, and Italian
    // has no folder.
    EXPECT_EQ(bundle.table("Localizable", "fr"), nullptr);
    EXPECT_EQ(bundle.table("Localizable", "it"), nullptr);
    EXPECT_EQ(bundle.table("Missing"), nullptr);
    // Joined as a plain path this would lead through en.lproj to the existing German file, so null
    // shows that such a name is refused rather than merely not found.
    EXPECT_EQ(bundle.table("../de.lproj/Localizable", "en"), nullptr);
    EXPECT_EQ(bundle.table("Localizable", "../en.lproj"), nullptr);

    // Italian has no folder at all, which is passed over just like a folder without the table.
    Bundle englishOnly(dir_.path(), {"it", "en"});
    ASSERT_NE(englishOnly.table("Localizable"), nullptr);
    EXPECT_EQ(englishOnly.table("Localizable")->at("Yes"), "Yes");
}

TEST_F(BundleFolder, TablesAreReadOnce) {
    Bundle bundle(dir_.path(), {"de"});
    const StringsTable* first = bundle.table("Localizable");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(bundle.table("Missing"), nullptr);
    // Both files change only after the first lookups. The bundle must keep its old answers,
    // including the failed one: Missing.strings now exists, yet the lookup still gives null.
    writeText(dir_.file("de.lproj/Localizable.strings"), "\"Yes\" = \"Jawohl\";\n");
    writeText(dir_.file("de.lproj/Missing.strings"), "\"a\" = \"b\";\n");
    EXPECT_EQ(bundle.table("Localizable"), first);
    EXPECT_EQ(first->at("Yes"), "Ja");
    EXPECT_EQ(bundle.table("Missing"), nullptr);
}

// The bundle is new when the threads start, so their first lookups compete to load the same
// tables. Each thread must end up with the pointer that a later lookup returns.
TEST_F(BundleFolder, TablesFromManyThreads) {
    Bundle bundle(dir_.path(), {"fr", "de", "en"});
    // Sized before the threads start, so the vector does not reallocate while they write, and each
    // thread writes only its own element.
    std::vector<const StringsTable*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop goes on changing i; the bundle and the
        // vector are captured by reference and live past the joins.
        threads.emplace_back([&, i] {
            for (int k = 0; k < 100; ++k) {
                seen[i] = bundle.table("Localizable", i % 2 ? "en" : "");
            }
        });
    }
    // The results may be read only after the joins, which also order the threads' writes before
    // the checks.
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], bundle.table("Localizable", i % 2 ? "en" : "de"));
    }
}

// Covers no file, no folder, text that is no property list, and a valid list whose root is an
// array instead of a dictionary. A new Bundle is made for each check, so no earlier answer can be
// reused.
TEST(BundleTest, MissingOrForeignInfoPlistIsNull) {
    vttest::TempDir dir;
    EXPECT_EQ(Bundle(dir.path(), {"en"}).infoDictionary(), nullptr);
    EXPECT_EQ(Bundle(dir.file("no-such-folder"), {"en"}).infoDictionary(), nullptr);
    writeText(dir.file("Info.plist"), "not a property list");
    EXPECT_EQ(Bundle(dir.path(), {"en"}).infoDictionary(), nullptr);
    ASSERT_TRUE(plist::writeFileAtomically(dir.file("Info.plist"), Value(Array{Value(1)})));
    EXPECT_EQ(Bundle(dir.path(), {"en"}).infoDictionary(), nullptr);
}

TEST(BundleTest, MainFindsTheBuildTreesResources) {
    // Drops a bundle that an earlier test may have installed, so that main() has to find the real
    // one.
    Bundle::setMainForTesting(nullptr);
    auto main = Bundle::main();
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->resourcePath().ends_with("share/vantora")) << main->resourcePath();
    const Value* info = main->infoDictionary();
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->find("CFBundleName"), nullptr);
    EXPECT_EQ(*info->find("CFBundleName"), Value("Vantora"));
    const StringsTable* english = main->table("Localizable", "en");
    ASSERT_NE(english, nullptr);
    EXPECT_FALSE(english->empty());
    EXPECT_EQ(Bundle::main(), main);  // made once
}

TEST(BundleTest, MainCanBeReplacedForTests) {
    vttest::TempDir dir;
    auto own = std::make_shared<const Bundle>(dir.path(), Languages{"en"});
    Bundle::setMainForTesting(own);
    EXPECT_EQ(Bundle::main(), own);
    // The reset has to come before the test ends, or later tests would get a main bundle for this
    // test's temporary folder.
    Bundle::setMainForTesting(nullptr);
    auto restored = Bundle::main();
    ASSERT_NE(restored, nullptr);
    // own still holds its object here, so the restored bundle cannot have been given the same
    // address by chance.
    EXPECT_NE(restored, own);
    EXPECT_TRUE(restored->resourcePath().ends_with("share/vantora"));
}

}  // namespace
}  // namespace platform
