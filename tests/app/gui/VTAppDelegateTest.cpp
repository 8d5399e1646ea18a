#include <gtest/gtest.h>

#include <QApplication>
#include <QItemSelectionModel>
#include <QMainWindow>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QtTest/QtTest>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include "VTAppDelegate.h"
#include "VTFileHandover.h"
#include "VTOSXFUSE.h"
#include "VTSystemParams.h"
#include "platform/foundation/Alerts.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"
#include "support/TestHome.h"
#include "ui_VTMainWindow.h"

namespace {

// Answers every question no and counts what would have been shown.
class CountingAlerts : public platform::AlertPresenter {
public:
    void showMessage(const std::string&, const std::string&) override { ++messages; }
    bool askQuestion(const std::string&, const std::string&, const std::string&, const std::string&) override {
        ++questions;
        return false;
    }
    int messages = 0;
    int questions = 0;
};

// A home of the test's, a bundle whose FUSE settings make the check pass or fail, and a
// delegate whose site list and import panel are the test's.
class AppDelegate : public testing::Test {
protected:
    void SetUp() override {
        platform::setAlertPresenter(alerts_);
        VTFileHandover::setLaunchFinished(false);
        VTFileHandover::setPendingProfileFile(std::nullopt);
        VTOSXFUSE::ResetForTesting();
    }
    void TearDown() override {
        delegate_.reset();
        platform::setAlertPresenter(nullptr);
        platform::Bundle::setMainForTesting(nullptr);
        VTFileHandover::setLaunchFinished(false);
        VTFileHandover::setPendingProfileFile(std::nullopt);
        VTOSXFUSE::ResetForTesting();
    }
    void useFuse(bool usable) {
        platform::Value info;
        info["FuseDevicePath"] = usable ? "/dev/null" : home_.file("no-fuse-device");
        // As root the tool need not be set-user-id; the installed one answers its version.
        info["FusermountPath"] = "fusermount3";
        std::filesystem::create_directories(home_.file("res"));
        ASSERT_TRUE(platform::plist::writeFileAtomically(home_.file("res/Info.plist"), info));
        platform::Bundle::setMainForTesting(
            std::make_shared<const platform::Bundle>(home_.file("res"), std::vector<std::string>{"en"}));
    }
    void makeDelegate(std::function<std::vector<std::string>()> sites) {
        VTAppDelegate::Hooks hooks;
        hooks.loadSiteProfiles = std::move(sites);
        hooks.isMounted = [](const std::string& name) { return name == "mounted"; };
        hooks.importPanel = [this](const std::string& path) { panels_.push_back(path); };
        hooks.command = [](VTAppDelegate::Command) {};
        delegate_ = std::make_unique<VTAppDelegate>(hooks);
    }
    void select(std::initializer_list<int> rows) {
        QTableView* table = delegate_->ui()->tableView;
        table->clearSelection();
        for (int row : rows)
            table->selectionModel()->select(table->model()->index(row, 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // The enabled buttons, by name.
    std::vector<std::string> enabled() {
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
    std::unique_ptr<VTAppDelegate> delegate_;
    std::vector<std::string> panels_;
};

using Names = std::vector<std::string>;

TEST_F(AppDelegate, WithoutFuseEveryButtonButImportStaysOff) {
    if (::geteuid() != 0) GTEST_SKIP() << "the installed fusermount3 counts only for root here";
    struct Case {
        bool fuse;
        bool listFails;  // the site list fails unexpectedly during start-up
        Names none, one, mounted, two;
    } cases[] = {
        {true, false,
         {"Add", "Import"},
         {"Add", "Delete", "Edit", "Diag", "Export", "Connect"},
         {"Add", "Delete", "Edit", "Diag", "Export", "Disconnect"},
         {"Add", "Delete", "Export"}},
        {false, false, {"Import"}, {}, {}, {}},
        {false, true, {"Import"}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fuse " << c.fuse << " list fails " << c.listFails);
        VTOSXFUSE::ResetForTesting();
        VTFileHandover::setLaunchFinished(false);
        useFuse(c.fuse);
        bool fail = c.listFails;
        makeDelegate([fail]() -> Names {
            if (fail) throw std::runtime_error("the site list broke");
            return {"a", "mounted", "c"};
        });
        const int asked = alerts_->questions;
        delegate_->applicationDidFinishLaunching();
        EXPECT_EQ(alerts_->questions - asked, c.fuse ? 0 : 1);  // asked to install, answered no
        EXPECT_EQ(delegate_->interfaceLocked(), !c.fuse);
        EXPECT_TRUE(VTFileHandover::launchFinished());
        EXPECT_EQ(delegate_->iMountStatus, 4);
        EXPECT_EQ(enabled(), c.none);
        if (c.listFails) continue;  // no rows to select
        select({0});
        EXPECT_EQ(enabled(), c.one);
        select({1});
        EXPECT_EQ(enabled(), c.mounted);
        select({0, 2});
        EXPECT_EQ(enabled(), c.two);
        select({});
        EXPECT_EQ(enabled(), c.none);
    }
}

TEST_F(AppDelegate, AProfileHandedOverDuringTheLaunchOpensOnePanelAfterIt) {
    useFuse(false);
    makeDelegate([] { return Names{}; });
    std::ofstream(home_.file("a.vtsp")) << "x";
    std::ofstream(home_.file("b.vtsp")) << "x";
    std::ofstream(home_.file("A.VTSP")) << R"({"url":"file:///etc/passwd"})";
    EXPECT_TRUE(delegate_->openFile(QString::fromStdString(home_.file("a.vtsp"))));
    EXPECT_TRUE(delegate_->openFile(QString::fromStdString(home_.file("b.vtsp"))));
    EXPECT_FALSE(delegate_->openFile(QString::fromStdString(home_.file("A.VTSP"))));  // read as a link file
    QCoreApplication::processEvents();
    EXPECT_TRUE(panels_.empty());

    delegate_->applicationDidFinishLaunching();  // the site list of the test fails the FUSE check: locked
    EXPECT_TRUE(panels_.empty());                // not at once
    EXPECT_TRUE(QTest::qWaitFor([&] { return !panels_.empty(); }, 10000));
    ASSERT_EQ(panels_.size(), 1u);
    EXPECT_EQ(panels_.front(), home_.file("b.vtsp"));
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
    makeDelegate([] { return Names{}; });
    delegate_->applicationDidFinishLaunching();
    QMainWindow* window = delegate_->window();
    EXPECT_EQ(delegate_->statusItem(), nullptr);  // offscreen has no status area
    EXPECT_EQ(window->windowTitle().toStdString(), VTSystemParams::GetProductNameLong());
    ASSERT_TRUE(window->isVisible());

    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());

    delegate_->applicationShouldHandleReopen();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
}

}  // namespace
