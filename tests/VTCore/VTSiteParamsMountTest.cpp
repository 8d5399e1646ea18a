// Site profiles and mounted volumes: mount point, helper arguments, icons, cache folder,
// password prompt, log files, the connection test, and unmounting a real FUSE mount.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "VTEncoder.h"
#include "VTInetFactory.h"
#include "VTSiteParams.h"
#include "VTUtil.h"
#include "platform/foundation/Alerts.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Process.h"
#include "support/LogCapture.h"
#include "support/ScriptedInet.h"
#include "support/TempDir.h"
#include "support/TestHome.h"

namespace {

using vttest::LogCapture;

// The tests use this text both as the site id and as the key text that decrypts the password
// argument. It has upper-case hex digits in groups of 8-4-4-4-12. The cache test shows that a
// lower-case copy, or one that is a digit short, is treated as an invalid id.
constexpr const char* kGuid = "3C9A1F2E-7B4D-4E21-9A6F-0D2B8C5E7A13";

// Takes the place of the user's dialogs, so no test waits for a click. Messages and password
// prompts are kept in the order they arrive, and the tests check both their text and their number.
struct RecordingAlerts : platform::AlertPresenter {
    std::vector<std::string> messages;
    std::vector<std::string> prompts;
    std::optional<std::string> password;  // what the password prompt answers
    void showMessage(const std::string& title, const std::string& text) override {
        // Title and text are joined with "|" so that one comparison covers both. Some tests search
        // for "|" plus a sentence to prove that the text begins with it, so the separator must
        // stay.
        messages.push_back(title + "|" + text);
    }
    bool askQuestion(const std::string&, const std::string&, const std::string&, const std::string&) override {
        // Questions are answered with no and leave no trace in the lists.
        return false;
    }
    std::optional<std::string> askPassword(const std::string& title, const std::string& text, const std::string& ok,
                                           const std::string& cancel) override {
        prompts.push_back(title + "|" + text + "|" + ok + "|" + cancel);
        return password;
    }
};

// Listens to a connection test. The field cancel is what the profile sees when it asks whether to
// stop, and answer is what a status line returns, which inetProtocolInterfaceCallback passes on to
// its caller.
struct RecordingDelegate : VTConnectionTestDelegate {
    std::vector<std::string> lines;
    bool cancel = false;
    bool answer = true;
    bool inetStatusMessage(const std::string& text) override {
        lines.push_back(text);
        return answer;
    }
    bool inetCanceled() override { return cancel; }
};

// Uses lstat, so a symbolic link counts as present even when its target is gone. A failure of any
// kind, not just a missing entry, is reported as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Creates the file or replaces its content with one byte. The temporary stream closes the file at
// the end of the statement. Nothing is reported when the folder is missing, so the folder has to
// be there first.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

// The kernel's mount table, read here independently of the code under test.
bool mountTableHas(const std::string& path) {
    // The kernel writes a space in a mount path as the octal escape \040, so "/a b" has to be
    // looked up as "/a\040b". Tabs, newlines and backslashes are escaped there as well but are not
    // translated here, so test paths must not contain them.
    std::string escaped;
    for (char c : path) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
    std::ifstream table("/proc/self/mountinfo");
    // The blanks on both sides of the search text force a match on a whole field. A mount at "/v/a
    // b" therefore does not count as one at "/v/a".
    for (std::string line; std::getline(table, line);)
        if (line.find(" " + escaped + " ") != std::string::npos) return true;
    return false;
}

// Gives each test its own volumes folder, a complete profile for a site named "s", and a recording
// alert presenter. The member home is declared first, so it is destroyed last and outlives the
// profile.
class MountTest : public ::testing::Test {
protected:
    void SetUp() override {
        volumes = home.file("vols");
        ASSERT_EQ(::mkdir(volumes.c_str(), 0755), 0);
        // GetMountVolumeName builds its paths from this default, so it has to be in place before a
        // test asks for a mount point.
        VTSystemParams::SetUserDefaultsValue("VolumesFolder", platform::Value(volumes));
        params = std::make_shared<VTSiteParams>();
        params->strSiteName = "s";
        params->strSiteGUID = kGuid;
        params->strSiteServerType = "99";
        params->strSiteHostNameOrIP = "host.example";
        params->strSitePort = "2121";
        // With this count at zero, the connection test expects exactly one directory call even
        // when the listing fails.
        params->iInetCmdRetryCnt = 0;
        params->setStrSiteRemoteDir("/remote");
        alerts = std::make_shared<RecordingAlerts>();
        // The presenter is set for the whole process, while the fixture keeps its own pointer to
        // read the recorded texts.
        platform::setAlertPresenter(alerts);
    }
    void TearDown() override {
        // These three replacements are global and would carry over into the next test. The engine
        // factory matters most: the one from ConnectionTest captures the fixture, which is
        // destroyed after this method.
        platform::setAlertPresenter(nullptr);
        VTInetFactory::setFactoryForTesting(nullptr);
        platform::Bundle::setMainForTesting(nullptr);
    }

