// The site settings sheet driven as a user drives it: pages chosen in the sidebar,
// controls clicked and typed into, and a scripted presenter answering.
#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QStandardItemModel>
#include <QTableView>
#include <QTreeView>
#include <QtTest/QtTest>
#include <filesystem>
#include <mutex>

#include "HoverTableView.h"
#include "VTAdvViewController.h"
#include "VTAdvancedSettings.h"
#include "VTAppDelegate.h"
#include "VTSiteParams.h"
#include "VTSiteWizard.h"
#include "VTUtil.h"
#include "platform/foundation/Alerts.h"
#include "support/FileText.h"
#include "support/HelperProcess.h"
#include "support/TestHome.h"
#include "ui_VTMainWindow.h"

namespace {

using Names = std::vector<std::string>;
using Mode = VTAdvancedSettings::Mode;

// A presenter that opens no window. It logs each message and question with its kind in front and
// replies to questions with answer, so a test can compare the exact alerts and their order. log_
// is touched only under lock_, so alerts may arrive from another thread.
class ScriptedAlerts : public platform::AlertPresenter {
public:
    void showMessage(const std::string&, const std::string& text) override { add("message: " + text); }
    bool askQuestion(const std::string&, const std::string& text, const std::string&, const std::string&) override {
        add("question: " + text);
        return answer;
    }
    // Hands over the log and leaves it empty in one locked step, so each line is reported once and
    // a test sees just what came since the last call.
    Names take() {
        std::lock_guard<std::mutex> guard(lock_);
        return std::exchange(log_, {});
    }
    bool answer = false;

private:
    void add(const std::string& line) {
        std::lock_guard<std::mutex> guard(lock_);
        log_.push_back(line);
    }
    std::mutex lock_;
    Names log_;
};

std::string text(QLineEdit* field) { return field->text().toStdString(); }

// Selecting all first lets the first key replace the old text. Key events pass through the field's
// validator and key handling, which setText would skip; a rule such as the one that drops blanks
// from a password shows only this way.
void typeInto(QLineEdit* field, const QString& keys) {
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, keys);
}

// Opens the sheet directly on a site held in memory and counts its hooks. The site is shared: the
// sheet writes into the object the test holds, so a test reads the stored values from its own
// pointer. Field values arrive there when a page is left or the sheet is closed, not while a
// control is changed.
class AdvancedSettings : public testing::Test {
protected:
    void SetUp() override {
        platform::Value settings;
        settings["VolumesFolder"] = home_.file("Volumes");
        ASSERT_TRUE(vttest::writeDefaults(home_, settings));
        platform::setAlertPresenter(alerts_);
        window_ = std::make_unique<QWidget>();
        window_->resize(800, 600);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }
    // The sheet goes first, since it was opened on window_ and its hooks point into this fixture.
    // The presenter goes last, so an alert raised while the others are torn down still ends in the
    // log.
    void TearDown() override {
        sheet_.reset();
        delegate_.reset();
        window_.reset();
        platform::setAlertPresenter(nullptr);
    }
    // The defaults come first so that the values set after them stand. The site is not saved;
    // tests through the application call saveParams themselves.
    std::shared_ptr<VTSiteParams> newSite(int type, bool secure = true) {
        auto site = std::make_shared<VTSiteParams>();
        site->setDefaultValuesForServerType(type, secure);
        site->strSiteName = "Site";
        site->strSiteGUID = VTSiteParams::CreateGUID();
        site->strSiteHostNameOrIP = "h.example";
        site->setStrSiteUsername("me");
        site->SetSitePassword("pw");
        return site;
    }
    // closed is replaced whatever the caller passes, while a save of the caller's own is kept. The
    // fallback counts the call and returns true. Assigning sheet_ destroys the sheet of an earlier
    // call, so one test can open several in turn.
    void open(std::shared_ptr<VTSiteParams> site, Mode mode = Mode::Edit, VTAdvancedSettings::Hooks hooks = {}) {
        hooks.closed = [this] { ++closed_; };
        if (!hooks.save) hooks.save = [this](VTSiteParams&) { ++saved_; return true; };
        sheet_ = std::make_unique<VTAdvancedSettings>(std::move(hooks));
        site_ = std::move(site);
        sheet_->onWizardAdvancedSettings(window_.get(), site_, mode);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet_->advancedSettings));
    }
    VTAdvViewController* page() { return sheet_->currentPage(); }
    std::string pageName() { return page() ? page()->pageName().toStdString() : "<none>"; }
    // Leaving a page makes the sheet store it, so the tests call this with another page just to
    // have the current one written to the site. selectPage returns false when the page being left
    // holds a value it cannot store; the message then names the page still shown.
    void show(const char* name) {
        ASSERT_TRUE(sheet_->selectPage(name)) << name << " (shown: " << pageName() << ")";
        ASSERT_TRUE(page()->view()->isVisible());
    }
    std::string dictionary(VTSiteParams& site) { return site.dictionaryWithSiteParams().description(); }

    vttest::TestHome home_;
    std::shared_ptr<ScriptedAlerts> alerts_ = std::make_shared<ScriptedAlerts>();
    std::unique_ptr<QWidget> window_;
    std::unique_ptr<VTAdvancedSettings> sheet_;
    std::unique_ptr<VTAppDelegate> delegate_;
    std::shared_ptr<VTSiteParams> site_;
    int closed_ = 0, saved_ = 0;
};

