#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QtTest/QtTest>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "VTMountController.h"
#include "VTSiteParams.h"
#include "VTUtil.h"
#include "platform/foundation/Alerts.h"
#include "support/HelperProcess.h"
#include "support/TestHome.h"

namespace {

class MessageLog : public platform::AlertPresenter {
public:
    void showMessage(const std::string&, const std::string& text) override {
        std::lock_guard<std::mutex> guard(lock);
        messages.push_back(text);
    }
    bool askQuestion(const std::string&, const std::string&, const std::string&, const std::string&) override {
        return false;
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> guard(lock);
        return messages;
    }
    std::mutex lock;
    std::vector<std::string> messages;
};

// Cancel on the status sheet ends the wait; the helper that did not mount is stopped.
TEST(VTMountController, CancelOnTheStatusSheetEndsTheAttempt) {
    vttest::TestHome home;
    platform::Value settings;
    settings["VolumesFolder"] = home.file("Volumes");
    ASSERT_TRUE(vttest::writeDefaults(home, settings));
    std::filesystem::create_directories(home.file("remote"));
    VTSiteParams site;
    site.strSiteName = "Local";
    site.strSiteServerType = "99";
    site.strSiteGUID = VTSiteParams::CreateGUID();
    site.setStrSiteRemoteDir(home.file("remote"));
    ASSERT_EQ(site.saveParams(), 0u);
    auto messages = std::make_shared<MessageLog>();
    platform::setAlertPresenter(messages);

    const std::string script = home.file("fake-helper");
    std::ofstream(script) << "exec sleep 300\n";
    std::atomic<pid_t> helper{0};
    VTMountRunner::Seams seams;
    seams.helperPath = [script](const VTSiteParams&) { return std::optional<std::string>(script); };
    seams.launch = [&](const std::string& program, const std::vector<std::string>&,
                       VTHelperLauncher::ExitHandler onExit) {
        pid_t pid = VTHelperLauncher::launch("/bin/sh", {program}, std::move(onExit));
        helper = pid;
        return pid;
    };
    seams.waitLimit = std::chrono::seconds(300);
    QWidget window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The Cancel button and the Escape key alike.
    const std::function<void(VTMountController&)> ways[] = {
        [](VTMountController& c) { c.cancelButton()->click(); },
        [](VTMountController& c) { QTest::keyClick(c.mountStatusWindow(), Qt::Key_Escape); },
    };
    for (const auto& cancel : ways) {
        messages->messages.clear();
        helper = 0;
        VTMountController controller(&window, [] {}, seams);
        bool done = false;
        controller.connectSites({"Local"}, [&] { done = true; });
        QDialog* sheet = controller.mountStatusWindow();
        EXPECT_TRUE(sheet->isVisible());
        ASSERT_TRUE(QTest::qWaitFor([&] { return helper.load() > 0; }, 30000));
        EXPECT_EQ(controller.mountStatusWindowText()->text().toStdString(),
                  VTUTIL_LoadString("Success! Mounting volume..."));
        cancel(controller);
        EXPECT_FALSE(sheet->isVisible());
        EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 30000));
        EXPECT_EQ(controller.runner().iMountStatus(), 2);
        EXPECT_TRUE(vttest::eventually([&] { return ::kill(helper, 0) != 0; }, std::chrono::seconds(30)));
        EXPECT_EQ(messages->all(), std::vector<std::string>{VTUTIL_LoadString("VTSTR_MSG_MOUNTFAILED")});
        EXPECT_FALSE(std::filesystem::exists(home.file("Volumes/Local")));
    }
    platform::setAlertPresenter(nullptr);
}

}  // namespace

#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <deque>

#include "VTEncoder.h"
#include "VTQtAlertPresenter.h"

namespace {

// The application's own dialogs, recording each message before it shows it.
class RecordingDialogs : public VTQtAlertPresenter {
public:
    void showMessage(const std::string& title, const std::string& text) override {
        messages.push_back(text);
        VTQtAlertPresenter::showMessage(title, text);
    }
    std::vector<std::string> messages;  // touched on the interface thread only
};

// Answers the dialogs as they come up, one handler for each, in order. A handler answers
// false while it is not ready to answer yet; it is asked again shortly after.
class DialogDriver {
public:
    using Handler = std::function<bool(QDialog*)>;
    DialogDriver() {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start();
    }
    void then(Handler handler) { handlers_.push_back(std::move(handler)); }
    bool finished() const { return handlers_.empty(); }

