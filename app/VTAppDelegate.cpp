/*
 * Runs the main window: it lists the saved site profiles, turns the selection into button states
 * and passes each command to the mount controller, the wizard, the settings sheet or a file panel.
 * A selection change loads a single selected profile into pSiteParams, works out its state and
 * updates the buttons; reloading the list ends in the same path. Helper objects are made on first
 * use and kept, except the mount controller, which the constructor makes. Hooks decide which
 * built-in parts exist, and without one a command goes to the general command hook or its button
 * is off. Start-up order matters, and so does the order of destruction.
 */
#include "VTAppDelegate.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QStandardItemModel>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "VTAdvViewController.h"
#include "VTAdvancedSettings.h"
#include "VTCloudSignInController.h"
#include "VTDiagWizard.h"
#include "VTFileHandover.h"
#include "VTMountController.h"
#include "VTOSXFUSE.h"
#include "VTProfileExport.h"
#include "VTPrefsController.h"
#include "VTProfileImport.h"
#include "VTProfilePanels.h"
#include "VTSiteParams.h"
#include "VTSiteWizard.h"
#include "VTSiteWizardRules.h"
#include "VTSystemParams.h"
#include "VTUpdateRunner.h"
#include "VTUtil.h"
#include "VTViewLocalizer.h"
#include "VTWorkspace.h"
#include "platform/foundation/Bundle.h"
#include "ui_VTMainWindow.h"

namespace {

// The list's columns: the server type's icon, the site name and its address. Every cell
// carries the site name.
constexpr int kIconColumn = 0, kNameColumn = 1, kUrlColumn = 2, kColumns = 3;
constexpr int kSiteNameRole = Qt::UserRole + 1;
// The row height is also the width of the icon column, so the 24-pixel icon gets a cell of 40 by
// 40.
constexpr int kRowHeight = 40, kIconSize = 24;

QString localized(const char* key) { return QString::fromStdString(VTUTIL_LoadString(key)); }

// One start-up step: an unexpected failure is logged and the next step still runs.
template <typename Step>
void guardedStep(const char* method, int line, Step step) {
    // An exception ends only this step; whatever the step changed before it stays changed.
    try {
        step();
    } catch (const std::exception& e) {
        VTLogException("VTAppDelegate", method, line, e);
    } catch (...) {
        VTLogUnknownException("VTAppDelegate", method, line);
    }
}

std::string resourcePath() {
    auto bundle = platform::Bundle::main();
    return bundle ? bundle->resourcePath() : std::string();
}

}  // namespace

// With these five parts switched on, updateButtonStates takes no button away, and the actions do
// not reach the general command hook.
VTAppDelegate::Hooks VTAppDelegate::defaultHooks() {
    Hooks hooks;
    hooks.profilePanels = true;
    // The other site commands come with the parts of the application that carry them
    // out; until then their buttons stay off.
    hooks.mountSites = true;
    hooks.siteWizard = true;
    hooks.settingsSheet = true;
    hooks.diagnostics = true;
    return hooks;
}

