/*
 * Builds a fixed-size settings window whose centre swaps between panes, and keeps its controls in
 * step with the stored settings. A change by the user passes through guarded to an onChange
 * method, which writes the setting at once. refreshControls works the other way and reads the
 * settings into the controls, with refreshing_ set so that the resulting signals are not taken for
 * the user's. The constructor's order matters: the interface file is loaded first, then come the
 * settings and the update runner, and awakeFromNib wires everything, fills the controls and shows
 * the first pane. An update check started here ends in a callback that refreshes the controls and
 * then reports the result.
 */
#include "VTPrefsController.h"

#include <QAction>
#include <QActionGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QMainWindow>
#include <QPushButton>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <exception>
#include <filesystem>

#include "VTAutostart.h"
#include "VTErrorHandler.h"
#include "VTSystemParams.h"
#include "VTUpdateRunner.h"
#include "VTUtil.h"
#include "VTViewLocalizer.h"
#include "VTWorkspace.h"
#include "platform/foundation/Format.h"
#include "ui_VTPreferences.h"

namespace {

QString localized(const char* key) { return QString::fromStdString(VTUTIL_LoadString(key)); }

// The looked-up text is itself the format string, so a translation decides where each argument
// appears.
template <typename... Args>
QString localizedFormat(const char* key, const Args&... args) {
    return QString::fromStdString(platform::format(VTUTIL_LoadString(key), args...));
}

// The items of the toolbar: identifier, label key, theme icon and the style's stand-in.
struct Item {
    const char* identifier;
    const char* label;
    const char* theme;
    QStyle::StandardPixmap fallback;
};
// The order is shared with prefsViews(): paneFor pairs an identifier with a pane by position
// alone. "Updates" stands at index 1 and so opens the second view, prefsCheckForUpdates. Adding or
// moving an item here needs the same change there.
const Item kItems[] = {
    {"General", "General", "preferences-system", QStyle::SP_ComputerIcon},
    {"Updates", "Updates", "system-software-update", QStyle::SP_BrowserReload},
    {"Logging", "Logging", "text-x-generic", QStyle::SP_FileDialogDetailedView},
};

// A theme that lacks the icon gives a null one, and a button would then show text only; the
// style's standard icon takes its place.
QIcon itemIcon(const Item& item, const QStyle* style) {
    QIcon icon = QIcon::fromTheme(item.theme);
    return icon.isNull() ? style->standardIcon(item.fallback) : icon;
}

}  // namespace

VTPrefsController::VTPrefsController(std::function<void()> help, QObject* parent)
    : QObject(parent), help_(std::move(help)), ui_(std::make_unique<Ui::VTPreferences>()) {
    // The window has no parent, so the destructor has to delete it.
    window_ = new QMainWindow();
    // Closing only hides the window. The pointers in ui_ and window_ stay valid, and the same
    // window can be shown again.
    window_->setAttribute(Qt::WA_DeleteOnClose, false);
    window_->setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    ui_->setupUi(window_);
    window_->installEventFilter(this);
    // The settings file exists from here on with its initial values, so that every box
    // shows what the application does and no change elsewhere alters it.
    VTSystemParams();
    // The controls are refreshed before the result is shown, because showUpdateResult can ask a
    // question and wait for the answer. Passing true marks the check as the user's own, so
    // outcomes other than a newer version are told as well.
    updates_ = new VTUpdateRunner(
        [this](const VTUpdateCheck::Result& result) {
            refreshControls();
            showUpdateResult(result, true);
        },
        this);
    awakeFromNib();
}

VTPrefsController::~VTPrefsController() {
    delete updates_;  // stops a check before the window goes
    // checkingForUpdates tests this pointer, so a refresh set off while the window is torn down
    // finds no runner instead of a deleted one.
    updates_ = nullptr;
    // Takes the toolbar, the panes and emptyView_ along as its children. ui_ only points at such
    // widgets and is released afterwards with the other members.
    delete window_;
}