TEST_F(AdvancedSettings, TheSidebarListsTheGroupsAndPagesOfTheModeAndOpensOnTheFirstPage) {
    open(newSite(VTServerTypeDAV, false));
    QAbstractItemModel* tree = sheet_->_sidebarOutlineView->model();
    Names rows;
    // Groups are the top rows and pages their children; the two blanks put before a page keep the
    // level visible in the flat list.
    for (int g = 0; g < tree->rowCount(); ++g) {
        const QModelIndex group = tree->index(g, 0);
        EXPECT_FALSE(group.flags() & Qt::ItemIsSelectable);
        rows.push_back(group.data().toString().toStdString());
        for (int p = 0; p < tree->rowCount(group); ++p) rows.push_back("  " + tree->index(p, 0, group).data().toString().toStdString());
    }
    EXPECT_EQ(rows, (Names{"HOST SETTINGS", "  Basic Host Settings", "GENERAL SETTINGS", "  Connection Settings",
                           "  HTTP Settings", "  WebDAV Settings", "CACHE SETTINGS", "  Basic Cache Settings",
                           "OTHER SETTINGS", "  FUSE Settings"}));
    EXPECT_EQ(pageName(), "Basic Host Settings");
    EXPECT_EQ(sheet_->btnAdvancedClose->text().toStdString(), "Save");
    // A click on a group row selects nothing else.
    sheet_->_sidebarOutlineView->selectionModel()->select(tree->index(1, 0), QItemSelectionModel::ClearAndSelect);
    EXPECT_EQ(pageName(), "Basic Host Settings");
    EXPECT_GE(sheet_->_sidebarOutlineView->width(), VTAdvancedSettings::kMinimumSidebarWidth);
    EXPECT_FALSE(sheet_->splitter->isCollapsible(0));
    sheet_->cancelAdvancedSettings();

    // In wizard mode the sheet starts at the connection page and its button reads Close instead of
    // Save, since the wizard saves the site itself at its end.
    open(newSite(VTServerTypeFTP, false), Mode::Wizard);
    EXPECT_EQ(pageName(), "Connection Settings");
    EXPECT_EQ(sheet_->btnAdvancedClose->text().toStdString(), "Close");
}