VTAppDelegate::VTAppDelegate(Hooks hooks, QObject* parent)
    : QObject(parent), hooks_(std::move(hooks)), ui_(std::make_unique<Ui::VTMainWindow>()) {
    window_ = new QMainWindow();
    // Closing must not delete the window: it is hidden or minimised and shown again later, and the
    // destructor deletes it.
    window_->setAttribute(Qt::WA_DeleteOnClose, false);
    ui_->setupUi(window_);
    // Lets eventFilter decide what a close request does before the window sees it.
    window_->installEventFilter(this);

    // The tray menu uses the window's own actions, so one connection and one enabled state serve
    // both places. The menu is a child of the window and goes with it.
    statusMenu_ = new QMenu(QString::fromStdString(VTSystemParams::GetProductNameShort()), window_);
    statusMenu_->addAction(ui_->actionShow);
    statusMenu_->addSeparator();
    statusMenu_->addActions({ui_->actionHelp, ui_->actionOpenLogs, ui_->actionSupport});
    statusMenu_->addSeparator();
    statusMenu_->addAction(ui_->actionQuit);

    sites_ = new QStandardItemModel(0, kColumns, this);
    QTableView* table = ui_->tableView;
    table->setModel(sites_);
    table->setIconSize(QSize(kIconSize, kIconSize));
    table->verticalHeader()->setDefaultSectionSize(kRowHeight);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->horizontalHeader()->setSectionResizeMode(kIconColumn, QHeaderView::Fixed);
    table->horizontalHeader()->resizeSection(kIconColumn, kRowHeight);
    table->horizontalHeader()->setSectionResizeMode(kNameColumn, QHeaderView::Stretch);
    table->horizontalHeader()->setSectionResizeMode(kUrlColumn, QHeaderView::Stretch);
    // The selection model exists only once setModel has run; giving the table another model later
    // would leave this connection behind on the old one.
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { tableViewSelectionDidChange(); });

    // mounting_ stays null when this part is off. Connect and disconnect test the pointer and fall
    // back to the command hook, while the wizard, settings and diagnostics simply go without their
    // mount callbacks.
    if (hooks_.mountSites) {
        VTMountRunner::Seams seams;
        // The delegate's value follows the runner's latest, on this thread.
        seams.statusChanged = [this](int status) { iMountStatus = status; };
        mounting_ = std::make_unique<VTMountController>(
            window_,
            [this] {
                // The volume is shown; the window steps aside as closing it would.
                if (statusItem_ && statusItem_->isVisible())
                    window_->hide();
                else
                    window_->showMinimized();
            },
            std::move(seams));
    }

    // This callback is kept outside the object and captures it, so the destructor has to clear it.
    if (hooks_.profilePanels) VTProfileImport::setSiteListReload([this] { loadSiteProfiles(); });

    // The sign-in message waits until the selection has rested for 250 ms. If site A is selected
    // and B 100 ms later, and both await sign-in, the timer starts again and only B is asked
    // about. If B does not, the timer fires for A, finds B selected and does nothing.
    reauthTimer_ = new QTimer(this);
    reauthTimer_->setSingleShot(true);
    reauthTimer_->setInterval(250);
    connect(reauthTimer_, &QTimer::timeout, this, [this] {
        // Only for the site that asked, and only while it is still the single selection.
        const std::string site = std::exchange(pendingReauth_, std::string());
        const std::vector<std::string> selected = selectedSites();
        if (!site.empty() && selected.size() == 1 && selected.front() == site) reauthSite();
    });

    connect(ui_->addSiteButton, &QPushButton::clicked, this, [this] { addSiteAction(); });
    connect(ui_->delSiteButton, &QPushButton::clicked, this, [this] { delSiteAction(); });
    connect(ui_->editSiteButton, &QPushButton::clicked, this, [this] { editSiteAction(); });
    connect(ui_->diagSiteButton, &QPushButton::clicked, this, [this] { diagSiteAction(); });
    connect(ui_->exportSiteButton, &QPushButton::clicked, this, [this] { exportSiteAction(); });
    connect(ui_->btnMount, &QPushButton::clicked, this, [this] { connectAction(); });
    connect(ui_->btnUnmount, &QPushButton::clicked, this, [this] { disconnectAction(); });
    connect(ui_->importSiteButton, &QPushButton::clicked, this, [this] { importSiteAction(); });
    connect(ui_->actionImport, &QAction::triggered, this, [this] { importSiteAction(); });
    connect(ui_->actionPreferences, &QAction::triggered, this, [this] { onShowPreferencePanel(); });
    ui_->actionPreferences->setShortcut(QKeySequence::Preferences);
    // Queued, so that the exit runs from the event loop after the menu has finished handling the
    // click.
    connect(ui_->actionQuit, &QAction::triggered, this, [this] { applicationQuit(); }, Qt::QueuedConnection);
    connect(ui_->actionHelp, &QAction::triggered, this, [this] { helpIntercept(); });
    connect(ui_->actionOpenLogs, &QAction::triggered, this, [this] { onOpenLogsFolder(); });
    connect(ui_->actionSupport, &QAction::triggered, this, [this] { onINeedTechnicalSupport(); });
    connect(ui_->actionShow, &QAction::triggered, this, [this] { applicationShouldHandleReopen(); });

    // Comes last, since it ends in updateButtonStates, which reads the row count of sites_ and the
    // state of the widgets set up above.
    awakeFromNib();
}

VTAppDelegate::~VTAppDelegate() {
    if (hooks_.profilePanels) VTProfileImport::setSiteListReload(nullptr);
    delete autoUpdate_;  // stops a check in progress
    autoUpdate_ = nullptr;
    prefsController_.reset();
    mounting_.reset();  // cancels the attempts before their sheet goes with the window
    signIn_.reset();    // likewise a sign-in
    settings_.reset();  // before the wizard it may be shown over
    wizard_.reset();
    diag_.reset();
    // The tray icon shows statusMenu_, which belongs to the window, so the icon goes before the
    // window.
    delete statusItem_;
    delete window_;
}

QMenu* VTAppDelegate::statusMenu() const { return statusMenu_; }

void VTAppDelegate::awakeFromNib() {
    window_->setWindowTitle(QString::fromStdString(VTSystemParams::GetProductNameLong()));
    VTViewLocalizer::fixupMenu(ui_->mainMenu);
    VTViewLocalizer::fixupMenu(statusMenu_);
    VTViewLocalizer::LocalizeViewTree(ui_->centralWidget);
    // Without a support address the action is off, in the main menu and the tray menu alike.
    ui_->actionSupport->setEnabled(VTSystemParams::GetProductSupportURL().has_value());

    const QString iconPath = QString::fromStdString(resourcePath() + "/vttrayicon.png");
    window_->setWindowIcon(QIcon(iconPath));
    // Without a system tray statusItem_ stays null, and code that puts the window aside then
    // minimises it, since no tray icon could bring a hidden window back.
    if (!statusItem_ && QSystemTrayIcon::isSystemTrayAvailable()) {
        statusItem_ = new QSystemTrayIcon(QIcon(iconPath));
        statusItem_->setContextMenu(statusMenu_);
        statusItem_->setToolTip(QString::fromStdString(VTSystemParams::GetProductNameLong()));
        connect(statusItem_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            // Trigger is a plain click on the icon; the context menu is opened by Qt itself.
            if (reason == QSystemTrayIcon::Trigger) applicationShouldHandleReopen();
        });
        statusItem_->show();
    }

    const struct {
        QPushButton* button;
        const char* theme;
    } icons[] = {{ui_->addSiteButton, "list-add"},
                 {ui_->delSiteButton, "list-remove"},
                 {ui_->editSiteButton, "document-properties"},
                 {ui_->diagSiteButton, "system-search"}};
    for (const auto& i : icons) i.button->setIcon(QIcon::fromTheme(i.theme));
    iMountStatus = 4;
    localizeUI();
    updateButtonStates();
}