// Runs once, after setupUi has made the widgets. Texts are localised before the panes are
// measured, the panes are measured before one is shown, and the lists are filled before their
// signals are connected.
void VTPrefsController::awakeFromNib() {
    toolbar_ = new QToolBar(window_);
    toolbar_->setObjectName("Preferences");
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    // This action would let the user hide the toolbar, and with it the way to the other panes.
    toolbar_->toggleViewAction()->setEnabled(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar_->setIconSize(QSize(32, 32));
    window_->setContextMenuPolicy(Qt::PreventContextMenu);  // the toolbar cannot be customised
    // The title in the interface file is a key, used here to look up the text that replaces it.
    window_->setWindowTitle(localized(window_->windowTitle().toUtf8().constData()));
    window_->addToolBar(Qt::TopToolBarArea, toolbar_);

    items_ = new QActionGroup(this);
    items_->setExclusive(true);
    for (const QString& identifier : toolbarAllowedItemIdentifiers()) {
        const Item& item = kItems[toolbarAllowedItemIdentifiers().indexOf(identifier)];
        auto* action = new QAction(itemIcon(item, window_->style()), localized(item.label), items_);
        action->setObjectName(identifier);
        action->setCheckable(true);
        // triggered comes from the user's choice and not from setChecked, so onChangedView can
        // tick the item without calling itself again.
        connect(action, &QAction::triggered, this, [this, identifier] { onChangedView(identifier); });
        toolbar_->addAction(action);
    }
    // An expanding empty widget takes up the free width and pushes the help button to the far end
    // of the toolbar.
    auto* spacer = new QWidget(toolbar_);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(spacer);
    btnHelp_ = new QToolButton(toolbar_);
    btnHelp_->setObjectName("btnHelp");
    btnHelp_->setIcon(QIcon::fromTheme("help-browser", window_->style()->standardIcon(QStyle::SP_DialogHelpButton)));
    btnHelp_->setText(localized("Help"));
    btnHelp_->setToolTip(localized("Help"));
    btnHelp_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    btnHelp_->setAutoRaise(true);
    toolbar_->addWidget(btnHelp_);

    // The texts behind the keys of the interface file, and the menus' items.
    VTViewLocalizer::LocalizeViewTree(ui_->paneHolder);
    // The position in the list is the stored value: index 0 is daily, 1 weekly and 2 monthly, and
    // onChangeCheckFrequency casts it straight to the enumeration. Adding the first item makes it
    // current and emits a signal, which writes nothing because no slot is connected yet.
    for (const char* key : {"Daily", "VTSTR_C4U_WEEKLY", "VTSTR_C4U_MONTHLY"})
        ui_->lbC4UFrequency->addItem(localized(key));
    // Here too the index is the setting itself, from 0 for Standard to 2 for Debug.
    for (const char* key : {"Standard", "Verbose", "Debug"}) ui_->lbLoggingLevel->addItem(localized(key));

    // Each pane keeps the size it has in the interface file, or more when its texts need it.
    for (QWidget* pane : prefsViews()) {
        // Width and height are compared separately: a pane of 400 by 200 with a hint of 430 by 180
        // is recorded as 430 by 200. The hint depends on the localised texts, so this has to
        // follow the localisation.
        prefsViewSizes_[pane] = pane->size().expandedTo(pane->sizeHint());
        pane->hide();
    }
    emptyView_ = new QWidget(window_);
    emptyView_->hide();
    // The holder leaves; the panes stay the window's children while they are not shown.
    QWidget* holder = window_->takeCentralWidget();
    // Deleting the holder would delete the panes with it while they are still its children, so
    // they move to the window first.
    for (QWidget* pane : prefsViews()) pane->setParent(window_);
    delete holder;

    // toggled also fires when refreshControls sets the box, hence the test of refreshing_ here and
    // in the handlers below. guarded runs its action before it returns, so capturing by reference
    // is enough.
    connect(ui_->checkRunAtStartup, &QCheckBox::toggled, this, [this](bool on) {
        if (!refreshing_) guarded("onChangeRunAtStartup", __LINE__, [&] { onChangeRunAtStartup(on); });
    });
    connect(ui_->checkCloseQuitsApp, &QCheckBox::toggled, this, [this](bool on) {
        if (!refreshing_) guarded("onChangeCloseQuitsApp", __LINE__, [&] { onChangeCloseQuitsApp(on); });
    });
    connect(ui_->checkLoggingEnabled, &QCheckBox::toggled, this, [this](bool on) {
        if (!refreshing_) guarded("onChangeLoggingEnabled", __LINE__, [&] { onChangeLoggingEnabled(on); });
    });
    // An index of -1 means that nothing is selected and is not a level to store; the frequency
    // list below is treated alike.
    connect(ui_->lbLoggingLevel, &QComboBox::currentIndexChanged, this, [this](int level) {
        if (!refreshing_ && level >= 0) guarded("onChangeLoggingLevel", __LINE__, [&] { onChangeLoggingLevel(level); });
    });
    connect(ui_->btnAutoCheckXX, &QCheckBox::toggled, this, [this](bool on) {
        if (!refreshing_) guarded("onChangeAutoCheck", __LINE__, [&] { onChangeAutoCheck(on); });
    });
    connect(ui_->lbC4UFrequency, &QComboBox::currentIndexChanged, this, [this](int f) {
        if (!refreshing_ && f >= 0) guarded("onChangeCheckFrequency", __LINE__, [&] { onChangeCheckFrequency(f); });
    });
    // clicked is not emitted when a refresh enables or disables a button, so the buttons need no
    // test of refreshing_.
    connect(ui_->btnViewLogfile, &QPushButton::clicked, this,
            [this] { guarded("onViewLogfile", __LINE__, [&] { onViewLogfile(); }); });
    connect(ui_->btnViewUpdateHistory, &QPushButton::clicked, this,
            [this] { guarded("onViewUpdateHistory", __LINE__, [&] { onViewUpdateHistory(); }); });
    connect(ui_->btnCheckForUpdates, &QPushButton::clicked, this,
            [this] { guarded("onCheckForUpdates", __LINE__, [&] { onCheckForUpdates(); }); });
    connect(btnHelp_, &QToolButton::clicked, this, [this] { guarded("onHelp", __LINE__, [&] { onHelp(); }); });

    refreshControls();
    // Comes last because it reads the recorded sizes and the toolbar items made above.
    onChangedView(toolbarAllowedItemIdentifiers().front());
}

QStringList VTPrefsController::toolbarAllowedItemIdentifiers() {
    QStringList identifiers;
    for (const Item& item : kItems) identifiers << item.identifier;
    return identifiers;
}

QAction* VTPrefsController::toolbarItem(const QString& identifier) const {
    for (QAction* action : items_->actions())
        if (action->objectName().compare(identifier, Qt::CaseInsensitive) == 0) return action;
    return nullptr;
}

QList<QWidget*> VTPrefsController::prefsViews() const {
    return {ui_->prefsGeneral, ui_->prefsCheckForUpdates, ui_->prefsLogging};
}

// Finds the position among the identifiers and returns the view at the same position: "logging"
// matches index 2 and gives prefsLogging. An unknown identifier gives null, which onChangedView
// takes as nothing to do.
QWidget* VTPrefsController::paneFor(const QString& identifier) const {
    const QStringList identifiers = toolbarAllowedItemIdentifiers();
    for (int i = 0; i < identifiers.size(); ++i)
        if (identifiers[i].compare(identifier, Qt::CaseInsensitive) == 0) return prefsViews()[i];
    return nullptr;
}

// Gives null when the centre holds no pane, as while emptyView_ stands in during a change of view.
QWidget* VTPrefsController::currentPane() const {
    QWidget* central = window_->centralWidget();
    return prefsViews().contains(central) ? central : nullptr;
}

// Swaps the centre in two steps, from the old pane to emptyView_ and from there to the new pane,
// and resizes the window in between, while neither pane is in the layout.
void VTPrefsController::onChangedView(const QString& identifier) {
    QWidget* pane = paneFor(identifier);
    if (!pane) return;
    // The content area takes the pane's size; the window's top edge stays where it is.
    const QSize size = prefsViewSizes_.value(pane);
    // The fixed size covers the toolbar too, so its height is added to the pane's: a pane 240 high
    // under a toolbar of 60 gives a window of 300.
    const int chrome = toolbar_->sizeHint().height();
    // A pane narrower than the toolbar would otherwise cut off some of its items.
    const int width = std::max(size.width(), toolbar_->sizeHint().width());
    // Read before the resize, since its top left corner is put back afterwards.
    const QRect frame = window_->geometry();
    // Needed when the call comes from code and not from a click on the toolbar. The group is
    // exclusive, so the item ticked before is cleared. The item exists, because paneFor found the
    // identifier in the list the items were made from.
    toolbarItem(identifier)->setChecked(true);
    // A widget taken from the centre loses its parent: the window keeps it, hidden.
    auto keepHidden = [this](QWidget* taken) {
        if (!taken) return;
        taken->setParent(window_);
        taken->hide();
    };
    // setCentralWidget deletes the widget it replaces, so the old pane has to be taken out first.
    // On the first call the centre is already empty and keepHidden gets null.
    keepHidden(window_->takeCentralWidget());
    window_->setCentralWidget(emptyView_);
    // Equal minimum and maximum sizes also keep the user from resizing the window.
    window_->setFixedSize(width, size.height() + chrome);
    // A window not shown yet is placed by the window manager when it appears.
    if (window_->isVisible()) window_->setGeometry(QRect(frame.topLeft(), QSize(width, size.height() + chrome)));
    keepHidden(window_->takeCentralWidget());
    window_->setCentralWidget(pane);
    // The pane was hidden explicitly, by awakeFromNib or by keepHidden, and stays so until it is
    // shown explicitly.
    pane->show();
}

// Reads the settings anew on each call and keeps no copy, so it also serves to undo a control
// whose change was refused or failed.
void VTPrefsController::refreshControls() {
    refreshing_ = true;
    // Run at Startup: ticked while the setting asks for it and a log-in entry is there;
    // the line below says which entry, and whose.
    const VTAutostart::State entry = VTAutostart::state();
    const std::string path = VTAutostart::entryPath();
    ui_->checkRunAtStartup->setChecked(VTSystemParams::GetRunAtStartup() && entry != VTAutostart::State::Absent);
    switch (entry) {
        case VTAutostart::State::Absent:
            // With the setting on, a missing entry is out of the ordinary and the text names the
            // path; with it off, the absence is what the user asked for.
            ui_->txtRunAtStartup->setText(VTSystemParams::GetRunAtStartup()
                                              ? localizedFormat("VTSTR_AUTOSTART_MISSING", path)
                                              : localizedFormat("VTSTR_AUTOSTART_ABSENT", VTSystemParams::GetProductNameShort()));
            break;
        case VTAutostart::State::Ours:
            ui_->txtRunAtStartup->setText(localizedFormat("VTSTR_AUTOSTART_OURS", VTSystemParams::GetProductNameShort(), path));
            break;
        case VTAutostart::State::Foreign:
            ui_->txtRunAtStartup->setText(localizedFormat("VTSTR_AUTOSTART_FOREIGN", path, VTSystemParams::GetProductNameShort()));
            break;
    }
    ui_->checkCloseQuitsApp->setChecked(VTSystemParams::GetCloseQuitsApp());

    // Updates: without a feed the package manager updates the program, and the check's
    // controls are off.
    const std::string feed = VTUpdateCheck::feedURL();
    const bool haveFeed = !feed.empty();
    const bool checking = checkingForUpdates();
    ui_->txtUpdatesInfo->setText(haveFeed ? localizedFormat("VTSTR_UPDATESINFO", VTSystemParams::GetProductNameShort(), feed)
                                          : localizedFormat("VTSTR_UPDATESBYPACKAGEMANAGER", VTSystemParams::GetProductNameShort()));
    // Off during a check, so the user cannot click for a second one while the first is running.
    ui_->btnCheckForUpdates->setEnabled(haveFeed && !checking);
    ui_->btnViewUpdateHistory->setEnabled(haveFeed);
    ui_->btnAutoCheckXX->setEnabled(haveFeed);
    ui_->btnAutoCheckXX->setChecked(haveFeed && VTUpdateCheck::automaticChecks());
    // Relies on the enumeration having the same order as the items added in awakeFromNib.
    ui_->lbC4UFrequency->setCurrentIndex(int(VTUpdateCheck::frequency()));
    ui_->lbC4UFrequency->setEnabled(haveFeed && VTUpdateCheck::automaticChecks());
    ui_->txtCheckForUpdatesWhen->setEnabled(ui_->lbC4UFrequency->isEnabled());
    QString last = localized("VTSTR_UPDATESNEVERCHECKED");
    // With no recorded check the text set above stays, saying that none has been made.
    if (std::optional<platform::Date> when = VTUpdateCheck::lastCheck()) {
        // Qt takes whole milliseconds since the epoch, so finer parts are cut off: 1.5 seconds
        // after the epoch becomes 1500. The result is then shown in local time and in the user's
        // short format.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when->time_since_epoch()).count();
        last = QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms), QLocale::ShortFormat);
    }
    ui_->txtLastChecked->setText(checking ? localized("VTSTR_UPDATESCHECKING")
                                          : localizedFormat("VTSTR_UPDATESLASTCHECK", last.toStdString()));
    ui_->txtLastChecked->setVisible(haveFeed);

    // Logging: the level matters only while logging is on.
    const bool logging = VTSystemParams::GetLoggingEnabled();
    ui_->checkLoggingEnabled->setChecked(logging);
    // A stored level outside the list is shown as the nearest item, 7 as Debug and -1 as Standard.
    // The setting itself keeps its value, because refreshing_ stops the handler from writing the
    // shown one back.
    ui_->lbLoggingLevel->setCurrentIndex(std::clamp(VTSystemParams::GetLoggingLevel(), 0, 2));
    ui_->lbLoggingLevel->setEnabled(logging);
    ui_->txtLoggingLevel->setEnabled(logging);
    refreshing_ = false;
}

