// The site wizard driven as a user drives it: clicks through the window system while the
// sheet is open, keys typed into the real fields, and a scripted presenter answering.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QStyle>
#include <QWindow>
#include <QtTest/QtTest>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <unistd.h>

#include "HoverTableView.h"
#include "VTAppDelegate.h"
#include "VTMountController.h"
#include "VTSiteParams.h"
#include "VTSiteWizard.h"
#include "VTSystemParams.h"
#include "VTTextFormatter.h"
#include "VTUtil.h"
#include "VTWorkspace.h"
#include "platform/foundation/Alerts.h"
#include "support/ApachePeer.h"
#include "support/HelperProcess.h"
#include "support/TestHome.h"
#include "ui_VTMainWindow.h"

namespace {

using Names = std::vector<std::string>;

// Answers each question with `answer` and records questions and messages, from any thread.
class ScriptedAlerts : public platform::AlertPresenter {
public:
    void showMessage(const std::string&, const std::string& text) override { add("message: " + text); }
    bool askQuestion(const std::string&, const std::string& text, const std::string&, const std::string&) override {
        // Questions and messages share one log, each with a prefix, so a single comparison checks
        // the kind, the text and the order.
        add("question: " + text);
        return answer;
    }
    Names take() {
        std::lock_guard<std::mutex> guard(lock_);
        return std::exchange(log_, {});
    }
    // Lets a wait loop look for a new entry without emptying the log.
    size_t size() {
        std::lock_guard<std::mutex> guard(lock_);
        return log_.size();
    }
    // Atomic because a question may be asked on another thread while the test changes the answer.
    // It starts as No.
    std::atomic<bool> answer{false};

private:
    void add(const std::string& line) {
        std::lock_guard<std::mutex> guard(lock_);
        log_.push_back(line);
    }
    std::mutex lock_;
    Names log_;
};

// Clicks the widget (at a point of it) as a user does, through its window.
void clickOn(QWidget* widget, QPoint at = {}) {
    // The click is sent to the native window, so Qt finds the target by position and applies
    // modality and enabled state, as with a real mouse. The window must already be shown, or it
    // has no handle. A point of (0,0) counts as not given and becomes the centre.
    QWidget* top = widget->window();
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, widget->mapTo(top, at.isNull() ? widget->rect().center() : at));
}

std::string text(QLineEdit* field) { return field->text().toStdString(); }

class SiteWizard : public testing::Test {
protected:
    void SetUp() override {
        platform::Value settings;
        settings["VolumesFolder"] = home_.file("Volumes");
        ASSERT_TRUE(vttest::writeDefaults(home_, settings));
        platform::setAlertPresenter(alerts_);
    }
    void TearDown() override {
        // The wizard goes before the window it was opened over, and the presenter is removed last,
        // so anything reported during the teardown still reaches the log.
        wizard_.reset();
        window_.reset();
        delegate_.reset();
        platform::setAlertPresenter(nullptr);
    }
    // The wizard over a window of the test's, on a new profile.
    void open(VTSiteWizard::Hooks hooks = {}) {
        window_ = std::make_unique<QWidget>();
        window_->resize(640, 480);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        // Set after the caller's hooks arrive, so closed_ counts closings in every test that uses
        // open(), whatever other hooks it passes.
        hooks.closed = [this] { ++closed_; };
        wizard_ = std::make_unique<VTSiteWizard>(window_.get(), std::move(hooks));
        wizard_->open(std::make_shared<VTSiteParams>());
        // The helpers below go through w_ rather than wizard_. That lets the same helpers drive
        // the application's own wizard, for which wizard_ stays empty.
        w_ = wizard_.get();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w_->theSheet));
    }
    int page() const { return w_->wizardTabs->currentIndex(); }
    int rowOf(const std::string& name) {
        QAbstractItemModel* model = w_->viewWizardServerTypes->model();
        for (int r = 0; r < model->rowCount(); ++r)
            if (model->index(r, 0).data().toString().toStdString() == name) return r;
        // A missing name marks the test as failed but still returns row 0, so the caller continues
        // with a valid row number.
        ADD_FAILURE() << "no row " << name;
        return 0;
    }
    std::string selectedType() {
        QModelIndexList rows = w_->viewWizardServerTypes->selectionModel()->selectedRows();
        // When the selection is not exactly one row, the count is returned in brackets, such as
        // <0>, so a failed comparison shows what was selected.
        return rows.size() == 1 ? rows.front().data().toString().toStdString() : "<" + std::to_string(rows.size()) + ">";
    }
    void clickRow(const std::string& name) {
        HoverTableView* table = w_->viewWizardServerTypes;
        const QModelIndex row = table->model()->index(rowOf(name), 0);
        // A row scrolled out of sight has its rectangle outside the viewport, and a click there
        // would miss it.
        table->scrollTo(row);
        clickOn(table->viewport(), table->visualRect(row).center());
    }
    // Chooses the type on the first page and goes on to the host page.
    void chooseType(const std::string& name) {
        // Must start from the type page; from the host page, one Back leads there. A fatal failure
        // in this helper ends only the helper, not the calling test.
        ASSERT_EQ(page(), VTSiteWizard::kServerTypePage);
        clickRow(name);
        ASSERT_TRUE(w_->btnWizNext->isEnabled()) << name;
        clickOn(w_->btnWizNext);
        ASSERT_EQ(page(), VTSiteWizard::kHostPage) << name;
    }
    // Types into a field; the focus goes there first, as a click on it would.
    void type(QLineEdit* field, const QString& keys) {
        field->setFocus();
        QTest::keyClicks(field, keys);
    }
    std::shared_ptr<VTSiteParams> site() { return w_->profile(); }

    vttest::TestHome home_;
    std::shared_ptr<ScriptedAlerts> alerts_ = std::make_shared<ScriptedAlerts>();
    std::unique_ptr<VTAppDelegate> delegate_;
    std::unique_ptr<QWidget> window_;
    std::unique_ptr<VTSiteWizard> wizard_;
    VTSiteWizard* w_ = nullptr;
    int closed_ = 0;
};