// Every page of every server type opens, fills and stores what it showed: leaving every
// page without a change leaves the profile as it was.
TEST_F(AdvancedSettings, EveryPageOfEveryTypeStoresWhatItShowed) {
    const struct {
        int type;
        bool secure;
    } types[] = {{VTServerTypeFTP, false}, {VTServerTypeFTPS, true}, {VTServerTypeDAV, false},
                 {VTServerTypeDAVS, true}, {VTServerTypeOrvalen, false}, {VTServerTypeSFTP, true},
                 {VTServerTypeS3, true}, {VTServerTypeGDrive, true}, {VTServerTypeDropBox, true},
                 {VTServerTypeSkyDrive, true}, {VTServerTypeSkyDrivePro, true}, {VTServerTypeBox, true},
                 {VTServerTypeLBFS, false}};
    for (const auto& t : types) {
        SCOPED_TRACE(t.type);
        auto site = newSite(t.type, t.secure);
        site->setStrSiteRemoteDir("/docs");
        site->strSitePort = std::to_string(site->GetDefPortForServerType());  // a local folder has none
        // Storing the Box host page switches on the flags for saving both passwords, so the second
        // flag has to be on beforehand or the comparison would fail; the two SkyDrive types are
        // prepared alike.
        if (t.type == VTServerTypeBox || t.type == VTServerTypeSkyDrive || t.type == VTServerTypeSkyDrivePro) {
            site->setStrSiteUsername("user");
            site->SetSiteCertPassword("refresh");
            site->bSiteSaveCertPassword = true;
        }
        // Mode 2 keeps typed time-outs, whereas mode 1 would store 15 and 15. Different numbers
        // for folder and file would show a mix-up of the two.
        site->iInetCacheMode = 2;
        site->iInetCacheFolderTimeout = 40;
        site->iInetCacheFileTimeout = 50;
        // Taken once the site is complete; anything set later would look like a change made by a
        // page.
        const std::string before = dictionary(*site);
        open(site);
        for (const char* name : {"Basic Host Settings", "Connection Settings", "Basic Cache Settings", "FUSE Settings"})
            show(name);
        // The rules list the pages of this very site, so pages special to one type are visited
        // without being named here.
        for (const auto& group : VTAdvancedSettingsRules::pageTree(Mode::Edit, *site))
            for (const std::string& name : group.pages) show(name.c_str());
        show("Basic Host Settings");
        sheet_->closeAdvancedSettings();
        EXPECT_EQ(closed_, 1);
        closed_ = 0;
        EXPECT_EQ(dictionary(*site), before);
        EXPECT_EQ(alerts_->take(), Names{});
    }
}

TEST_F(AdvancedSettings, TheFtpPageSwitchesTlsAndThePortOnlyWithTheDefaultPort) {
    auto site = newSite(VTServerTypeFTP, false);
    open(site);
    show("FTP Settings");
    VTAdvViewController* p = page();
    EXPECT_FALSE(p->cbSiteFtpsMode->isVisible());
    p->bSiteFtpsEnabled->click();
    EXPECT_TRUE(p->cbSiteFtpsMode->isVisible());
    EXPECT_EQ(p->cbSiteFtpsMode->currentText().toStdString(), "Implicit SSL v3.0");
    p->cbSiteFtpsMode->setCurrentIndex(1);
    // Setting the index from code is not a user's choice and emits no activated signal, so the
    // handler is called by hand.
    p->onChangeFtpsMode();
    EXPECT_EQ(text(p->strSitePort), "21");
    p->cbSiteFtpsMode->setCurrentIndex(3);
    p->onChangeFtpsMode();
    EXPECT_EQ(text(p->strSitePort), "990");
    show("FUSE Settings");
    // The stored mode is the row plus 1: row 3 gives 4, leaving 0 for TLS switched off. The server
    // type follows along, 2 with this mode and 0 without TLS.
    EXPECT_EQ(site->iSiteFtpSslMode, 4);
    EXPECT_EQ(site->strSiteServerType, "2");
    EXPECT_EQ(site->strSitePort, "990");

    show("FTP Settings");
    page()->bSiteFtpsEnabled->click();
    show("FUSE Settings");
    EXPECT_EQ(site->iSiteFtpSslMode, 0);
    EXPECT_EQ(site->strSiteServerType, "0");

    // Set while another page is shown: the FTP page fills its fields from the site when it opens,
    // and a change made under it would be overwritten when it is left.
    site->bSiteUseDefPort = false;
    site->strSitePort = "2121";
    show("FTP Settings");
    page()->bSiteFtpsEnabled->click();
    page()->cbSiteFtpsMode->setCurrentIndex(0);
    page()->onChangeFtpsMode();
    EXPECT_EQ(text(page()->strSitePort), "2121");
}