// Only observes: the base class answers false, so the window still handles the event itself.
bool VTPrefsController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && (event->type() == QEvent::Show || event->type() == QEvent::WindowActivate))
        refreshControls();
    return QObject::eventFilter(watched, event);
}

// An exception must not leave a slot and travel through Qt's event loop, so it ends here. method
// and line name the connection the action came from, for the log.
void VTPrefsController::guarded(const char* method, int line, const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        VTLogException("VTPrefsController", method, line, e);
        // The control already shows the user's new value although the action did not finish;
        // reading the settings again shows what is really stored.
        refreshControls();
    } catch (...) {
        VTLogUnknownException("VTPrefsController", method, line);
        refreshControls();
    }
}

// Changes the log-in entry first and the setting only once that has worked. If ticking the box
// fails to write the entry, the setting stays off and the refresh clears the tick.
void VTPrefsController::onChangeRunAtStartup(bool checked) {
    const std::string path = VTAutostart::entryPath();
    std::string error;
    bool done = false;
    // The question is asked only when the entry belongs to something else, and its wording depends
    // on whether that entry would be replaced or removed.
    if (VTAutostart::state() == VTAutostart::State::Foreign &&
        !VTUTIL_Question(VTUTIL_LoadString(checked ? "VTSTR_AUTOSTART_REPLACE" : "VTSTR_AUTOSTART_REMOVE").c_str(), path)) {
        // The user keeps the other entry: nothing changes.
        refreshControls();
        return;
    }
    done = checked ? VTAutostart::write(error) : VTAutostart::remove(error);
    if (!done) {
        VTUTIL_DisplayMessage(VTUTIL_LoadString(checked ? "VTSTR_AUTOSTART_WRITEFAILED" : "VTSTR_AUTOSTART_REMOVEFAILED").c_str(),
                              error);
        refreshControls();
        return;
    }
    VTSystemParams::SetRunAtStartup(checked);
    refreshControls();
}

