// The application's controller: the main window with its menus, the status item, the
// start-up order, the files handed over and the window's close rule.
//
// Everything here runs on the interface thread. The site list shows the saved profiles;
// the wizard, the settings sheet, mounting and profile import are reached through hooks
// that later parts of the application fill in.
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VTSiteListRules.h"

class QMainWindow;
class QMenu;
class QPushButton;
class QStandardItemModel;
class QSystemTrayIcon;
class QTimer;
class VTAdvancedSettings;
class VTCloudSignInController;
class VTDiagWizard;
class VTMountController;
class VTProfileFileDialog;
class VTPrefsController;
class VTUpdateRunner;
class VTSiteWizard;
class VTSiteParams;
namespace Ui {
class VTMainWindow;
}

class VTAppDelegate : public QObject {
    Q_OBJECT

public:
    // The commands of the main window's buttons.
    enum class Command { Add, Delete, Edit, Diagnostics, Export, Connect, Disconnect };

    struct Hooks {
        // Opens the import panel at a profile file, or empty for the panel without one.
        std::function<void(const std::string& path)> importPanel;
        // A command carried out elsewhere, on pSiteParams: Add (the wizard, on a new
        // profile), Edit (the settings sheet), Connect, Disconnect, Diagnostics and
        // Export. Without one, their buttons stay off.
        std::function<void(Command)> command;
        // Connect and Disconnect are carried out here (the mount controller) instead of
        // by the command hook; with neither, their buttons stay off.
        bool mountSites = false;
        // Add opens the site wizard here instead of going to the command hook.
        bool siteWizard = false;
        // Edit (and the wizard's Advanced) open the settings sheet here instead of going
        // to the command hook.
        bool settingsSheet = false;
        // Diagnostics opens the diagnostics wizard here instead of going to the command hook.
        bool diagnostics = false;
        // Import and Export open the profile panels here instead of going to the
        // import panel and command hooks.
        bool profilePanels = false;
    };

    // Makes the main window from its interface file and localises it; shows nothing yet.
    explicit VTAppDelegate(Hooks hooks = defaultHooks(), QObject* parent = nullptr);
    ~VTAppDelegate() override;

    static Hooks defaultHooks();

    // Start-up: clears the wizard flag, checks FUSE, loads the site list, then always
    // applies the interface lock, marks the launch finished (a pending profile file is
    // imported shortly after) and sets the tool tips. Shows the main window.
    void applicationDidFinishLaunching();

    // A file handed over at start or by a second start; see VTFileHandover.
    bool openFile(const QString& path);
    void openFiles(const QStringList& paths);
    // A second start without files, or the status item: shows the main window.
    void applicationShouldHandleReopen();

    // The import command: the import panel at the pending profile file (which is
    // cleared), or without one.
    void importSiteAction();
    // Export: one selected site to a file, several into a folder (one file each).
    void exportSiteAction();
    // The check of the profile panels before they close: false keeps the panel open.
    bool panelValidateURL(VTProfileFileDialog& panel);
    // The profile panel on screen, else null.
    VTProfileFileDialog* currentProfilePanel() const { return profilePanel_; }

    // Quit (the File menu and the status item): ends the application, also when closing
    // the window only hides it.
    void applicationQuit();
    // The Preferences command: makes the preferences window at first use, shows it and
    // brings it to the front.
    void onShowPreferencePanel();
    // The preferences window's controller; null before the first Preferences command.
    VTPrefsController* prefsController() const { return prefsController_.get(); }
    // Starts the automatic update check when one is due; it speaks only of a newer version.
    void startAutomaticUpdateCheck();
    VTUpdateRunner* automaticUpdateCheck() const { return autoUpdate_; }

    void onOpenLogsFolder();
    void helpIntercept();
    void onINeedTechnicalSupport();

    // Rebuilds the rows from the saved profiles, in the order they are enumerated, and
    // applies the selection rules.
    void loadSiteProfiles();
    // Reads the selection: with one row, loads its profile into pSiteParams and reads its
    // mount state once; a cloud site waiting for sign-in is sent to sign in shortly after.
    // Then applies the button rules. While the wizard is open it does nothing.
    void tableViewSelectionDidChange();
    // Applies the button rules for the selection last read; the interface lock keeps
    // every button but Import off.
    void updateButtonStates();