    // The widgets of the dialog itself: a dialog over it (the prompt over the status
    // sheet is its child) keeps its own.
    template <typename W>
    static std::vector<W*> own(QDialog* dialog) {
        std::vector<W*> found;
        for (W* w : dialog->findChildren<W*>())
            if (w->window() == dialog) found.push_back(w);
        return found;
    }
    // Clicks the button with the text.
    static void press(QDialog* dialog, const std::string& text) {
        for (QAbstractButton* b : own<QAbstractButton>(dialog))
            if (b->text().toStdString() == text) {
                QTest::mouseClick(b, Qt::LeftButton);
                return;
            }
        ADD_FAILURE() << "no button " << text;
    }

private:
    void poll() {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QDialog*>(top);
            // A message box or a prompt (the status sheet is neither).
            if (!dialog || !dialog->isVisible() || dialog->property("answered").toBool()) continue;
            if (!qobject_cast<QMessageBox*>(dialog) && own<QLineEdit>(dialog).empty()) continue;
            if (handlers_.empty()) {
                // A dialog that no handler answers would hold the test in its event loop
                // for good: it fails the test, after a generous limit, and is closed.
                if (unexpected_ != dialog) {
                    unexpected_ = dialog;
                    since_.start();
                } else if (since_.elapsed() > 30000) {
                    ADD_FAILURE() << "a dialog nobody answers";
                    dialog->setProperty("answered", true);
                    dialog->reject();
                }
                return;
            }
            if (!handlers_.front()(dialog)) return;
            dialog->setProperty("answered", true);
            handlers_.pop_front();
            return;
        }
    }
    QTimer timer_;
    std::deque<Handler> handlers_;
    QPointer<QDialog> unexpected_;
    QElapsedTimer since_;
};

// The status sheet and the real dialogs over a window, with a stand-in helper.
class MountControllerDialogs : public testing::Test {
protected:
    void SetUp() override {
        platform::Value settings;
        settings["VolumesFolder"] = home.file("Volumes");
        ASSERT_TRUE(vttest::writeDefaults(home, settings));
        std::filesystem::create_directories(home.file("remote"));
        platform::setAlertPresenter(dialogs);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void TearDown() override { platform::setAlertPresenter(nullptr); }

    std::shared_ptr<VTSiteParams> saveSite(const std::string& name) {
        auto site = std::make_shared<VTSiteParams>();
        site->strSiteName = name;
        site->strSiteServerType = "99";
        site->strSiteGUID = VTSiteParams::CreateGUID();
        site->setStrSiteRemoteDir(home.file("remote"));
        return site;
    }
    // The helper is a shell script; what it was started with is recorded.
    VTMountRunner::Seams seams(const std::string& script) {
        const std::string path = home.file("fake-helper");
        std::ofstream(path) << script;
        VTMountRunner::Seams s;
        s.helperPath = [path](const VTSiteParams&) { return std::optional<std::string>(path); };
        s.launch = [this](const std::string& program, const std::vector<std::string>& args,
                          VTHelperLauncher::ExitHandler onExit) {
            pid_t pid = VTHelperLauncher::launch("/bin/sh", {program}, std::move(onExit));
            std::lock_guard<std::mutex> guard(lock);
            launched.push_back(args);
            helpers.push_back(pid);
            return pid;
        };
        s.beep = [this] { ++beeps; };
        s.waitLimit = std::chrono::seconds(300);
        return s;
    }
    // Connects the site and waits until the worker ended and every dialog was answered.
    void connect(VTMountController& controller, const std::string& name, DialogDriver& driver) {
        bool done = false;
        controller.connectSites({name}, [&] { done = true; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done && driver.finished(); }, 60000));
    }

    vttest::TestHome home;
    std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
    QWidget window;
    std::mutex lock;
    std::vector<std::vector<std::string>> launched;
    std::vector<pid_t> helpers;
    std::atomic<int> beeps{0};
};

// A site that keeps no password asks for it in a masked field; what is typed reaches the
// helper encrypted. A cancelled prompt tests nothing, starts nothing, says nothing and beeps.
TEST_F(MountControllerDialogs, ThePasswordPromptIsMaskedAndCancellingItEndsTheAttemptQuietly) {
    auto site = saveSite("Asks");
    site->bSiteSavePassword = false;
    ASSERT_EQ(site->saveParams(), 0u);
    VTMountController controller(&window, [] {}, seams("exit 1\n"));

    DialogDriver driver;
    bool masked = false;
    driver.then([&](QDialog* prompt) {
        QLineEdit* field = DialogDriver::own<QLineEdit>(prompt).front();
        masked = field->echoMode() == QLineEdit::Password;
        QTest::keyClicks(field, "typed secret");
        DialogDriver::press(prompt, VTUTIL_LoadString("OK"));
        return true;
    });
    driver.then([&](QDialog* failure) {  // the stand-in helper does not mount
        DialogDriver::press(failure, "OK");
        return true;
    });
    connect(controller, "Asks", driver);
    EXPECT_TRUE(masked);
    ASSERT_EQ(launched.size(), 1u);
    ASSERT_EQ(launched[0].size(), 3u);
    EXPECT_EQ(launched[0][1], "-epass");
    std::optional<platform::Data> cipher = VTEncoder::decode(launched[0][2]);
    ASSERT_TRUE(cipher);
    std::string plain;
    EXPECT_TRUE(VTSiteParams::decryptWithKey(*cipher, plain, site->strSiteGUID));
    EXPECT_EQ(plain, "typed secret");
    EXPECT_EQ(beeps, 0);

    // Cancelled: a test would fail and show why, so no message also means no test.
    dialogs->messages.clear();
    site->setStrSiteRemoteDir(home.file("no such folder"));
    ASSERT_EQ(site->saveParams(), 0u);
    driver.then([&](QDialog* prompt) {
        DialogDriver::press(prompt, VTUTIL_LoadString("Cancel"));
        return true;
    });
    connect(controller, "Asks", driver);
    EXPECT_EQ(launched.size(), 1u);
    EXPECT_TRUE(dialogs->messages.empty());
    EXPECT_EQ(beeps, 1);
    EXPECT_FALSE(std::filesystem::exists(home.file("Volumes/Asks")));
}