void VTAppDelegate::localizeUI() {
    ui_->btnMount->setText(localized("Connect"));
    ui_->btnUnmount->setText(localized("Disconnect"));
}

void VTAppDelegate::applicationDidFinishLaunching() {
    window_->show();  // the start-up questions come up over the window
    // Starts as false, so a check that throws adds no lock; a lock set earlier is still kept
    // below.
    bool lock = false;
    // The settings file is made with its initial values at the first start, so that the
    // close rule and the preferences agree from the start.
    guardedStep(__func__, __LINE__, [&] { VTSystemParams(); });
    guardedStep(__func__, __LINE__, [&] { m_bInSiteWizard = false; });
    guardedStep(__func__, __LINE__, [&] { lock = checkFuse(); });
    guardedStep(__func__, __LINE__, [&] { loadSiteProfiles(); });
    // The lock and the launch flag hold whatever the steps above did.
    setInterfaceLocked(lock || interfaceLocked_);
    VTFileHandover::setLaunchFinished(true);
    if (VTFileHandover::pendingProfileFile())
        QTimer::singleShot(250, this, [this] {
            // Looked up again when the timer fires: an import started within the 250 ms may have
            // taken the file, and another call would then open the panel with nothing to import.
            if (VTFileHandover::pendingProfileFile()) importSiteAction();
        });
    guardedStep(__func__, __LINE__, [&] { setToolTips(); });
    guardedStep(__func__, __LINE__, [&] { startAutomaticUpdateCheck(); });
}

void VTAppDelegate::startAutomaticUpdateCheck() {
    if (!VTUpdateCheck::isDue(std::chrono::system_clock::now())) return;
    if (!autoUpdate_)
        autoUpdate_ = new VTUpdateRunner(
            [](const VTUpdateCheck::Result& result) { VTPrefsController::showUpdateResult(result, false); }, this);
    autoUpdate_->start();
}

void VTAppDelegate::onShowPreferencePanel() {
    // A controller whose window no longer exists counts as none and is replaced.
    QMainWindow* prefs = prefsController_ ? prefsController_->window() : nullptr;
    if (!prefs) {
        prefsController_ = std::make_unique<VTPrefsController>([this] { helpIntercept(); });
        prefs = prefsController_->window();
        prefs->setWindowIcon(window_->windowIcon());
        // First shown over the main window, a little below its top.
        const QRect main = window_->geometry();
        // Done only for a new window, so a later call leaves it where the user moved it. For a
        // main window at x 100 and 800 wide, the centre is 499, and a panel 400 wide starts at
        // 299.
        prefs->move(main.center().x() - prefs->width() / 2, main.top() + 40);
    }
    prefs->show();
    prefs->raise();
    prefs->activateWindow();
}

// True means that the interface must be locked. A missing installation locks it unless the user
// agrees to install and the installer starts; an outdated one locks it unless the user agrees to
// update. A good version gives false.
bool VTAppDelegate::checkFuse() {
    if (!VTOSXFUSE::IsOSXFuseInstalled()) {
        // Without an installer to start, the check's answer stands either way.
        if (VTOSXFUSE::AskToInstallOSXFuse()) return !VTOSXFUSE::LaunchOSXFuseInstaller();
        return true;
    }
    if (!VTOSXFUSE::IsOSXFuseGoodVersion()) return !VTOSXFUSE::AskToUpdateOSXFuse();
    return false;
}

// Rebuilds every row, so the selection is lost. If no profile list comes back, the table stays
// empty.
void VTAppDelegate::loadSiteProfiles() {
    sites_->removeRows(0, sites_->rowCount());
    if (auto profiles = VTSiteParams::enumSiteProfiles()) {
        for (const auto& site : *profiles) {
            auto* icon = new QStandardItem(VTSiteWizard::typeIcon(site->GetIconImage(), ui_->tableView->style()), QString());
            auto* name = new QStandardItem(QString::fromStdString(site->strSiteName));
            auto* url = new QStandardItem(QString::fromStdString(VTSiteListRules::addressText(*site)));
            for (QStandardItem* item : {icon, name, url}) {
                item->setEditable(false);
                item->setData(QString::fromStdString(site->strSiteName), kSiteNameRole);
            }
            url->setForeground(ui_->tableView->palette().brush(QPalette::PlaceholderText));
            sites_->appendRow({icon, name, url});
        }
    }
    // Called directly, because a reload with nothing selected sends no selection signal, and the
    // buttons and the empty-list label still have to follow the new row count.
    tableViewSelectionDidChange();
}