TEST_F(AdvancedSettings, TheHttpAndCachePagesStoreTheirModes) {
    auto site = newSite(VTServerTypeDAV, false);
    open(site);
    show("HTTP Settings");
    EXPECT_FALSE(page()->cbSiteHttpsMode->isVisible());
    page()->bSiteHttpsEnabled->click();
    EXPECT_EQ(page()->cbSiteHttpsMode->currentText().toStdString(), "TLS v1.0");
    page()->cbSiteHttpsMode->setCurrentIndex(3);
    page()->cbSiteHttpAuthScheme->setCurrentIndex(2);
    show("Basic Cache Settings");
    EXPECT_EQ(site->iHttpSslMode, 4);
    EXPECT_EQ(site->iHttpAuthScheme, 2);
    show("HTTP Settings");
    page()->bSiteHttpsEnabled->click();
    show("Basic Cache Settings");
    EXPECT_EQ(site->iHttpSslMode, 0);  // whatever the mode list shows

    // Cache: the time-outs are typed only in row 2; row 1 stores 15 and 15.
    VTAdvViewController* p = page();
    EXPECT_FALSE(p->iInetCacheFolderTimeout->isEnabled());
    p->radioCacheMode->button(2)->click();
    EXPECT_TRUE(p->iInetCacheFolderTimeout->isEnabled());
    typeInto(p->iInetCacheFolderTimeout, "90");
    typeInto(p->iInetCacheFileTimeout, "60");
    show("FUSE Settings");
    EXPECT_EQ(site->iInetCacheMode, 2);
    EXPECT_EQ(site->iInetCacheFolderTimeout, 90);
    EXPECT_EQ(site->iInetCacheFileTimeout, 60);
    show("Basic Cache Settings");
    page()->radioCacheMode->button(1)->click();
    EXPECT_FALSE(page()->iInetCacheFileTimeout->isEnabled());
    show("FUSE Settings");
    EXPECT_EQ(site->iInetCacheMode, 1);
    // The 90 and 60 typed before are gone from the profile: this mode stores its own pair.
    EXPECT_EQ(site->iInetCacheFolderTimeout, 15);
    EXPECT_EQ(site->iInetCacheFileTimeout, 15);
}

// A number that cannot be stored keeps the user on its page, names the field and its
// range, and stores nothing of the page.
TEST_F(AdvancedSettings, ANumberOutOfRangeKeepsThePageAndStoresNothing) {
    auto site = newSite(VTServerTypeFTP, false);
    open(site);
    show("Connection Settings");
    VTAdvViewController* p = page();
    // Switching the default port off makes the port field writable. The click changes the page
    // alone; the site keeps its flag until the page is stored, which the comparisons with before
    // rely on.
    p->bUseDefaultPort->click();
    EXPECT_FALSE(p->strSitePort->isReadOnly());
    const struct {
        QLineEdit* field;
        const char* typed;
        const char* message;
    } cases[] = {
        {p->strSitePort, "70000", "Port must be a whole number from 1 to 65535."},
        {p->strInetCmdTimeout, "-5", "Command time-out (seconds) must be a whole number from 1 to 86400."},
        {p->strInetCmdRetryCnt, "many", "Retries of a failed command must be a whole number from 0 to 100."},
        {p->strInetCxnCount, "0", "Connections must be a whole number from 1 to 100."},
    };
    const std::string before = dictionary(*site);
    for (const auto& c : cases) {
        // Kept to put the field right afterwards, so each row tests one bad field at a time and
        // the message can name no other.
        const QString good = c.field->text();
        typeInto(c.field, c.typed);
        EXPECT_FALSE(sheet_->selectPage("FUSE Settings")) << c.typed;
        EXPECT_EQ(pageName(), "Connection Settings");
        EXPECT_EQ(alerts_->take(), Names{std::string("message: ") + c.message});
        EXPECT_EQ(dictionary(*site), before);
        // Closing stores the page as well, so it is held back by the same value, before the save
        // hook runs.
        sheet_->closeAdvancedSettings();
        EXPECT_EQ(closed_, 0);
        EXPECT_EQ(saved_, 0);
        // Drops whatever the refused close reported, or it would turn up in the next row's exact
        // comparison.
        alerts_->take();
        c.field->setText(good);
    }
    // With the other fields right again the page can be stored, and now the unticked default port
    // reaches the site too.
    typeInto(p->strInetCmdTimeout, "7");
    sheet_->closeAdvancedSettings();
    EXPECT_EQ(closed_, 1);
    EXPECT_EQ(site->iInetCmdTimeout, 7);
    EXPECT_EQ(site->strSitePort, "21");
    EXPECT_FALSE(site->bSiteUseDefPort);
}