    vttest::TestHome home;
    std::string volumes;
    std::shared_ptr<VTSiteParams> params;
    std::shared_ptr<RecordingAlerts> alerts;
};

// ---- Mount point, helper and icons ----

TEST_F(MountTest, MountPointIsTheSiteNameUnderTheMountRoot) {
    // A slash in a site name becomes a space, because it would otherwise start a subfolder: "a/b"
    // gives "a b" and "/x/" gives " x ". Percent signs and a leading ".." within a longer name
    // stay as they are. An empty result means that the name has no mount point.
    struct Case {
        std::string name, expected;
    } cases[] = {
        {"a/b", volumes + "/a b"},
        {"/x/", volumes + "/ x "},
        {"100% s", volumes + "/100% s"},
        {"..x", volumes + "/..x"},
        // Names that would name the mount root itself or a folder above it.
        {"", ""},
        {".", ""},
        {"..", ""},
        {std::string("a\0b", 3), ""},
    };
    // The mount root may be configured with no, one or two trailing slashes. The expected path is
    // the same for all three, so the join must not leave a doubled slash.
    for (const char* root : {"", "/", "//"}) {
        VTSystemParams::SetUserDefaultsValue("VolumesFolder", platform::Value(volumes + root));
        for (const Case& c : cases) {
            params->strSiteName = c.name;
            EXPECT_EQ(params->GetMountVolumeName(), c.expected) << c.name << " root suffix " << root;
        }
    }
}

TEST_F(MountTest, HelperArgumentsAndTheirLogLine) {
    LogCapture log;
    // Without a password the site name is the only argument.
    EXPECT_EQ(params->GetMountArgsArray(), std::vector<std::string>{"s"});

    // The password is marked as not saved, and it then travels on the command line as "-epass"
    // followed by its encrypted form.
    params->bSiteSavePassword = false;
    params->SetSitePassword("abcde");
    std::vector<std::string> args = params->GetMountArgsArray();
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0], "s");
    EXPECT_EQ(args[1], "-epass");
    // The five bytes of "abcde" become 16 bytes of cipher text, and 16 bytes take 24 characters in
    // Base64: six groups of four, the last one padded.
    ASSERT_EQ(args[2].size(), 24u);
    std::optional<platform::Data> cipher = VTEncoder::decode(args[2]);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(cipher->size(), 16u);
    std::string plain;
    // The site id is the key text here, so whoever knows the profile can turn the argument back
    // into the password. Changing how the key is chosen on one side only would break this round
    // trip.
    ASSERT_TRUE(VTSiteParams::decryptWithKey(*cipher, plain, kGuid));
    EXPECT_EQ(plain, "abcde");

    // The value after "-epass" never reaches the log.
    EXPECT_EQ(VTSiteParams::GetMountArgsLogText(args), "s -epass ********");
    // Proves that the masked line really was written. Without it, the search for the cipher text
    // below would also pass on an empty log.
    bool logged = false;
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find(args[2]), std::string::npos) << line;
        logged = logged || line.find("s -epass ********") != std::string::npos;
    }
    EXPECT_TRUE(logged);

    // The helper is looked for next to the running program (bin/ of the build tree).
    std::optional<std::string> helper = params->GetMountFileSystemPath();
    // readlink does not add a terminating null. The zeroed buffer and the size reduced by one
    // guarantee that one remains.
    char exe[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    // Replaces the program's own file name, so "/build/bin/tests" leads to "/build/bin/vantorafs".
    std::string beside = std::string(exe).substr(0, std::string(exe).rfind('/')) + "/vantorafs";
    // The helper may or may not have been built along with the tests, so both outcomes are
    // accepted: its path when the file is there, no value when it is not.
    if (exists(beside)) {
        EXPECT_EQ(helper, beside);
    } else {
        EXPECT_FALSE(helper);
    }
}