// No other control depends on this setting, so no refresh is needed.
void VTPrefsController::onChangeCloseQuitsApp(bool checked) { VTSystemParams::SetCloseQuitsApp(checked); }

// The refresh turns the level list and its label on or off to match.
void VTPrefsController::onChangeLoggingEnabled(bool checked) {
    VTSystemParams::SetLoggingEnabled(checked);
    refreshControls();
}

void VTPrefsController::onChangeLoggingLevel(int level) { VTSystemParams::SetLoggingLevel(level); }

// Joins the parts as folder, company and product: "/logs", "Acme" and "Tool" give
// "/logs/Acme/Tool.log".
std::string VTPrefsController::logFilePath() {
    return VTSystemParams::GetUserLogsPath() + "/" + VTSystemParams::GetCompanyNameShort() + "/" +
           VTSystemParams::GetProductNameShort() + ".log";
}

void VTPrefsController::onViewLogfile() {
    const std::string path = logFilePath();
    // With an error code the test does not throw; a path that cannot be examined counts as no log
    // file, and the user is told so.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        VTUTIL_DisplayMessage(VTUTIL_LoadString("VTSTR_NOLOGFILE").c_str(), path);
        return;
    }
    if (!VTWorkspace::shared()->openFile(path)) VTUTIL_DisplayMessage(VTUTIL_LoadString("VTSTR_CANTOPENLOGFILE").c_str(), path);
}