TEST_F(AdvancedSettings, TheHostPageOfEachTypeFillsAndStoresItsFields) {
    // WebDAV: the address with its folder, split again when stored.
    auto dav = newSite(VTServerTypeDAV, false);
    dav->setStrSiteRemoteDir("/dav");
    open(dav);
    VTAdvViewController* p = page();
    EXPECT_EQ(p->lblAdvHostName->text().toStdString(), "URI:");
    EXPECT_EQ(text(p->strAdvHostName), "h.example/dav");
    // The scheme is accepted but not kept: other.example becomes the host and /files/docs the
    // folder, and the page later shows the two joined again without it.
    typeInto(p->strAdvHostName, "https://other.example/files/docs");
    typeInto(p->strAdvPassword, "with blank");  // no blanks
    EXPECT_EQ(text(p->strAdvPassword), "withblank");
    show("FUSE Settings");
    EXPECT_EQ(dav->strSiteHostNameOrIP, "other.example");
    EXPECT_EQ(dav->strSiteRemoteDir(), "/files/docs");
    EXPECT_EQ(dav->GetSitePassword(), "withblank");
    show("Basic Host Settings");
    EXPECT_EQ(text(page()->strAdvHostName), "other.example/files/docs");
    typeInto(page()->strAdvHostName, "me:secret@other.example");
    EXPECT_FALSE(sheet_->selectPage("FUSE Settings"));
    EXPECT_EQ(alerts_->take(), Names{"message: " + VTUTIL_LoadString("VTSTR_MSG_HOSTUSERINFO")});
    EXPECT_EQ(dav->strSiteHostNameOrIP, "other.example");
    sheet_->cancelAdvancedSettings();

    // A secure WebDAV site without TLS is not of the family: the host alone, no "/".
    auto plain = newSite(VTServerTypeDAVS, false);
    plain->setStrSiteRemoteDir("/dav");
    open(plain);
    EXPECT_EQ(text(page()->strAdvHostName), "h.example");
    typeInto(page()->strAdvHostName, "a/b");
    EXPECT_EQ(text(page()->strAdvHostName), "ab");
    sheet_->cancelAdvancedSettings();

    // Box: the tokens masked in the user field, stored as the two passwords.
    auto box = newSite(VTServerTypeBox);
    box->setStrSiteUsername("user");
    box->SetSiteCertPassword("refresh");
    open(box);
    p = page();
    EXPECT_EQ(p->strAdvUsername->echoMode(), QLineEdit::Password);
    EXPECT_EQ(text(p->strAdvUsername), "pw|refresh");
    EXPECT_FALSE(p->strAdvPassword->isVisibleTo(p->view()));
    EXPECT_TRUE(p->btnAdvOAuth->isVisibleTo(p->view()));
    EXPECT_FALSE(p->strAdvHostName->isEnabled());
    // The two tokens are split at the bar into A2 and R2. The user name is not taken from this
    // field, since it holds the tokens, and stays as it was.
    p->strAdvUsername->setText("A2|R2");  // as a sign-in does
    sheet_->closeAdvancedSettings();
    EXPECT_EQ(box->strSiteUsername(), "user");
    EXPECT_EQ(box->GetSitePassword(), "A2");
    EXPECT_EQ(box->GetSiteCertPassword(), "R2");
    EXPECT_TRUE(box->bSiteSavePassword && box->bSiteSaveCertPassword);

    // Amazon S3: its own labels; the connection page keeps the port of a host of its own.
    auto s3 = newSite(VTServerTypeS3);
    s3->SetSitePassword("");  // no secret: the page sends no listing to the made-up host
    // The connection page hides the port for this type, so storing that page must leave the 4568
    // alone.
    s3->bSiteUseDefPort = false;
    s3->strSitePort = "4568";
    open(s3);
    EXPECT_EQ(page()->lblAdvUsername->text().toStdString(), "Access Key ID:");
    EXPECT_FALSE(page()->btnSavePassword->isVisibleTo(page()->view()));
    show("Connection Settings");
    EXPECT_FALSE(page()->strSitePort->isVisibleTo(page()->view()));
    show("Amazon S3 Settings");
    page()->cbSiteS3BucketList->setEditText("bucket-1");
    page()->bSiteS3UseVirtualHosting->click();
    sheet_->closeAdvancedSettings();
    EXPECT_EQ(s3->strSitePort, "4568");
    EXPECT_EQ(s3->strSiteRemoteDir(), "bucket-1");
    EXPECT_TRUE(s3->bSiteS3UseVirtualHosting);
}

