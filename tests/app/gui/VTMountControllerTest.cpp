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
    {
        VTMountController controller(&window, [] {}, seams);
        bool done = false;
        controller.connectSites({"Local"}, [&] { done = true; });
        QDialog* sheet = controller.mountStatusWindow();
        EXPECT_TRUE(sheet->isVisible());
        ASSERT_TRUE(QTest::qWaitFor([&] { return helper.load() > 0; }, 30000));
        EXPECT_EQ(controller.mountStatusWindowText()->text().toStdString(),
                  VTUTIL_LoadString("Success! Mounting volume..."));
        controller.cancelButton()->click();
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