// The lock acts in two places: the table stops taking input, and buttonStates receives the flag on
// this and each later update.
void VTAppDelegate::setInterfaceLocked(bool locked) {
    interfaceLocked_ = locked;
    ui_->tableView->setEnabled(!locked);
    updateButtonStates();
}

void VTAppDelegate::setToolTips() {
    const struct {
        QPushButton* button;
        const char* key;
    } tips[] = {{ui_->addSiteButton, "Add Site"},          {ui_->delSiteButton, "Delete Site"},
                {ui_->editSiteButton, "Edit Site"},        {ui_->diagSiteButton, "Diagnostics & Support Wizard"},
                {ui_->exportSiteButton, "Export Profile"}, {ui_->importSiteButton, "Import Profile"},
                {ui_->btnMount, "Connect"},                {ui_->btnUnmount, "Disconnect"}};
    for (const auto& t : tips) t.button->setToolTip(localized(t.key));
}

// The names come in the selection model's order, which need not be that of the rows. Callers that
// depend on the order use one of the sorted forms.
std::vector<std::string> VTAppDelegate::selectedSites() const {
    std::vector<std::string> names;
    for (const QModelIndex& index : ui_->tableView->selectionModel()->selectedRows(kNameColumn))
        names.push_back(index.data(kSiteNameRole).toString().toStdString());
    return names;
}

void VTAppDelegate::tableViewSelectionDidChange() {
    // While the wizard is open pSiteParams holds its new profile, and loading a selected site here
    // would replace it. The buttons catch up when endWizardSheet clears the flag and reloads.
    if (m_bInSiteWizard) return;
    using Selection = VTSiteListRules::Selection;
    const std::vector<std::string> selected = selectedSites();
    selectedMounted_ = false;
    // Only a single selection loads a profile. With none or several, pSiteParams keeps its earlier
    // value, so selection_ tells what is selected and pSiteParams does not.
    if (selected.empty()) {
        selection_ = Selection::None;
    } else if (selected.size() > 1) {
        selection_ = Selection::Several;
    } else if (!loadSelectedProfile(selected.front())) {
        selection_ = Selection::OneNotLoaded;
    } else {
        // The mount state is read once here and kept; a later mount or unmount shows in the
        // buttons only after this handler has run again.
        selectedMounted_ = pSiteParams->isMounted();
        selection_ = VTSiteListRules::awaitsSignIn(*pSiteParams) ? Selection::OneAwaitingSignIn : Selection::One;
        if (selection_ == Selection::OneAwaitingSignIn) {
            pendingReauth_ = selected.front();
            reauthTimer_->start();
        }
    }
    updateButtonStates();
}

bool VTAppDelegate::loadSelectedProfile(const std::string& name) {
    // A failed load leaves pSiteParams null instead of keeping the previous site, so no later step
    // works on the wrong profile.
    pSiteParams = VTSiteParams::initFromFile(name);
    return pSiteParams != nullptr;
}

void VTAppDelegate::updateButtonStates() {
    // The rules for selection, mount state and lock come first; the hook checks that follow can
    // only switch a button off, never on.
    VTSiteListRules::Buttons b = VTSiteListRules::buttonStates(selection_, selectedMounted_, interfaceLocked_);
    // Deleting is the list's own; the other site commands need their hook.
    if (!hooks_.command && !hooks_.profilePanels) b.exportSite = false;
    if (!hooks_.command && !hooks_.settingsSheet) b.edit = false;
    if (!hooks_.command && !hooks_.diagnostics) b.diagnostics = false;
    if (!hooks_.command && !hooks_.siteWizard) b.add = false;
    if (!hooks_.command && !hooks_.mountSites) b.connect = b.disconnect = false;
    ui_->addSiteButton->setEnabled(b.add);
    ui_->delSiteButton->setEnabled(b.del);
    ui_->editSiteButton->setEnabled(b.edit);
    ui_->exportSiteButton->setEnabled(b.exportSite);
    ui_->diagSiteButton->setEnabled(b.diagnostics);
    ui_->btnMount->setEnabled(b.connect);
    ui_->btnUnmount->setEnabled(b.disconnect);
    ui_->spacerButton->setEnabled(false);
    ui_->importSiteButton->setEnabled(b.import);
    // The menu's import stays available in every state, even when the import button is off.
    ui_->actionImport->setEnabled(true);
    // A first start shows what to do instead of an empty list.
    const bool empty = sites_->rowCount() == 0;
    ui_->tableView->setVisible(!empty);
    ui_->emptyListLabel->setVisible(empty);
    ui_->emptyListLabel->setText(
        localized(hooks_.command || hooks_.siteWizard ? "No sites yet. Add a site, or import a profile that someone exported for you."
                                 : "No sites yet. Import a profile that someone exported for you."));
}