TEST_F(AdvancedSettings, TheOrderSheetSwitchesAndMovesRowsAndOnlyDoneStoresThem) {
    auto site = newSite(VTServerTypeSFTP);
    // The ending _junk marks an entry that is switched off: the sheet shows arcfour without its
    // tick, and ticking it stores the name without the ending.
    site->strSiteSftpCiphers = "aes128-ctr,arcfour_junk";
    open(site);
    show("SFTP Settings");
    VTAdvViewController* p = page();
    p->bSiteSftpCipherList->click();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(p->valueList));
    // Both lists use this one table, so the pointer stays good when the sheet is opened again for
    // the MACs.
    QAbstractItemModel* rows = p->valueTable->model();
    ASSERT_EQ(rows->rowCount(), 2);
    EXPECT_EQ(rows->index(1, 0).data().toString().toStdString(), "arcfour");
    EXPECT_EQ(rows->index(1, 0).data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
    EXPECT_EQ(rows->index(0, 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
    rows->setData(rows->index(1, 0), Qt::Checked, Qt::CheckStateRole);
    EXPECT_EQ(site->strSiteSftpCiphers, "aes128-ctr,arcfour_junk");  // not before Done
    p->bDone->click();
    EXPECT_EQ(site->strSiteSftpCiphers, "aes128-ctr,arcfour");
    EXPECT_FALSE(p->valueList->isVisible());

    // Drags: the first dragged row moves, to the gap above the row it is dropped on.
    site->strSiteSftpMacs = "a,b,c";
    const struct {
        int from, onto;
        std::string after;
    } drags[] = {{0, 2, "b,a,c"}, {2, 0, "c,a,b"}};
    // Dropping row 0 on row 2 puts a above c, giving b,a,c; dropping row 2 on row 0 puts c above
    // a, giving c,a,b.
    for (const auto& d : drags) {
        p->bSiteSftpMacList->click();
        std::unique_ptr<QMimeData> data(rows->mimeData({rows->index(d.from, 0)}));
        // Row and column -1 with a valid parent is how Qt reports a drop right on a row, not
        // between two.
        EXPECT_TRUE(rows->dropMimeData(data.get(), Qt::MoveAction, -1, -1, rows->index(d.onto, 0)));
        p->bDone->click();
        EXPECT_EQ(site->strSiteSftpMacs, d.after);
        // The sheet reads the list when it opens, so it is put back before the next drag.
        site->strSiteSftpMacs = "a,b,c";
    }

    // Reset puts the built-in list in; Cancel keeps the profile's.
    p->bSiteSftpMacList->click();
    p->bReset->click();
    EXPECT_EQ(rows->rowCount(), 4);
    p->bCancelOrder->click();
    EXPECT_EQ(site->strSiteSftpMacs, "a,b,c");
    p->bSiteSftpMacList->click();
    p->bReset->click();
    p->bDone->click();
    EXPECT_EQ(site->strSiteSftpMacs, "hmac-sha1,hmac-md5,hmac-sha1-96,hmac-md5-96");
    // An empty list shows one empty row.
    site->strSiteSftpCiphers = "";
    p->bSiteSftpCipherList->click();
    EXPECT_EQ(rows->rowCount(), 1);
    p->bCancelOrder->click();
}

// ---- Through the application: Edit on the site list, Advanced in the wizard ----

class AdvancedSettingsInTheApp : public AdvancedSettings {
protected:
    // Loads the stored profiles, so a site has to be saved before this is called to appear in the
    // list. TearDown destroys the delegate.
    void showList() {
        delegate_ = std::make_unique<VTAppDelegate>();
        delegate_->loadSiteProfiles();
        delegate_->window()->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(delegate_->window()));
    }
    // Picks the row by the name in column 1 and presses the button as a user does. The sheet now
    // belongs to the delegate: sheet_ stays null, so these tests use sheet() and not page() or
    // show().
    void edit(const std::string& name) {
        QTableView* table = delegate_->ui()->tableView;
        for (int r = 0; r < table->model()->rowCount(); ++r)
            if (table->model()->index(r, 1).data().toString().toStdString() == name) table->selectRow(r);
        ASSERT_TRUE(delegate_->ui()->editSiteButton->isEnabled());
        delegate_->ui()->editSiteButton->click();
        ASSERT_TRUE(delegate_->settingsSheet() && delegate_->settingsSheet()->isOpen());
        sheet_ = nullptr;
    }
    VTAdvancedSettings* sheet() { return delegate_->settingsSheet(); }
    // Column 2 of the row with this name, as the list shows it now and not as the file has it.
    std::string hostShown(const std::string& name) {
        QAbstractItemModel* m = delegate_->ui()->tableView->model();
        for (int r = 0; r < m->rowCount(); ++r)
            if (m->index(r, 1).data().toString().toStdString() == name) return m->index(r, 2).data().toString().toStdString();
        return "<none>";
    }
};

TEST_F(AdvancedSettingsInTheApp, CancelLeavesTheProfileFileUnchanged) {
    auto site = newSite(VTServerTypeFTP, false);
    ASSERT_EQ(site->saveParams(), 0u);
    const std::string path = VTSiteParams::siteProfilePath("Site");
    const std::string before = vttest::readAll(path);
    showList();
    const std::string listed = hostShown("Site");
    edit("Site");
    typeInto(sheet()->currentPage()->strAdvHostName, "changed.example");
    // Leaving the host page stores the new name in the profile being edited, so Cancel has more to
    // undo than text in a field.
    ASSERT_TRUE(sheet()->selectPage("Connection Settings"));
    sheet()->btnAdvancedCancel->click();
    EXPECT_FALSE(sheet()->isOpen());
    EXPECT_EQ(vttest::readAll(path), before);
    EXPECT_EQ(hostShown("Site"), listed);
}

TEST_F(AdvancedSettingsInTheApp, SaveOfAWebDavAddressStoresHostAndFolder) {
    auto site = newSite(VTServerTypeDAV, false);
    ASSERT_EQ(site->saveParams(), 0u);
    showList();
    edit("Site");
    typeInto(sheet()->currentPage()->strAdvHostName, "http://dav.example/remote/php");
    sheet()->btnAdvancedClose->click();
    EXPECT_FALSE(sheet()->isOpen());
    // Read from the file again, so the values were written and not just held by the open
    // application.
    auto saved = VTSiteParams::initFromFile("Site");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->strSiteHostNameOrIP, "dav.example");
    EXPECT_EQ(saved->strSiteRemoteDir(), "/remote/php");
    EXPECT_EQ(saved->GetSitePassword(), "pw");
}