TEST_F(MountTest, IconsByServerType) {
    vttest::TempDir resources;
    // Only these two volume icons exist, so the table can show both outcomes: the bundle's file
    // when it is found and the fixed path when it is not.
    touch(resources.file("dav1.icns"));
    touch(resources.file("box1.icns"));
    platform::Bundle::setMainForTesting(std::make_shared<platform::Bundle>(resources.path()));
    // Only compared as text, so nothing has to exist at this path.
    const std::string fallback = "/Applications/Vantora.App/Contents/Resources/vantora1.icns";
    // The name ending in 0 belongs to lists and the one ending in 1 to the mounted volume. Types 1
    // and 6 share the dav icons, 10 and 11 share skydrive, and types without an icon of their own,
    // such as 3 and 99, get the vantora one.
    struct Case {
        std::string type, list, volume;
    } cases[] = {
        {"0", "ftp0.icns", fallback},  // no ftp1.icns among the resources
        {"1", "dav0.icns", resources.file("dav1.icns")},
        {"6", "dav0.icns", resources.file("dav1.icns")},
        {"2", "ftps0.icns", fallback},
        {"4", "sftp0.icns", fallback},
        {"5", "s30.icns", fallback},
        {"7", "gdrive0.icns", fallback},
        {"9", "dropbox0.icns", fallback},
        {"10", "skydrive0.icns", fallback},
        {"11", "skydrive0.icns", fallback},
        {"12", "box0.icns", resources.file("box1.icns")},
        {"13", "orvalen0.icns", fallback},
        {"3", "vantora0.icns", fallback},
        {"99", "vantora0.icns", fallback},
    };
    // One profile object goes through the whole table, so the icons have to follow the current
    // type and not the first one asked for.
    for (const Case& c : cases) {
        params->strSiteServerType = c.type;
        EXPECT_EQ(params->GetIconImage(), c.list) << c.type;
        EXPECT_EQ(params->GetIconPathAndName(), c.volume) << c.type;
    }
}

// ---- Cache folder ----