bool VTAppDelegate::openFile(const QString& path) {
    return VTFileHandover::openFile(path.toStdString(), [this] {
        // The import panel runs its own event loop until it is closed. Starting it from a timer
        // lets the call that delivered the file return first, and a timer that finds no file
        // waiting does nothing.
        QTimer::singleShot(250, this, [this] {
            if (VTFileHandover::pendingProfileFile()) importSiteAction();
        });
    });
}

void VTAppDelegate::openFiles(const QStringList& paths) {
    for (const QString& path : paths) openFile(path);
}

// showNormal brings back a hidden window as well as a minimised one, the two states in which a
// close request can leave it.
void VTAppDelegate::applicationShouldHandleReopen() {
    window_->showNormal();
    window_->raise();
    window_->activateWindow();
}

void VTAppDelegate::commandHook(Command command) {
    if (hooks_.command) hooks_.command(command);
}

void VTAppDelegate::addSiteAction() {
    // A fresh profile replaces the one loaded by the selection. The wizard is opened on this
    // object, and onWizardOAuth reads the server type from it.
    pSiteParams = std::make_shared<VTSiteParams>();
    if (!hooks_.siteWizard) {
        commandHook(Command::Add);
        return;
    }
    if (!wizard_) {
        VTSiteWizard::Hooks hooks;
        hooks.closed = [this] { endWizardSheet(); };
        hooks.signIn = [this] { onWizardOAuth(); };
        // Set only when the settings sheet exists, as are the test and connect callbacks below
        // only with a mount controller; otherwise the wizard receives an empty function.
        if (hooks_.settingsSheet) hooks.advanced = [this] { onWizardAdvancedSettings(true); };
        if (mounting_) {
            hooks.test = [this](VTSiteParams& stored) { mounting_->testConnection(stored, {}); };
            hooks.connectNow = [this](const std::string& name) {
                // The attempt can finish after the delegate is gone; the guarded pointer is null
                // by then and the reload is skipped.
                QPointer<VTAppDelegate> self = this;
                mounting_->connectSites({name}, [self] {
                    if (self) self->loadSiteProfiles();
                });
            };
        }
        wizard_ = std::make_unique<VTSiteWizard>(window_, std::move(hooks));
    }
    // Set before the wizard opens, so that no selection change in the meantime can replace its
    // profile.
    m_bInSiteWizard = true;
    wizard_->open(pSiteParams);
}

// One sign-in controller serves both the wizard and the settings sheet, each call passing its own
// fields and window.
VTCloudSignInController* VTAppDelegate::cloudSignIn() {
    if (!signIn_) signIn_ = std::make_unique<VTCloudSignInController>();
    return signIn_.get();
}

void VTAppDelegate::onWizardOAuth() {
    // The server type comes from pSiteParams and the fields from the wizard, so both must exist.
    if (!wizard_ || !pSiteParams) return;
    VTCloudSignInController::Page page;
    page.user = wizard_->strWizUsername;
    page.password = wizard_->strWizPassword;
    // A sign-in can outlast the wizard, and the guarded pointer keeps a late button update from
    // reaching a deleted object.
    QPointer<VTSiteWizard> wizard = wizard_.get();
    page.updateButtons = [wizard] {
        if (wizard) wizard->wizardUpdateButtonStates();
    };
    // The host name is read from the field as typed, without surrounding spaces, because the
    // profile may not hold it yet.
    cloudSignIn()->onWizardOAuth(pSiteParams->GetServerType(), wizard_->strWizHostName->text().trimmed().toStdString(),
                           wizard_->theSheet, page);
}

// True only when the profile was written. A declined replacement counts as false here, whereas the
// settings sheet's save hook accepts it as a reason to close.
bool VTAppDelegate::saveExistingSiteProfile() {
    return pSiteParams && VTSiteWizardRules::saveExistingSiteProfile(*pSiteParams) == VTSiteWizardRules::SaveOutcome::Saved;
}

void VTAppDelegate::endWizardSheet() {
    // Must come before the reload: with the flag still set, the selection handler would return
    // early and leave the buttons and the empty-list label as they were.
    m_bInSiteWizard = false;
    ui_->tableView->clearSelection();
    loadSiteProfiles();
}

void VTAppDelegate::diagSiteAction() {
    if (!hooks_.diagnostics) {
        commandHook(Command::Diagnostics);
        return;
    }
    const std::vector<std::string> selected = selectedSites();
    // Diagnostics work on exactly one site; none or several selected does nothing.
    if (selected.size() != 1) return;
    if (!diag_) {
        VTDiagWizard::Hooks hooks;
        hooks.closed = [this] { endDiagSheet(); };
        diag_ = std::make_unique<VTDiagWizard>(window_, std::move(hooks));
        if (mounting_) {
            // Set once, together with the wizard, and kept for later openings. Mount status texts
            // reach the wizard through a guarded pointer, so they are dropped once it is gone.
            QPointer<VTDiagWizard> diag = diag_.get();
            mounting_->setStatusObserver([diag](const std::string& text) {
                if (diag) diag->inetStatusMessage(text);
            });
        }
    }
    diag_->diagSiteAction(selected.front());
}

