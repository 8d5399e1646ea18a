// The diagnostics wizard opened from the site list as a user opens it, testing a site on
// Apache's WebDAV and filing a ticket with the fake help desk, with a scripted presenter
// answering the messages.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QTimer>
#include <QWindow>
#include <QtTest/QtTest>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "VTAppDelegate.h"
#include "VTDiagWizard.h"
#include "VTInetCloud.h"
#include "VTSiteParams.h"
#include "VTSystemParams.h"
#include "VTUtil.h"
#include "platform/foundation/Alerts.h"
#include "platform/foundation/UserCard.h"
#include "support/ApachePeer.h"
#include "support/FileText.h"
#include "support/HelpDeskFake.h"
#include "support/HelperProcess.h"
#include "support/PeerProcess.h"
#include "support/TestHome.h"
#include "ui_VTMainWindow.h"

namespace {

using Names = std::vector<std::string>;
// The settings that connect the ticket page to a help desk. They are emptied before each test, so
// a test that wants a help desk has to fill them in itself.
const char* const kHelpDeskKeys[] = {"HelpDeskAPIURL", "HelpDeskAPIKey", "HelpDeskSecretKey",
                                     "HelpDeskAttachmentPassword"};

// Records the messages, from any thread.
class RecordedAlerts : public platform::AlertPresenter {
public:
    void showMessage(const std::string&, const std::string& text) override {
        std::lock_guard<std::mutex> guard(lock_);
        log_.push_back(text);
    }
    bool askQuestion(const std::string&, const std::string&, const std::string&, const std::string&) override {
        return false;
    }
    // Copies and empties the log under one lock, so a message arriving from another thread lands
    // either in this result or in the next one and is never lost.
    Names take() {
        std::lock_guard<std::mutex> guard(lock_);
        return std::exchange(log_, {});
    }
    size_t size() {
        std::lock_guard<std::mutex> guard(lock_);
        return log_.size();
    }

private:
    std::mutex lock_;
    Names log_;
};

void clickOn(QWidget* widget) {
    QWidget* top = widget->window();
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, widget->mapTo(top, widget->rect().center()));
}

