// The site wizard: a sheet over the main window in which a user makes a new site
// profile in three pages: the server type, then the host with the user name and the
// password (or a sign-in with a cloud service), last the site name and whether to
// connect at once. The rules of each page are VTSiteWizardRules'; this class shows them.
//
// Interface thread only. Test and connect-now are carried out elsewhere (the mount
// controller) on a profile of their own, never on the one the wizard edits.
#pragma once

#include <QIcon>
#include <QObject>
#include <functional>
#include <memory>
#include <string>

#include "VTSiteWizardRules.h"

class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QShortcut;
class QStackedWidget;
class QStyle;
class QStandardItemModel;
class QWidget;
class HoverTableView;
class VTSiteParams;
class VTTextFormatter;

class VTSiteWizard : public QObject {
    Q_OBJECT

public:
    struct Hooks {
        // Test: tests a copy, made at once, of the profile as the host page stored it.
        std::function<void(VTSiteParams& stored)> test;
        // Mounts the site saved with "Connect now" ticked; runs after the wizard closed.
        std::function<void(const std::string& siteName)> connectNow;
        // The wizard has closed, saved or cancelled.
        std::function<void()> closed;
        // Advanced: the settings sheet over the wizard, on the same profile.
        std::function<void()> advanced;
        // The sign-in button of the cloud services; it fills the user name and password
        // fields and updates the buttons.
        std::function<void()> signIn;
        // Amazon S3: reloads the bucket list, and makes a new bucket.
        std::function<void()> reloadBuckets;
        std::function<void()> newBucket;
    };

    enum Page { kServerTypePage = 0, kHostPage = 1, kNamePage = 2 };

    // Makes the sheet for the window; shows nothing yet.
    VTSiteWizard(QWidget* window, Hooks hooks);
    ~VTSiteWizard() override;

    // Opens the wizard on a new profile: prepares the type table, localises the sheet
    // and shows it as a sheet of the window, on its first page.
    void open(std::shared_ptr<VTSiteParams> site);
    bool isOpen() const { return open_; }
    const std::shared_ptr<VTSiteParams>& profile() const { return pSiteParams; }

    // The page operations.
    void wizardPrimeServerTypes();
    void onWizardNext();
    void onWizardBack();
    void onWizardTestConnection();
    void wizardLoadPageData();
    bool wizardSavePageData();
    void wizardUpdateButtonStates();
    // Closes the sheet, turns it back to its first page and drops the new profile.
    void endWizardSheet();
    // The image resource of a server type (the type table's or the list's name), else the
    // desktop's network drive.
    static QIcon typeIcon(const std::string& name, const QStyle* style);
    // Gives the keyboard focus to the control (a click on a field's label).
    static void clickText(QWidget* sender);

    // The sheet and its controls.
    QDialog* theSheet = nullptr;
    QStackedWidget* wizardTabs = nullptr;
    QPushButton* btnWizCancel = nullptr;
    QPushButton* btnWizBack = nullptr;
    QPushButton* btnWizNext = nullptr;
    HoverTableView* viewWizardServerTypes = nullptr;
    QLabel* lblWizHostName = nullptr;
    QLabel* lblWizUsername = nullptr;
    QLabel* lblWizPassword = nullptr;
    QLabel* lblWizSecurityType = nullptr;
    QLineEdit* strWizHostName = nullptr;
    QLineEdit* strWizUsername = nullptr;
    QLineEdit* strWizPassword = nullptr;
    QCheckBox* btnWizSavePassword = nullptr;
    QComboBox* cbWizSecurityType = nullptr;
    QComboBox* cbS3BucketList = nullptr;
    QPushButton* btnS3NewBucket = nullptr;
    QLabel* hyperLink = nullptr;
    QPushButton* btnWizOAuth = nullptr;
    QPushButton* btnWizTestConnection = nullptr;
    QPushButton* btnWizAdvanced = nullptr;
    QLabel* lblSiteProfileName = nullptr;
    QLineEdit* strSiteProfileName = nullptr;
    QCheckBox* btnConnectNow = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildSheet(QWidget* window);
    QWidget* buildServerTypePage();
    QWidget* buildHostPage();
    QWidget* buildNamePage();
    void loadHostPage();
    void loadNamePage();
    void selectRowsOfProfile();
    int selectedRow() const;
    VTSiteWizardRules::HostPage hostPageInput() const;
    bool bucketSelected() const;
    void nextByKey();

    Hooks hooks_;
    std::shared_ptr<VTSiteParams> pSiteParams;
    bool open_ = false;
    QStandardItemModel* serverTypes_ = nullptr;
    VTTextFormatter* hostFilter_ = nullptr;
    VTTextFormatter* userFilter_ = nullptr;
    VTTextFormatter* passwordFilter_ = nullptr;
    VTTextFormatter* nameFilter_ = nullptr;
    QShortcut* nextKey_ = nullptr;
    QShortcut* saveKey_ = nullptr;
};