void VTAppDelegate::endDiagSheet() {
    ui_->tableView->clearSelection();
    loadSiteProfiles();
}

void VTAppDelegate::delSiteAction() {
    if (VTUTIL_Question(VTUTIL_LoadString("Delete the selected site profile(s)?").c_str())) {
        QModelIndexList rows = ui_->tableView->selectionModel()->selectedRows(kNameColumn);
        // Rows are removed from the bottom up, so a removal does not shift those still to go. With
        // rows 1 and 3 selected, removing 1 first would turn 3 into 2.
        std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() > b.row(); });
        // Plain row numbers are kept because a QModelIndex must not be used after the model has
        // changed.
        std::vector<int> doomed;
        for (const QModelIndex& index : rows) doomed.push_back(index.row());
        for (int row : doomed) {
            const std::string name = sites_->index(row, kNameColumn).data(kSiteNameRole).toString().toStdString();
            // A mounted site stays mounted; its cache folder stays with what it holds.
            if (VTSiteParams::deleteSiteProfile(name)) {
                sites_->removeRow(row);
            } else {
                // Turned into text at once, since the calls below could change errno.
                const std::string reason = std::strerror(errno);
                VTUTIL_DisplayMessage(VTUTIL_LoadString("Could not delete the site profile %@: %@").c_str(), name,
                                      reason);
            }
        }
    }
    // Runs after a No as well, so the selection is cleared whatever the answer.
    ui_->tableView->clearSelection();
    // If the deleted rows took the whole selection with them, clearSelection sends no signal. The
    // direct call still refreshes the buttons and the empty-list label.
    tableViewSelectionDidChange();
}

void VTAppDelegate::editSiteAction() {
    const std::vector<std::string> selected = selectedSites();
    if (selected.size() != 1) return;
    // Loaded again although the selection already did so: a cancelled sheet can leave changed
    // values in the old object, and the next edit must start from the saved profile.
    if (!loadSelectedProfile(selected.front())) {
        VTUTIL_DisplayMessage(VTUTIL_LoadString("could not load profile %@").c_str(), selected.front());
        return;
    }
    if (hooks_.settingsSheet)
        onWizardAdvancedSettings(false);
    else
        commandHook(Command::Edit);
}

void VTAppDelegate::onWizardAdvancedSettings(bool fromWizard) {
    // Opening from the wizard needs the wizard as well, because it supplies both the parent window
    // and the profile.
    if (!pSiteParams || (fromWizard && !wizard_)) return;
    // One sheet serves both modes. Its callbacks are set only once, so they must not depend on the
    // mode of the first opening; the closing one asks for the mode when it runs.
    if (!settings_) {
        VTAdvancedSettings::Hooks hooks;
        if (mounting_) hooks.test = [this](VTSiteParams& stored) { mounting_->testConnection(stored, {}); };
        // The sign-in gets the fields of the page that asked and the sheet as its window, and
        // takes the server type from that page's own profile.
        hooks.signIn = [this](VTAdvViewController& page, QWidget* sheet) {
            VTCloudSignInController::Page fields;
            fields.user = page.strAdvUsername;
            fields.password = page.strAdvPassword;
            cloudSignIn()->onWizardOAuth(page.pSiteParams->GetServerType(),
                                         page.strAdvHostName->text().trimmed().toStdString(), sheet, fields);
        };
        hooks.save = [](VTSiteParams& edited) {
            using Outcome = VTSiteWizardRules::SaveOutcome;
            const Outcome outcome = VTSiteWizardRules::saveExistingSiteProfile(edited);
            // A declined replacement closes the sheet; a refused or failed save keeps the
            // edits on it.
            return outcome == Outcome::Saved || outcome == Outcome::Declined;
        };
        hooks.closed = [this] {
            // In wizard mode the new site is not saved by this sheet, and endWizardSheet reloads
            // the list later.
            if (settings_->mode() == VTAdvancedSettings::Mode::Edit) loadSiteProfiles();
        };
        settings_ = std::make_unique<VTAdvancedSettings>(std::move(hooks));
    }
    // The wizard passes its own window and profile; from the list it is the main window and the
    // profile that editSiteAction has just loaded.
    if (fromWizard)
        settings_->onWizardAdvancedSettings(wizard_->theSheet, wizard_->profile(), VTAdvancedSettings::Mode::Wizard);
    else
        settings_->onWizardAdvancedSettings(window_, pSiteParams, VTAdvancedSettings::Mode::Edit);
}

std::vector<std::string> VTAppDelegate::selectedSitesLastFirst() const {
    QModelIndexList rows = ui_->tableView->selectionModel()->selectedRows(kNameColumn);
    // Sorts by falling row number, so a selection of rows 0, 2 and 5 gives the names of 5, 2 and
    // 0.
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() > b.row(); });
    std::vector<std::string> names;
    for (const QModelIndex& index : rows) names.push_back(index.data(kSiteNameRole).toString().toStdString());
    return names;
}

