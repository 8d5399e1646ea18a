/*
 * Drives the preferences window through its real widgets and checks what reaches defaults.pList,
 * the log handler, the log-in entry, the desktop and the update check. The PrefsWindow fixture
 * installs a recording alert presenter, a recording workspace and a small bundle in the test's
 * home, all process-wide, and TearDown takes them out again. The controller is built by the first
 * call to prefs() or ui(), so a test prepares its files and bundle before that call. PrefsUpdates
 * adds a fake HTTPS feed whose replies are set up with serve() before each check that fetches one.
 * After a click the tests read the stored file again, so a widget that merely looks right does not
 * pass.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QToolBar>
#include <QToolButton>
#include <QtTest/QtTest>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "VTAppDelegate.h"
#include "VTAutostart.h"
#include "VTErrorHandler.h"
#include "VTPrefsController.h"
#include "VTSystemParams.h"
#include "VTUpdateRunner.h"
#include "VTWorkspace.h"
#include "platform/foundation/Alerts.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"
#include "platform/netkit/HttpComponent.h"
#include "support/CloudFake.h"
#include "support/FileText.h"
#include "support/HelperProcess.h"
#include "support/TestHome.h"
#include "ui_VTPreferences.h"

namespace {

// Answers every question with `answer` and keeps what would have been shown.
class Alerts : public platform::AlertPresenter {
public:
    // The prefixes let one list hold both kinds of alert in order, and a test can match kind and
    // opening words together.
    void showMessage(const std::string&, const std::string& text) override { shown.push_back("message: " + text); }
    bool askQuestion(const std::string&, const std::string& text, const std::string&, const std::string&) override {
        shown.push_back("question: " + text);
        return answer;
    }
    // No unless a test says otherwise, so an unexpected question cannot approve a change.
    bool answer = false;
    std::vector<std::string> shown;
};

// Keeps URLs and file paths in one list in the order they were opened and reports success for
// both. revealFolder fails and leaves no entry in the list.
class Workspace : public VTWorkspace {
public:
    bool openURL(const std::string& url) override {
        opened.push_back(url);
        return true;
    }
    bool openFile(const std::string& path) override {
        opened.push_back(path);
        return true;
    }
    bool revealFolder(const std::string&) override { return false; }
    std::vector<std::string> opened;
};

// Reads the file from disk on each call, so a test sees what was really stored. A missing or
// unreadable file gives an empty Value, in which find() has nothing to return.
platform::Value defaults(const vttest::TestHome& home) {
    return platform::plist::readFile(home.appSupport() + "/defaults.pList").value_or(platform::Value());
}

// Handles events until the condition holds, for at most 30 seconds.
bool eventuallyHandled(const std::function<bool()>& condition) {
    // The steady clock keeps the limit at 30 seconds even if the system time is changed meanwhile.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < until;) {
        if (condition()) return true;
        // With a busy queue the 20 ms cap brings control back to the condition and the deadline;
        // with an empty queue the call returns at once and the loop polls.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // The last round of events may have met the condition just as the time ran out, so it is asked
    // once more.
    return condition();
}

class PrefsWindow : public testing::Test {
protected:
    void SetUp() override {
        // Taken before useBundle() replaces the main bundle, because useBundle() copies the texts
        // from this path each time it is called.
        if (auto real = platform::Bundle::main()) strings_ = real->resourcePath() + "/en.lproj/Localizable.strings";
        platform::setAlertPresenter(alerts_);
        VTWorkspace::setShared(workspace_);
        useBundle("");
        // The first path is the installed desktop file, the second the program to start. The entry
        // written for log-in is expected to carry the second path in its Exec line in place of the
        // plain "Vantora" below.
        VTAutostart::setSourcesForTesting(home_.file("installed.desktop"), home_.file("bin/Vantora"));
        vttest::writeAll(home_.file("installed.desktop"), "[Desktop Entry]\nType=Application\nName=Vantora\nExec=Vantora %F\n");
    }
    void TearDown() override {
        // The controller goes first, while the alerts, workspace and bundle it was built with are
        // still installed.
        prefs_.reset();
        VTAutostart::setSourcesForTesting("", "");
        VTWorkspace::setShared(nullptr);
        platform::setAlertPresenter(nullptr);
        platform::Bundle::setMainForTesting(nullptr);
        // The handler is shared by the whole process, so logging switched on by one test would
        // otherwise still be on in the next.
        VTErrorHandler* h = VTErrorHandler::GetErrorHandler();
        h->setM_bLoggingEnabled(false);
        h->setM_iLoggingLevel(0);
    }
    // The program's own resources (texts, version 3.5.0) with the feed address given.
    void useBundle(const std::string& feed) {
        std::filesystem::create_directories(home_.file("res/en.lproj"));
        vttest::writeAll(home_.file("res/en.lproj/Localizable.strings"), vttest::readAll(strings_));
        platform::Value info;
        // The update texts are expected to show these two values as 3.5.0.
        info["CFBundleShortVersionString"] = "3.5";
        info["CFBundleVersion"] = "0";
        // Without a feed the key is left out altogether, not stored as an empty text.
        if (!feed.empty()) info["UpdateFeedURL"] = feed;
        ASSERT_TRUE(platform::plist::writeFileAtomically(home_.file("res/Info.plist"), info));
        // Installed only after both files are written. Fixing the language to "en" keeps the
        // English phrases the tests look for independent of the machine's locale.
        platform::Bundle::setMainForTesting(
            std::make_shared<const platform::Bundle>(home_.file("res"), std::vector<std::string>{"en"}));
    }
    // Later calls return the same controller. The help callback holds this fixture, which is sound
    // because TearDown destroys the controller before the fixture goes.
    VTPrefsController& prefs() {
        if (!prefs_) prefs_ = std::make_unique<VTPrefsController>([this] { ++helpOpened_; });
        return *prefs_;
    }
    Ui::VTPreferences& ui() { return *prefs().ui(); }

    // Declared first and therefore destroyed last, after the members that may still refer to files
    // in it.
    vttest::TestHome home_;
    std::string strings_;  // the program's own texts
    std::shared_ptr<Alerts> alerts_ = std::make_shared<Alerts>();
    std::shared_ptr<Workspace> workspace_ = std::make_shared<Workspace>();
    std::unique_ptr<VTPrefsController> prefs_;
    int helpOpened_ = 0;
};

TEST_F(PrefsWindow, AFirstWindowShowsTheInitialSettings) {
    prefs();
    const platform::Value d = defaults(home_);
    // A missing key and a stored false are both accepted here, whereas CloseQuitsApp below must be
    // present although nothing was clicked.
    EXPECT_EQ(false, d.find("RunAtStartup") && d.find("RunAtStartup")->boolValue());
    ASSERT_TRUE(d.find("CloseQuitsApp"));
    EXPECT_TRUE(d.find("CloseQuitsApp")->boolValue());
    EXPECT_TRUE(ui().checkCloseQuitsApp->isChecked());
    EXPECT_FALSE(ui().checkRunAtStartup->isChecked());
    EXPECT_FALSE(ui().checkLoggingEnabled->isChecked());
    // The level menu can be used only while logging is enabled.
    EXPECT_FALSE(ui().lbLoggingLevel->isEnabled());
    EXPECT_EQ(QStringList({"General", "Updates", "Logging"}), VTPrefsController::toolbarAllowedItemIdentifiers());
    EXPECT_EQ("Preferences", prefs().window()->windowTitle());
}

TEST_F(PrefsWindow, EachBoxAndMenuIsStoredAndAppliedAtOnce) {
    prefs();
    // Sends the log into the test's home before logging is switched on. logFilePath() must name
    // that same file, since the log is read back through it.
    VTErrorHandler::SetLogFileName("Vantora", home_.logs());
    const std::string log = VTPrefsController::logFilePath();
    VTErrorHandler* handler = VTErrorHandler::GetErrorHandler();

    // The box starts checked, so one click stores false; the value must also reach VTSystemParams
    // without a restart.
    ui().checkCloseQuitsApp->click();
    EXPECT_FALSE(defaults(home_)["CloseQuitsApp"].boolValue());
    EXPECT_FALSE(VTSystemParams::GetCloseQuitsApp());

    ui().checkLoggingEnabled->click();
    EXPECT_TRUE(defaults(home_)["LoggingEnabled"].boolValue());
    EXPECT_TRUE(handler->m_bLoggingEnabled());
    EXPECT_TRUE(ui().lbLoggingLevel->isEnabled());

    // The menu index is the level itself: choosing entry 2 stores 2 and sets the handler to 2,
    // which lets debug lines through.
    ui().lbLoggingLevel->setCurrentIndex(2);  // "Debug"
    EXPECT_EQ(2, defaults(home_)["LoggingLevel"].intValue());
    EXPECT_EQ(2, handler->m_iLoggingLevel());
    VTLogMsgDebug("debug line after choosing Debug");
    EXPECT_NE(std::string::npos, vttest::readAll(log).find("debug line after choosing Debug"));

    // One level lower, the debug line must be missing while the info line is written, so the
    // filter is shown to work in both directions.
    ui().lbLoggingLevel->setCurrentIndex(1);  // "Verbose"
    EXPECT_EQ(1, defaults(home_)["LoggingLevel"].intValue());
    VTLogMsgDebug("debug line at Verbose");
    VTLogMsgInfo("info line at Verbose");
    EXPECT_EQ(std::string::npos, vttest::readAll(log).find("debug line at Verbose"));
    EXPECT_NE(std::string::npos, vttest::readAll(log).find("info line at Verbose"));

    ui().checkLoggingEnabled->click();
    EXPECT_FALSE(defaults(home_)["LoggingEnabled"].boolValue());
    EXPECT_FALSE(handler->m_bLoggingEnabled());
    // With logging off even an error line is dropped, whatever level was chosen.
    VTLogMsgError("error line after switching off");
    EXPECT_EQ(std::string::npos, vttest::readAll(log).find("error line after switching off"));

    // Keys the window does not know survive every change.
    EXPECT_TRUE(defaults(home_).find("RunAtStartup"));
}

TEST_F(PrefsWindow, RunAtStartupWritesAndRemovesTheLogInEntry) {
    prefs();
    ui().checkRunAtStartup->click();
    EXPECT_EQ(VTAutostart::State::Ours, VTAutostart::state());
    EXPECT_TRUE(defaults(home_)["RunAtStartup"].boolValue());
    EXPECT_TRUE(ui().checkRunAtStartup->isChecked());
    EXPECT_NE(std::string::npos, vttest::readAll(VTAutostart::entryPath()).find("Exec=" + home_.file("bin/Vantora")));

    // Removed elsewhere (the desktop's start-up settings): the box says so.
    std::filesystem::remove(VTAutostart::entryPath());
    // No widget signal tells of a file deleted from outside, so the controls have to be refreshed
    // before the box and its text can follow the disk.
    prefs().refreshControls();
    EXPECT_FALSE(ui().checkRunAtStartup->isChecked());
    EXPECT_NE(-1, ui().txtRunAtStartup->text().indexOf("missing"));

    // The first click writes the missing entry again and the second removes it, which leaves the
    // box clear.
    ui().checkRunAtStartup->click();
    ui().checkRunAtStartup->click();
    EXPECT_EQ(VTAutostart::State::Absent, VTAutostart::state());
    EXPECT_FALSE(defaults(home_)["RunAtStartup"].boolValue());
    EXPECT_FALSE(ui().checkRunAtStartup->isChecked());
    // An entry the program wrote itself is added and removed without a question.
    EXPECT_TRUE(alerts_->shown.empty());
}

TEST_F(PrefsWindow, AForeignLogInEntryIsReplacedOrRemovedOnlyWhenTheUserSaysSo) {
    const std::string mine = "[Desktop Entry]\nType=Application\nName=Mine\nExec=Vantora --mount Work\n";
    // The entry is put in place before prefs(), so the window meets a foreign file from the start.
    // Its folder may not exist yet.
    std::filesystem::create_directories(std::filesystem::path(VTAutostart::entryPath()).parent_path());
    vttest::writeAll(VTAutostart::entryPath(), mine);
    prefs();
    EXPECT_NE(-1, ui().txtRunAtStartup->text().indexOf("was not written"));

    alerts_->answer = false;
    ui().checkRunAtStartup->click();
    ASSERT_EQ(1u, alerts_->shown.size());
    EXPECT_NE(std::string::npos, alerts_->shown[0].find(VTAutostart::entryPath())) << alerts_->shown[0];
    // A No must leave the file byte for byte as it was, and the box the click had set goes back to
    // clear, with false stored.
    EXPECT_EQ(mine, vttest::readAll(VTAutostart::entryPath()));
    EXPECT_FALSE(ui().checkRunAtStartup->isChecked());
    EXPECT_FALSE(defaults(home_)["RunAtStartup"].boolValue());

    alerts_->answer = true;
    ui().checkRunAtStartup->click();
    EXPECT_EQ(VTAutostart::State::Ours, VTAutostart::state());
    EXPECT_TRUE(defaults(home_)["RunAtStartup"].boolValue());

    // Changed by hand since: clearing the box asks too, and a No keeps it.
    vttest::writeAll(VTAutostart::entryPath(), vttest::readAll(VTAutostart::entryPath()) + "Hidden=true\n");
    const std::string edited = vttest::readAll(VTAutostart::entryPath());
    // The added line makes the entry differ from what the program wrote, so it no longer counts as
    // its own and removal needs consent.
    prefs().refreshControls();
    alerts_->answer = false;
    ui().checkRunAtStartup->click();
    // Three questions so far: the refused replacement, the accepted one and the refused removal.
    EXPECT_EQ(3u, alerts_->shown.size());
    EXPECT_EQ(edited, vttest::readAll(VTAutostart::entryPath()));
    EXPECT_TRUE(ui().checkRunAtStartup->isChecked());
    EXPECT_TRUE(defaults(home_)["RunAtStartup"].boolValue());
    alerts_->answer = true;
    ui().checkRunAtStartup->click();
    EXPECT_EQ(VTAutostart::State::Absent, VTAutostart::state());
    EXPECT_FALSE(defaults(home_)["RunAtStartup"].boolValue());
}

TEST_F(PrefsWindow, SwitchingPanesKeepsTheTopEdgeAndGivesEachPaneItsSize) {
    QMainWindow* window = prefs().window();
    window->move(200, 150);
    window->show();
    // The window's position is reliable only once it is on screen, so the top edge is measured
    // after this wait.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_EQ(ui().prefsGeneral, prefs().currentPane());
    const int top = window->geometry().top();
    QSet<int> heights;
    // The odd capitals show that identifiers match without regard to case. Updates comes twice, so
    // a pane is also measured on a return visit.
    for (const char* identifier : {"uPdAtEs", "logging", "General", "Updates"}) {
        prefs().onChangedView(identifier);
        // Lets pending layout and resize events take effect before anything is measured.
        QCoreApplication::processEvents();
        QWidget* pane = prefs().currentPane();
        ASSERT_TRUE(pane) << identifier;
        EXPECT_EQ(prefs().toolbarItem(identifier)->objectName().toLower(), QString(identifier).toLower());
        EXPECT_TRUE(prefs().toolbarItem(identifier)->isChecked()) << identifier;
        EXPECT_EQ(prefs().recordedSize(pane).height(), pane->height()) << identifier;
        EXPECT_EQ(top, window->geometry().top()) << identifier;
        heights.insert(window->height());
    }
    // Four visits give three different heights, so the second visit to Updates must have the same
    // height as the first.
    EXPECT_EQ(3, heights.size()) << "each pane has a size of its own";
    // An unknown identifier has no toolbar item and leaves the last pane, Updates, showing.
    prefs().onChangedView("Advanced");
    EXPECT_EQ(ui().prefsCheckForUpdates, prefs().currentPane());
    EXPECT_FALSE(prefs().toolbarItem("Advanced"));
}

TEST_F(PrefsWindow, WithoutAFeedUpdatesComeFromThePackageManager) {
    prefs();
    EXPECT_NE(-1, ui().txtUpdatesInfo->text().indexOf("package manager"));
    // The list names QWidget* because the controls are of different classes and share only that
    // base.
    for (QWidget* w : std::initializer_list<QWidget*>{ui().btnCheckForUpdates, ui().btnAutoCheckXX, ui().lbC4UFrequency,
                                                      ui().btnViewUpdateHistory})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
}

TEST_F(PrefsWindow, TheLogFileHelpAndFeedOpenWithTheDesktop) {
    // Replaces the bundle without a feed from SetUp, before the controller is built.
    useBundle("https://updates.example/vantora.xml");
    prefs();
    const std::string log = VTPrefsController::logFilePath();
    // Removing a file that is not there is no error, so the log is surely missing for the first
    // click, which must give an alert naming the path and open nothing.
    std::filesystem::remove(log);
    ui().btnViewLogfile->click();
    ASSERT_EQ(1u, alerts_->shown.size());
    EXPECT_NE(std::string::npos, alerts_->shown[0].find(log)) << alerts_->shown[0];
    EXPECT_TRUE(workspace_->opened.empty());

    std::filesystem::create_directories(home_.logs());
    vttest::writeAll(log, "a line\n");
    ui().btnViewLogfile->click();
    ui().btnViewUpdateHistory->click();
    // The log goes out as a file and the history as the feed's own address, in the order of the
    // clicks.
    EXPECT_EQ(std::vector<std::string>({log, "https://updates.example/vantora.xml"}), workspace_->opened);
    prefs().btnHelp()->click();
    EXPECT_EQ(1, helpOpened_);
    // Help goes through the callback given to the controller; still one alert means that the later
    // clicks raised none.
    EXPECT_EQ(1u, alerts_->shown.size());
}

// The feed served over TLS by the fake service, its authority trusted by this test only.
class PrefsUpdates : public PrefsWindow {
protected:
    void SetUp() override {
        // The base comes first because it finds the texts that useBundle() copies again for the
        // bundle with the fake feed.
        PrefsWindow::SetUp();
        platform::netkit::HttpComponent::setTrustedAuthoritiesFileForTesting(fake_.caFile());
        useBundle(fake_.apiUrl("/feed.xml"));
    }
    void TearDown() override {
        // The controller is destroyed here, before the fake service's authority is withdrawn.
        PrefsWindow::TearDown();
        platform::netkit::HttpComponent::setTrustedAuthoritiesFileForTesting("");
    }
    void serve(const std::string& version) {
        const std::string body = "<rss version=\"2.0\"><channel><item><version>" + version +
                                 "</version><link>https://example.com/new</link></item></channel></rss>";
        // A count of 1 asks for a single reply, so each check that fetches needs its own serve().
        // An empty version still gives well-formed XML, with nothing in the version element.
        fake_.control("POST", "/fault", nlohmann::json{{"path", "^/feed\\.xml"}, {"status", 200}, {"body", body}, {"count", 1}});
    }
    vttest::CloudFake fake_;
};

TEST_F(PrefsUpdates, CheckNowSaysWhichVersionIsNewer) {
    prefs();
    EXPECT_TRUE(ui().btnCheckForUpdates->isEnabled());
    EXPECT_NE(-1, ui().txtUpdatesInfo->text().indexOf(QString::fromStdString(fake_.apiUrl("/feed.xml"))));
    const struct {
        const char* version;
        const char* says;
    } cases[] = {{"3.6", "question: Vantora 3.6 is available; you have 3.5.0"},
                 {"3.5.0", "message: Vantora 3.5.0 is the newest version"},
                 {"3.4", "message: Vantora 3.5.0 is newer than"},
                 {"", "message: Could not check for updates"}};
    // The Yes matters only for 3.6, the one case that asks a question; that is why exactly one
    // link has been opened at the end.
    alerts_->answer = true;
    for (const auto& c : cases) {
        alerts_->shown.clear();
        serve(c.version);
        ui().btnCheckForUpdates->click();
        // The answer is handled by the event loop, which has not run since the click, so the
        // button must still be disabled here.
        EXPECT_FALSE(ui().btnCheckForUpdates->isEnabled()) << "one check at a time";
        ASSERT_TRUE(eventuallyHandled([&] { return !alerts_->shown.empty(); })) << "no answer for " << c.version;
        // Position 0 means that the alert starts with the expected words, which also fixes whether
        // it was a question or a message.
        EXPECT_EQ(0u, alerts_->shown[0].find(c.says)) << alerts_->shown[0];
        EXPECT_TRUE(ui().btnCheckForUpdates->isEnabled());
    }
    EXPECT_EQ(std::vector<std::string>({"https://example.com/new"}), workspace_->opened);
    EXPECT_EQ(-1, ui().txtLastChecked->text().indexOf("never"));
}

TEST_F(PrefsUpdates, TheAutomaticCheckRunsWhenDueAndSpeaksOnlyOfANewerVersion) {
    prefs();
    ui().btnAutoCheckXX->click();
    ui().lbC4UFrequency->setCurrentIndex(0);
    EXPECT_TRUE(defaults(home_)["AutoCheckForUpdates"].boolValue());
    EXPECT_EQ(0, defaults(home_)["UpdateCheckFrequency"].intValue());

    VTAppDelegate::Hooks hooks;
    VTAppDelegate delegate(hooks);
    // "3.5" must count as equal to the running 3.5.0, so the automatic check finds nothing newer
    // and stays silent.
    serve("3.5");
    delegate.startAutomaticUpdateCheck();
    ASSERT_TRUE(delegate.automaticUpdateCheck());
    ASSERT_TRUE(eventuallyHandled([&] { return !delegate.automaticUpdateCheck()->isRunning(); }));
    EXPECT_TRUE(alerts_->shown.empty()) << alerts_->shown[0];
    // A silent check still records its time, and the next start relies on that.
    EXPECT_TRUE(VTUpdateCheck::lastCheck());

    // Checked today: not due again.
    serve("9.0");
    delegate.startAutomaticUpdateCheck();
    EXPECT_FALSE(delegate.automaticUpdateCheck()->isRunning());

    // Without the recorded time the check is due again. It receives the 9.0 reply that the skipped
    // check never fetched.
    platform::Value d = defaults(home_);
    d.erase("LastUpdateCheck");
    ASSERT_TRUE(vttest::writeDefaults(home_, d));
    delegate.startAutomaticUpdateCheck();
    ASSERT_TRUE(eventuallyHandled([&] { return !alerts_->shown.empty(); }));
    EXPECT_EQ(0u, alerts_->shown[0].find("question: Vantora 9.0 is available")) << alerts_->shown[0];
}

}  // namespace