TEST(TextFormatter, JudgesEachEditAndLeavesTheProgramsTextAlone) {
    VTTextFormatter formatter;
    // Until it is configured the formatter sets no practical limit: the largest 32-bit length,
    // with blanks and paths allowed.
    EXPECT_EQ(formatter.maximumLength(), 2147483647);
    EXPECT_TRUE(formatter.bAllowSpaces());
    EXPECT_TRUE(formatter.bAllowPath());
    formatter.setMaximumLength(4);
    formatter.setBAllowSpaces(false);
    formatter.setBAllowPath(false);
    struct Case {
        QString text;
        bool valid;
    } cases[] = {
        {"abcd", true},
        {"abcde", false},
        {QString::fromUtf8("\xF0\x9F\x98\x80\xF0\x9F\x98\x80"), true},  // two emoji: four UTF-16 units
        {QString::fromUtf8("\xF0\x9F\x98\x80\xF0\x9F\x98\x80x"), false},
        {"a b", false},
        {"a/b", false},
        {QString("a") + QChar(0) + "b", false},
        {"", true},
    };
    // Each text is judged whole, as the field would look after the edit. With a limit of 4, two
    // emoji fill it exactly and one more letter makes 5 units.
    for (const Case& c : cases) EXPECT_EQ(formatter.isPartialStringValid(c.text), c.valid) << c.text.toStdString();

    // Text set by the program is not judged.
    QLineEdit field;
    field.setValidator(&formatter);
    field.setText("a b/c d e");
    EXPECT_EQ(text(&field), "a b/c d e");
}

TEST_F(SiteWizard, TypingIsFilteredFieldByField) {
    open();
    chooseType("WebDAV Server");
    // Keys are judged one at a time: the blank is refused and the b after it still arrives, giving
    // "ab".
    type(w_->strWizHostName, "a b");
    EXPECT_EQ(text(w_->strWizHostName), "ab");
    type(w_->strWizHostName, "/dir");
    EXPECT_EQ(text(w_->strWizHostName), "ab/dir");  // a WebDAV address has a path
    w_->strWizHostName->clear();
    type(w_->strWizHostName, QString(140, 'h'));
    // Of 140 keys the first 132 are kept and the other 8 have no effect.
    EXPECT_EQ(w_->strWizHostName->text().size(), 132);
    type(w_->strWizUsername, QString(520, 'u'));
    EXPECT_EQ(w_->strWizUsername->text().size(), 512);
    type(w_->strWizUsername, " ");
    EXPECT_EQ(w_->strWizUsername->text().size(), 512);
    // An emoji counts two: the 33rd does not fit into 64.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    // An emoji is two UTF-16 units, and an input-method commit inserts both in one edit, as a real
    // emoji keyboard would. After 32 commits the field holds 64 units; the next would make 66 and
    // is refused whole, so no half character remains.
    for (int i = 0; i < 33; ++i) {
        QInputMethodEvent commit;
        commit.setCommitString(emoji);
        QApplication::sendEvent(w_->strWizPassword, &commit);
    }
    EXPECT_EQ(w_->strWizPassword->text(), emoji.repeated(32));
    EXPECT_EQ(w_->strWizPassword->echoMode(), QLineEdit::Password);

    clickOn(w_->btnWizBack);
    chooseType("FTP Server");
    type(w_->strWizHostName, "ftp.h/x");
    // The result starts with the new keys, so choosing another type has also emptied the long host
    // typed before. The slash is dropped because an FTP host takes no path.
    EXPECT_EQ(text(w_->strWizHostName), "ftp.hx");

    clickOn(w_->btnWizNext);
    ASSERT_EQ(page(), VTSiteWizard::kNamePage);
    // The slash is refused but the blanks around it stay, which leaves two in a row. Typing then
    // stops at 40 characters, the last being the blank after "that".
    type(w_->strSiteProfileName, "My site / at work, with a long name that goes on");
    EXPECT_EQ(text(w_->strSiteProfileName), "My site  at work, with a long name that ");
    EXPECT_EQ(w_->strSiteProfileName->text().size(), 40);
}