void VTAppDelegate::disconnectAction() {
    if (!mounting_) {
        commandHook(Command::Disconnect);
        return;
    }
    VTMountController::disconnectSites(selectedSitesLastFirst());
    // Disconnecting does not change the selection and so sends no signal; the call reads the mount
    // state of a single selected site again.
    tableViewSelectionDidChange();
}

void VTAppDelegate::connectAction() {
    if (mounting_) {
        // The names are read here, on the interface thread; the worker loads its own
        // profile of each.
        const std::vector<std::string> names = selectedSitesLastFirst();
        // With nothing selected no attempt is started.
        if (names.empty()) return;
        QPointer<VTAppDelegate> self = this;
        mounting_->connectSites(names, [self] {
            if (self) self->loadSiteProfiles();
        });
        return;
    }
    // Without a mount controller the command hook receives no site name, so exactly one site must
    // be selected and its profile must be in pSiteParams.
    const std::vector<std::string> selected = selectedSites();
    if (selected.size() != 1) return;
    if (!pSiteParams || selection_ == VTSiteListRules::Selection::OneNotLoaded) {
        VTUTIL_DisplayMessage(VTUTIL_LoadString("could not load profile %@").c_str(), selected.front());
        return;
    }
    commandHook(Command::Connect);
}

void VTAppDelegate::reauthSite() {
    // Without a loaded profile the site counts as not cloud and gets the plain log-in text.
    const bool cloud = pSiteParams && VTSiteListRules::isCloudSite(*pSiteParams);
    VTUTIL_DisplayMessage(VTUTIL_LoadString(cloud ? "VTSTR_REAUTH_INSTRUCTIONS" : "VTSTR_RELOG_INSTRUCTIONS").c_str());
    // Reads the selection and loads the profile anew, so it does not depend on what the message
    // left selected.
    editSiteAction();
}

void VTAppDelegate::importSiteAction() {
    // No waiting file becomes an empty path, which makes the import panel start in the home
    // folder.
    std::optional<std::string> pending = VTFileHandover::takePendingProfileFile();
    if (hooks_.profilePanels)
        runImportPanel(pending.value_or(std::string()));
    else if (hooks_.importPanel)
        hooks_.importPanel(pending.value_or(std::string()));
}

std::vector<std::string> VTAppDelegate::selectedSitesInRowOrder() const {
    // Turns the bottom-up list round: names from rows 4, 2 and 0 come out as 0, 2 and 4.
    std::vector<std::string> names = selectedSitesLastFirst();
    std::reverse(names.begin(), names.end());
    return names;
}

namespace {

// Opens a profile panel as a sheet on the window and answers whether it was accepted.
bool runPanel(VTProfileFileDialog& panel, VTProfileFileDialog*& current) {
    panel.setWindowModality(Qt::WindowModal);
    panel.setLabelText(QFileDialog::Reject, localized("Cancel"));
    // The panel is a local object of the caller, so the pointer is set only while exec runs and
    // cleared before the panel goes.
    current = &panel;
    const bool accepted = panel.exec() == QDialog::Accepted;
    current = nullptr;
    return accepted;
}

}  // namespace

void VTAppDelegate::exportSiteAction() {
    if (!hooks_.profilePanels) {
        commandHook(Command::Export);
        return;
    }
    const std::vector<std::string> names = selectedSitesInRowOrder();
    if (names.empty()) return;
    auto* view = new VTProfileExportViewController();
    VTProfileFileDialog panel(window_, view, [this](VTProfileFileDialog& p) { return panelValidateURL(p); });
    panel.setWindowTitle(localized("Export"));
    panel.setLabelText(QFileDialog::Accept, localized("Export"));
    panel.setDirectory(QString::fromStdString(VTUTIL_HomeFolder()));
    // Two or more sites go into a chosen folder under generated file names. A single site goes to
    // one file, whose suggested name the user can change.
    const bool toFolder = names.size() >= 2;
    if (toFolder) {
        panel.setFileMode(QFileDialog::Directory);
        panel.setOption(QFileDialog::ShowDirsOnly, true);
        panel.setLabelText(QFileDialog::FileName, localized("Export To:"));
    } else {
        panel.setAcceptMode(QFileDialog::AcceptSave);
        panel.setFileMode(QFileDialog::AnyFile);
        panel.setNameFilter(localized("Site profiles") + " (*.vtsp)");
        panel.setDefaultSuffix("vtsp");
        panel.setLabelText(QFileDialog::FileName, localized("Export As:"));
        panel.selectFile(QString::fromStdString(VTProfileExport::fileNameForSite(names.front())));
    }
    if (!runPanel(panel, profilePanel_)) return;

    // The password is copied and both fields are cleared before any file is written, so the
    // controls do not hold it during the export.
    const std::string password = view->exportProfilePassword->text().toStdString();
    const bool asTemplate = view->asTemplate();
    view->exportProfilePassword->clear();
    view->exportProfileConfirmPassword->clear();
    const std::string chosen = panel.chosenPath().toStdString();
    if (!toFolder) {
        VTProfileExport::exportSite(names.front(), chosen, password, asTemplate);
        return;
    }
    // All files share one password and one template choice. For a folder /tmp/out each path is
    // that folder, a slash and the file name made for the site.
    for (const std::string& name : names)
        VTProfileExport::exportSite(name, VTUTIL_AddSlash(chosen) + VTProfileExport::fileNameForSite(name), password,
                                    asTemplate);
}

