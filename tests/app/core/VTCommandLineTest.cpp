/*
 * Tests how a program reads its switches, how it refuses to open a window without a display, and
 * how it imports the templates of a folder. The import tests put a recording hook in place of the
 * real import; words in the file names steer its result, which is read back from the exit status,
 * the captured stderr and the recorded paths. The display cases look names up in a thread-local
 * map instead of the real environment. Hook, alert presenter and environment outlive a single
 * call, so the tests put them back when done.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "VTCommandLine.h"
#include "VTProfileImport.h"
#include "VTSystemParams.h"
#include "VTUtil.h"
#include "platform/foundation/Alerts.h"
#include "support/LogCapture.h"
#include "support/TestHome.h"

namespace {

using Switch = VTCommandLine::Switch;

// A switch counts only when a whole argument equals it, letter case aside, and the argument after
// it becomes the value whatever it looks like. So "--cfg", "--mount", "x" gives Cfg with the value
// "--mount", while a switch in last place has no value.
TEST(VTCommandLine, FindsTheFirstWholeSwitchInAnyCase) {
    struct Case {
        std::vector<std::string> args;
        Switch which;
        std::optional<std::string> value;
    } cases[] = {
        {{"Vantora", "--MOUNT", "x"}, Switch::Mount, "x"},
        {{"Vantora", "--mount=x"}, Switch::None, std::nullopt},
        {{"Vantora", "--cfg"}, Switch::Cfg, std::nullopt},
        {{"Vantora", "a.vtsp", "--UnMount", "s", "--cfg", "d"}, Switch::Unmount, "s"},
        {{"Vantora", "--cfg", "--mount", "x"}, Switch::Cfg, "--mount"},
        {{"--cfg", "x"}, Switch::None, std::nullopt},  // the program's own path is no switch
        {{"Vantora", "-cfg", "x", "--mountx", "y"}, Switch::None, std::nullopt},
    };
    for (const Case& c : cases) {
        VTCommandLine::Found found = VTCommandLine::find(c.args);
        // The label reads args[1], so each case needs at least two arguments.
        EXPECT_EQ(found.which, c.which) << c.args[1];
        EXPECT_EQ(found.value, c.value) << c.args[1];
    }
}

// Records the imports that --cfg asks for; a file whose name holds "locked" fails as an
// encrypted file asked for without a password does, telling the user through the alerts.
class ImportRecorder {
public:
    // The hook captures this, so the recorder must outlive the imports it records.
    ImportRecorder() {
        VTProfileImport::setHook([this](const std::string& path, const std::string& password, bool reload) {
            // Recorded before the outcome is chosen, so failed imports are counted too.
            imports.push_back(path);
            EXPECT_EQ(password, "");
            EXPECT_FALSE(reload);
            // The whole path is searched, so a test folder with "taken" or "locked" in its own
            // name would fail every import below it.
            if (path.find("taken") != std::string::npos) {
                // A profile of that name exists: nobody is there to choose, so nothing is overwritten.
                int choice = platform::alertPresenter()->askChoice("Vantora", "A site named taken exists",
                                                                  {"Rename", "Overwrite", "Cancel"}, 2);
                // Index 2 is Cancel in the list above. The nonzero result for it makes runCfg
                // count the file as failed.
                return choice == 2 ? 1u : 0u;
            }
            if (path.find("locked") != std::string::npos) {
                VTUTIL_DisplayMessage("Import Failed: %@ needs its password", path);
                return 1201u;
            }
            // The root test below needs this folder: it checks that SiteProfiles ends up with the
            // user as its owner.
            VTUTIL_CreatePath(VTSystemParams::GetUserSiteProfilesPath());
            return 0u;
        });
    }
    ~ImportRecorder() { VTProfileImport::setHook(nullptr); }
    std::vector<std::string> imports;
};

// A presenter that would show dialogs: --cfg must never reach it.
class DialogRecorder : public platform::AlertPresenter {
public:
    void showMessage(const std::string&, const std::string&) override { ++shown; }
    bool askQuestion(const std::string&, const std::string&, const std::string&, const std::string&) override {
        ++shown;
        return true;
    }
    int shown = 0;
};

void touch(const std::string& path) { std::ofstream(path) << "x"; }

// A folder is listed in no fixed order, so paths are compared sorted. Taking the vector by value
// leaves the recorder's list as it was.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The environment of one case: the names it sets, every other name unset.
thread_local std::map<std::string, std::string> t_env;
// The pointer belongs to the string in t_env and holds until that entry is changed or removed. An
// unset name gives nullptr and a name set to nothing gives "", and both must count as no display.
const char* caseEnv(const char* name) {
    auto it = t_env.find(name);
    return it == t_env.end() ? nullptr : it->second.c_str();
}

// One nonempty display variable is enough. A platform that draws nowhere, such as offscreen, also
// lifts the refusal, but naming xcb or wayland-egl without a display does not.
TEST(VTCommandLine, WithoutADisplayTheWindowIsRefusedWithTheSwitchesThatWork) {
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        bool missing;
    } cases[] = {
        {{}, {"Vantora"}, true},
        {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, {"Vantora"}, true},
        {{{"QT_QPA_PLATFORM", "xcb"}}, {"Vantora"}, true},
        {{{"QT_QPA_PLATFORM", "wayland-egl"}}, {"Vantora"}, true},
        {{{"DISPLAY", ":0"}}, {"Vantora"}, false},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, {"Vantora"}, false},
        {{{"QT_QPA_PLATFORM", "offscreen"}}, {"Vantora"}, false},
        {{}, {"Vantora", "-platform", "offscreen"}, false},
        {{}, {"Vantora", "--mount=Team DAV"}, true},
    };
    for (const Case& c : cases) {
        t_env = c.env;
        std::optional<std::string> text = VTCommandLine::missingDisplay(c.args, caseEnv);
        ASSERT_EQ(text.has_value(), c.missing) << c.args.back() << " " << c.env.size();
        if (!text) continue;
        EXPECT_NE(text->find("needs a graphical display"), std::string::npos) << *text;
        for (const char* line : {"--cfg FOLDER", "--mount SITE", "--unmount SITE"})
            EXPECT_NE(text->find(line), std::string::npos) << *text;
    }
    t_env.clear();
    // The joined form is named, with the way to write it.
    const std::string joined = VTCommandLine::needsDisplayText({"Vantora", "--Mount=Team DAV"}, "No display.");
    // A search with rfind from position 0 can match only at the start, so 0 means the text begins
    // with the given reason.
    EXPECT_EQ(joined.rfind("No display.\n", 0), 0u) << joined;
    EXPECT_NE(joined.find("\"--Mount=Team DAV\" is not a switch"), std::string::npos) << joined;
    // The suggestion keeps the letter case as typed and quotes the value, since the blank in it
    // would otherwise split it in two.
    EXPECT_NE(joined.find("--Mount \"Team DAV\""), std::string::npos) << joined;
}

TEST(VTCommandLine, CfgImportsTheTemplatesOfAFolder) {
    vttest::TestHome home;
    ::mkdir(home.file("d").c_str(), 0700);
    for (const char* name : {"one.vtsp", "two.vtsp", "notes.txt", "three.VTSP", "four.vtsp.bak"})
        touch(home.file("d/") + name);
    // The ending must be .vtsp in lower case and stand last, which leaves out three.VTSP and
    // four.vtsp.bak.
    const std::vector<std::string> expected{home.file("d/one.vtsp"), home.file("d/two.vtsp")};

    struct Case {
        // Four ways to name one folder: directly, by a file inside it, from the home folder, and
        // with a closing slash. All must yield the same paths, without a doubled slash.
        std::string value;
    } cases[] = {{home.file("d")}, {home.file("d/notes.txt")}, {"~/d"}, {home.file("d/")}};
    for (const Case& c : cases) {
        ImportRecorder recorder;
        vttest::LogCapture log(4);
        EXPECT_EQ(VTCommandLine::runCfg(c.value), 0) << c.value;
        EXPECT_EQ(sorted(recorder.imports), expected) << c.value;
        // All five entries are logged, also the three that are not imported.
        EXPECT_EQ(log.count("File = "), 5) << c.value;
    }
}

TEST(VTCommandLine, CfgFailuresEndWithStatusOneAndNoDialog) {
    vttest::TestHome home;
    ::mkdir(home.file("d").c_str(), 0700);
    touch(home.file("d/good.vtsp"));
    touch(home.file("d/locked.vtsp"));
    touch(home.file("d/taken.vtsp"));
    auto dialogs = std::make_shared<DialogRecorder>();
    platform::setAlertPresenter(dialogs);

    {
        ImportRecorder recorder;
        testing::internal::CaptureStderr();
        // One failed file is enough for status 1, even though good.vtsp is imported.
        EXPECT_EQ(VTCommandLine::runCfg(home.file("d")), 1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(recorder.imports.size(), 3u);  // one failure does not stop the others
        EXPECT_NE(err.find("needs its password"), std::string::npos) << err;
        EXPECT_NE(err.find("locked.vtsp failed"), std::string::npos) << err;
        EXPECT_NE(err.find("[Rename/Overwrite/Cancel] -> Cancel"), std::string::npos) << err;
        EXPECT_NE(err.find("taken.vtsp failed"), std::string::npos) << err;
        EXPECT_EQ(err.find("good.vtsp failed"), std::string::npos) << err;
    }
    {
        ImportRecorder recorder;
        testing::internal::CaptureStderr();
        // No value is what find() returns when --cfg is the last argument.
        EXPECT_EQ(VTCommandLine::runCfg(std::nullopt), 1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("--cfg needs a folder"), std::string::npos);
        EXPECT_TRUE(recorder.imports.empty());
    }
    EXPECT_EQ(VTCommandLine::runCfg(home.file("no such folder")), 0);  // no entries
    EXPECT_EQ(dialogs->shown, 0);
    EXPECT_EQ(platform::alertPresenter(), dialogs);  // the application's presenter is back
    platform::setAlertPresenter(nullptr);
}

TEST(VTCommandLine, CfgAsRootGivesTheFoldersItMadeToTheUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    vttest::TestHome home;  // the folders lie below this home, which root made
    // sudo names the calling user in this variable; here it decides who gets the folders.
    setenv("SUDO_USER", "nobody", 1);
    struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Copied at once, because getpwnam returns static storage that a later lookup may overwrite.
    const uid_t uid = nobody->pw_uid;

    ::mkdir(home.file("d").c_str(), 0700);
    touch(home.file("d/a.vtsp"));
    touch(home.file("outside.txt"));
    // The logs company folder already holds a link to a file of root's outside it.
    VTUTIL_CreatePath(home.logs());
    ASSERT_EQ(::symlink(home.file("outside.txt").c_str(), (home.logs() + "/link").c_str()), 0);

    ImportRecorder recorder;
    EXPECT_EQ(VTCommandLine::runCfg(home.file("d")), 0);
    unsetenv("SUDO_USER");

    auto owner = [](const std::string& path) {
        struct stat st {};
        // lstat looks at the link itself, not its target. A missing path gives -1, which matches
        // neither expected owner.
        return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
    };
    for (const std::string& path : {home.file("data"), home.file("data/Quillan Technologies"), home.appSupport(),
                                    home.appSupport() + "/SiteProfiles", home.logs(), home.logs() + "/link"})
        EXPECT_EQ(owner(path), uid) << path;
    // These stay root's: the change of owner must not climb to the home folder, follow the link to
    // outside.txt or touch the folder imported from.
    for (const std::string& path : {home.path(), home.file("state"), home.file("outside.txt"), home.file("d")})
        EXPECT_EQ(owner(path), 0u) << path;
}

}  // namespace