    // The site commands. Add opens the site wizard on a new profile.
    void addSiteAction();
    // Asks, then deletes the selected profiles; a profile that cannot be deleted is
    // reported with the reason and its row stays. The selection is cleared either way.
    void delSiteAction();
    // Loads the selected profile and opens the settings sheet on it; a profile that does
    // not load is reported and nothing is opened.
    void editSiteAction();
    void connectAction();
    void disconnectAction();
    // The mount controller when Connect and Disconnect are carried out here, else null.
    VTMountController* mountController() const { return mounting_.get(); }
    // Tells the user to sign in again (or log in again), then performs Edit.
    void reauthSite();
    // The wizard has closed: clears the selection and reloads the list.
    void endWizardSheet();
    // The settings sheet's Save: writes pSiteParams, then removes the file of its old
    // name (see VTSiteWizardRules). True when it was saved.
    bool saveExistingSiteProfile();
    // Opens the settings sheet on pSiteParams: over the main window in edit mode (Edit),
    // over the site wizard in wizard mode (its Advanced button).
    void onWizardAdvancedSettings(bool fromWizard);
    // The settings sheet, once it was opened; null before.
    VTAdvancedSettings* settingsSheet() const { return settings_.get(); }
    // Diagnostics: the diagnostics wizard for the selected site.
    void diagSiteAction();
    // The diagnostics wizard has closed: clears the selection and reloads the list.
    void endDiagSheet();
    // The diagnostics wizard, once Diagnostics has opened it; null before.
    VTDiagWizard* diagWizard() const { return diag_.get(); }
    // The site wizard, once Add has opened it; null before.
    VTSiteWizard* siteWizard() const { return wizard_.get(); }
    // The sign-in button of the wizard's host page: signs in to the profile's cloud
    // service and fills the page's user name and password fields.
    void onWizardOAuth();
    // The controller of cloud sign-ins (made at first use).
    VTCloudSignInController* cloudSignIn();
    // The site whose sign-in request waits to be shown, or empty.
    const std::string& pendingReauthSite() const { return pendingReauth_; }

    QMainWindow* window() const { return window_; }
    QSystemTrayIcon* statusItem() const { return statusItem_; }
    QMenu* statusMenu() const;
    Ui::VTMainWindow* ui() const { return ui_.get(); }
    bool interfaceLocked() const { return interfaceLocked_; }
    // The mount runner's latest status (4 until the first attempt).
    int iMountStatus = 0;
    bool m_bInSiteWizard = false;
    std::shared_ptr<VTSiteParams> pSiteParams;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void awakeFromNib();
    void localizeUI();
    void setToolTips();
    bool checkFuse();  // true when the interface has to be locked
    void setInterfaceLocked(bool locked);
    void commandHook(Command command);
    bool loadSelectedProfile(const std::string& name);
    std::vector<std::string> selectedSites() const;
    // The selected sites, the lowest row first.
    std::vector<std::string> selectedSitesLastFirst() const;
    // The selected sites in the order of the rows.
    std::vector<std::string> selectedSitesInRowOrder() const;
    void runImportPanel(const std::string& path);

    Hooks hooks_;
    QMainWindow* window_ = nullptr;
    std::unique_ptr<Ui::VTMainWindow> ui_;
    QMenu* statusMenu_ = nullptr;  // the status item's menu
    QStandardItemModel* sites_ = nullptr;
    QSystemTrayIcon* statusItem_ = nullptr;
    bool interfaceLocked_ = false;
    bool quitting_ = false;
    VTSiteListRules::Selection selection_ = VTSiteListRules::Selection::None;  // as last read
    bool selectedMounted_ = false;
    std::string pendingReauth_;
    QTimer* reauthTimer_ = nullptr;
    std::unique_ptr<VTMountController> mounting_;
    std::unique_ptr<VTSiteWizard> wizard_;
    std::unique_ptr<VTDiagWizard> diag_;
    std::unique_ptr<VTCloudSignInController> signIn_;
    std::unique_ptr<VTAdvancedSettings> settings_;
    VTProfileFileDialog* profilePanel_ = nullptr;
    std::unique_ptr<VTPrefsController> prefsController_;
    VTUpdateRunner* autoUpdate_ = nullptr;
};
