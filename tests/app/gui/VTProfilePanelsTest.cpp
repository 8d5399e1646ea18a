// The export and import panels of the site list, driven through the real dialogs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTableView>
#include <QTimer>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>

#include "VTAppDelegate.h"
#include "VTFileHandover.h"
#include "VTOSXFUSE.h"
#include "VTProfilePanels.h"
#include "VTSiteParams.h"
#include "platform/foundation/Alerts.h"
#include "support/TestHome.h"
#include "ui_VTMainWindow.h"

namespace {

// Long enough for the export panel's minimum of 8 characters, and used again to open the exported
// file.
constexpr const char* kPassword = "Str0ng!pass";

// Records messages; answers the conflict question from a script (cancel when it runs out).
class RecordingAlerts : public platform::AlertPresenter {
public:
    void showMessage(const std::string& title, const std::string& text) override {
        shown.push_back(title + ": " + text);
    }
    // Answers No and records nothing, so shown holds only messages and the titles of choices.
    bool askQuestion(const std::string&, const std::string&, const std::string&, const std::string&) override {
        return false;
    }
    int askChoice(const std::string& title, const std::string&, const std::vector<std::string>&,
                  int cancelIndex) override {
        // Only the title is kept; it is enough to tell that the name conflict was raised.
        shown.push_back(title);
        if (choices.empty()) return cancelIndex;
        int c = choices.front();
        choices.pop_front();
        return c;
    }
    std::vector<std::string> shown;
    std::deque<int> choices;
};

using Steps = std::function<void(VTProfileFileDialog&)>;

// Runs the steps once the delegate's panel is up; a panel still open after the steps (or
// one that never opens) fails the test, and a panel left open is closed so the test ends.
void whenPanelOpens(VTAppDelegate& delegate, Steps steps) {
    // Arrange this before the click or action that opens the panel: that call returns only once
    // the panel has closed, so the steps have to run from a timer inside the panel's event loop.
    // The application owns the timer if it never gets to finish.
    auto* poll = new QTimer(qApp);
    poll->setInterval(10);
    // Shared because the timer's function outlives this call. The delegate is held by reference
    // and must live until the timer has stopped.
    auto waited = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, [poll, waited, &delegate, steps] {
        VTProfileFileDialog* panel = delegate.currentProfilePanel();
        if (!panel || !panel->isVisible()) {
            // 1000 ticks of 10 ms make the 10 seconds named in the failure.
            if (++*waited > 1000) {
                poll->stop();
                poll->deleteLater();
                ADD_FAILURE() << "the profile panel did not open within 10 s";
            }
            return;
        }
        // Stopped before the steps, since a step that handles events could let the timer fire
        // again and run them twice. deleteLater is needed because this runs in the timer's own
        // signal.
        poll->stop();
        poll->deleteLater();
        steps(*panel);
        // The panel is asked for anew, as the one passed to the steps may be gone once it was
        // accepted.
        if (delegate.currentProfilePanel() && delegate.currentProfilePanel()->isVisible()) {
            ADD_FAILURE() << "the profile panel is still open";
            // Closing it ends the wait in the caller; otherwise the test would hang there.
            delegate.currentProfilePanel()->reject();
        }
    });
    poll->start();
}

