// The application's controller: the main window with its menus, the status item, the
// start-up order, the files handed over and the window's close rule.
//
// Everything here runs on the interface thread. The site list, mounting and profile
// import are reached through hooks that later parts of the application fill in.
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QMainWindow;
class QMenu;
class QPushButton;
class QStandardItemModel;
class QSystemTrayIcon;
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
        // The names of the saved site profiles, in the order the list shows them.
        std::function<std::vector<std::string>()> loadSiteProfiles;
        // Whether a site is mounted now.
        std::function<bool(const std::string& siteName)> isMounted;
        // Opens the import panel at a profile file, or empty for the panel without one.
        std::function<void(const std::string& path)> importPanel;
        // A command of the main window; without one, the site commands' buttons stay off.
        std::function<void(Command)> command;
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

    void onOpenLogsFolder();
    void helpIntercept();
    void onINeedTechnicalSupport();

    // Applies the button rules for the current selection; the interface lock keeps every
    // button but Import off.
    void updateButtonStates();

    QMainWindow* window() const { return window_; }
    QSystemTrayIcon* statusItem() const { return statusItem_; }
    QMenu* statusMenu() const;
    Ui::VTMainWindow* ui() const { return ui_.get(); }
    bool interfaceLocked() const { return interfaceLocked_; }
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
    void loadSiteList();
    void setInterfaceLocked(bool locked);
    std::vector<std::string> selectedSites() const;

    Hooks hooks_;
    QMainWindow* window_ = nullptr;
    std::unique_ptr<Ui::VTMainWindow> ui_;
    QMenu* statusMenu_ = nullptr;  // the status item's menu
    QStandardItemModel* sites_ = nullptr;
    QSystemTrayIcon* statusItem_ = nullptr;
    bool interfaceLocked_ = false;
};