// Each test first saves a site, then calls openFor(), then works the buttons through press(). The
// delegate is created in openFor() and not in SetUp, because the profiles it loads must already be
// on disk.
class DiagWizard : public testing::Test {
protected:
    void SetUp() override {
        platform::Value settings;
        settings["VolumesFolder"] = home_.file("Volumes");
        ASSERT_TRUE(vttest::writeDefaults(home_, settings));
        platform::setAlertPresenter(alerts_);
        for (const char* key : kHelpDeskKeys) VTInetCloud::setServiceSettingForTesting(key, "");
        // The ticket page is expected to offer this address as the customer's.
        setenv("EMAIL", "ada@example.org", 1);
    }
    void TearDown() override {
        delegate_.reset();
        platform::setAlertPresenter(nullptr);
        unsetenv("EMAIL");
        // Logging is a switch for the whole process, and the test that quits with the wizard open
        // leaves it on, so it is reset here for the tests that follow.
        VTSystemParams::SetLoggingEnabled(false);
        VTSystemParams::SetLoggingLevel(0);
    }
    // A WebDAV site of the peer's /basic folder, saved with its password.
    void saveSite(const std::string& name, const std::string& host, int port, const std::string& password) {
        auto site = std::make_shared<VTSiteParams>();
        site->strSiteName = name;
        site->strSiteServerType = "1";
        site->strSiteGUID = VTSiteParams::CreateGUID();
        site->strSiteHostNameOrIP = host;
        site->strSitePort = std::to_string(port);
        site->setStrSiteUsername(vttest::ApachePeer::kUser);
        site->SetSitePassword(password);
        site->bSiteSavePassword = true;
        site->iInetCmdRetryCnt = 0;
        ASSERT_EQ(site->saveParams(), 0u);
    }
    void saveApacheSite(const std::string& name, const std::string& password) {
        const std::string base = peer_.url("/");
        saveSite(name, "127.0.0.1/basic", std::atoi(base.substr(base.rfind(':') + 1).c_str()), password);
    }
    // The site list with the site selected, and the wizard opened by its Diagnostics button.
    void openFor(const std::string& name) {
        delegate_ = std::make_unique<VTAppDelegate>();
        delegate_->loadSiteProfiles();
        delegate_->window()->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(delegate_->window()));
        QTableView* table = delegate_->ui()->tableView;
        for (int r = 0; r < table->model()->rowCount(); ++r)
            if (table->model()->index(r, 1).data().toString().toStdString() == name) table->selectRow(r);
        ASSERT_TRUE(delegate_->ui()->diagSiteButton->isEnabled());
        clickOn(delegate_->ui()->diagSiteButton);
        d_ = delegate_->diagWizard();
        // The pointer belongs to the delegate and is good until delegate_ is reset.
        ASSERT_NE(d_, nullptr);
        ASSERT_TRUE(d_->isOpen());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(d_->theDiagSheet));
    }
    // The message shown by the button pressed (which returns when its work has ended).
    std::string press(QPushButton* button) {
        EXPECT_TRUE(button->isEnabled());
        clickOn(button);
        EXPECT_TRUE(QTest::qWaitFor([&] { return alerts_->size() > 0; }, 60000)) << "no message after the button";
        const Names shown = alerts_->take();
        EXPECT_EQ(shown.size(), 1u);
        // Without a message the expectations above have already failed; the empty string avoids
        // calling back() on an empty vector.
        return shown.empty() ? std::string() : shown.back();
    }
    std::string view() { return d_->outputView->toPlainText().toStdString(); }
    // Asks whether the widget is shown within the sheet, whatever the state of the sheet itself.
    bool visible(QWidget* w) { return w->isVisibleTo(d_->theDiagSheet); }
    std::string diagLog(const std::string& site) { return vttest::readAll(home_.logs() + "/" + site + "-VantoraDiag.log"); }

    vttest::TestHome home_;
    vttest::ApachePeer peer_;
    std::shared_ptr<RecordedAlerts> alerts_ = std::make_shared<RecordedAlerts>();
    std::unique_ptr<VTAppDelegate> delegate_;
    VTDiagWizard* d_ = nullptr;
};

