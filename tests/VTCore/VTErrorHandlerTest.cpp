/*
 * Checks what the error handler writes to its log file and which text it gives for a result code.
 * The logging tests share one process-wide handler: the fixture points it at a file in a temporary
 * home, the tests log through the macros and read the file back, and the teardown resets the
 * callback, the switch and the level. A log file begins with two lines of device description, and
 * each entry has a 24-character time before its text, which is why the tests skip two lines and
 * cut at 24. The text tests put a small string table in place of the program's resources, while
 * one test reads the real resources.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "VTErrorHandler.h"
#include "VTResultCodes.h"
#include "VTSystemParams.h"
#include "platform/foundation/Bundle.h"
#include "support/TempDir.h"
#include "support/TestHome.h"

namespace {

// A file that cannot be opened gives an empty list, so callers check the size before they index.
// The line end after the last line adds no empty entry.
std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The mask drops the file type and keeps the permission bits. A failed stat gives 0, which matches
// none of the modes expected here.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The date, a blank, the time with milliseconds and a final blank: 10 + 1 + 12 + 1 = 24
// characters. The tests rely on this width when they take the text with substr(24), so a change of
// format must change both.
const std::regex kTime(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");

// The handler is not created per test but fetched, so whatever a test sets on it would carry over
// into the next one without TearDown.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        handler = VTErrorHandler::GetErrorHandler();
        handler->VTLogSetCB(nullptr, nullptr);
        // The name is given without an extension; the handler adds ".log", as the path below
        // expects. Naming the file also empties it and writes the device description.
        VTErrorHandler::SetLogFileName("Site-20261217200000", home.file("logs"));
        path = home.file("logs/Site-20261217200000.log");
    }
    void TearDown() override {
        // A test may have installed a callback with the address of path as its context. It has to
        // go before the fixture, and path with it, is destroyed.
        handler->VTLogSetCB(nullptr, nullptr);
        handler->setM_bLoggingEnabled(false);
        handler->setM_iLoggingLevel(0);
    }
    // The lines after the device description (which spans two lines).
    std::vector<std::string> logged() {
        // With nothing but the description in the file the result is empty, so tests can compare
        // sizes without a special case.
        auto lines = readLines(path);
        return lines.size() > 2 ? std::vector<std::string>(lines.begin() + 2, lines.end())
                                : std::vector<std::string>();
    }
    vttest::TestHome home;
    VTErrorHandler* handler = nullptr;
    std::string path;
};

TEST_F(LoggingTest, NewFileIsPrivateAndBeginsWithTheDeviceEvenWhenLoggingIsOff) {
    handler->setM_bLoggingEnabled(false);
    VTLogMsgError("not written %@", 1);
    auto lines = readLines(path);
    // Exactly two lines: the description does not depend on the switch, but the error line does.
    ASSERT_EQ(lines.size(), 2u);  // "machine : os version" and "Language code:.."
    EXPECT_TRUE(std::regex_search(lines[0], kTime)) << lines[0];
    EXPECT_NE(lines[0].find(" : "), std::string::npos);
    // rfind with position 0 looks only at the start of the line, so this is a test for a prefix.
    EXPECT_EQ(lines[1].rfind("Language code:", 0), 0u) << lines[1];
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(handler->strVTEHLogFileName(), path);
}

// The device description opens the file but is no line for the terminal; the lines the
// switch lets through still go to the system log, echoed on standard error.
TEST_F(LoggingTest, TheDeviceDescriptionGoesToTheFileNotToTheTerminal) {
    const std::string errPath = home.file("stderr.txt");
    // Text still buffered from earlier must reach the real terminal, not the captured file.
    std::fflush(stderr);
    // A second descriptor keeps the real standard error, so that it can be put back after the
    // capture.
    const int saved = ::dup(2);
    const int err = ::open(errPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(err, 0);
    ::dup2(err, 2);
    // The file is named after the redirection, because the description is written at this point
    // and would show up in the capture if it went to standard error.
    VTErrorHandler::SetLogFileName("Other-20261217200000", home.file("logs"));
    handler->setM_bLoggingEnabled(true);
    VTLogMsgError("an error line %d", 7);
    // Flushed before standard error is put back; otherwise buffered output would miss the capture.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(err);

    std::ifstream in(errPath);
    const std::string terminal((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(terminal.find("Language code:"), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("an error line 7"), std::string::npos) << terminal;
    auto lines = readLines(home.file("logs/Other-20261217200000.log"));
    // Two description lines and the one error line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].rfind("Language code:", 0), 0u) << lines[1];
}

TEST_F(LoggingTest, LineIsTimeBlankAndTrimmedText) {
    handler->setM_bLoggingEnabled(true);
    // Blanks and the tab in front and the line ends behind are removed, while the blanks inside
    // the text stay. The %@ takes a string and %d a number in the same format.
    VTLogMsgError("  \t hello %@ %d\r\n\n", "world", 42);
    auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_search(lines[0], kTime)) << lines[0];
    EXPECT_EQ(lines[0].substr(24), "hello world 42");
}

// Level 0 lets fatal, error, warning and success through, 1 adds info and 2 adds debug. With the
// switch off nothing passes, even at level 2.
TEST_F(LoggingTest, LevelGatesInfoAndDebug) {
    struct Case {
        bool enabled;
        int level;
        std::string expected;  // which of F E W S I D pass
    } cases[] = {
        {false, 2, ""}, {true, 0, "FEWS"}, {true, 1, "FEWSI"}, {true, 2, "FEWSID"},
    };
    for (const Case& c : cases) {
        // Naming the same file again empties it, so each row sees only its own lines.
        VTErrorHandler::SetLogFileName("Site-20261217200000", home.file("logs"));
        handler->setM_bLoggingEnabled(c.enabled);
        handler->setM_iLoggingLevel(c.level);
        VTLogMsgFatal("F");
        VTLogMsgError("E");
        VTLogMsgWarning("W");
        VTLogMsgSuccess("S");
        VTLogMsgInfo("I");
        VTLogMsgDebug("D");
        std::string passed;
        // Each message is one letter, so the joined string shows which lines passed and also their
        // order.
        for (const std::string& line : logged()) passed += line.substr(24);
        EXPECT_EQ(passed, c.expected) << "enabled " << c.enabled << " level " << c.level;
    }
}

TEST_F(LoggingTest, SwitchClosesThePreviousFileAndEmptiesTheNewOne) {
    handler->setM_bLoggingEnabled(true);
    VTLogMsgError("into the first");
    VTErrorHandler::SetLogFileName("Other");  // no folder: the company's log folder
    std::string other = home.logs() + "/Other.log";
    EXPECT_EQ(handler->strVTEHLogFileName(), other);
    VTLogMsgError("into the second");
    // The first file still holds only its own line: the switch neither empties it nor lets the
    // second message into it.
    auto first = logged();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].substr(24), "into the first");
    auto second = readLines(other);
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[2].substr(24), "into the second");
    EXPECT_EQ(modeOf(other), 0600u);
    // The log folder, like the files in it, is open to its owner only.
    EXPECT_EQ(modeOf(home.logs()), 0700u);

    // Switching back to the same name empties it again.
    VTErrorHandler::SetLogFileName("Other");
    // Only the new description is left; the line from the first use of the name is gone.
    EXPECT_EQ(readLines(other).size(), 2u);
}

// The callback is a plain function and cannot capture anything, so it leaves its count and last
// text in these globals. The log path reaches it through the context pointer.
long g_seen = 0;
std::string g_lastText;
long recordingCallback(void* context, const VTLogEntry& entry) {
    ++g_seen;
    g_lastText = entry.m_strMsg;
    // The file does not hold the line yet: the callback runs first.
    auto lines = readLines(*static_cast<std::string*>(context));
    // back() needs at least one line, which the device description provides.
    EXPECT_EQ(lines.back().find(entry.m_strMsg), std::string::npos);
    return 7;
}

TEST_F(LoggingTest, InstalledCallbackRunsFirstThenTheDefault) {
    handler->setM_bLoggingEnabled(true);
    handler->VTLogSetCB(recordingCallback, &path);
    // The 7 is the callback's own return value, handed on by VTLogMsg even though the default
    // writing follows.
    EXPECT_EQ(handler->VTLogMsg(VTLogStatusError, "via callback"), 7);
    EXPECT_EQ(g_seen, 1);
    EXPECT_EQ(g_lastText, "via callback");
    auto lines = logged();
    // The default adds the line once; a callback does not replace the file output.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(24), "via callback");

    // A callback installed on another handler reaches the shared one too.
    VTErrorHandler other;
    // The callback and its context are shared by the handlers, so setting them on a local object
    // changes what the shared one calls.
    other.VTLogSetCB(recordingCallback, &path);
    EXPECT_EQ(handler->GetCB(), recordingCallback);
    EXPECT_EQ(handler->GetCBContext(), &path);
}

TEST_F(LoggingTest, LinesOfManyThreadsNeverInterleave) {
    handler->setM_bLoggingEnabled(true);
    constexpr int kThreads = 8, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Each thread repeats its own letter 200 times, thread 0 an "a" and thread 7 an "h".
            // The long run makes a line broken up by another thread easy to detect.
            for (int i = 0; i < kLines; ++i)
                VTLogMsgError("thread %d line %d %@", t, i, std::string(200, char('a' + t)));
        });
    // Switch files while they write: no line may be cut by the switch.
    std::string second = home.file("logs/second.log");
    // The threads are already started, so their lines may land in either file, depending on
    // timing.
    VTErrorHandler::SetLogFileName("second", home.file("logs"));
    for (auto& th : threads) th.join();

    // The back reference asks for 199 more of the letter just matched, 200 in total. A line cut
    // short or mixed with another thread's letter does not match.
    const std::regex whole(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} thread (\d) line \d+ ([a-h])\2{199}$)");
    size_t count = 0;
    for (const std::string& file : {path, second}) {
        auto lines = readLines(file);
        // The first two lines of each file are the description and do not have the tested form.
        for (size_t i = 2; i < lines.size(); ++i) {
            EXPECT_TRUE(std::regex_match(lines[i], whole)) << lines[i].substr(0, 60);
            ++count;
        }
    }
    // 8 threads with 300 lines give 2400 over both files together: the switch may move a line to
    // the other file but must not lose or double one.
    EXPECT_EQ(count, size_t(kThreads * kLines));
}

TEST_F(LoggingTest, CredentialsAreMaskedInTheFile) {
    handler->setM_bLoggingEnabled(true);
    VTLogMsgError("Authorization: Bearer abc.def");
    // Only the value after -epass is masked; the option behind it stays readable.
    VTLogMsgError("args: Site -epass c2VjcmV0 -background");
    auto lines = logged();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(24), "Authorization: ********");
    EXPECT_EQ(lines[1].substr(24), "args: Site -epass ******** -background");
}

// The name of a credential stays and only its value becomes eight stars. How far the value reaches
// depends on its form: a header's runs to the end of the line, a query's to the next & or blank,
// and a JSON string's to its closing quote, where the escaped quote in a\"b does not count as the
// end. Header names match in either letter case.
TEST(VTLogMaskSecrets, MasksEveryKindOfCredential) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain text stays", "plain text stays"},
        {"authorization: Basic dXNlcjpwYXNz", "authorization: ********"},
        {"> Cookie: a=1; b=2\r\n> Host: x", "> Cookie: ********\r\n> Host: x"},
        {"Set-Cookie: sid=42; Path=/", "Set-Cookie: ********"},
        {"token Bearer ya29.x-y_z end", "token Bearer ******** end"},
        {"GET /a?access_token=abc&x=1", "GET /a?access_token=********&x=1"},
        {"refresh_token=r1&client_secret=s2 done", "refresh_token=********&client_secret=******** done"},
        {"user=u&password=p%20w", "user=u&password=********"},
        {R"({"access_token" : "a\"b", "expires_in": 3600})", R"({"access_token" : "********", "expires_in": 3600})"},
        {R"({"refresh_token":"r","id_token":"i"})", R"({"refresh_token":"********","id_token":"********"})"},
        {"vantorafs Site -epass=abc", "vantorafs Site -epass=********"},
        {"args=(\n    s,\n    \"-epass\",\n    \"c2VjcmV0\"\n)", "args=(\n    s,\n    \"-epass\",\n    \"********\"\n)"},
    };
    for (const Case& c : cases) EXPECT_EQ(VTLogMaskSecrets(c.in), c.out) << c.in;
}

// A bundle of its own whose English table translates some names and leaves one out.
class LastErrorTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir.file("en.lproj"));
        // The stream is a temporary that closes at the end of this statement, so the table is
        // completely on disk before the bundle is created from the folder.
        std::ofstream(dir.file("en.lproj/Localizable.strings"))
            << "\"Success\" = \"All good.\";\n"
               "\"VT_E_INET_BUSY\" = \"Busy.\";\n"
               "\"VT_E_INET_CONNECT\" = \"No connection.\";\n"
               "\"VT_W_INET_LOGONFAILED_BADAUTHSCHEME\" = \"Wrong scheme.\";\n"
               "\"VT_E_INET_OAUTH1_FETCHACCESSTOKEN\" = \"No access token.\";\n"
               "\"VT_E_INET_SETEXATTR\" = \"Could not set it.\";\n";
        platform::Bundle::setMainForTesting(
            std::make_shared<platform::Bundle>(dir.path(), std::vector<std::string>{"en"}));
    }
    // The main bundle is shared by the process: if the small table stayed in place, later tests
    // would not see the program's resources. This runs before dir is destroyed, while the folder
    // of the bundle still exists.
    void TearDown() override { platform::Bundle::setMainForTesting(nullptr); }
    vttest::TempDir dir;
};

TEST_F(LastErrorTextTest, TextOfTheCodesNameOrOfSuccess) {
    VTErrorHandler h;
    // The code leads to its name, and the name is the key in the table. Without an entry the name
    // itself is returned, as for 1299. Some codes other than 0, such as 1303 and 1218, count as
    // success and share its text.
    struct Case {
        uint64_t code;
        std::string text;
    } cases[] = {
        {1215, "Busy."}, {1201, "No connection."}, {1317, "Wrong scheme."}, {1402, "No access token."},
        {1299, "VT_E_INET_OTHER"},  // no entry: the name itself
        {1303, "All good."}, {0, "All good."}, {1, "All good."}, {1090, "All good."}, {1218, "All good."},
    };
    for (const Case& c : cases) {
        h.setM_qlQLLastError(c.code);
        EXPECT_EQ(h.GetLastErrorMessage(), c.text) << c.code;
        EXPECT_EQ(h.m_strQLLastError(), c.text);
    }
}

// A failure as a user reads it: never "Success"; the network's error number says what
// happened where it knows more than the code; the detail follows on a line of its own.
TEST_F(LastErrorTextTest, FailureTextIsTheSentenceThenTheDetail) {
    VTErrorHandler h;
    // The sentence comes from the code or, where the error number is more telling, from that
    // number: 1201 with 113 reads as a timeout. The same 113 with 1213 keeps the code's sentence.
    // The VTSTR_ keys appear as they are because the small table has no entry for them. The detail
    // loses its outer blanks and line ends, and an empty one adds no second line.
    struct Case {
        uint64_t code;
        int sub;
        std::string detail;
        std::string text;
    } cases[] = {
        {1201, 0, "", "No connection."},
        {1201, 0, " refused by the server\n", "No connection.\nrefused by the server"},
        {1201, 113, "Timeout was reached", "VTSTR_MSG_TIMEDOUT\nTimeout was reached"},
        {1203, 114, "wrong version number", "VTSTR_MSG_TLSFAILED\nwrong version number"},
        {1301, 112, "Failed to connect", "VTSTR_MSG_CONNECTREFUSED\nFailed to connect"},
        {1213, 113, "No route to host", "Could not set it.\nNo route to host"},  // an errno, not the kit's
        {1000, 0, "", "VT_E_INET_OTHER"},
        {65535, 2, "No such file", "VT_E_INET_OTHER\nNo such file"},
    };
    for (const Case& c : cases) {
        // Each row sets the code, the error number and the detail, so nothing is left over from
        // the row before.
        h.setM_qlQLLastError(c.code);
        h.setM_iQLLastSubError(c.sub);
        h.setM_strQLLastSubErrorStr(c.detail);
        EXPECT_EQ(h.GetLastFailureText(), c.text) << c.code << " " << c.sub;
    }
}

// The programs' own resources give every named code a sentence of its own in English.
TEST(VTErrorHandler, EveryNamedCodeHasAnEnglishText) {
    auto bundle = platform::Bundle::main();
    ASSERT_NE(bundle, nullptr);
    const platform::StringsTable* en = bundle->table("Localizable", "en");
    ASSERT_NE(en, nullptr);
    ASSERT_TRUE(en->count("Success"));
    EXPECT_FALSE(en->at("Success").empty());
    VTErrorHandler h;
    int named = 0;
    // The range is scanned because the codes have gaps; numbers without a name are skipped.
    for (uint64_t code = 0; code <= 70000; ++code) {
        const char* name = VTResultCodeName(code);
        if (!name) continue;
        ++named;
        h.setM_qlQLLastError(code);
        const std::string text = h.GetLastErrorMessage();
        // A text equal to the name means that the table has no entry for it, since the lookup
        // falls back to the name.
        EXPECT_NE(text, name) << code;
        EXPECT_FALSE(text.empty()) << code;
    }
    // Without this the test would also pass if no number had a name and nothing had been compared.
    EXPECT_GT(named, 0);
}

TEST(VTErrorHandler, NewHandlerReadsSwitchAndLevelFromSettings) {
    vttest::TestHome home;
    {
        // With no settings stored, a new handler starts with logging off and level 0.
        VTErrorHandler h;
        EXPECT_FALSE(h.m_bLoggingEnabled());
        EXPECT_EQ(h.m_iLoggingLevel(), 0);
    }
    // The settings are stored before the second handler is created, because it takes them over
    // when it is constructed. The level is stored as the text "2" and must still arrive as the
    // number 2.
    VTSystemParams::SetUserDefaultsValue("LoggingEnabled", true);
    VTSystemParams::SetUserDefaultsValue("LoggingLevel", "2");
    VTErrorHandler h;
    EXPECT_TRUE(h.m_bLoggingEnabled());
    EXPECT_EQ(h.m_iLoggingLevel(), 2);
    EXPECT_EQ(h.m_fd(), -1);
    EXPECT_EQ(h.m_qlQLLastError(), 0u);
}

}  // namespace
