/*
 * Runs a real VTAppDelegate with its window against profiles saved in a home of the test's own,
 * then checks which buttons, alerts, panels and mounts follow. The fixture replaces process-wide
 * state, such as the alert presenter, the main bundle, the FUSE check and the handover state,
 * before a test and puts it back afterwards, so tests do not see each other's leftovers. Input
 * goes in through table selections, button clicks and direct calls; results are read from the
 * enabled buttons, pSiteParams and one ordered log. The mount tests start real mounts and skip
 * themselves where the device or root is missing.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QItemSelectionModel>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTimer>
#include <QtTest/QtTest>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <fcntl.h>
#include <unistd.h>

#include "VTAppDelegate.h"
#include "VTMountController.h"
#include "VTWorkspace.h"
#include "VTFileHandover.h"
#include "VTOSXFUSE.h"
#include "VTSystemParams.h"
#include "platform/foundation/Alerts.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"
#include "VTSiteParams.h"
#include "VTUtil.h"
#include "support/HelperProcess.h"
#include "support/TestHome.h"
#include "ui_VTMainWindow.h"

namespace {

// Answers every question with `answer` (no unless told) and counts what would have been
// shown; messages and the commands of the hooks go into one log, in order.
class CountingAlerts : public platform::AlertPresenter {
public:
    // The title is dropped and the text is logged behind a fixed prefix, so a test can compare
    // whole lines such as "message: Could not load the site profile gone.".
    void showMessage(const std::string&, const std::string& text) override {
        ++messages;
        log.push_back("message: " + text);
    }
    // Returns the value `answer` has at the moment of the question, so a test can say No first and
    // Yes later with the same presenter.
    bool askQuestion(const std::string&, const std::string& text, const std::string&, const std::string&) override {
        ++questions;
        log.push_back("question: " + text);
        return answer;
    }
    int messages = 0;
    int questions = 0;
    bool answer = false;
    // Alerts and hook commands share this list because some tests check their order, for instance
    // that the sign-in message comes before the Edit command.
    std::vector<std::string> log;
};

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a command is added.
const char* commandName(VTAppDelegate::Command c) {
    switch (c) {
        case VTAppDelegate::Command::Add: return "Add";
        case VTAppDelegate::Command::Delete: return "Delete";
        case VTAppDelegate::Command::Edit: return "Edit";
        case VTAppDelegate::Command::Diagnostics: return "Diagnostics";
        case VTAppDelegate::Command::Export: return "Export";
        case VTAppDelegate::Command::Connect: return "Connect";
        case VTAppDelegate::Command::Disconnect: return "Disconnect";
    }
    // Reached only by a value that no case names; the function still has to return something.
    return "?";
}

// A home of the test's with its saved profiles, a bundle whose FUSE settings make the
// check pass or fail, and a delegate whose import panel and command hooks are the test's.
class AppDelegate : public testing::Test {
protected:
    void SetUp() override {
        // Reading a site's mount state never makes a mount root outside the test's home.
        platform::Value settings;
        settings["VolumesFolder"] = home_.file("Volumes");
        ASSERT_TRUE(vttest::writeDefaults(home_, settings));
        platform::setAlertPresenter(alerts_);
        // While this is false, a profile handed to openFile is kept as pending instead of opening
        // a panel.
        VTFileHandover::setLaunchFinished(false);
        VTFileHandover::setPendingProfileFile(std::nullopt);
        VTOSXFUSE::ResetForTesting();
    }
    // The delegate goes first, while the test's presenter and bundle are still installed, so
    // nothing it does while being destroyed meets the real ones.
    void TearDown() override {
        delegate_.reset();
        platform::setAlertPresenter(nullptr);
        // The bundle from useFuse points into this test's home and must not stay the main one for
        // the next test.
        platform::Bundle::setMainForTesting(nullptr);
        VTFileHandover::setLaunchFinished(false);
        VTFileHandover::setPendingProfileFile(std::nullopt);
        VTOSXFUSE::ResetForTesting();
    }
    // Decides the outcome of the FUSE check through the bundle's Info.plist: /dev/null is a device
    // that exists and opens, the other path does not exist. Call it before
    // applicationDidFinishLaunching, which runs the check.
    void useFuse(bool usable) {
        platform::Value info;
        info["FuseDevicePath"] = usable ? "/dev/null" : home_.file("no-fuse-device");
        // As root the tool need not be set-user-id; the installed one answers its version.
        info["FusermountPath"] = "fusermount3";
        std::filesystem::create_directories(home_.file("res"));
        ASSERT_TRUE(platform::plist::writeFileAtomically(home_.file("res/Info.plist"), info));
        // Made after the plist is on disk, so the bundle finds the new settings whenever it reads
        // them. A second call in the same test replaces the first bundle.
        platform::Bundle::setMainForTesting(
            std::make_shared<const platform::Bundle>(home_.file("res"), std::vector<std::string>{"en"}));
    }
    // Builds a delegate whose import panel and commands are only recorded. On a second call the
    // new delegate is complete before the assignment destroys the old one, so both exist for a
    // moment.
    void makeDelegate() {
        VTAppDelegate::Hooks hooks;
        hooks.importPanel = [this](const std::string& path) { panels_.push_back(path); };
        hooks.command = [this](VTAppDelegate::Command c) {
            std::string line = std::string("command: ") + commandName(c);
            // The name is added only when a profile is set. A new profile without a name still
            // adds the space, so Add is logged as "command: Add " with a trailing blank.
            if (delegate_->pSiteParams) line += " " + delegate_->pSiteParams->strSiteName;
            alerts_->log.push_back(line);
        };
        delegate_ = std::make_unique<VTAppDelegate>(hooks);
    }
    // Saves a profile: an FTP site unless told.
    std::shared_ptr<VTSiteParams> saveProfile(const std::string& name, const std::string& type = "0",
                                              const std::string& user = "me", const std::string& host = "h",
                                              const std::string& remote = "") {
        auto site = std::make_shared<VTSiteParams>();
        site->strSiteName = name;
        site->strSiteServerType = type;
        // Each saved profile gets an identifier of its own, so two sites in one test differ in
        // more than their names.
        site->strSiteGUID = VTSiteParams::CreateGUID();
        site->strSiteHostNameOrIP = host;
        site->setStrSiteUsername(user);
        site->setStrSiteRemoteDir(remote);
        // Zero means saved. A failure is reported with the profile's name, but the site is still
        // returned: ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(site->saveParams(), 0u) << name;
        return site;
    }
    // The delegate with its list loaded and its window shown, as after a start with FUSE.
    void showList() {
        // Leaves out applicationDidFinishLaunching, so no FUSE check runs and the interface is not
        // locked. The window has to be exposed before click() can aim at the rows.
        makeDelegate();
        delegate_->loadSiteProfiles();
        delegate_->window()->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(delegate_->window()));
    }
    QTableView* table() { return delegate_->ui()->tableView; }
    // Clicks a row's name, with the modifiers.
    void click(int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        // Mouse events go to the viewport, because visualRect gives viewport coordinates and the
        // viewport is what receives clicks in an item view. Column 1 holds the name. With the
        // Control modifier the row joins the selection; without one it replaces it.
        QTableView* t = table();
        QTest::mouseClick(t->viewport(), Qt::LeftButton, modifiers, t->visualRect(t->model()->index(row, 1)).center());
    }
    // The row of a site: the list keeps the enumeration's order.
    int rowOf(const std::string& name) {
        // Compares the whole name. If there is no such row the test is marked failed and goes on
        // with -1.
        for (int r = 0; r < table()->model()->rowCount(); ++r)
            if (table()->model()->index(r, 1).data().toString().toStdString() == name) return r;
        ADD_FAILURE() << "no row " << name;
        return -1;
    }
    // For expectations after profiles were added or removed, where the enumeration's order is not
    // known beforehand.
    std::vector<std::string> sortedRowNames() {
        std::vector<std::string> names = rowNames();
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> rowNames() {
        std::vector<std::string> names;
        for (int r = 0; r < table()->model()->rowCount(); ++r)
            names.push_back(table()->model()->index(r, 1).data().toString().toStdString());
        return names;
    }
    // Selects through the selection model, so it also works when the window was never shown. The
    // old selection is cleared first, then each row is added to the others: select({0, 2}) ends
    // with two rows, and select({}) only clears.
    void select(std::initializer_list<int> rows) {
        QTableView* table = delegate_->ui()->tableView;
        table->clearSelection();
        for (int row : rows)
            table->selectionModel()->select(table->model()->index(row, 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // The enabled buttons, by name.
    std::vector<std::string> enabled() {
        // Names come out in the order of the array, not of the window, so an expected list has to
        // keep that order: Export before Import, Connect before Disconnect.
        Ui::VTMainWindow* ui = delegate_->ui();
        std::vector<std::string> on;
        const std::pair<QPushButton*, const char*> buttons[] = {
            {ui->addSiteButton, "Add"},       {ui->delSiteButton, "Delete"},      {ui->editSiteButton, "Edit"},
            {ui->diagSiteButton, "Diag"},     {ui->exportSiteButton, "Export"},   {ui->importSiteButton, "Import"},
            {ui->spacerButton, "Spacer"},     {ui->btnMount, "Connect"},          {ui->btnUnmount, "Disconnect"}};
        for (const auto& [button, name] : buttons)
            if (button->isEnabled()) on.push_back(name);
        return on;
    }

    vttest::TestHome home_;
    std::shared_ptr<CountingAlerts> alerts_ = std::make_shared<CountingAlerts>();
    // The hooks write into panels_, which is declared later and so destroyed earlier. TearDown
    // resets the delegate while panels_ still exists.
    std::unique_ptr<VTAppDelegate> delegate_;
    std::vector<std::string> panels_;
};

using Names = std::vector<std::string>;

TEST_F(AppDelegate, WithoutFuseEveryButtonButImportStaysOff) {
    if (::geteuid() != 0) GTEST_SKIP() << "the installed fusermount3 counts only for root here";
    // The last three lists are the buttons expected to be on with no row, one row and two rows
    // selected. Import is on only while nothing is selected, so with FUSE missing a selection
    // leaves no button on at all.
    struct Case {
        bool fuse;
        bool listFails;  // the profiles folder cannot be read during start-up
        Names none, one, two;
    } cases[] = {
        {true, false,
         {"Add", "Import"},
         {"Add", "Delete", "Edit", "Diag", "Export", "Connect"},
         {"Add", "Delete", "Export"}},
        {false, false, {"Import"}, {}, {}},
        {false, true, {"Import"}, {}, {}},
    };
    saveProfile("a");
    saveProfile("b");
    saveProfile("c");
    const std::string profiles = VTSystemParams::GetUserSiteProfilesPath();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fuse " << c.fuse << " list fails " << c.listFails);
        // SetUp runs once for the whole test, so what the previous round left behind is reset here
        // before the next launch.
        VTOSXFUSE::ResetForTesting();
        VTFileHandover::setLaunchFinished(false);
        useFuse(c.fuse);
        if (c.listFails) {
            // A plain file in the folder's place makes reading the list fail even for root, who
            // would pass any permission bits. The real folder is moved aside so the round can put
            // it back.
            std::filesystem::rename(profiles, profiles + ".away");
            std::ofstream(profiles) << "in the way";
        }
        makeDelegate();
        // The presenter counts on through all rounds, so only the difference belongs to this
        // launch.
        const int asked = alerts_->questions;
        delegate_->applicationDidFinishLaunching();
        EXPECT_EQ(alerts_->questions - asked, c.fuse ? 0 : 1);  // asked to install, answered no
        EXPECT_EQ(delegate_->interfaceLocked(), !c.fuse);
        EXPECT_TRUE(VTFileHandover::launchFinished());
        EXPECT_EQ(delegate_->iMountStatus, 4);
        EXPECT_EQ(enabled(), c.none);
        if (c.listFails) {
            EXPECT_EQ(table()->model()->rowCount(), 0);
            // The blocking file has to go first: a folder cannot be renamed onto an existing plain
            // file.
            std::filesystem::remove(profiles);
            std::filesystem::rename(profiles + ".away", profiles);
            continue;
        }
        select({0});
        EXPECT_EQ(enabled(), c.one);
        // A different single row gives the same buttons, which shows that the result depends on
        // how many rows are selected and not on which one.
        select({1});
        EXPECT_EQ(enabled(), c.one);
        // Edit, Diagnostics and Connect go off with two rows, while Delete and Export stay on.
        select({0, 2});
        EXPECT_EQ(enabled(), c.two);
        select({});
        EXPECT_EQ(enabled(), c.none);
    }
}

// Before the launch has finished there is room for one pending profile, and the last one wins:
// a.vtsp, then b.vtsp, leaves b.vtsp. The refused A.VTSP does not disturb it.
TEST_F(AppDelegate, AProfileHandedOverDuringTheLaunchOpensOnePanelAfterIt) {
    useFuse(false);
    makeDelegate();
    std::ofstream(home_.file("a.vtsp")) << "x";
    std::ofstream(home_.file("b.vtsp")) << "x";
    std::ofstream(home_.file("A.VTSP")) << R"({"url":"file:///etc/passwd"})";
    EXPECT_TRUE(delegate_->openFile(QString::fromStdString(home_.file("a.vtsp"))));
    EXPECT_TRUE(delegate_->openFile(QString::fromStdString(home_.file("b.vtsp"))));
    EXPECT_FALSE(delegate_->openFile(QString::fromStdString(home_.file("A.VTSP"))));  // read as a link file
    // Runs whatever openFile may have queued, so the check after it also rules out a panel that
    // was merely delayed.
    QCoreApplication::processEvents();
    EXPECT_TRUE(panels_.empty());

    delegate_->applicationDidFinishLaunching();  // the site list of the test fails the FUSE check: locked
    EXPECT_TRUE(panels_.empty());                // not at once
    // qWaitFor runs the event loop and returns as soon as the condition holds; the ten seconds are
    // only an upper limit.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !panels_.empty(); }, 10000));
    ASSERT_EQ(panels_.size(), 1u);
    EXPECT_EQ(panels_.front(), home_.file("b.vtsp"));
    // The pending path is cleared once used, so the same profile is not opened a second time.
    EXPECT_EQ(VTFileHandover::pendingProfileFile(), std::nullopt);

    // After the launch, a file handed over opens its panel shortly.
    delegate_->openFiles({QString::fromStdString(home_.file("a.vtsp"))});
    EXPECT_TRUE(QTest::qWaitFor([&] { return panels_.size() >= 2; }, 10000));
    ASSERT_EQ(panels_.size(), 2u);
    EXPECT_EQ(panels_.back(), home_.file("a.vtsp"));
}

TEST_F(AppDelegate, ClosingTheWindowWithoutQuittingMinimisesItWhenThereIsNoStatusItem) {
    useFuse(false);
    VTSystemParams::SetCloseQuitsApp(false);
    makeDelegate();
    delegate_->applicationDidFinishLaunching();
    QMainWindow* window = delegate_->window();
    EXPECT_EQ(delegate_->statusItem(), nullptr);  // offscreen has no status area
    EXPECT_EQ(window->windowTitle().toStdString(), VTSystemParams::GetProductNameLong());
    ASSERT_TRUE(window->isVisible());

    // close() returns false when the window refuses the close event. A minimised window still
    // counts as visible in Qt, which is why both states are checked.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());

    // Reopening has to undo the minimising, not just show a window that already counts as visible.
    delegate_->applicationShouldHandleReopen();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
}

TEST_F(AppDelegate, QuitEndsTheApplicationAlsoWhenClosingTheWindowDoesNot) {
    useFuse(false);
    VTSystemParams::SetCloseQuitsApp(false);
    makeDelegate();
    delegate_->applicationDidFinishLaunching();
    // The status item's menu holds the same Quit as the File menu.
    ASSERT_TRUE(delegate_->statusMenu()->actions().contains(delegate_->ui()->actionQuit));

    // The main loop runs until Quit ends it; a second timer ends it with 2 otherwise.
    QTimer::singleShot(0, delegate_->ui()->actionQuit, &QAction::trigger);
    // A local timer rather than a static single shot: it is destroyed with the test and cannot end
    // the event loop of a later one.
    QTimer fallback;
    fallback.setSingleShot(true);
    QObject::connect(&fallback, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    fallback.start(10000);
    // An ordinary quit gives 0, so the fallback's 2 tells a Quit that did nothing from one that
    // worked.
    EXPECT_EQ(QCoreApplication::exec(), 0) << "Quit did not end the main loop";
}

TEST_F(AppDelegate, TheListShowsTheSavedProfilesAndClickedRowsSetTheButtons) {
    saveProfile("Files", "0", "me", "ftp.example.com", "/pub/");
    // The markup in this name must reach the list as plain characters, and the path to the server
    // is part of the host with no remote folder set.
    saveProfile("<i>Bold", "1", "me", "dav.example.com/webdav", "");
    saveProfile("Spare", "4", "me", "s", "/home/me");
    showList();
    // The expected order is taken from the enumeration itself, as the order in which profiles are
    // found is not fixed.
    std::vector<std::string> enumerated;
    auto profiles = VTSiteParams::enumSiteProfiles();
    ASSERT_TRUE(profiles.has_value());
    for (const auto& site : *profiles) enumerated.push_back(site->strSiteName);
    EXPECT_EQ(rowNames(), enumerated);
    const int bold = rowOf("<i>Bold"), files = rowOf("Files"), spare = rowOf("Spare");
    EXPECT_EQ(table()->model()->index(files, 2).data().toString().toStdString(), "ftp://ftp.example.com/pub");
    EXPECT_EQ(table()->model()->index(bold, 2).data().toString().toStdString(), "http://dav.example.com/webdav");
    EXPECT_EQ(enabled(), (Names{"Add", "Import"}));

    click(files);
    EXPECT_EQ(enabled(), (Names{"Add", "Delete", "Edit", "Diag", "Export", "Connect"}));
    ASSERT_NE(delegate_->pSiteParams, nullptr);
    EXPECT_EQ(delegate_->pSiteParams->strSiteName, "Files");
    click(spare, Qt::ControlModifier);
    EXPECT_EQ(enabled(), (Names{"Add", "Delete", "Export"}));
    // A click without a modifier replaces the two selected rows by this one, so the buttons for a
    // single site come back.
    click(bold);
    EXPECT_EQ(enabled(), (Names{"Add", "Delete", "Edit", "Diag", "Export", "Connect"}));
    EXPECT_EQ(delegate_->pSiteParams->strSiteName, "<i>Bold");

    // Edit and Connect act on the selected profile, Add on a new one.
    delegate_->ui()->editSiteButton->click();
    delegate_->ui()->btnMount->click();
    delegate_->ui()->addSiteButton->click();
    // Nothing follows the blank after Add: pSiteParams is then a new, unnamed profile, no longer
    // the selected <i>Bold.
    EXPECT_EQ(alerts_->log, (Names{"command: Edit <i>Bold", "command: Connect <i>Bold", "command: Add "}));

    // The wizard saved a site and closed: the list is read again, with nothing selected.
    delegate_->m_bInSiteWizard = true;
    saveProfile("New");
    delegate_->endWizardSheet();
    EXPECT_FALSE(delegate_->m_bInSiteWizard);
    // Sorted because the place of "New" in the enumeration is not known; '<' comes before the
    // letters.
    EXPECT_EQ(sortedRowNames(), (Names{"<i>Bold", "Files", "New", "Spare"}));
    EXPECT_TRUE(table()->selectionModel()->selectedRows().isEmpty());
    EXPECT_EQ(enabled(), (Names{"Add", "Import"}));
}

TEST_F(AppDelegate, WithoutTheOtherCommandsASelectedSiteCanStillBeDeleted) {
    saveProfile("only");
    // Built without hooks, so the buttons show what the delegate can do by itself.
    delegate_ = std::make_unique<VTAppDelegate>();
    delegate_->loadSiteProfiles();
    EXPECT_EQ(enabled(), (Names{"Add", "Import"}));
    select({0});
    // Add (the wizard), Edit (the settings sheet), Diagnostics, Export and Connect
    // are the application's own now; the others still wait for their parts.
    EXPECT_EQ(enabled(), (Names{"Add", "Delete", "Edit", "Diag", "Export", "Connect"}));
}

TEST_F(AppDelegate, ARowWhoseProfileDoesNotLoadIsReportedInsteadOfActedOn) {
    saveProfile("gone");
    saveProfile("kept");
    showList();
    // Removed after the list was loaded, so the row is still there while its file is not.
    std::filesystem::remove(VTSiteParams::siteProfilePath("gone"));
    click(rowOf("gone"));
    EXPECT_EQ(enabled(), (Names{"Add", "Delete", "Edit", "Diag", "Export", "Connect"}));
    // The row keeps the buttons of a single selection although no profile could be loaded, so the
    // commands have to cope with a null pSiteParams.
    EXPECT_EQ(delegate_->pSiteParams, nullptr);
    delegate_->ui()->editSiteButton->click();
    delegate_->ui()->btnMount->click();
    // Exactly two lines, one for each button: selecting the row reports nothing, and neither
    // command reaches its hook.
    EXPECT_EQ(alerts_->log, (Names{"message: Could not load the site profile gone.",
                                   "message: Could not load the site profile gone."}));
}

TEST_F(AppDelegate, ACloudSiteWaitingForSignInAsksOnceForTheRowStillSelected) {
    saveProfile("Box of files", "9", "|");
    saveProfile("Plain", "0");
    showList();
    const int box = rowOf("Box of files"), plain = rowOf("Plain");

    // Another row is chosen before the request comes up: nothing is shown for the first.
    click(box);
    // Connect is missing and so is Disconnect: a site waiting for sign-in is not offered for
    // mounting.
    EXPECT_EQ(enabled(), (Names{"Add", "Delete", "Edit", "Diag", "Export"}));
    // The sign-in request comes up later through the event loop. Changing the row before that
    // happens makes it outdated.
    click(plain);
    // An empty pending name tells that the deferred request has been dealt with, so the empty log
    // after it is not just a check made too early.
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate_->pendingReauthSite().empty(); }, 10000));
    EXPECT_EQ(alerts_->log, Names{});

    click(box);
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate_->pendingReauthSite().empty(); }, 10000));
    ASSERT_EQ(alerts_->log.size(), 2u);
    // Looked up the same way as the program's own strings, so a change of wording does not break
    // the test.
    EXPECT_EQ(alerts_->log[0], "message: " + VTUTIL_LoadString("VTSTR_REAUTH_INSTRUCTIONS"));
    EXPECT_EQ(alerts_->log[1], "command: Edit Box of files");
}

TEST_F(AppDelegate, DeletingAsksRemovesTheFilesAndKeepsWhatCannotBeRemoved) {
    saveProfile("a");
    std::shared_ptr<VTSiteParams> b = saveProfile("b");
    saveProfile("c");
    // The cache holds a change not yet sent: it outlives the profile.
    const std::string cache = b->GetSiteCachePath();
    std::filesystem::create_directories(cache);
    std::ofstream(cache + "/unsent") << "the user's words";
    showList();

    click(rowOf("a"));
    click(rowOf("b"), Qt::ControlModifier);
    delegate_->ui()->delSiteButton->click();  // answered No
    EXPECT_EQ(sortedRowNames(), (Names{"a", "b", "c"}));
    // The selection is cleared even when the answer was No, so the rows have to be clicked again
    // before the next attempt.
    EXPECT_TRUE(table()->selectionModel()->selectedRows().isEmpty());
    EXPECT_EQ(enabled(), (Names{"Add", "Import"}));

    alerts_->answer = true;
    click(rowOf("a"));
    click(rowOf("b"), Qt::ControlModifier);
    delegate_->ui()->delSiteButton->click();
    EXPECT_EQ(rowNames(), Names{"c"});
    EXPECT_FALSE(std::filesystem::exists(VTSiteParams::siteProfilePath("a")));
    EXPECT_FALSE(std::filesystem::exists(VTSiteParams::siteProfilePath("b")));
    // Deleting a site removes its profile file only; the unsent data in its cache stays.
    EXPECT_TRUE(std::filesystem::exists(cache + "/unsent"));
    EXPECT_EQ(enabled(), (Names{"Add", "Import"}));
    EXPECT_EQ(alerts_->messages, 0);

    // A profile file that cannot be removed is reported, with the reason, and stays listed.
    const std::string c = VTSiteParams::siteProfilePath("c");
    std::filesystem::remove(c);
    // On Linux, unlinking a directory fails with EISDIR, even for root. The folder is empty, so a
    // removal that also takes empty folders would succeed here and the row would be lost.
    std::filesystem::create_directory(c);
    click(0);
    delegate_->ui()->delSiteButton->click();
    EXPECT_EQ(rowNames(), Names{"c"});
    ASSERT_EQ(alerts_->messages, 1);
    EXPECT_EQ(alerts_->log.back(), "message: Could not delete the site profile c: " + std::string(std::strerror(EISDIR)));
    EXPECT_TRUE(table()->selectionModel()->selectedRows().isEmpty());
}

TEST_F(AppDelegate, TheMountStateIsReadWhenTheSelectionChanges) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs /dev/fuse, open to root here";
    saveProfile("Local", "99");
    saveProfile("Waiting", "12", "");
    std::filesystem::create_directories(home_.file("vantora_test_folder/LBFS"));
    vttest::HelperProcess helper;
    const std::string mountPoint = home_.file("Volumes/Local");
    ASSERT_EQ(helper.start(mountPoint, {"Local"}), 0);
    // The helper's start returning 0 does not mean the mount is already there, so the test polls
    // until it appears.
    ASSERT_TRUE(vttest::eventually([&] { return vttest::isMounted(mountPoint); }));
    showList();
    const int local = rowOf("Local"), waiting = rowOf("Waiting");

    click(local);
    EXPECT_EQ(enabled(), (Names{"Add", "Delete", "Edit", "Diag", "Export", "Disconnect"}));
    // Mounted elsewhere, the site keeps its buttons until the selection changes.
    ASSERT_EQ(vttest::tool("/usr/bin/fusermount3", {"-u", mountPoint}), 0);
    EXPECT_EQ(helper.wait(), 0);
    // Still Disconnect, although nothing is mounted any more: the state is read on a selection
    // change, not watched.
    EXPECT_EQ(enabled(), (Names{"Add", "Delete", "Edit", "Diag", "Export", "Disconnect"}));

    // A cloud site waiting for sign-in takes its own mount state, not the previous site's.
    click(waiting);
    EXPECT_EQ(enabled(), (Names{"Add", "Delete", "Edit", "Diag", "Export"}));
    click(local);
    // Coming back to the row reads the state again, and Disconnect turns into Connect.
    EXPECT_EQ(enabled(), (Names{"Add", "Delete", "Edit", "Diag", "Export", "Connect"}));
}

// Records what would be shown in the file manager.
class RevealRecorder : public VTWorkspace {
public:
    // Opening is refused and not recorded, so the list below holds revealed folders only.
    bool openURL(const std::string&) override { return false; }
    bool openFile(const std::string&) override { return false; }
    bool revealFolder(const std::string& path) override {
        reveals.push_back(path);
        return true;
    }
    std::vector<std::string> reveals;
};

TEST_F(AppDelegate, ConnectMountsTheSelectedSiteThroughTheHelperAndDisconnectUnmountsIt) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
    std::filesystem::create_directories(home_.file("remote"));
    saveProfile("Local", "99", "me", "", home_.file("remote"));
    // The mount point is the VolumesFolder set in SetUp followed by the profile's name.
    const std::string mountPoint = home_.file("Volumes/Local");
    auto workspace = std::make_shared<RevealRecorder>();
    VTWorkspace::setShared(workspace);
    // No hooks here: Connect and Disconnect must reach the delegate's own mount controller.
    delegate_ = std::make_unique<VTAppDelegate>();
    delegate_->loadSiteProfiles();
    delegate_->window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(delegate_->window()));

    click(rowOf("Local"));
    ASSERT_EQ(enabled(), (Names{"Add", "Delete", "Edit", "Diag", "Export", "Connect"}));
    QDialog* sheet = delegate_->mountController()->mountStatusWindow();
    delegate_->ui()->btnMount->click();
    // Visible as soon as the click returns, so the mount goes on in the background while the event
    // loop runs.
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    // Plain text keeps markup in a status message from being interpreted by the label.
    EXPECT_EQ(delegate_->mountController()->mountStatusWindowText()->textFormat(), Qt::PlainText);
    // Both conditions are needed, since the folder may be revealed before the sheet has closed.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !workspace->reveals.empty() && !sheet->isVisible(); }, 60000));
    EXPECT_EQ(workspace->reveals, Names{mountPoint});
    EXPECT_TRUE(vttest::isMounted(mountPoint));
    EXPECT_TRUE(delegate_->window()->isMinimized());  // no status item offscreen
    EXPECT_EQ(alerts_->messages, 0) << (alerts_->log.empty() ? "" : alerts_->log.back());
    // The delegate's mount status follows the runner's.
    const VTMountRunner& runner = delegate_->mountController()->runner();
    // The delegate's copy may lag behind the runner's value, so equality is waited for instead of
    // checked at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return delegate_->iMountStatus == runner.iMountStatus(); }, 30000));
    // 4 is the value the launch test finds before any mount, so this shows that the status has
    // moved on.
    EXPECT_NE(delegate_->iMountStatus, 4);
    EXPECT_NE(delegate_->iMountStatus, 2);  // closing the sheet at the end cancels nothing

    // A process inside the volume keeps it: fusermount3 says why, and it stays mounted.
    delegate_->window()->showNormal();
    click(rowOf("Local"));
    ASSERT_EQ(enabled(), (Names{"Add", "Delete", "Edit", "Diag", "Export", "Disconnect"}));
    // An open directory inside the mount is enough to make the unmount fail as busy, without a
    // second process.
    int inside = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(inside, 0);
    delegate_->ui()->btnUnmount->click();
    ::close(inside);
    // Checked without waiting, because the button's click returns only after the unmount attempt
    // has ended.
    ASSERT_EQ(alerts_->messages, 1);
    EXPECT_NE(alerts_->log.back().find("busy"), std::string::npos) << alerts_->log.back();
    EXPECT_TRUE(vttest::isMounted(mountPoint));

    // With the directory closed the same click succeeds. The buttons follow at once and without a
    // new selection, unlike after an unmount from outside.
    delegate_->ui()->btnUnmount->click();
    EXPECT_FALSE(vttest::isMounted(mountPoint));
    EXPECT_EQ(enabled(), (Names{"Add", "Delete", "Edit", "Diag", "Export", "Connect"}));
    VTWorkspace::setShared(nullptr);
}

TEST_F(AppDelegate, ConnectMountsSeveralSelectedSitesTheLowestRowFirst) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
    std::filesystem::create_directories(home_.file("remote"));
    saveProfile("One", "99", "me", "", home_.file("remote"));
    saveProfile("Two", "99", "me", "", home_.file("remote"));
    auto workspace = std::make_shared<RevealRecorder>();
    VTWorkspace::setShared(workspace);
    delegate_ = std::make_unique<VTAppDelegate>();
    delegate_->loadSiteProfiles();
    delegate_->window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(delegate_->window()));
    const int one = rowOf("One"), two = rowOf("Two");
    select({one, two});
    // Called directly because the Connect button is off while two rows are selected.
    delegate_->connectAction();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return workspace->reveals.size() == 2 && !delegate_->mountController()->mountStatusWindow()->isVisible(); },
        60000));
    // Lower means further down the table, so the greater row number. If "One" is in row 1 and
    // "Two" in row 0, Volumes/One is expected first.
    const std::string lower = home_.file(one > two ? "Volumes/One" : "Volumes/Two");
    const std::string upper = home_.file(one > two ? "Volumes/Two" : "Volumes/One");
    // Each folder is revealed once its site is mounted, so the order of the reveals is the order
    // of the mounts.
    EXPECT_EQ(workspace->reveals, (Names{lower, upper}));
    EXPECT_EQ(alerts_->messages, 0);
    for (const std::string& mountPoint : {lower, upper}) {
        EXPECT_TRUE(vttest::isMounted(mountPoint));
        // Unmounted by the tool so that no mount is left inside the test's home.
        EXPECT_EQ(vttest::tool("/usr/bin/fusermount3", {"-u", mountPoint}), 0);
    }
    VTWorkspace::setShared(nullptr);
}

}  // namespace