TEST_F(DiagWizard, BothTestsShowTheirLinesAndTheLogKeepsEveryDetail) {
    // A folder and a file, so that the listing has to show both kinds of entry.
    std::filesystem::create_directories(peer_.localPath("/basic/Reports"));
    std::ofstream(peer_.localPath("/basic/a.txt")) << "a\n";
    saveApacheSite("Dav", vttest::ApachePeer::kPassword);
    const std::string profileFile = home_.appSupport() + "/SiteProfiles/Dav.plist";
    // The whole profile is kept as text to show at the end that opening the wizard and testing did
    // not rewrite it.
    const std::string saved = vttest::readAll(profileFile);
    ASSERT_FALSE(saved.empty());
    openFor("Dav");
    // Logging on at the debug level for the whole product, into the site's own log.
    EXPECT_TRUE(VTSystemParams::GetLoggingEnabled());
    EXPECT_EQ(VTSystemParams::GetLoggingLevel(), 2);
    EXPECT_EQ(VTErrorHandler::GetErrorHandler()->strVTEHLogFileName(), home_.logs() + "/Dav-VantoraDiag.log");
    EXPECT_EQ(d_->diagTabs->currentIndex(), VTDiagWizard::kTestPage);
    // The directory test stays hidden until a connection has succeeded, and support cannot be
    // contacted before a test has been run.
    EXPECT_FALSE(visible(d_->btnDiagTestDirectory));
    EXPECT_FALSE(d_->btnDiagContact->isEnabled());
    EXPECT_EQ(d_->btnDiagContact->text(), "Contact Support");

    EXPECT_EQ(press(d_->btnDiagTestConnection), "Successfully connected to server.");
    EXPECT_TRUE(visible(d_->btnDiagTestDirectory));
    EXPECT_TRUE(visible(d_->strDiagWizHelp3));
    EXPECT_FALSE(visible(d_->strDiagWizHelp4));
    EXPECT_TRUE(d_->btnDiagContact->isEnabled());
    EXPECT_NE(view().find("Connection to server verified."), std::string::npos) << view();

    EXPECT_EQ(press(d_->btnDiagTestDirectory), "Successfully generated list of files on the server.");
    // The success message can come before the last lines reach the view, so the listing is waited
    // for and not read at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return view().find("-> Reports") != std::string::npos; }, 10000)) << view();
    // The line break before the arrow makes sure that the entry starts its own line in the view;
    // in the log the arrow comes after a space.
    EXPECT_NE(view().find("\n-> a.txt"), std::string::npos) << view();
    EXPECT_TRUE(visible(d_->strDiagWizHelp4));
    EXPECT_EQ(d_->strDiagWizHelp4->text().toStdString(), VTUTIL_LoadString("VTSTR_DIAGWIZ_HELP5"));
    const std::string log = diagLog("Dav");
    EXPECT_NE(log.find(" -> a.txt\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" -> Reports\n"), std::string::npos) << log;
    // Debug lines and the protocol trace go to the log, not to the view.
    EXPECT_NE(log.find("Generating directory listing"), std::string::npos);
    EXPECT_NE(log.find("PROPFIND"), std::string::npos);
    EXPECT_EQ(view().find("Generating directory listing"), std::string::npos) << view();
    EXPECT_EQ(view().find("PROPFIND"), std::string::npos) << view();
    // The password never reaches the log.
    EXPECT_EQ(log.find(vttest::ApachePeer::kPassword), std::string::npos);

    // With no test running, Cancel closes the wizard within the click and puts back logging, its
    // level and the product's log file.
    clickOn(d_->btnDiagCancel);
    EXPECT_FALSE(d_->isOpen());
    EXPECT_FALSE(VTSystemParams::GetLoggingEnabled());
    EXPECT_EQ(VTSystemParams::GetLoggingLevel(), 0);
    EXPECT_EQ(VTErrorHandler::GetErrorHandler()->strVTEHLogFileName(), home_.logs() + "/Vantora.log");
    EXPECT_EQ(vttest::readAll(profileFile), saved);  // the trace switch was never saved
}

TEST_F(DiagWizard, AFailedConnectionOffersSupportAndTheTicketCarriesTheLogs) {
    saveApacheSite("Dav", "wrong");
    openFor("Dav");
    const std::string failed = press(d_->btnDiagTestConnection);
    EXPECT_NE(failed, "Successfully connected to server.");
    // The reason must be the refused logon, not a general connection failure.
    EXPECT_EQ(failed, VTUTIL_LoadString("VT_W_INET_LOGONFAILED"));
    EXPECT_FALSE(visible(d_->btnDiagTestDirectory));
    EXPECT_TRUE(visible(d_->strDiagWizHelp4));
    EXPECT_TRUE(d_->btnDiagContact->isEnabled());
    // A failure keeps the connection test available, so the user can try again.
    EXPECT_TRUE(d_->btnDiagTestConnection->isEnabled());

    // This button has two roles: the first click turns to the ticket page and changes its text,
    // and the next one submits.
    clickOn(d_->btnDiagContact);
    EXPECT_EQ(d_->diagTabs->currentIndex(), VTDiagWizard::kTicketPage);
    EXPECT_EQ(d_->btnDiagContact->text(), "Submit Ticket");
    EXPECT_EQ(d_->strDiagCustomerEmail->text().toStdString(), "ada@example.org");
    EXPECT_EQ(d_->strDiagCustomerName->text().toStdString(), platform::userCard().fullName);
    // Turning the page shows no message, and press() can start from an empty log.
    EXPECT_TRUE(alerts_->take().empty());

    // Without the deployment's help desk nothing is sent and the wizard stays.
    EXPECT_EQ(press(d_->btnDiagContact), VTUTIL_LoadString("VTSTR_AUTOSUBMIT_NOTSETUP"));
    // The same open page is used for the second attempt below.
    EXPECT_TRUE(d_->isOpen());

    vttest::HelpDeskFake fake;
    // Set while the wizard is already open, so the submission has to read these values when the
    // button is pressed, not when the sheet was opened.
    VTInetCloud::setServiceSettingForTesting("HelpDeskAPIURL", fake.apiUrl());
    VTInetCloud::setServiceSettingForTesting("HelpDeskAPIKey", vttest::HelpDeskFake::kApiKey);
    VTInetCloud::setServiceSettingForTesting("HelpDeskSecretKey", vttest::HelpDeskFake::kSecretKey);
    VTInetCloud::setServiceSettingForTesting("HelpDeskAttachmentPassword", vttest::HelpDeskFake::kPassword);
    d_->strDiagCustomerName->setText("Ada L.");
    d_->strDiagTicketDescription->setPlainText("The volume shows no files.");
    EXPECT_EQ(press(d_->btnDiagContact), VTUTIL_LoadString("VTSTR_AUTOSUBMIT_SUCCESS"));
    EXPECT_FALSE(d_->isOpen());
    EXPECT_FALSE(VTSystemParams::GetLoggingEnabled());
    const std::vector<nlohmann::json> journal = fake.journal();
    // The ticket arrives as the first entry and its attachment as the second. The count is
    // asserted because the entries are indexed below.
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0]["fields"]["fullname"], "Ada L.");
    EXPECT_EQ(journal[0]["fields"]["email"], "ada@example.org");
    EXPECT_EQ(journal[0]["fields"]["subject"], "Vantora Ticket - Autosubmitted");
    EXPECT_EQ(journal[0]["fields"]["departmentid"], "11");
    EXPECT_EQ(journal[0]["fields"]["contents"], "The volume shows no files.");
    const nlohmann::json& archive = journal[1]["archive"];
    EXPECT_TRUE(archive["test_ok"]) << archive.dump();
    // The log written during the failed connection test has to be inside the archive, under its
    // own file name.
    ASSERT_TRUE(archive["extracted"].contains("Dav-VantoraDiag.log")) << archive.dump();
    for (const char* key : kHelpDeskKeys) VTInetCloud::setServiceSettingForTesting(key, "");
}