// The history is the feed's own address opened in the browser. Without a feed nothing happens,
// which matches the disabled button.
void VTPrefsController::onViewUpdateHistory() {
    const std::string feed = VTUpdateCheck::feedURL();
    if (!feed.empty() && !VTWorkspace::openWebURL(feed))
        VTUTIL_DisplayMessage(VTUTIL_LoadString("VTSTR_CANTOPENFEED").c_str(), feed);
}

void VTPrefsController::onHelp() {
    // Calling an empty std::function would throw, so a window made without a help function ignores
    // the button.
    if (help_) help_();
}

bool VTPrefsController::checkingForUpdates() const { return updates_ && updates_->isRunning(); }

void VTPrefsController::onCheckForUpdates() {
    // The refresh switches the button off and shows the checking text while the runner reports
    // that it is running.
    if (updates_->start()) refreshControls();
}

// The frequency list is enabled only while automatic checks are on, hence the refresh.
void VTPrefsController::onChangeAutoCheck(bool checked) {
    VTUpdateCheck::setAutomaticChecks(checked);
    refreshControls();
}

void VTPrefsController::onChangeCheckFrequency(int frequency) {
    // The clamp keeps the cast within the three values the list offers, whatever index a caller
    // passes.
    VTUpdateCheck::setFrequency(VTUpdateCheck::Frequency(std::clamp(frequency, 0, 2)));
}

