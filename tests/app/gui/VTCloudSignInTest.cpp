// The sign-in button of the site wizard, opened from the main window: the sign-in runs
// against the fake cloud service with a stand-in browser while the sheet waits, and its
// tokens land in the host page's fields; Cancel and a missing tenant host leave them.
#include <gtest/gtest.h>

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QtTest/QtTest>
#include <atomic>
#include <mutex>

#include "HoverTableView.h"
#include "VTAppDelegate.h"
#include "VTCloudSignInController.h"
#include "VTInetCloud.h"
#include "VTSiteParams.h"
#include "VTSiteWizard.h"
#include "platform/foundation/Alerts.h"
#include "support/CloudFake.h"
#include "support/FakeBrowser.h"
#include "support/HelperProcess.h"
#include "support/TestHome.h"
#include "ui_VTMainWindow.h"

namespace {

namespace nk = platform::netkit;

// Keeps message texts so that a test can count them. The lock covers the writing; the tests read
// the vector directly, so they do it after the sign-in has ended.
class RecordedAlerts : public platform::AlertPresenter {
public:
    void showMessage(const std::string&, const std::string& text) override {
        std::lock_guard<std::mutex> g(lock_);
        messages.push_back(text);
    }
    bool askQuestion(const std::string&, const std::string&, const std::string&, const std::string&) override {
        // Answers at once, so no question can hold up a test.
        return false;
    }
    std::vector<std::string> messages;

private:
    std::mutex lock_;
};

// Sends the click to the top-level window at the widget's centre, so Qt finds the target by
// position as for a real mouse. The window must be exposed first: without a native window there is
// no handle to click on.
void clickOn(QWidget* widget) {
    QWidget* top = widget->window();
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, widget->mapTo(top, widget->rect().center()));
}

class WizardSignIn : public testing::Test {
protected:
    void SetUp() override {
        // Defaults, alerts and service settings are put in place before the delegate is created,
        // so that nothing it starts can see the real ones.
        platform::Value settings;
        settings["VolumesFolder"] = home_.file("Volumes");
        ASSERT_TRUE(vttest::writeDefaults(home_, settings));
        platform::setAlertPresenter(alerts_);
        // Lets HTTPS connections accept the certificate of the fake service.
        nk::HttpComponent::setTrustedAuthoritiesFileForTesting(fake_.caFile());
        nk::OAuth2Component::setInteractiveSignInAllowed(true);
        for (const char* prefix : {"Dropbox", "Box", "OneDriveBusiness"}) {
            const std::string p = prefix;
            // The prefix builds each setting's name, so "Box" gives "BoxClientID" with the value
            // "Box-client".
            VTInetCloud::setServiceSettingForTesting(p + "ClientID", p + "-client");
            VTInetCloud::setServiceSettingForTesting(p + "AuthURL", fake_.apiUrl("/oauth2/authorize"));
            VTInetCloud::setServiceSettingForTesting(p + "TokenURL", fake_.apiUrl("/oauth2/token"));
            // Any free port: tests run side by side (the deployment names fixed ones).
            VTInetCloud::setServiceSettingForTesting(p + "RedirectPort", "0");
        }
        delegate_ = std::make_unique<VTAppDelegate>();
        delegate_->loadSiteProfiles();
        delegate_->window()->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(delegate_->window()));
        clickOn(delegate_->ui()->addSiteButton);
        w_ = delegate_->siteWizard();
        ASSERT_NE(w_, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w_->theSheet));
    }
    void TearDown() override {
        // The delegate goes first, while the settings and the presenter it may use are still in
        // place; these are shared by the whole process and would otherwise carry over to the next
        // test.
        delegate_.reset();
        VTInetCloud::clearServiceSettingsForTesting();
        nk::OAuth2Component::setInteractiveSignInAllowed(false);
        nk::HttpComponent::setTrustedAuthoritiesFileForTesting("");
        platform::setAlertPresenter(nullptr);
    }
    // Picks the type by its displayed text and moves on to the host page. A failed assertion here
    // leaves this helper but not the test that called it.
    void chooseType(const std::string& name) {
        HoverTableView* table = w_->viewWizardServerTypes;
        QAbstractItemModel* model = table->model();
        int row = -1;
        for (int r = 0; r < model->rowCount(); ++r)
            if (model->index(r, 0).data().toString().toStdString() == name) row = r;
        ASSERT_GE(row, 0) << name;
        // The row may lie outside the viewport, where a click at its rectangle would miss it.
        table->scrollTo(model->index(row, 0));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(model->index(row, 0)).center());
        clickOn(w_->btnWizNext);
        ASSERT_EQ(w_->wizardTabs->currentIndex(), VTSiteWizard::kHostPage) << name;
    }
    // Presses the sign-in button and waits until the sign-in has ended.
    bool signInAndWait() {
        // The spy must exist before the click, because the end may be signalled while the click is
        // still being handled. The count is looked at first since wait() notices just the signals
        // that come after it is called.
        QSignalSpy ended(delegate_->cloudSignIn(), &VTCloudSignInController::signInEnded);
        clickOn(w_->btnWizOAuth);
        return ended.count() > 0 || ended.wait(60000);
    }

    vttest::TestHome home_;
    vttest::CloudFake fake_;
    std::shared_ptr<RecordedAlerts> alerts_ = std::make_shared<RecordedAlerts>();
    std::unique_ptr<VTAppDelegate> delegate_;
    VTSiteWizard* w_ = nullptr;
};

