/*
 * Checks the Base64 coder, the URL, slash, trim and path helpers, the lock wrapper and the lookup
 * of localised text against fixed expectations. Most of the tests need no shared state. The string
 * and alert tests use a fixture that writes two .strings files into a temporary folder and
 * installs them as the process-wide main bundle, which has to be reset after each test. The alert
 * test also swaps the process-wide alert presenter for a recorder and puts it back before it looks
 * at the result.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

#include "VTEncoder.h"
#include "VTUtil.h"
#include "platform/foundation/Bundle.h"
#include "support/TempDir.h"

namespace {

// Copies by length and not up to a zero byte, so binary input keeps all of its bytes.
platform::Data bytes(std::string_view s) { return platform::Data(s.begin(), s.end()); }

TEST(VTEncoder, EncodesAndDecodesStandardVectors) {
    // The last row needs its explicit length: built from the literal alone, the view would end at
    // the zero byte after two bytes. Its first three bytes give "//4A", and the single 0x80 left
    // over gives "gA" and two padding signs.
    struct Case {
        std::string_view plain, encoded;
    } cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
        {"ab", "YWI="},   {std::string_view("\xff\xfe\x00\x80", 4), "//4AgA=="},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VTEncoder::encode(bytes(c.plain)), c.encoded);
        auto back = VTEncoder::decode(c.encoded);
        // Has to stop the test here, because the next line dereferences the optional.
        ASSERT_TRUE(back.has_value()) << c.encoded;
        EXPECT_EQ(*back, bytes(c.plain)) << c.encoded;
    }
}

TEST(VTEncoder, DecodingRefusesBadLengthsAndNonAscii) {
    // Padding may not be left out: lengths of 3 and 5 are refused because they are not multiples
    // of four.
    EXPECT_FALSE(VTEncoder::decode("YWI").has_value());
    EXPECT_FALSE(VTEncoder::decode("YWJjZ").has_value());
    // Bytes of 128 and above answer nothing instead of reading outside the table.
    EXPECT_FALSE(VTEncoder::decode("YW\xc3\xa9").has_value());
    EXPECT_FALSE(VTEncoder::decode(std::string_view("\xff\xff\xff\xff")).has_value());
    // A length of 4 would pass the length rule, so this shows that the null pointer is refused by
    // itself.
    EXPECT_FALSE(VTEncoder::decode(nullptr, 4).has_value());
    // Other characters outside the alphabet count as 0.
    EXPECT_EQ(*VTEncoder::decode("A*A="), (platform::Data{0, 0}));
}

TEST(VTUtil, URLEncodingKeepsSeparatorsAndEncodesTheRest) {
    // With precompose set, a letter and its combining mark are merged before escaping: u with CC
    // 88 becomes %C3%BC, and without it stays u%CC%88. The percent sign is escaped too, so "%20"
    // turns into "%2520" and a text must not be encoded twice.
    struct Case {
        std::string in, out;
        bool precompose;
    } cases[] = {
        {"a b/\xc3\xbc", "a%20b/%C3%BC", false},
        {"a b/u\xcc\x88", "a%20b/u%CC%88", false},
        {"a b/u\xcc\x88", "a%20b/%C3%BC", true},
        {"-_.!~*'();/:@&=+$,", "-_.!~*'();/:@&=+$,", false},
        {"what?.txt", "what%3F.txt", false},
        {"c#/100%", "c%23/100%25", false},
        {"%20", "%2520", false},
        {"\"<>[]{}|\\^`", "%22%3C%3E%5B%5D%7B%7D%7C%5C%5E%60", false},
    };
    for (const Case& c : cases) EXPECT_EQ(VTUTIL_PrecomposeURLEncode(c.in, c.precompose), c.out) << c.in;
    EXPECT_EQ(VTUTIL_URLEncode("a b/\xc3\xbc"), "a%20b/%C3%BC");
}

TEST(VTUtil, StringHelpers) {
    EXPECT_EQ(VTUTIL_AddSlash("/"), "/");
    EXPECT_EQ(VTUTIL_AddSlash("a"), "a/");
    EXPECT_EQ(VTUTIL_AddSlash(""), "/");
    // One slash goes per call, so a doubled slash leaves one behind.
    EXPECT_EQ(VTUTIL_DelSlash("a//"), "a/");
    EXPECT_EQ(VTUTIL_DelSlash("a"), "a");
    EXPECT_EQ(VTUTIL_DelSlash(""), "");
    // The second argument is a set of characters, removed at both ends in any order; the blank
    // between x and y stays.
    EXPECT_EQ(VTUTIL_Trim("  \n x y \t", " \t\n"), "x y");
    EXPECT_EQ(VTUTIL_Trim("xx", "x"), "");
    EXPECT_EQ(VTUTIL_StrArrayToString({}), "");
    EXPECT_EQ(VTUTIL_StrArrayToString({"a", "b c", "d"}), "a,b c,d");
}

TEST(VTUtil, CreatePathMakesPrivateFoldersAndReportsFailure) {
    vttest::TempDir dir;
    std::string deep = dir.file("a/b/c");
    EXPECT_EQ(VTUTIL_CreatePath(deep), 0u);
    EXPECT_EQ(VTUTIL_CreatePath(deep), 0u);  // existing folder
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("a/b").c_str(), &st), 0);
    // Looks at a folder in the middle of the path, so the private mode must hold for the parents
    // made on the way too. The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    FILE* f = std::fopen(dir.file("file").c_str(), "w");
    std::fclose(f);
    EXPECT_EQ(VTUTIL_CreatePath(dir.file("file")), 1090u);
    EXPECT_EQ(VTUTIL_CreatePath(dir.file("file/sub")), 1090u);
}

TEST(VTUtil, LockWrapperUnlocksExactlyOnce) {
    std::recursive_mutex m;
    {
        VTLockWrapper w(m);
        EXPECT_TRUE(w.holdsLock());
        w.unlock();
        EXPECT_FALSE(w.holdsLock());
        w.unlock();  // nothing more
    }
    // Had the guard unlocked twice, the lock would be in a broken state; another thread
    // must be able to take it now.
    bool taken = false;
    // A recursive mutex lets its owner lock it again, so only a different thread can tell whether
    // it is free. The join comes before the flag is read, so a plain bool is enough.
    std::thread([&] {
        taken = m.try_lock();
        if (taken) m.unlock();
    }).join();
    EXPECT_TRUE(taken);
    {
        VTLockWrapper w(m);
        // Starts as true so that the check fails if the thread never writes its result.
        bool takenWhileHeld = true;
        std::thread([&] {
            takenWhileHeld = m.try_lock();
            if (takenWhileHeld) m.unlock();
        }).join();
        EXPECT_FALSE(takenWhileHeld);
    }
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

class LoadStringTest : public ::testing::Test {
protected:
    void SetUp() override {
        write("de.lproj/Localizable.strings",
              "\"Yes\" = \"Ja\";\n\"No\" = \"Nein\";\n\"Same\" = \"Same\";\n\"Empty\" = \"\";\n");
        write("en.lproj/Localizable.strings",
              "\"Yes\" = \"Yes!\";\n\"Same\" = \"Same in English\";\n\"OnlyEnglish\" = \"English\";\n");
        platform::Bundle::setMainForTesting(
            std::make_shared<platform::Bundle>(dir.path(), std::vector<std::string>{"de", "en"}));
    }
    // The main bundle is static and would otherwise reach later tests while naming this test's
    // temporary folder.
    void TearDown() override { platform::Bundle::setMainForTesting(nullptr); }
    void write(const std::string& name, const std::string& text) {
        std::string path = dir.file(name);
        // fopen makes no folders, so the part before the last slash, such as de.lproj, has to
        // exist first.
        VTUTIL_CreatePath(path.substr(0, path.rfind('/')));
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    vttest::TempDir dir;
};

TEST_F(LoadStringTest, RunningLanguageThenEnglishThenTheKey) {
    EXPECT_EQ(VTUTIL_LoadString("Yes"), "Ja");
    EXPECT_EQ(VTUTIL_LoadString("Same"), "Same in English");  // an entry equal to its key
    EXPECT_EQ(VTUTIL_LoadString("OnlyEnglish"), "English");
    // The German value is empty and English has no such entry, so the key is shown instead of
    // nothing.
    EXPECT_EQ(VTUTIL_LoadString("Empty"), "Empty");
    EXPECT_EQ(VTUTIL_LoadString("Missing"), "Missing");
    EXPECT_EQ(VTUTIL_LoadString(""), "");
}

struct RecordingAlerts : platform::AlertPresenter {
    std::vector<std::string> seen;
    bool answer = true;
    void showMessage(const std::string& title, const std::string& text) override {
        seen.push_back(title + "|" + text);
    }
    bool askQuestion(const std::string& title, const std::string& text, const std::string& yes,
                     const std::string& no) override {
        seen.push_back(title + "|" + text + "|" + yes + "|" + no);
        return answer;
    }
};

TEST_F(LoadStringTest, AlertsAreTitledAndUseLocalisedButtons) {
    auto alerts = std::make_shared<RecordingAlerts>();
    platform::setAlertPresenter(alerts);
    VTUTIL_DisplayMessage("Cannot reach %@ (%d)", "host", 5);
    alerts->answer = false;
    EXPECT_FALSE(VTUTIL_Question("Delete %@?", "site"));
    // The recorder would still answer false here, so true can only come from the null case itself.
    // The count of two below confirms that nothing was shown for it.
    EXPECT_TRUE(VTUTIL_Question(nullptr));
    // Reset before the assertions, since a failing ASSERT leaves the test at once and would keep
    // the recorder installed.
    platform::setAlertPresenter(nullptr);
    ASSERT_EQ(alerts->seen.size(), 2u);
    EXPECT_EQ(alerts->seen[0], "Vantora for Mac OS X|Cannot reach host (5)");
    EXPECT_EQ(alerts->seen[1], "Vantora for Mac OS X|Delete site?|Ja|Nein");
}

}  // namespace