TEST_F(MountTest, CacheFolderStaysInsideTheCacheFolder) {
    const std::string cache = home.appSupport() + "/Cache";
    EXPECT_EQ(params->GetSiteCachePath(), cache + "/" + kGuid);

    // Collects the folders given to invalid ids, to show that no two of them end up sharing one.
    std::set<std::string> seen;
    // Besides path tricks such as "../../etc", the list has near misses of a valid id: lower-case
    // digits, one digit too few, and a slash in place of the first dash. None of them may be used
    // as a folder name as it stands.
    for (const std::string guid : {"", "..", "../../etc", "A/B", "3c9a1f2e-7b4d-4e21-9a6f-0d2b8c5e7a13",
                                   "3C9A1F2E-7B4D-4E21-9A6F-0D2B8C5E7A1", "3C9A1F2E/7B4D-4E21-9A6F-0D2B8C5E7A13"}) {
        params->strSiteGUID = guid;
        std::string path = params->GetSiteCachePath();
        // Searching backwards from position 0 can match only at the start, so this is a test for
        // the prefix.
        ASSERT_EQ(path.rfind(cache + "/InvalidSiteUID-", 0), 0u) << guid << " -> " << path;
        // The extra one skips the slash after the cache folder. With no further slash in the rest,
        // the folder lies directly inside the cache folder.
        std::string leaf = path.substr(cache.size() + 1);
        EXPECT_EQ(leaf.find('/'), std::string::npos) << path;
        EXPECT_EQ(params->GetSiteCachePath(), path);  // the same id gives the same folder
        // A single common fallback folder would fail here. Two sites with broken ids would then
        // mix their cached files.
        EXPECT_TRUE(seen.insert(path).second) << "two ids share " << path;
    }

    // The engine's local copies go below the same folder.
    params->strSiteGUID = "../../outside";
    vttest::ScriptedInet engine(params);
    // Turns a volume path into the engine's own paths, among them the local copy checked next.
    engine.inetPreprocessVolumePathAndNameEx("/f");
    // The slash added to the prefix matters: without it, a neighbouring folder whose name merely
    // begins the same way would pass.
    EXPECT_EQ(engine.strInetLocalCachePathAndName.rfind(params->GetSiteCachePath() + "/", 0), 0u)
        << engine.strInetLocalCachePathAndName;
}

// ---- Password prompt ----

TEST_F(MountTest, PasswordPromptStoresWhatWasEntered) {
    // A result of 0 means that a password was entered and stored, 1 that the prompt was cancelled.
    alerts->password = "secret";
    EXPECT_EQ(params->promptForPassword(), 0u);
    EXPECT_EQ(params->GetSitePassword(), "secret");
    ASSERT_EQ(alerts->prompts.size(), 1u);
    // The prompt names the site, and the user when the profile has one.
    EXPECT_EQ(alerts->prompts[0], VTUTIL_ProductNameLong() + "|" +
                                      platform::format(VTUTIL_LoadString("Please enter the password for %@:"),
                                                       params->strSiteName) +
                                      "|OK|Cancel");
    params->setStrSiteUsername("anna");
    alerts->password = "secret";
    EXPECT_EQ(params->promptForPassword(), 0u);
    ASSERT_EQ(alerts->prompts.size(), 2u);
    // Only the presence of both names is checked, not their order, so the prompt can be worded
    // freely.
    EXPECT_NE(alerts->prompts[1].find("anna"), std::string::npos) << alerts->prompts[1];
    EXPECT_NE(alerts->prompts[1].find(params->strSiteName), std::string::npos) << alerts->prompts[1];
    // Searching for an empty string succeeds at once, so the check above proves something only if
    // the site has a name.
    EXPECT_FALSE(params->strSiteName.empty());

    // No value from the presenter stands for Cancel. The password entered earlier must survive it.
    alerts->password.reset();
    EXPECT_EQ(params->promptForPassword(), 1u);
    EXPECT_EQ(params->GetSitePassword(), "secret");

    platform::setAlertPresenter(nullptr);  // nobody there to ask: cancelled
    EXPECT_EQ(params->promptForPassword(), 1u);
    EXPECT_EQ(params->GetSitePassword(), "secret");
}

// ---- Log files ----