TEST_F(SiteWizard, AWebDavAddressIsStoredAsHostPortFolderAndTls) {
    open();
    chooseType("WebDAV Server");
    type(w_->strWizHostName, "https://dav.h/dir");
    clickOn(w_->btnWizNext);
    ASSERT_EQ(page(), VTSiteWizard::kNamePage);
    // One typed address is taken apart on Next: the scheme sets the TLS mode, the path becomes the
    // remote folder, and just the host remains in the host field.
    EXPECT_EQ(site()->strSiteHostNameOrIP, "dav.h");
    EXPECT_EQ(site()->strSiteRemoteDir(), "/dir");
    EXPECT_EQ(site()->iHttpSslMode, 2);
    EXPECT_EQ(site()->GetBaseURI(), "https://dav.h");

    // Back on the host page, the host alone keeps the folder.
    clickOn(w_->btnWizBack);
    EXPECT_EQ(text(w_->strWizHostName), "dav.h");
    clickOn(w_->btnWizNext);
    EXPECT_EQ(site()->strSiteRemoteDir(), "/dir");
    clickOn(w_->btnWizBack);
    // Typing adds to what the field holds, so it is emptied first.
    w_->strWizHostName->clear();
    type(w_->strWizHostName, "http://dav.h:8080/x");
    clickOn(w_->btnWizNext);
    EXPECT_EQ(site()->strSitePort, "8080");
    EXPECT_FALSE(site()->bSiteUseDefPort);
    EXPECT_EQ(site()->GetBaseURI(), "https://dav.h:8080");  // http never turns TLS off
    EXPECT_TRUE(alerts_->take().empty());

    // Credentials in the address are refused with a message; the page stays.
    clickOn(w_->btnWizBack);
    w_->strWizHostName->clear();
    type(w_->strWizHostName, "https://u:p@dav.h/");
    clickOn(w_->btnWizNext);
    EXPECT_EQ(page(), VTSiteWizard::kHostPage);
    EXPECT_EQ(alerts_->take(), Names{"message: " + VTUTIL_LoadString("VTSTR_MSG_HOSTUSERINFO")});
    EXPECT_EQ(site()->strSiteHostNameOrIP, "dav.h");
}