void VTAppDelegate::runImportPanel(const std::string& path) {
    auto* view = new VTProfileImportViewController();
    VTProfileFileDialog panel(window_, view, [this](VTProfileFileDialog& p) { return panelValidateURL(p); });
    panel.setWindowTitle(localized("Import Profile"));
    panel.setLabelText(QFileDialog::Accept, localized("Import"));
    panel.setAcceptMode(QFileDialog::AcceptOpen);
    panel.setFileMode(QFileDialog::ExistingFile);
    panel.setNameFilter(localized("Site profiles") + " (*.vtsp)");
    // A file handed over is only preselected: the user still confirms it and can type its password
    // first.
    if (path.empty()) {
        panel.setDirectory(QString::fromStdString(VTUTIL_HomeFolder()));
    } else {
        const QFileInfo file(QString::fromStdString(path));
        panel.setDirectory(file.absolutePath());
        panel.selectFile(file.fileName());
    }
    if (!runPanel(panel, profilePanel_)) return;
    const std::string chosen = panel.chosenPath().toStdString();
    const std::string password = view->profilePassword->text().toStdString();
    // Cleared before the import starts; the copy above is the one used.
    view->profilePassword->clear();
    VTProfileImport::importSite(chosen, password, true);
}

// Answers whether the panel may accept its choice. The type of the accessory view tells import
// from export, and a panel with neither view is accepted unchecked.
bool VTAppDelegate::panelValidateURL(VTProfileFileDialog& panel) {
    if (auto* view = qobject_cast<VTProfileImportViewController*>(panel.accessory())) {
        using Check = VTProfileImport::PanelCheck;
        const Check check = VTProfileImport::checkImportPanel(panel.chosenPath().toStdString(),
                                                              view->profilePassword->text().toStdString());
        // An empty text removes the error left by an earlier try. Only a required password is
        // reported inside the panel; a failed import gets its own message.
        view->showError(check == Check::PasswordRequired ? "Password Required" : QString());
        if (check == Check::ImportFailed) VTProfileImport::showImportFailed();
        return check == Check::Accept;
    }
    auto* view = qobject_cast<VTProfileExportViewController*>(panel.accessory());
    if (!view) return true;
    std::optional<std::string> refusal = VTProfileExport::checkExportPanel(
        view->exportProfilePassword->text().toStdString(), view->exportProfileConfirmPassword->text().toStdString(),
        view->asTemplate());
    // Shows the reason for a refusal, or clears the previous one when the check passes.
    view->showError(refusal ? QString::fromStdString(*refusal) : QString());
    return !refusal;
}

void VTAppDelegate::onOpenLogsFolder() {
    const std::string folder = VTSystemParams::GetUserLogsPath() + "/" + VTSystemParams::GetCompanyNameShort();
    // The folder may not exist before the first log is written, so it is created before it is
    // shown.
    VTUTIL_CreatePath(folder);
    VTWorkspace::shared()->revealFolder(folder);
}

void VTAppDelegate::helpIntercept() {
    // The help comes from the English resource folder whatever the interface language is.
    VTWorkspace::shared()->openFile(resourcePath() + "/en.lproj/Vantora Help/index.html");
}

void VTAppDelegate::onINeedTechnicalSupport() {
    if (std::optional<std::string> url = VTSystemParams::GetProductSupportURL()) VTWorkspace::openWebURL(*url);
}

void VTAppDelegate::applicationQuit() {
    // Quit ends the application whatever closing the window does; connected sites stay
    // connected, served by their helpers. The window's close on the way out is let through.
    quitting_ = true;
    QCoreApplication::exit(0);
}

bool VTAppDelegate::eventFilter(QObject* watched, QEvent* event) {
    // Only a close request to the main window is handled here; all other events take the normal
    // path.
    if (watched != window_ || event->type() != QEvent::Close) return QObject::eventFilter(watched, event);
    // False lets the event through to the window, so a quit under way is not turned into hiding.
    if (quitting_) return false;
    if (VTSystemParams::GetCloseQuitsApp()) {
        // The preferences window goes first. Quitting leaves mounted volumes mounted:
        // their helpers serve them on.
        prefsController_.reset();
        // Quitting is left to the event loop, so the current close event is finished first.
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        return false;
    }
    // Both halves are needed: ignoring the event tells Qt that the window stays, and returning
    // true keeps it from the window's own close handling.
    event->ignore();
    if (statusItem_ && statusItem_->isVisible())
        window_->hide();
    else
        window_->showMinimized();
    return true;
}