TEST_F(DiagWizard, QuittingWithTheWizardOpenLeavesLoggingOnAtTheDebugLevel) {
    saveApacheSite("Dav", vttest::ApachePeer::kPassword);
    openFor("Dav");
    // Destroying the delegate plays the part of quitting, without the Cancel that would restore
    // logging. TearDown resets the pointer again, which does nothing once it is empty.
    delegate_.reset();
    EXPECT_TRUE(VTSystemParams::GetLoggingEnabled());
    EXPECT_EQ(VTSystemParams::GetLoggingLevel(), 2);
}

TEST_F(DiagWizard, CancelDuringATestInterruptsItWhileTheViewFills) {
    // A server that takes the connection and never answers.
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    // The port stays zero, so bind() takes any free one and getsockname() reads back which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening is enough: the kernel completes connections into the queue though accept() is
    // never called, so the client connects and then waits for a reply.
    ASSERT_EQ(::listen(silent, 8), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
    // The port is stored in network byte order and is converted before it is saved as text.
    saveSite("Silent", "127.0.0.1/dav", ntohs(a.sin_port), "x");
    openFor("Silent");

    bool sawLine = false;
    // The click on the test button does not return until the test has ended, so Cancel has to come
    // from a timer that fires during that click.
    QTimer cancelWhenBusy;
    QObject::connect(&cancelWhenBusy, &QTimer::timeout, [&] {
        // Both conditions are needed: the test is still running, and its first line has already
        // reached the view. Otherwise the timer looks again after 50 ms.
        if (!d_->isBusy() || view().find("Connecting to") == std::string::npos) return;
        sawLine = true;
        // Stopped before the click, because events handled during the click could fire the timer
        // again and press Cancel twice.
        cancelWhenBusy.stop();
        clickOn(d_->btnDiagCancel);
    });
    cancelWhenBusy.start(50);
    clickOn(d_->btnDiagTestConnection);  // returns once the test has ended
    EXPECT_TRUE(sawLine) << "the test ended before it could be cancelled: " << view();
    // Closing may follow a little after the interrupted test has returned, so it is waited for.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !d_->isOpen(); }, 20000)) << "the wizard did not end after Cancel";
    // A test the user cancelled must not report a failure.
    EXPECT_TRUE(alerts_->take().empty());
    EXPECT_FALSE(VTSystemParams::GetLoggingEnabled());
    ::close(silent);
}

}  // namespace