TEST_F(SiteWizard, NextFollowsTheRulesOfEachType) {
    VTSiteWizard::Hooks hooks;
    // The sign-in fills the user name with the two tokens and the password.
    hooks.signIn = [this] {
        // Takes the place of a real sign-in. The bar separates two tokens that are stored in
        // different places later: "acc" as the site password and "ref" as the certificate
        // password.
        w_->strWizUsername->setText("acc|ref");
        w_->strWizPassword->setText("ref");
        // The hook refreshes the buttons itself after filling the fields, so that Next can be
        // judged on the new values.
        w_->wizardUpdateButtonStates();
    };
    open(hooks);
    EXPECT_FALSE(w_->btnWizNext->isEnabled());
    EXPECT_FALSE(w_->btnWizBack->isEnabled());

    chooseType("FTP Server");
    EXPECT_FALSE(w_->btnWizNext->isEnabled());
    type(w_->strWizHostName, "ftp.h");
    EXPECT_TRUE(w_->btnWizNext->isEnabled());
    // isVisibleTo() asks whether the control would show inside the sheet, so the result depends on
    // what the wizard hid or showed and not on the state of the sheet's own window.
    EXPECT_TRUE(w_->btnWizSavePassword->isVisibleTo(w_->theSheet));
    EXPECT_FALSE(w_->cbWizSecurityType->isVisibleTo(w_->theSheet));

    // FTP needed only a host; these two also need a user name and a password. Secure FTP comes
    // last on purpose, because the checks after the loop look at its page.
    for (const char* name : {"SFTP Server", "Secure FTP Server"}) {
        SCOPED_TRACE(name);
        clickOn(w_->btnWizBack);
        chooseType(name);
        type(w_->strWizHostName, "h");
        type(w_->strWizUsername, "me");
        EXPECT_FALSE(w_->btnWizNext->isEnabled());
        type(w_->strWizPassword, "pw");
        EXPECT_TRUE(w_->btnWizNext->isEnabled());
        EXPECT_TRUE(w_->strWizUsername->placeholderText().isEmpty());
    }
    // Secure FTP: the security types, the profile's mode chosen.
    EXPECT_TRUE(w_->cbWizSecurityType->isVisibleTo(w_->theSheet));
    EXPECT_EQ(w_->cbWizSecurityType->count(), 4);
    EXPECT_EQ(w_->cbWizSecurityType->currentText().toStdString(), "Implicit TLS");

    clickOn(w_->btnWizBack);
    chooseType("Amazon S3 Server");
    EXPECT_EQ(w_->lblWizUsername->text().toStdString(), "Access Key ID:");
    EXPECT_FALSE(text(w_->strWizHostName).empty());  // the service's host
    EXPECT_FALSE(w_->btnWizSavePassword->isVisibleTo(w_->theSheet));
    EXPECT_TRUE(w_->hyperLink->isVisibleTo(w_->theSheet));
    EXPECT_TRUE(w_->hyperLink->text().contains("href=\"https://"));
    type(w_->strWizUsername, "AKID");
    // Both keys are needed before the bucket list opens: with just the access key it stays
    // disabled.
    EXPECT_FALSE(w_->cbS3BucketList->isEnabled());
    type(w_->strWizPassword, "secret");
    EXPECT_TRUE(w_->cbS3BucketList->isEnabled());
    EXPECT_FALSE(w_->btnWizNext->isEnabled());
    // A typed bucket name is enough for Next; it need not have been listed by the server.
    QTest::keyClicks(w_->cbS3BucketList, "bucket");
    EXPECT_TRUE(w_->btnWizNext->isEnabled());

    for (const char* name : {"Box", "Google Drive", "OneDrive Business"}) {
        SCOPED_TRACE(name);
        clickOn(w_->btnWizBack);
        chooseType(name);
        EXPECT_FALSE(w_->strWizUsername->isEnabled());
        EXPECT_EQ(w_->strWizUsername->echoMode(), QLineEdit::Password);
        EXPECT_FALSE(w_->strWizPassword->isVisibleTo(w_->theSheet));
        EXPECT_TRUE(w_->btnWizOAuth->isVisibleTo(w_->theSheet));
        EXPECT_FALSE(w_->btnWizNext->isEnabled());
        clickOn(w_->btnWizOAuth);
        // After the sign-in Box and Google Drive can go on, while OneDrive Business still lacks
        // its host. It is the last of the loop, so the tenant typed next goes into its page.
        EXPECT_EQ(w_->btnWizNext->isEnabled(), std::string(name) != "OneDrive Business");  // needs its tenant
    }
    type(w_->strWizHostName, "tenant.sharepoint.com");
    EXPECT_TRUE(w_->btnWizNext->isEnabled());

    clickOn(w_->btnWizNext);
    ASSERT_EQ(page(), VTSiteWizard::kNamePage);
    // The Next button turns into Save on this page, so a click on btnWizNext here saves the
    // profile.
    EXPECT_EQ(w_->btnWizNext->text().toStdString(), "Save");
    EXPECT_FALSE(w_->btnWizNext->isEnabled());
    type(w_->strSiteProfileName, "n");
    EXPECT_TRUE(w_->btnWizNext->isEnabled());
}