TEST_F(MountTest, LogFilesOfASiteAreItsOwnOnly) {
    const std::string folder = home.logs();
    ASSERT_EQ(VTUTIL_CreatePath(folder), 0u);
    // A site's log is its name, a dash, then exactly 14 digits or "VantoraDiag", then ".log". The
    // list has near misses with 13 and 15 digits, with a further extension, and with a longer site
    // name ending in "s". The files of "s-t" also begin with "s-", so a plain prefix match would
    // hand them to site "s".
    for (const char* name : {"s-20261217200000.log", "s-VantoraDiag.log", "ws-1.log", "s-x.log",
                             "s-2026121720000.log", "s-202612172000001.log", "s-20261217200000.log.zip",
                             "s-t-20261217200000.log", "s-t-VantoraDiag.log", "S-20261217200000.log",
                             "Vantora.log"})
        touch(folder + "/" + name);

    // Upper and lower case are told apart, so "S" and "s" are two sites. "w" must not pick up
    // "ws-1.log", and an empty name owns nothing.
    struct Case {
        std::string site;
        std::vector<std::string> files;
    } cases[] = {
        {"s", {"s-20261217200000.log", "s-VantoraDiag.log"}},
        {"s-t", {"s-t-20261217200000.log", "s-t-VantoraDiag.log"}},
        {"S", {"S-20261217200000.log"}},
        {"w", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> expected;
        for (const std::string& f : c.files) expected.push_back(folder + "/" + f);
        std::vector<std::string> got = VTSiteParams::GetListOfLogFilesForSite(c.site);
        // A folder listing comes in no fixed order. The expected lists are written sorted, with
        // digits before the "V".
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected) << c.site;
    }
}

// ---- Connection test ----

class ConnectionTest : public MountTest {
protected:
    // Every engine the profile makes is a scripted one, kept here for inspection.
    void useScriptedEngine(std::function<void(vttest::ScriptedInet&)> script) {
        // The lambda keeps a plain pointer to the fixture and a copy of the script, so it must not
        // outlive the fixture. MountTest::TearDown removes it.
        VTInetFactory::setFactoryForTesting(
            [this, script](int, const std::shared_ptr<VTSiteParams>& p) -> std::shared_ptr<VTInet> {
                ++made;
                engine = std::make_shared<vttest::ScriptedInet>(p);
                // The script runs before the engine is handed out, so its answers are in place
                // when the profile makes its first call.
                script(*engine);
                return engine;
            });
    }
    // Taken from the profile and not written out, so the expected lines follow the fixture's
    // server type. For type 99 the name is "LBFS".
    std::string protocol() const { return params->GetSiteProtocolName(); }

    RecordingDelegate delegate;
    std::shared_ptr<vttest::ScriptedInet> engine;
    int made = 0;
};

TEST_F(ConnectionTest, CancelledBeforeTheStartLeavesAClearErrorRecord) {
    useScriptedEngine([](vttest::ScriptedInet&) {});
    // A leftover error is planted first, because a cancelled test must erase it and not present it
    // as its own.
    params->setM_qlQLLastError(VT_E_INET_CONNECT);
    params->setM_strQLLastSubErrorStr("earlier failure");
    // Set before the call, so the test stops at its first look at the flag. The opening line is
    // still sent, but no engine is made, and the result is 1 with an empty error record.
    delegate.cancel = true;
    EXPECT_EQ(params->testConnection(&delegate), 1u);
    EXPECT_EQ(params->m_qlQLLastError(), 0u);
    EXPECT_EQ(params->m_strQLLastSubErrorStr(), "");
    EXPECT_EQ(made, 0);
    EXPECT_EQ(delegate.lines, std::vector<std::string>{"Testing connection to host.example on port 2121 "});
}

TEST_F(ConnectionTest, ATypeWithoutABackEndFailsWithAMessage) {
    // No test factory is installed here, so the real lookup runs and finds nothing for this type.
    // The same message must reach both the listener and the profile.
    params->strSiteServerType = "3";  // no back end serves it
    EXPECT_EQ(params->testConnection(&delegate), VT_E_NOTIMPL);
    EXPECT_EQ(params->m_qlQLLastError(), VT_E_NOTIMPL);
    EXPECT_NE(params->m_strQLLastSubErrorStr(), "");
    ASSERT_EQ(delegate.lines.size(), 2u);
    EXPECT_EQ(delegate.lines[0], "Testing connection to host.example on port 2121 ");
    EXPECT_EQ(delegate.lines[1], params->m_strQLLastSubErrorStr());
}