// Each outcome is logged whether or not the user is told. Being static, it needs no preferences
// window and can report a check started elsewhere.
void VTPrefsController::showUpdateResult(const VTUpdateCheck::Result& result, bool manual) {
    const std::string product = VTSystemParams::GetProductNameShort();
    switch (result.outcome) {
        case VTUpdateCheck::Outcome::Newer:
            VTLogMsgInfo("Update check: %@ %@ is available (running %@)", product, result.latest.version, result.running);
            // Without a link there is nothing to open, so a plain message replaces the question.
            if (result.latest.link.empty()) {
                VTUTIL_DisplayMessage(VTUTIL_LoadString("VTSTR_UPDATE_NEWER").c_str(), product, result.latest.version,
                                      result.running);
            } else if (VTUTIL_Question(VTUTIL_LoadString("VTSTR_UPDATE_NEWER_OPEN").c_str(), product,
                                       result.latest.version, result.running)) {
                VTWorkspace::openWebURL(result.latest.link);
            }
            return;
        case VTUpdateCheck::Outcome::Same:
            VTLogMsgInfo("Update check: %@ %@ is the newest version", product, result.running);
            if (manual) VTUTIL_DisplayMessage(VTUTIL_LoadString("VTSTR_UPDATE_SAME").c_str(), product, result.running);
            return;
        case VTUpdateCheck::Outcome::Older:
            VTLogMsgInfo("Update check: the feed announces %@, older than the running %@", result.latest.version,
                         result.running);
            // The running version comes before the announced one here, the reverse of the texts
            // for a newer version; a translation has to keep to the order of its own text.
            if (manual)
                VTUTIL_DisplayMessage(VTUTIL_LoadString("VTSTR_UPDATE_OLDER").c_str(), product, result.running,
                                      result.latest.version);
            return;
        case VTUpdateCheck::Outcome::Failed:
            VTLogMsgError("Update check failed: %@", result.error);
            if (manual) VTUTIL_DisplayMessage(VTUTIL_LoadString("VTSTR_UPDATE_FAILED").c_str(), result.error);
            return;
    }
}