TEST_F(SiteWizard, TheStoredValuesOfEachType) {
    VTSiteWizard::Hooks hooks;
    hooks.signIn = [this] {
        w_->strWizUsername->setText("acc|ref");
        w_->strWizPassword->setText("ref");
        w_->wizardUpdateButtonStates();
    };
    open(hooks);
    chooseType("Secure FTP Server");
    type(w_->strWizHostName, "ftps.h");
    type(w_->strWizUsername, "me");
    type(w_->strWizPassword, "pw");
    // Chosen by its text, so the test does not depend on the order of the entries. AUTH TLS comes
    // first because Implicit TLS is the type's starting choice and would prove nothing about
    // storing a change.
    w_->cbWizSecurityType->setCurrentIndex(w_->cbWizSecurityType->findText("AUTH TLS"));
    clickOn(w_->btnWizNext);
    EXPECT_EQ(site()->iSiteFtpSslMode, 2);
    clickOn(w_->btnWizBack);
    // The page has to be filled from the stored mode 2; showing the starting choice again would
    // lose the user's setting on the following Next.
    EXPECT_EQ(w_->cbWizSecurityType->currentText().toStdString(), "AUTH TLS");
    w_->cbWizSecurityType->setCurrentIndex(w_->cbWizSecurityType->findText("Implicit TLS"));
    clickOn(w_->btnWizNext);
    EXPECT_EQ(site()->iSiteFtpSslMode, 4);
    EXPECT_EQ(site()->strSiteUsername(), "me");
    EXPECT_EQ(site()->GetSitePassword(), "pw");

    clickOn(w_->btnWizBack);
    clickOn(w_->btnWizBack);
    chooseType("WebDAV Server");
    type(w_->strWizHostName, "dav.h");
    clickOn(w_->btnWizNext);
    // The mode was 4 from the Secure FTP visit. Choosing WebDAV must clear it, or the new type
    // would carry a setting of the old one.
    EXPECT_EQ(site()->iSiteFtpSslMode, 0);

    clickOn(w_->btnWizBack);
    clickOn(w_->btnWizBack);
    chooseType("Box");
    clickOn(w_->btnWizOAuth);
    clickOn(w_->btnWizNext);
    ASSERT_EQ(page(), VTSiteWizard::kNamePage);
    // The sign-in text "acc|ref" is not stored as the user name: the name becomes a fixed "user"
    // and the two tokens go to the two password fields.
    EXPECT_EQ(site()->strSiteUsername(), "user");
    EXPECT_EQ(site()->GetSitePassword(), "acc");
    EXPECT_EQ(site()->GetSiteCertPassword(), "ref");
    // Both save flags are set although the test ticked no box, so the tokens are kept with the
    // profile.
    EXPECT_TRUE(site()->bSiteSavePassword);
    EXPECT_TRUE(site()->bSiteSaveCertPassword);
}

TEST_F(SiteWizard, BackShowsTheTypeChosenWithItsSecurity) {
    open();
    chooseType("Secure WebDAV Server");
    clickOn(w_->btnWizBack);
    // The secure and the plain row both stand for WebDAV, so the wizard must remember which one
    // was taken. The test goes from secure to plain to catch a choice that sticks to the first
    // row.
    EXPECT_EQ(selectedType(), "Secure WebDAV Server");
    clickOn(w_->btnWizNext);
    clickOn(w_->btnWizBack);
    clickRow("WebDAV Server");
    clickOn(w_->btnWizNext);
    clickOn(w_->btnWizBack);
    EXPECT_EQ(selectedType(), "WebDAV Server");
}