TEST_F(ConnectionTest, StatusLinesResultAndErrorRecord) {
    const std::string first = "Testing connection to host.example on port 2121 ";
    // Each row scripts the codes that connecting and listing return, and gives the result, the
    // exact status lines and the error text that must follow. The status number is the code in
    // decimal, 1201 for VT_E_INET_CONNECT.
    struct Case {
        const char* what;
        uint64_t connect, directory;
        uint64_t expected;
        std::vector<std::string> lines;
        std::string subError;  // copied into the profile on failure
    } cases[] = {
        {"success", 0, 0, 0,
         {first, "[" + protocol() + "] Connection completed: status=0",
          "Connection OK, generating directory listing: /remote", "[" + protocol() + "] Generated Directory Listing!",
          "Closing connection.", "Disconnection completed."},
         ""},
        {"connect fails", VT_E_INET_CONNECT, 0, VT_E_INET_CONNECT,
         {first, "[" + protocol() + "] Connection completed: status=1201"},
         "connection refused"},
        {"listing fails", 0, VT_E_INET_DIRECTORY, VT_E_INET_DIRECTORY,
         {first, "[" + protocol() + "] Connection completed: status=0",
          "Connection OK, generating directory listing: /remote", "Failed to generate directory listing; no such folder"},
         "no such folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one listener and one profile, so what the previous row left there has to
        // go first.
        delegate.lines.clear();
        params->setM_qlQLLastError(0);
        params->setM_strQLLastSubErrorStr("");
        useScriptedEngine([&c](vttest::ScriptedInet& e) {
            // The same answer stands four times, so it makes no difference which of them a call
            // takes.
            e.results["connect"] = std::vector<uint64_t>(4, c.connect);
            e.results["directory"] = std::vector<uint64_t>(4, c.directory);
            // A plain pointer is enough, as the callback is stored in the engine it points to. A
            // shared pointer would make the engine keep itself alive.
            vttest::ScriptedInet* self = &e;
            e.during = [self, &c](const std::string& hook) {
                // Plays the part of a back end that notes the details of a failure before it
                // returns the code.
                if (hook == "connect" && c.connect) {
                    self->setM_iQLLastSubError(111);
                    self->setM_strQLLastSubErrorStr("connection refused");
                }
                if (hook == "directory" && c.directory) self->setM_strQLLastSubErrorStr("no such folder");
            };
        });

        EXPECT_EQ(params->testConnection(&delegate), c.expected);
        EXPECT_EQ(delegate.lines, c.lines);
        ASSERT_TRUE(engine);
        if (c.expected) {
            EXPECT_EQ(params->m_qlQLLastError(), c.expected);
            EXPECT_EQ(params->m_strQLLastSubErrorStr(), c.subError);
            // The listing failure sets a text but no number. The loop does not reset this field,
            // so the 111 from the row before must have been replaced by 0.
            EXPECT_EQ(params->m_iQLLastSubError(), c.connect ? 111 : 0);
        }
        // After a failed connect the listing must not be tried at all.
        EXPECT_EQ(engine->calls["directory"], c.connect ? 0 : 1);
        // The engine is always left interrupted and disconnected (the interrupt
        // disconnects as well).
        EXPECT_FALSE(engine->connected);
        EXPECT_GE(engine->calls["disconnect"], 2);
    }
}

TEST_F(ConnectionTest, StatusCallbackSkipsEmptyTexts) {
    delegate.answer = false;
    // The format turns into an empty text here, so the listener is not called and the answer is
    // false.
    EXPECT_FALSE(inetProtocolInterfaceCallback(&delegate, "%@", ""));
    EXPECT_TRUE(delegate.lines.empty());
    // "%d%%" with 5 gives "5%". The text is delivered, and false is the listener's own answer
    // passed back.
    EXPECT_FALSE(inetProtocolInterfaceCallback(&delegate, "a %d%%", 5));
    delegate.answer = true;
    EXPECT_TRUE(inetProtocolInterfaceCallback(&delegate, "%@", "b"));
    // Without a listener the answer is false and the text is dropped.
    EXPECT_FALSE(inetProtocolInterfaceCallback(nullptr, "%@", "c"));
    EXPECT_EQ(delegate.lines, (std::vector<std::string>{"a 5%", "b"}));
}

// ---- Unmounting, on a real FUSE mount ----

class UnmountTest : public MountTest {
protected:
    // Removes mounts that a test left behind when it stopped early. The option -z detaches a
    // volume even while it is busy. This has to happen before the temporary home is deleted, since
    // the mount points lie inside it.
    void TearDown() override {
        for (const std::string& mp : mounted)
            if (mountTableHas(mp)) platform::runProcess("/usr/bin/fusermount3", {"-u", "-z", mp});
        MountTest::TearDown();
    }
    // Mounts the tiny test file system at the folder; the test fails when it cannot.
    void mountTiny(const std::string& mountPoint) {
        // Noted before the mount is tried, so that TearDown also finds a volume that came up
        // although a later check failed.
        mounted.push_back(mountPoint);
        platform::ProcessResult run = platform::runProcess(VT_TINYFS_PATH, {mountPoint});
        // A failed ASSERT leaves only this method, not the test. Callers therefore wrap the call
        // in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(run.started) << VT_TINYFS_PATH;
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        ASSERT_TRUE(mountTableHas(mountPoint)) << mountPoint;
    }

    std::vector<std::string> mounted;
};

TEST_F(UnmountTest, AMountedVolumeIsUnmountedAndItsEmptyFolderRemoved) {
    // The slash becomes a space in the mount point, so this test also covers finding a mount whose
    // path the kernel writes with an escape.
    params->strSiteName = "a/b";
    const std::string mp = volumes + "/a b";
    ASSERT_EQ(params->GetMountVolumeName(), mp);
    ASSERT_EQ(::mkdir(mp.c_str(), 0755), 0);
    EXPECT_FALSE(params->isMounted());  // the folder alone is not a mount
    ASSERT_NO_FATAL_FAILURE(mountTiny(mp));
    EXPECT_TRUE(params->isMounted());

    // The path of site "a" is the beginning of "a b", so a search for a mere prefix would wrongly
    // report this one as mounted.
    auto sibling = std::make_shared<VTSiteParams>();
    sibling->strSiteName = "a";
    EXPECT_FALSE(sibling->isMounted());

    // The argument true keeps a successful unmount silent. With false, the tests below expect one
    // message.
    EXPECT_EQ(params->DoUnmount(true), 0u);
    EXPECT_FALSE(mountTableHas(mp));
    EXPECT_FALSE(params->isMounted());
    EXPECT_FALSE(exists(mp));
    EXPECT_TRUE(alerts->messages.empty());  // quiet
}

TEST_F(UnmountTest, AFolderThatHoldsFilesOutlivesTheUnmount) {
    const std::string mp = volumes + "/s";
    ASSERT_EQ(::mkdir(mp.c_str(), 0755), 0);
    // Written before the mount, so the file lies in the underlying folder and not in the volume.
    touch(mp + "/kept.txt");
    ASSERT_NO_FATAL_FAILURE(mountTiny(mp));
    EXPECT_FALSE(exists(mp + "/kept.txt"));  // hidden by the mount

    EXPECT_EQ(params->DoUnmount(false), 0u);
    EXPECT_FALSE(params->isMounted());
    // Only an empty mount folder may be removed. A recursive delete here would destroy the user's
    // own files.
    EXPECT_TRUE(exists(mp + "/kept.txt"));
    EXPECT_EQ(alerts->messages, std::vector<std::string>{VTUTIL_ProductNameLong() + "|Successfully unmounted s"});
}

TEST_F(UnmountTest, AFailedUnmountIsReported) {
    const std::string mp = volumes + "/s";
    ASSERT_EQ(::mkdir(mp.c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(mountTiny(mp));
    // An open descriptor inside the volume makes an ordinary unmount fail. It is closed right
    // after the call, before the results are checked.
    int busy = ::open(mp.c_str(), O_RDONLY | O_DIRECTORY);  // keeps the volume busy
    ASSERT_GE(busy, 0);

    EXPECT_EQ(params->DoUnmount(false), VT_E_INET_OTHER);
    ::close(busy);
    // After the failure the volume must still count as mounted, and the profile must hold the code
    // and the command's own words.
    EXPECT_TRUE(params->isMounted());
    EXPECT_EQ(params->m_qlQLLastError(), VT_E_INET_OTHER);
    EXPECT_NE(params->m_strQLLastSubErrorStr().find("busy"), std::string::npos) << params->m_strQLLastSubErrorStr();
    ASSERT_EQ(alerts->messages.size(), 1u);
    // A sentence for the user first, then fusermount's own words on a line of their own.
    const std::string sentence = platform::format(VTUTIL_LoadString("VTSTR_MSG_VOLUMEBUSY"), "s");
    EXPECT_NE(alerts->messages[0].find("|" + sentence + "\n"), std::string::npos) << alerts->messages[0];
    EXPECT_NE(alerts->messages[0].find("busy", sentence.size()), std::string::npos) << alerts->messages[0];
    EXPECT_EQ(alerts->messages[0].find("Successfully"), std::string::npos);
}

TEST_F(UnmountTest, ASiteThatIsNotMounted) {
    // The percent sign checks that the site name is put into messages as data. If it were read as
    // a format, "% s" would be taken for a conversion.
    params->strSiteName = "100% s";
    const std::string mp = volumes + "/100% s";
    // The three states that a mount folder can be in when no volume is mounted on it.
    enum Folder { Missing, Empty, HoldsAFile };
    struct Case {
        Folder folder;
        std::string message;  // empty: the unmount command's own message
        bool folderRemains;
    } cases[] = {
        {Empty, "Successfully unmounted 100% s", false},
        {Missing, "Unable to mount site 100% s", false},
        {HoldsAFile, "", true},
    };
    // Each pass needs the folder to be absent at the start, so the end of the body removes the
    // file and the folder. Those calls simply fail when DoUnmount has already removed them.
    for (const Case& c : cases) {
        alerts->messages.clear();
        if (c.folder != Missing) {
            ASSERT_EQ(::mkdir(mp.c_str(), 0755), 0);
        }
        if (c.folder == HoldsAFile) touch(mp + "/file");

        // The result is 0 in all three states, so only the message and the fate of the folder tell
        // them apart.
        EXPECT_EQ(params->DoUnmount(false), 0u) << c.folder;
        ASSERT_EQ(alerts->messages.size(), 1u);
        if (!c.message.empty()) {
            EXPECT_EQ(alerts->messages[0], VTUTIL_ProductNameLong() + "|" + c.message);
        } else {
            // The command's wording is not fixed here. It only has to name the mount point and
            // must not claim success.
            EXPECT_NE(alerts->messages[0].find(mp), std::string::npos) << alerts->messages[0];
            EXPECT_EQ(alerts->messages[0].find("Successfully"), std::string::npos);
        }
        EXPECT_EQ(exists(mp), c.folderRemains) << c.folder;
        if (c.folder == HoldsAFile) {
            EXPECT_TRUE(exists(mp + "/file"));
        }
        ::unlink((mp + "/file").c_str());
        ::rmdir(mp.c_str());
    }
}

}  // namespace