// The host-name message is waited for; a failure message is handed over, and the
// attempt ends (helper stopped, mount point gone) while it is still up.
TEST_F(MountControllerDialogs, TheHostMessageIsWaitedForAndAFailureIsNot) {
    auto nowhere = saveSite("Nowhere");
    nowhere->strSiteServerType = "1";
    nowhere->strSiteHostNameOrIP = "no-such-host.invalid";
    ASSERT_EQ(nowhere->saveParams(), 0u);
    ASSERT_EQ(saveSite("Fails")->saveParams(), 0u);
    VTMountRunner::Seams s = seams("exit 1\n");
    s.resolve = [](const std::string&) { return false; };
    VTMountController controller(&window, [] {}, s);

    DialogDriver driver;
    bool done = false;
    std::string hostText, statusWhileShown;
    bool plain = false, waited = false;
    driver.then([&](QDialog* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        hostText = box->text().toStdString();
        plain = box->textFormat() == Qt::PlainText;
        statusWhileShown = controller.mountStatusWindowText()->text().toStdString();
        waited = !done && controller.mountStatusWindow()->isVisible();
        DialogDriver::press(dialog, "OK");
        return true;
    });
    controller.connectSites({"Nowhere"}, [&] { done = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return done && driver.finished(); }, 60000));
    EXPECT_EQ(hostText, platform::format(VTUTIL_LoadString("VTSTR_MSG_CANTRESOLVEHOST"), "no-such-host.invalid"));
    EXPECT_TRUE(plain);
    EXPECT_TRUE(waited);
    EXPECT_EQ(statusWhileShown, VTUTIL_LoadString("VTSTR_MSG_CANTRESOLVEHOST") + " no-such-host.invalid");
    EXPECT_EQ(beeps, 1);
    EXPECT_TRUE(launched.empty());

    // The failure stays up until the attempt has ended behind it (or a generous limit).
    done = false;
    bool endedBehind = false;
    QElapsedTimer shown;
    driver.then([&](QDialog* dialog) {
        if (!shown.isValid()) shown.start();
        if (!done && shown.elapsed() < 30000) return false;
        endedBehind = done && !controller.mountStatusWindow()->isVisible();
        DialogDriver::press(dialog, "OK");
        return true;
    });
    controller.connectSites({"Fails"}, [&] { done = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return done && driver.finished(); }, 60000));
    EXPECT_TRUE(endedBehind);
    EXPECT_EQ(dialogs->messages.back(), VTUTIL_LoadString("VTSTR_MSG_MOUNTFAILED"));
    ASSERT_EQ(helpers.size(), 1u);
    EXPECT_TRUE(vttest::eventually([&] { return ::kill(helpers[0], 0) != 0; }, std::chrono::seconds(30)));
    EXPECT_FALSE(std::filesystem::exists(home.file("Volumes/Fails")));
}

// Test works on a copy made when it is pressed: the editor may go on editing meanwhile.
TEST_F(MountControllerDialogs, TestWorksOnACopyAndShowsTheOutcome) {
    auto site = saveSite("Tested");
    VTMountController controller(&window, [] {}, seams("exit 1\n"));
    DialogDriver driver;
    std::string shown;
    driver.then([&](QDialog* dialog) {
        shown = qobject_cast<QMessageBox*>(dialog)->text().toStdString();
        DialogDriver::press(dialog, "OK");
        return true;
    });
    bool done = false;
    controller.testConnection(*site, [&] { done = true; });
    EXPECT_TRUE(controller.mountStatusWindow()->isVisible());
    site->setStrSiteRemoteDir(home.file("no such folder"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return done && driver.finished(); }, 60000));
    EXPECT_EQ(shown, VTUTIL_LoadString("Successfully connected to server."));
    EXPECT_FALSE(controller.mountStatusWindow()->isVisible());
    EXPECT_TRUE(launched.empty());
}

}  // namespace