TEST_F(SiteWizard, KeysAndTheDefaultButtonGoOn) {
    open();
    // Return inside a field presses the default button, which is what the Return key further down
    // relies on.
    EXPECT_TRUE(w_->btnWizNext->isDefault());
    clickRow("FTP Server");
    QTest::keyClick(w_->viewWizardServerTypes, Qt::Key_N, Qt::ControlModifier);
    ASSERT_EQ(page(), VTSiteWizard::kHostPage);
    EXPECT_TRUE(w_->strWizHostName->hasFocus());
    clickOn(w_->lblWizPassword);  // a click on a label goes to its field
    EXPECT_TRUE(w_->strWizPassword->hasFocus());
    type(w_->strWizHostName, "ftp.h");
    QTest::keyClick(w_->strWizHostName, Qt::Key_Return);
    ASSERT_EQ(page(), VTSiteWizard::kNamePage);
    type(w_->strSiteProfileName, "Keyed");
    QTest::keyClick(w_->strSiteProfileName, Qt::Key_N, Qt::ControlModifier);  // Save's key is S here
    EXPECT_TRUE(w_->isOpen());
    QTest::keyClick(w_->strSiteProfileName, Qt::Key_S, Qt::ControlModifier);
    EXPECT_FALSE(w_->isOpen());
    EXPECT_EQ(closed_, 1);
    // Read back from the file, which shows that the shortcut saved the profile and did more than
    // close the sheet.
    ASSERT_NE(VTSiteParams::initFromFile("Keyed"), nullptr);
    EXPECT_EQ(VTSiteParams::initFromFile("Keyed")->strSiteHostNameOrIP, "ftp.h");

    // A double click on a type goes on as Next does; Escape cancels and saves nothing.
    wizard_->open(std::make_shared<VTSiteParams>());
    // The same wizard object is opened a second time with a fresh profile. Its hooks remain, so
    // the next closing brings the count to 2.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w_->theSheet));
    HoverTableView* table = w_->viewWizardServerTypes;
    // The double click is sent to the sheet's native window, so the row's centre is converted from
    // viewport to sheet coordinates first.
    const QPoint at = table->viewport()->mapTo(w_->theSheet,
                                               table->visualRect(table->model()->index(rowOf("SFTP Server"), 0)).center());
    QTest::mouseDClick(w_->theSheet->windowHandle(), Qt::LeftButton, {}, at);
    EXPECT_EQ(page(), VTSiteWizard::kHostPage);
    QTest::keyClick(w_->strWizHostName, Qt::Key_Escape);
    EXPECT_FALSE(w_->isOpen());
    EXPECT_EQ(closed_, 2);
    // Cancelling on the host page brings the wizard back to its first page.
    EXPECT_EQ(page(), VTSiteWizard::kServerTypePage);
}

TEST_F(SiteWizard, TheNamePageAsksBeforeReplacingAndStaysWhenItCannotSave) {
    auto taken = std::make_shared<VTSiteParams>();
    taken->strSiteName = "Taken";
    taken->strSiteHostNameOrIP = "old.h";
    // Zero means saved. The old host in this file shows later whether the profile was replaced or
    // left alone.
    ASSERT_EQ(taken->saveParams(), 0u);
    const std::string replace =
        "question: A site profile with this name already exists, would you like to replace the existing site "
        "profile with this new site profile?";

    open();
    chooseType("FTP Server");
    type(w_->strWizHostName, "new.h");
    clickOn(w_->btnWizNext);
    type(w_->strSiteProfileName, "Taken");
    // The scripted answer is still No, so the question is recorded, the file keeps "old.h" and the
    // user can choose another name.
    clickOn(w_->btnWizNext);  // answered No
    EXPECT_EQ(page(), VTSiteWizard::kNamePage);
    EXPECT_TRUE(w_->isOpen());
    EXPECT_EQ(alerts_->take(), Names{replace});
    EXPECT_EQ(VTSiteParams::initFromFile("Taken")->strSiteHostNameOrIP, "old.h");

    // The profiles folder cannot be made: the message, the wizard stays, no file.
    const std::string profiles = VTSystemParams::GetUserSiteProfilesPath();
    std::filesystem::rename(profiles, profiles + ".away");
    // A plain file under the folder's name makes creating the folder fail whatever rights the test
    // runs with, which changed permissions would not do for root.
    std::ofstream(profiles) << "in the way";
    w_->strSiteProfileName->clear();
    type(w_->strSiteProfileName, "Fresh");
    clickOn(w_->btnWizNext);
    EXPECT_EQ(page(), VTSiteWizard::kNamePage);
    EXPECT_TRUE(w_->isOpen());
    EXPECT_EQ(alerts_->take(), Names{"message: " + VTUTIL_LoadString("VTSTR_ERRSAVINGPROFILE")});
    std::filesystem::remove(profiles);
    // The real folder is put back before the check for "Fresh", so the check looks where a saved
    // profile would be.
    std::filesystem::rename(profiles + ".away", profiles);
    EXPECT_FALSE(std::filesystem::exists(VTSiteParams::siteProfilePath("Fresh")));

    // "." cannot be a file name.
    w_->strSiteProfileName->clear();
    type(w_->strSiteProfileName, ".");
    clickOn(w_->btnWizNext);
    EXPECT_TRUE(w_->isOpen());
    EXPECT_EQ(alerts_->take(),
              Names{"message: " + platform::format(VTUTIL_LoadString("VTSTR_MSG_BADSITENAME"), ".")});

    // Yes replaces it, and the wizard closes.
    alerts_->answer = true;
    w_->strSiteProfileName->clear();
    type(w_->strSiteProfileName, "Taken");
    clickOn(w_->btnWizNext);
    EXPECT_FALSE(w_->isOpen());
    // Exactly one entry: the question was asked once, and the save that followed produced no
    // message.
    EXPECT_EQ(alerts_->take(), Names{replace});
    EXPECT_EQ(VTSiteParams::initFromFile("Taken")->strSiteHostNameOrIP, "new.h");
    EXPECT_EQ(closed_, 1);
}