class ProfilePanels : public testing::Test {
protected:
    void SetUp() override {
        platform::setAlertPresenter(alerts_);
        // The pending file is process-wide, so one left by an earlier test would change what
        // import opens.
        VTFileHandover::setPendingProfileFile(std::nullopt);
        VTOSXFUSE::ResetForTesting();
        // Saved out of alphabetical order, so nothing can lean on the order of creation.
        for (const char* name : {"Charlie", "Alpha", "Bravo"}) {
            VTSiteParams site;
            site.setDefaultValuesForServerType(VTServerTypeSFTP, false);
            site.strSiteName = name;
            site.strSiteHostNameOrIP = "sftp.example.com";
            site.setStrSiteUsername("me");
            site.SetSitePassword("secret");
            // Zero means success. A failure here is fatal, and the test body is then not run.
            ASSERT_EQ(site.saveParams(), 0u);
        }
        VTAppDelegate::Hooks hooks;
        // Switches on the one hook these tests need.
        hooks.profilePanels = true;
        delegate_ = std::make_unique<VTAppDelegate>(hooks);
        // The sites must be saved before this call, which fills the table from them.
        delegate_->loadSiteProfiles();
    }
    void TearDown() override {
        // The delegate goes while the recording presenter is still installed.
        delegate_.reset();
        platform::setAlertPresenter(nullptr);
        VTOSXFUSE::ResetForTesting();
    }
    // Selects the rows of the sites named, and answers the names in row order.
    std::vector<std::string> select(const std::vector<std::string>& names) {
        QTableView* table = delegate_->ui()->tableView;
        table->clearSelection();
        std::vector<std::string> inRows;
        for (int row = 0; row < table->model()->rowCount(); ++row) {
            // Column 1 holds the site's name.
            const std::string name = table->model()->index(row, 1).data().toString().toStdString();
            if (std::find(names.begin(), names.end(), name) == names.end()) continue;
            // Select adds to the rows already chosen and Rows extends it to the whole line, so the
            // selection grows with each match. A name that is not in the table is passed over and
            // missing from the answer.
            table->selectionModel()->select(table->model()->index(row, 1),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
            inRows.push_back(name);
        }
        return inRows;
    }
    int rows() const { return delegate_->ui()->tableView->model()->rowCount(); }

    vttest::TestHome home_;
    std::shared_ptr<RecordingAlerts> alerts_ = std::make_shared<RecordingAlerts>();
    std::unique_ptr<VTAppDelegate> delegate_;
};

TEST_F(ProfilePanels, ExportThenImportThroughThePanels) {
    select({"Alpha"});
    ASSERT_TRUE(delegate_->ui()->exportSiteButton->isEnabled());
    const std::string file = home_.file("Alpha.vtsp");
    std::vector<std::string> refusals;
    whenPanelOpens(*delegate_, [&](VTProfileFileDialog& panel) {
        auto* view = qobject_cast<VTProfileExportViewController*>(panel.accessory());
        ASSERT_TRUE(view);
        EXPECT_TRUE(view->isVisible()) << "the password fields show in the panel";
        EXPECT_EQ(panel.windowTitle(), "Export");
        EXPECT_EQ(QFileInfo(panel.chosenPath()).fileName(), "Alpha.vtsp");
        EXPECT_EQ(view->saveType->checkedId(), 0);
        // The first pair agrees but has only 4 characters; the second is long enough but differs.
        // Each must be refused inside the open panel.
        for (auto [password, confirmation] : {std::pair{"Abc!", "Abc!"}, std::pair{kPassword, "other"}}) {
            view->exportProfilePassword->setText(password);
            view->exportProfileConfirmPassword->setText(confirmation);
            panel.accept();
            EXPECT_TRUE(panel.isVisible());
            EXPECT_TRUE(view->exportPasswordError->isVisible());
            refusals.push_back(view->exportPasswordError->text().toStdString());
        }
        // Choosing the template clears and disables the password fields; going back enables them,
        // but they stay empty and are filled again below.
        view->templateChoice->click();
        EXPECT_FALSE(view->exportProfilePassword->isEnabled());
        EXPECT_TRUE(view->exportProfilePassword->text().isEmpty());
        view->fullProfileChoice->click();
        EXPECT_TRUE(view->exportProfileConfirmPassword->isEnabled());
        view->exportProfilePassword->setText(kPassword);
        view->exportProfileConfirmPassword->setText(kPassword);
        panel.selectFile(QString::fromStdString(file));
        panel.accept();
    });
    delegate_->ui()->exportSiteButton->click();
    EXPECT_EQ(refusals, (std::vector<std::string>{"Password must be at least 8 characters", "Passwords do not match"}));
    ASSERT_TRUE(std::filesystem::exists(file));
    // The mask compares all permission bits, so group and others must have none. The full profile
    // carries the site's password.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The file comes back as a new site once the old one is gone.
    ASSERT_TRUE(VTSiteParams::deleteSiteProfile("Alpha"));
    delegate_->loadSiteProfiles();
    // Three sites less the deleted one.
    ASSERT_EQ(rows(), 2);
    std::string passwordError;
    whenPanelOpens(*delegate_, [&](VTProfileFileDialog& panel) {
        auto* view = qobject_cast<VTProfileImportViewController*>(panel.accessory());
        ASSERT_TRUE(view);
        panel.selectFile(QString::fromStdString(file));
        // Accepted with no password at first: the panel reports this in its own label and stays
        // open.
        panel.accept();
        // Read while the panel is open, because a label in a closed panel no longer counts as
        // visible.
        passwordError = view->passwordError->isVisible() ? view->passwordError->text().toStdString() : "";
        view->profilePassword->setText("Wr0ng!pass");
        panel.accept();
        EXPECT_TRUE(panel.isVisible());
        view->profilePassword->setText(kPassword);
        panel.accept();
    });
    delegate_->ui()->importSiteButton->click();
    EXPECT_EQ(passwordError, "Password Required");
    // Exactly one alert, from the wrong password; the missing one raised none.
    EXPECT_EQ(alerts_->shown, (std::vector<std::string>{
                                  "Import Failed: Could not import the profile.  Check that you entered the correct "
                                  "password."}));
    EXPECT_EQ(rows(), 3) << "the list is reloaded";
    auto alpha = VTSiteParams::initFromFile("Alpha");
    ASSERT_TRUE(alpha);
    // The site's own password must survive the way out and back.
    EXPECT_EQ(alpha->GetSitePassword(), "secret");

    // A pending file handed over opens the panel at it; the name conflict is cancelled.
    VTFileHandover::setPendingProfileFile(file);
    whenPanelOpens(*delegate_, [&](VTProfileFileDialog& panel) {
        // The file is already chosen although no step selected it.
        EXPECT_EQ(panel.chosenPath().toStdString(), file);
        qobject_cast<VTProfileImportViewController*>(panel.accessory())->profilePassword->setText(kPassword);
        // Alpha exists again and no choice is scripted, so the conflict question gets its cancel
        // index. The panel must close all the same, or whenPanelOpens() reports it.
        panel.accept();
    });
    delegate_->importSiteAction();
    // The pending file is used up even though the import was cancelled, so it cannot come back at
    // the next import.
    EXPECT_FALSE(VTFileHandover::pendingProfileFile());
    EXPECT_EQ(alerts_->shown.back(), "Site already exists");
    EXPECT_EQ(rows(), 3);
}

TEST_F(ProfilePanels, SeveralSitesGoIntoAFolderAsTemplates) {
    const std::vector<std::string> names = select({"Alpha", "Bravo", "Charlie"});
    // select() drops names it cannot find, so this proves that all three rows were there.
    ASSERT_EQ(names.size(), 3u);
    const std::string folder = home_.file("out");
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of this statement, so the 3 bytes are on disk before
    // the export starts.
    std::ofstream(folder + "/Bravo.vtsp") << "old";
    whenPanelOpens(*delegate_, [&](VTProfileFileDialog& panel) {
        // With several sites the panel asks for a folder instead of a file name.
        EXPECT_EQ(panel.fileMode(), QFileDialog::Directory);
        auto* view = qobject_cast<VTProfileExportViewController*>(panel.accessory());
        ASSERT_TRUE(view);
        // Templates need no password, so the panel can be accepted with those fields empty.
        view->templateChoice->click();
        panel.setDirectory(QString::fromStdString(folder));
        panel.accept();
    });
    delegate_->ui()->exportSiteButton->click();
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // Each file takes its site's name, which is how Bravo meets the old file of that name.
        const std::string file = folder + "/" + name + ".vtsp";
        ASSERT_TRUE(std::filesystem::exists(file));
        // The old Bravo file had 3 bytes, so more than 100 shows that it was written anew.
        EXPECT_GT(std::filesystem::file_size(file), 100u) << "replaced";
    }
    EXPECT_TRUE(alerts_->shown.empty());
}

}  // namespace