TEST_F(WizardSignIn, TheFieldsReceiveTheTokensAndNextIsEnabled) {
    vttest::FakeBrowser browser;
    delegate_->cloudSignIn()->setBrowserLauncher(browser.launcher());
    chooseType("Dropbox");
    EXPECT_FALSE(w_->btnWizNext->isEnabled());
    ASSERT_TRUE(signInAndWait());
    ASSERT_TRUE(browser.finished());
    EXPECT_FALSE(delegate_->cloudSignIn()->dropboxAuthWindow()->isVisible());

    const std::string user = w_->strWizUsername->text().toStdString();
    const size_t bar = user.find('|');
    ASSERT_NE(std::string::npos, bar) << user;
    EXPECT_EQ(0u, user.rfind("at-", 0));
    // The refresh part must follow the bar directly. In "at-1|rt-2" the bar is at 4 and "rt-" at
    // 5, so 5 - 4 - 1 gives 0; a gap or a missing "rt-" gives something else.
    EXPECT_EQ(0u, user.find("rt-", bar + 1) - bar - 1);
    // The password field repeats the part before the bar, so "at-1|rt-2" goes with "Bearer at-1".
    EXPECT_EQ("Bearer " + user.substr(0, bar), w_->strWizPassword->text().toStdString());
    EXPECT_EQ(QLineEdit::Password, w_->strWizUsername->echoMode()) << "the tokens are shown masked";
    EXPECT_TRUE(w_->btnWizNext->isEnabled());
    EXPECT_TRUE(alerts_->messages.empty());
}

TEST_F(WizardSignIn, CancelLeavesTheFieldsAsTheyWere) {
    // Shared with the launcher because the controller lives until TearDown, after this function's
    // locals are gone; atomic because the launcher may be called from another thread.
    auto opened = std::make_shared<std::atomic<bool>>(false);
    delegate_->cloudSignIn()->setBrowserLauncher([opened](const std::string&) {
        *opened = true;  // the user never signs in
        return true;
    });
    chooseType("Box");
    // Recognisable old values, so that clearing the fields would fail the test as much as
    // overwriting them.
    w_->strWizUsername->setText("old|tokens");
    w_->strWizPassword->setText("old");
    QSignalSpy ended(delegate_->cloudSignIn(), &VTCloudSignInController::signInEnded);
    clickOn(w_->btnWizOAuth);
    QDialog* sheet = delegate_->cloudSignIn()->dropboxAuthWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    // Cancel has to arrive in the middle of a sign-in, so the test waits until the browser has
    // been asked for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return opened->load(); }, 60000));
    clickOn(delegate_->cloudSignIn()->cancelButton());
    // Checked without waiting: the end must have been signalled, once, by the time the click
    // returns.
    EXPECT_EQ(1, ended.count());
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_FALSE(delegate_->cloudSignIn()->isRunning());
    EXPECT_EQ("old|tokens", w_->strWizUsername->text().toStdString());
    EXPECT_EQ("old", w_->strWizPassword->text().toStdString());
    EXPECT_TRUE(alerts_->messages.empty());
}

TEST_F(WizardSignIn, OneDriveForBusinessWithoutAHostDoesNothing) {
    auto opened = std::make_shared<std::atomic<bool>>(false);
    // The assignment both records the call and yields true as the launcher's answer.
    delegate_->cloudSignIn()->setBrowserLauncher([opened](const std::string&) { return *opened = true; });
    chooseType("OneDrive Business");
    ASSERT_TRUE(w_->strWizHostName->text().isEmpty());
    clickOn(w_->btnWizOAuth);
    // Nothing is waited for here, as the click itself has to turn the request down before any
    // sign-in starts.
    EXPECT_FALSE(delegate_->cloudSignIn()->isRunning());
    EXPECT_FALSE(delegate_->cloudSignIn()->dropboxAuthWindow()->isVisible());
    EXPECT_TRUE(w_->strWizUsername->text().isEmpty());
    EXPECT_FALSE(*opened);
}

TEST_F(WizardSignIn, ARefusedSignInSaysWhyAndLeavesTheFields) {
    fake_.setDenySignIn(true);
    vttest::FakeBrowser browser;
    delegate_->cloudSignIn()->setBrowserLauncher(browser.launcher());
    chooseType("Dropbox");
    ASSERT_TRUE(signInAndWait());
    ASSERT_TRUE(browser.finished());
    EXPECT_TRUE(w_->strWizUsername->text().isEmpty());
    // Unlike Cancel, which stays silent, a refusal must produce exactly one message.
    ASSERT_EQ(1u, alerts_->messages.size());
    EXPECT_NE(std::string::npos, alerts_->messages[0].find("access_denied")) << alerts_->messages[0];
}

}  // namespace