// The wizard of the application: opened by the main window's Add button, with Test and
// connect-now carried out by the mount controller, against Apache's WebDAV.
class SiteWizardOnApache : public SiteWizard {
protected:
    void openFromMainWindow() {
        // Built after SetUp has written the settings and installed the presenter, so the
        // application starts with both in place.
        delegate_ = std::make_unique<VTAppDelegate>();
        delegate_->loadSiteProfiles();
        delegate_->window()->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(delegate_->window()));
        ASSERT_TRUE(delegate_->ui()->addSiteButton->isEnabled());
        clickOn(delegate_->ui()->addSiteButton);
        // From here the helpers drive the application's wizard, not one built by the fixture. The
        // pointer stays valid only as long as delegate_ lives.
        w_ = delegate_->siteWizard();
        ASSERT_NE(w_, nullptr);
        ASSERT_TRUE(w_->isOpen());
        EXPECT_TRUE(delegate_->m_bInSiteWizard);
        // The same object, not an equal one: what the wizard stores on a page is visible to the
        // application through pSiteParams.
        EXPECT_EQ(w_->profile(), delegate_->pSiteParams);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w_->theSheet));
    }
    // The WebDAV row with the peer's address; the password is set as a sign-in would
    // (it holds a blank, which the field does not take from the keyboard).
    void enterPeer(const std::string& password) {
        chooseType("WebDAV Server");
        type(w_->strWizHostName, QString::fromStdString(peer_.url("/basic")));
        type(w_->strWizUsername, vttest::ApachePeer::kUser);
        // setText() is not judged by the field's formatter, so the blank in the password gets
        // through.
        w_->strWizPassword->setText(QString::fromStdString(password));
        ASSERT_TRUE(w_->btnWizTestConnection->isEnabled());
    }
    // Waits for any entry, so the log must be empty when the action starts; an earlier take() sees
    // to that. Events are processed meanwhile, so the work and its message can go through the
    // interface thread.
    bool waitForMessage() { return QTest::qWaitFor([&] { return alerts_->size() > 0; }, 60000); }

    // TearDown destroys the application before this member is destroyed, so the server is still
    // there while the delegate shuts down.
    vttest::ApachePeer peer_;
};

TEST_F(SiteWizardOnApache, TestUsesACopyOfTheStoredPage) {
    openFromMainWindow();
    enterPeer(vttest::ApachePeer::kPassword);
    // A password that is not to be kept in the file is still tested.
    clickOn(w_->btnWizSavePassword, QPoint(8, w_->btnWizSavePassword->height() / 2));
    ASSERT_FALSE(w_->btnWizSavePassword->isChecked());
    clickOn(w_->btnWizTestConnection);
    // Edited and stored again while the test runs: the test goes on with what it took.
    w_->strWizPassword->setText("wrong");
    // Puts the wrong password into the profile while the first test is under way. The success
    // message below is possible only if that test works on values it took at the click.
    ASSERT_TRUE(w_->wizardSavePageData());
    ASSERT_TRUE(waitForMessage());
    EXPECT_EQ(alerts_->take(), Names{"message: " + VTUTIL_LoadString("Successfully connected to server.")});
    // The status window of the first test must be gone before a second test is started.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !delegate_->mountController()->mountStatusWindow()->isVisible(); }, 30000));
    EXPECT_EQ(w_->profile()->GetSitePassword(), "wrong");

    // This run takes the stored "wrong" and has to fail, which shows that a new test reads the
    // profile afresh and does not reuse the earlier copy.
    clickOn(w_->btnWizTestConnection);
    ASSERT_TRUE(waitForMessage());
    const Names shown = alerts_->take();
    ASSERT_EQ(shown.size(), 1u);
    // The last error's sentence, then the server's answer on a line of its own.
    EXPECT_EQ(shown[0], "message: " + VTUTIL_LoadString("VT_W_INET_LOGONFAILED") + "\nHTTP error 401 Unauthorized");
    // A failed test changes nothing in the wizard: it stays open on the host page, where the entry
    // can be corrected.
    EXPECT_TRUE(w_->isOpen());
    EXPECT_EQ(page(), VTSiteWizard::kHostPage);
    EXPECT_FALSE(std::filesystem::exists(home_.file("Volumes/Dav")));
}