TEST_F(AdvancedSettingsInTheApp, TheWizardsAdvancedCachePageReachesTheSavedSite) {
    showList();
    delegate_->ui()->addSiteButton->click();
    VTSiteWizard* w = delegate_->siteWizard();
    ASSERT_TRUE(w && w->isOpen());
    QAbstractItemModel* types = w->viewWizardServerTypes->model();
    for (int r = 0; r < types->rowCount(); ++r)
        if (types->index(r, 0).data().toString() == "FTP Server")
            w->viewWizardServerTypes->selectionModel()->select(types->index(r, 0),
                                                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    w->btnWizNext->click();
    typeInto(w->strWizHostName, "ftp.example");
    ASSERT_TRUE(w->btnWizAdvanced->isEnabled());
    w->btnWizAdvanced->click();
    ASSERT_TRUE(sheet() && sheet()->isOpen());
    EXPECT_EQ(sheet()->mode(), Mode::Wizard);
    ASSERT_TRUE(sheet()->selectPage("Basic Cache Settings"));
    // The time-out fields accept typing in this mode only, so it has to be chosen first.
    sheet()->currentPage()->radioCacheMode->button(2)->click();
    typeInto(sheet()->currentPage()->iInetCacheFolderTimeout, "120");
    typeInto(sheet()->currentPage()->iInetCacheFileTimeout, "45");
    sheet()->btnAdvancedClose->click();
    EXPECT_FALSE(sheet()->isOpen());
    // The next two steps ask for the name and finish the wizard, whose saved site has to carry
    // what the sheet stored.
    w->btnWizNext->click();
    typeInto(w->strSiteProfileName, "Wizard Site");
    w->btnWizNext->click();
    EXPECT_FALSE(w->isOpen());
    auto saved = VTSiteParams::initFromFile("Wizard Site");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->strSiteHostNameOrIP, "ftp.example");
    EXPECT_EQ(saved->iInetCacheMode, 2);
    EXPECT_EQ(saved->iInetCacheFolderTimeout, 120);
    EXPECT_EQ(saved->iInetCacheFileTimeout, 45);
}

}  // namespace
