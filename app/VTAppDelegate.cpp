#include "VTAppDelegate.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QIcon>
#include <QItemSelectionModel>
#include <QMainWindow>
#include <QMenu>
#include <QStandardItemModel>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <exception>

#include "VTFileHandover.h"
#include "VTOSXFUSE.h"
#include "VTProfileImport.h"
#include "VTSiteParams.h"
#include "VTSystemParams.h"
#include "VTUtil.h"
#include "VTViewLocalizer.h"
#include "VTWorkspace.h"
#include "platform/foundation/Bundle.h"
#include "ui_VTMainWindow.h"

namespace {

QString localized(const char* key) { return QString::fromStdString(VTUTIL_LoadString(key)); }

// One start-up step: an unexpected failure is logged and the next step still runs.
template <typename Step>
void guardedStep(const char* method, int line, Step step) {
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

VTAppDelegate::Hooks VTAppDelegate::defaultHooks() {
    Hooks hooks;
    hooks.loadSiteProfiles = [] {
        std::vector<std::string> names;
        if (auto sites = VTSiteParams::enumSiteProfiles())
            for (const auto& site : *sites) names.push_back(site->strSiteName);
        return names;
    };
    hooks.isMounted = [](const std::string& name) {
        std::shared_ptr<VTSiteParams> site = VTSiteParams::initFromFile(name);
        return site && site->isMounted();
    };
    hooks.importPanel = [](const std::string& path) {
        std::string file = path;
        if (file.empty()) {
            file = QFileDialog::getOpenFileName(QApplication::activeWindow(), localized("Import Profile"), QString(),
                                                localized("Site profiles") + " (*.vtsp)")
                       .toStdString();
            if (file.empty()) return;
        }
        VTProfileImport::importSite(file, "", true);
    };
    // The site commands come with the parts of the application that carry them out;
    // until then their buttons stay off.
    return hooks;
}

VTAppDelegate::VTAppDelegate(Hooks hooks, QObject* parent)
    : QObject(parent), hooks_(std::move(hooks)), ui_(std::make_unique<Ui::VTMainWindow>()) {
    window_ = new QMainWindow();
    window_->setAttribute(Qt::WA_DeleteOnClose, false);
    ui_->setupUi(window_);
    window_->installEventFilter(this);

    statusMenu_ = new QMenu(QString::fromStdString(VTSystemParams::GetProductNameShort()), window_);
    statusMenu_->addAction(ui_->actionShow);
    statusMenu_->addSeparator();
    statusMenu_->addActions({ui_->actionHelp, ui_->actionOpenLogs, ui_->actionSupport});
    statusMenu_->addSeparator();
    statusMenu_->addAction(ui_->actionQuit);

    sites_ = new QStandardItemModel(0, 1, this);
    ui_->tableView->setModel(sites_);
    connect(ui_->tableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { updateButtonStates(); });

    auto command = [this](Command c) {
        return [this, c] {
            if (hooks_.command) hooks_.command(c);
        };
    };
    connect(ui_->addSiteButton, &QPushButton::clicked, this, command(Command::Add));
    connect(ui_->delSiteButton, &QPushButton::clicked, this, command(Command::Delete));
    connect(ui_->editSiteButton, &QPushButton::clicked, this, command(Command::Edit));
    connect(ui_->diagSiteButton, &QPushButton::clicked, this, command(Command::Diagnostics));
    connect(ui_->exportSiteButton, &QPushButton::clicked, this, command(Command::Export));
    connect(ui_->btnMount, &QPushButton::clicked, this, command(Command::Connect));
    connect(ui_->btnUnmount, &QPushButton::clicked, this, command(Command::Disconnect));
    connect(ui_->importSiteButton, &QPushButton::clicked, this, [this] { importSiteAction(); });
    connect(ui_->actionImport, &QAction::triggered, this, [this] { importSiteAction(); });
    connect(ui_->actionQuit, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    connect(ui_->actionHelp, &QAction::triggered, this, [this] { helpIntercept(); });
    connect(ui_->actionOpenLogs, &QAction::triggered, this, [this] { onOpenLogsFolder(); });
    connect(ui_->actionSupport, &QAction::triggered, this, [this] { onINeedTechnicalSupport(); });
    connect(ui_->actionShow, &QAction::triggered, this, [this] { applicationShouldHandleReopen(); });

    awakeFromNib();
}

VTAppDelegate::~VTAppDelegate() {
    delete statusItem_;
    delete window_;
}

QMenu* VTAppDelegate::statusMenu() const { return statusMenu_; }

void VTAppDelegate::awakeFromNib() {
    window_->setWindowTitle(QString::fromStdString(VTSystemParams::GetProductNameLong()));
    VTViewLocalizer::fixupMenu(ui_->mainMenu);
    VTViewLocalizer::fixupMenu(statusMenu_);
    VTViewLocalizer::LocalizeViewTree(ui_->centralWidget);
    ui_->actionSupport->setEnabled(VTSystemParams::GetProductSupportURL().has_value());

    const QString iconPath = QString::fromStdString(resourcePath() + "/vttrayicon.png");
    window_->setWindowIcon(QIcon(iconPath));
    if (!statusItem_ && QSystemTrayIcon::isSystemTrayAvailable()) {
        statusItem_ = new QSystemTrayIcon(QIcon(iconPath));
        statusItem_->setContextMenu(statusMenu_);
        statusItem_->setToolTip(QString::fromStdString(VTSystemParams::GetProductNameLong()));
        connect(statusItem_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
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
    bool lock = false;
    guardedStep(__func__, __LINE__, [&] { m_bInSiteWizard = false; });
    guardedStep(__func__, __LINE__, [&] { lock = checkFuse(); });
    guardedStep(__func__, __LINE__, [&] { loadSiteList(); });
    // The lock and the launch flag hold whatever the steps above did.
    setInterfaceLocked(lock || interfaceLocked_);
    VTFileHandover::setLaunchFinished(true);
    if (VTFileHandover::pendingProfileFile())
        QTimer::singleShot(250, this, [this] {
            if (VTFileHandover::pendingProfileFile()) importSiteAction();
        });
    guardedStep(__func__, __LINE__, [&] { setToolTips(); });
}

bool VTAppDelegate::checkFuse() {
    if (!VTOSXFUSE::IsOSXFuseInstalled()) {
        // Without an installer to start, the check's answer stands either way.
        if (VTOSXFUSE::AskToInstallOSXFuse()) return !VTOSXFUSE::LaunchOSXFuseInstaller();
        return true;
    }
    if (!VTOSXFUSE::IsOSXFuseGoodVersion()) return !VTOSXFUSE::AskToUpdateOSXFuse();
    return false;
}

void VTAppDelegate::loadSiteList() {
    sites_->removeRows(0, sites_->rowCount());
    std::vector<std::string> names = hooks_.loadSiteProfiles ? hooks_.loadSiteProfiles() : std::vector<std::string>();
    for (const std::string& name : names) {
        auto* item = new QStandardItem(QString::fromStdString(name));
        item->setEditable(false);
        sites_->appendRow(item);
    }
    updateButtonStates();
}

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

std::vector<std::string> VTAppDelegate::selectedSites() const {
    std::vector<std::string> names;
    for (const QModelIndex& index : ui_->tableView->selectionModel()->selectedRows())
        names.push_back(index.data().toString().toStdString());
    return names;
}

void VTAppDelegate::updateButtonStates() {
    const std::vector<std::string> selected = selectedSites();
    const size_t n = selected.size();
    bool mounted = false;
    if (n == 1 && hooks_.isMounted) mounted = hooks_.isMounted(selected.front());
    const bool on = !interfaceLocked_ && hooks_.command != nullptr;
    ui_->addSiteButton->setEnabled(on);
    ui_->delSiteButton->setEnabled(on && n >= 1);
    ui_->editSiteButton->setEnabled(on && n == 1);
    ui_->exportSiteButton->setEnabled(on && n >= 1);
    ui_->diagSiteButton->setEnabled(on && n == 1);
    ui_->btnMount->setEnabled(on && n == 1 && !mounted);
    ui_->btnUnmount->setEnabled(on && n == 1 && mounted);
    ui_->spacerButton->setEnabled(false);
    ui_->importSiteButton->setEnabled(n == 0);
    ui_->actionImport->setEnabled(true);
    // A first start shows what to do instead of an empty list.
    const bool empty = sites_->rowCount() == 0;
    ui_->tableView->setVisible(!empty);
    ui_->emptyListLabel->setVisible(empty);
    ui_->emptyListLabel->setText(
        localized(hooks_.command ? "No sites yet. Add a site, or import a profile that someone exported for you."
                                 : "No sites yet. Import a profile that someone exported for you."));
}

bool VTAppDelegate::openFile(const QString& path) {
    return VTFileHandover::openFile(path.toStdString(), [this] {
        QTimer::singleShot(250, this, [this] {
            if (VTFileHandover::pendingProfileFile()) importSiteAction();
        });
    });
}

void VTAppDelegate::openFiles(const QStringList& paths) {
    for (const QString& path : paths) openFile(path);
}

void VTAppDelegate::applicationShouldHandleReopen() {
    window_->showNormal();
    window_->raise();
    window_->activateWindow();
}

void VTAppDelegate::importSiteAction() {
    std::optional<std::string> pending = VTFileHandover::takePendingProfileFile();
    if (hooks_.importPanel) hooks_.importPanel(pending.value_or(std::string()));
}

void VTAppDelegate::onOpenLogsFolder() {
    const std::string folder = VTSystemParams::GetUserLogsPath() + "/" + VTSystemParams::GetCompanyNameShort();
    VTUTIL_CreatePath(folder);
    VTWorkspace::shared()->revealFolder(folder);
}

void VTAppDelegate::helpIntercept() {
    VTWorkspace::shared()->openFile(resourcePath() + "/en.lproj/Vantora Help/index.html");
}

void VTAppDelegate::onINeedTechnicalSupport() {
    if (std::optional<std::string> url = VTSystemParams::GetProductSupportURL()) VTWorkspace::openWebURL(*url);
}

bool VTAppDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_ || event->type() != QEvent::Close) return QObject::eventFilter(watched, event);
    if (VTSystemParams::GetCloseQuitsApp()) {
        // Quitting leaves mounted volumes mounted: their helpers serve them on.
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        return false;
    }
    event->ignore();
    if (statusItem_ && statusItem_->isVisible())
        window_->hide();
    else
        window_->showMinimized();
    return true;
}