TEST_F(SiteWizardOnApache, ConnectNowMountsTheSavedSiteAfterTheWizardClosed) {
    // Mounting needs read and write access to the FUSE device; without it the test is skipped, not
    // failed.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
    // Replaces the desktop's workspace, so no file manager opens during the test, and records the
    // folders the application asks to reveal.
    struct Reveals : VTWorkspace {
        bool openURL(const std::string&) override { return false; }
        bool openFile(const std::string&) override { return false; }
        bool revealFolder(const std::string& path) override {
            reveals.push_back(path);
            return true;
        }
        Names reveals;
    };
    auto workspace = std::make_shared<Reveals>();
    // Installed before the application is built, and removed at the end so that later tests do not
    // reach this object.
    VTWorkspace::setShared(workspace);
    openFromMainWindow();
    enterPeer(vttest::ApachePeer::kPassword);
    clickOn(w_->btnWizNext);
    type(w_->strSiteProfileName, "Dav Site");
    // Eight pixels from the left edge is on the tick box itself; the centre of a wide check box
    // can lie beyond its label, where a click does nothing.
    clickOn(w_->btnConnectNow, QPoint(8, w_->btnConnectNow->height() / 2));  // on its box
    ASSERT_TRUE(w_->btnConnectNow->isChecked());
    clickOn(w_->btnWizNext);
    EXPECT_FALSE(w_->isOpen());
    EXPECT_FALSE(delegate_->m_bInSiteWizard);
    // The mount folder takes the name of the site: "Dav Site" is mounted under the Volumes folder
    // of the test's home.
    const std::string mountPoint = home_.file("Volumes/Dav Site");
    // The reveal is the sign that connecting has finished, so the test waits for it and checks the
    // mount right after. On a time-out the number of recorded alerts is printed.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !workspace->reveals.empty(); }, 60000)) << alerts_->take().size();
    EXPECT_EQ(workspace->reveals, Names{mountPoint});
    EXPECT_TRUE(vttest::isMounted(mountPoint));
    EXPECT_TRUE(alerts_->take().empty());
    // The temporary stream is closed at the end of the statement, so the file is complete and no
    // longer open when the folder is unmounted.
    std::ofstream(mountPoint + "/hello.txt") << "hello\n";
    EXPECT_EQ(vttest::tool("/usr/bin/fusermount3", {"-u", mountPoint}), 0);
    // The upload may end after the write and the unmount have returned, so the server's copy is
    // checked repeatedly until it has the content.
    EXPECT_TRUE(vttest::eventually([&] { return vttest::readAll(peer_.localPath("/basic/hello.txt")) == "hello\n"; }));
    VTWorkspace::setShared(nullptr);
}

// Each image the type table and the site list name is one of our own, and different
// names are different pictures: no row falls back to the desktop's drive.
TEST(ServerTypeIcons, EveryTypeShowsItsOwnImage) {
    const QStyle* style = QApplication::style();
    // Drawn at the same 24 by 24 as the images below, because the comparison is pixel by pixel and
    // a different size would always count as different.
    const QImage fallback = style->standardIcon(QStyle::SP_DriveNetIcon).pixmap(24, 24).toImage();
    std::map<std::string, QImage> byName;
    std::vector<std::string> names;
    for (const VTSiteWizardRules::ServerTypeRow& row : VTSiteWizardRules::serverTypeRows()) names.push_back(row.icon);
    for (int type : {0, 1, 2, 4, 5, 6, 7, 9, 10, 11, 12, 13, 99}) {
        VTSiteParams site;
        site.strSiteServerType = std::to_string(type);
        // The site list gets its image names from the profile, the wizard from its table; both
        // sources go into one list so that they are held to the same rule.
        names.push_back(site.GetIconImage());
    }
    for (const std::string& name : names) {
        const QImage image = VTSiteWizard::typeIcon(name, style).pixmap(24, 24).toImage();
        EXPECT_NE(image, fallback) << name;
        // Keyed by name, so a name used by several types is kept once and is not compared with
        // itself below.
        byName[name] = image;
    }
    // Starting the inner loop after the outer entry compares each pair once, which for 12 names
    // makes 66 comparisons.
    for (auto a = byName.begin(); a != byName.end(); ++a)
        for (auto b = std::next(a); b != byName.end(); ++b) EXPECT_NE(a->second, b->second) << a->first << " " << b->first;
    // Guards against an empty or shrunken list, with which the loops above would pass without
    // comparing much.
    EXPECT_GE(byName.size(), 12u);
}

}  // namespace
