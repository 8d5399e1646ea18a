/*
 * Builds one reusable dialog, with a page sidebar beside a content area, and edits a single site
 * profile through it. Opening it keeps the profile and mode, rebuilds the sidebar and selects the
 * first page. A selection change then stores the page being left, deletes it and creates the next
 * one. Cancel, Save and Escape all end in endSheet, which releases the page and the profile before
 * it tells the host. open_ turns away a second opening or closing, and switching_ silences the
 * selection handler while the code itself changes the sidebar.
 */
#include "VTAdvancedSettings.h"

#include <QDialog>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QStandardItemModel>
#include <QTreeView>
#include <QVBoxLayout>
#include <exception>
#include <utility>

#include "VTAdvViewController.h"
#include "VTErrorHandler.h"
#include "VTSheet.h"
#include "VTSiteParams.h"
#include "VTUtil.h"

namespace {

// Page rows carry their untranslated name under this role, because their visible text is
// localized. Group rows have no such value and read as an empty string.
constexpr int kPageNameRole = Qt::UserRole + 1;
constexpr int kSidebarWidth = 190, kSheetWidth = 760, kSheetHeight = 500;

QString q(const std::string& text) { return QString::fromStdString(text); }
QString localized(const QString& key) { return q(VTUTIL_LoadString(key.toStdString())); }

// One operation of the sheet: an unexpected failure is logged and the operation stops.
template <typename Step>
void guarded(const char* method, int line, Step step) {
    // Steps run from Qt signal handlers, and exceptions must not pass through Qt's event loop, so
    // none leaves this function.
    try {
        step();
    } catch (const std::exception& e) {
        VTLogException("VTAdvancedSettings", method, line, e);
    } catch (...) {
        VTLogUnknownException("VTAdvancedSettings", method, line);
    }
}

}  // namespace

VTAdvancedSettings::VTAdvancedSettings(Hooks hooks, QObject* parent) : QObject(parent), hooks_(std::move(hooks)) {
    buildSheet();
}

VTAdvancedSettings::~VTAdvancedSettings() {
    delete _currentContentViewController;
    // When the window under the sheet was destroyed first, sheet_ is already null and this delete
    // does nothing.
    delete sheet_.data();
}

void VTAdvancedSettings::buildSheet() {
    advancedSettings = new QDialog();
    sheet_ = advancedSettings;
    advancedSettings->setObjectName("advancedSettings");
    advancedSettings->resize(kSheetWidth, kSheetHeight);

    tree_ = new QStandardItemModel(this);
    _sidebarOutlineView = new QTreeView();
    _sidebarOutlineView->setObjectName("_sidebarOutlineView");
    _sidebarOutlineView->setModel(tree_);
    _sidebarOutlineView->setHeaderHidden(true);
    _sidebarOutlineView->header()->setStretchLastSection(true);
    _sidebarOutlineView->setRootIsDecorated(false);
    _sidebarOutlineView->setItemsExpandable(false);  // every group stays open
    _sidebarOutlineView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _sidebarOutlineView->setSelectionMode(QAbstractItemView::SingleSelection);
    _sidebarOutlineView->setIndentation(12);
    _sidebarOutlineView->setMinimumWidth(kMinimumSidebarWidth);
    _sidebarOutlineView->setFixedWidth(kSidebarWidth);
    // The selection model comes with setModel and would be replaced by another model. Later
    // openings therefore clear and refill tree_, which keeps this connection working.
    connect(_sidebarOutlineView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { sidebarSelectionChanged(); });

    _mainContentView = new QWidget();
    _mainContentView->setObjectName("_mainContentView");
    auto* content = new QVBoxLayout(_mainContentView);
    content->setContentsMargins(12, 6, 6, 6);

    splitter = new QSplitter(Qt::Horizontal, advancedSettings);
    splitter->setObjectName("splitter");
    splitter->addWidget(_sidebarOutlineView);
    splitter->addWidget(_mainContentView);
    splitter->setCollapsible(0, false);
    splitter->setCollapsible(1, false);
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    // The divider stays where it is.
    splitter->setHandleWidth(1);
    splitter->handle(1)->setEnabled(false);

    btnAdvancedCancel = new QPushButton(QStringLiteral("Cancel"), advancedSettings);
    btnAdvancedCancel->setObjectName("btnAdvancedCancel");
    // Push buttons in a QDialog are auto-default, so Enter in a field could click one. With this
    // off for both buttons, Enter neither cancels nor saves through them.
    btnAdvancedCancel->setAutoDefault(false);
    btnAdvancedClose = new QPushButton(QStringLiteral("Save"), advancedSettings);
    btnAdvancedClose->setObjectName("btnAdvancedClose");
    btnAdvancedClose->setAutoDefault(false);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    buttons->addWidget(btnAdvancedCancel);
    buttons->addWidget(btnAdvancedClose);
    auto* layout = new QVBoxLayout(advancedSettings);
    layout->addWidget(splitter, 1);
    layout->addLayout(buttons);

    connect(btnAdvancedCancel, &QPushButton::clicked, this, [this] { cancelAdvancedSettings(); });
    connect(btnAdvancedClose, &QPushButton::clicked, this, [this] { closeAdvancedSettings(); });
    // Escape or the window's close button: as Cancel.
    connect(advancedSettings, &QDialog::rejected, this, [this] { cancelAdvancedSettings(); });
}

void VTAdvancedSettings::onWizardAdvancedSettings(QWidget* window, std::shared_ptr<VTSiteParams> site, Mode mode) {
    if (open_ || !site) return;
    pSiteParams = std::move(site);
    mode_ = mode;
    // Set before the pages are built: if that step throws, the sheet is already up, and the close
    // handlers work only while open_ is true.
    open_ = true;
    const std::string title = pSiteParams->strSiteName.empty() ? VTUTIL_LoadString("VTSTR_LBL_ADV_TITLE")
                                                               : pSiteParams->strSiteName;
    advancedSettings->setWindowTitle(q(title));
    VTSheet::present(advancedSettings, window);
    guarded(__func__, __LINE__, [&] { initAdvancedSettings(); });
}

void VTAdvancedSettings::initAdvancedSettings() {
    // The page is dropped without being stored. With no current page, the handler also cannot take
    // the new first page for one already shown.
    dropCurrentPage();
    _topLevelItems.clear();
    _childrenDictionary.clear();
    // Selection changes during the rebuild must not open pages from a half-filled tree.
    switching_ = true;
    tree_->clear();
    QFont groupFont = _sidebarOutlineView->font();
    groupFont.setBold(true);
    for (const VTAdvancedSettingsRules::Group& group : VTAdvancedSettingsRules::pageTree(mode_, *pSiteParams)) {
        const QString name = localized(q(group.name));
        // The localized name in its own case links _topLevelItems to _childrenDictionary, so it
        // must be unique among the groups. Only the visible row is upper-cased.
        _topLevelItems.append(name);
        auto* row = new QStandardItem(name.toUpper());
        row->setFlags(Qt::ItemIsEnabled);  // a group is not selectable
        row->setFont(groupFont);
        QStringList pages;
        for (const std::string& page : group.pages) {
            pages.append(q(page));
            auto* child = new QStandardItem(localized(q(page)));
            child->setData(q(page), kPageNameRole);
            child->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            row->appendRow(child);
        }
        _childrenDictionary[name] = pages;
        tree_->appendRow(row);
    }
    _sidebarOutlineView->expandAll();
    // Released before the selection below, which has to reach the handler to open the first page.
    switching_ = false;

    btnAdvancedClose->setText(localized(mode_ == Mode::Wizard ? "Close" : "Save"));
    btnAdvancedCancel->setText(localized("Cancel"));
    // The first page of the first group.
    const QModelIndex first = tree_->index(0, 0, tree_->index(0, 0));
    // Pages are children of their group's row: with groups A (a1, a2) and B (b1) this selects a1.
    // If the first group is missing or empty the index is invalid and no page opens.
    _sidebarOutlineView->selectionModel()->setCurrentIndex(first, QItemSelectionModel::ClearAndSelect);
}

void VTAdvancedSettings::sidebarSelectionChanged() {
    if (switching_) return;
    const QModelIndexList selected = _sidebarOutlineView->selectionModel()->selectedIndexes();
    if (selected.isEmpty()) return;
    const QString page = selected.front().data(kPageNameRole).toString();
    // Selecting the page already shown must not store and rebuild it.
    if (page.isEmpty() || (_currentContentViewController && _currentContentViewController->pageName() == page)) return;
    bool shown = false;
    // shown stays false on a refusal and on an exception alike, so both lead to the selection
    // being put back.
    guarded(__func__, __LINE__, [&] { shown = _setContentViewToName(page); });
    if (shown || !_currentContentViewController) return;
    // The page shown could not be stored: it stays selected.
    switching_ = true;
    selectPage(_currentContentViewController->pageName());
    switching_ = false;
}

// The handler runs inside setCurrentIndex, so on return the page has been switched or the old
// selection restored, and the comparison tells which. An unknown name changes nothing and gives
// false.
bool VTAdvancedSettings::selectPage(const QString& pageName) {
    for (int g = 0; g < tree_->rowCount(); ++g) {
        const QModelIndex group = tree_->index(g, 0);
        for (int p = 0; p < tree_->rowCount(group); ++p) {
            const QModelIndex page = tree_->index(p, 0, group);
            if (page.data(kPageNameRole).toString() != pageName) continue;
            _sidebarOutlineView->selectionModel()->setCurrentIndex(page, QItemSelectionModel::ClearAndSelect);
            return _currentContentViewController && _currentContentViewController->pageName() == pageName;
        }
    }
    return false;
}

bool VTAdvancedSettings::storeCurrentPage() {
    // No page counts as stored, so callers can go on.
    if (!_currentContentViewController) return true;
    std::optional<VTAdvViewController::Refusal> refusal =
        _currentContentViewController->advCopyOutletDataIntoSiteProfile();
    if (!refusal) return true;
    VTUTIL_DisplayMessage("%@", refusal->message);
    if (refusal->field) {
        refusal->field->setFocus();
        if (auto* field = qobject_cast<QLineEdit*>(refusal->field)) field->selectAll();
    }
    return false;
}

// The member becomes null before the delete runs, so code reached during destruction finds no
// current page.
void VTAdvancedSettings::dropCurrentPage() { delete std::exchange(_currentContentViewController, nullptr); }

bool VTAdvancedSettings::_setContentViewToName(const QString& pageName) {
    // Storing comes before dropping, because the controls hold the only copy of the page's latest
    // edits.
    if (!storeCurrentPage()) return false;
    dropCurrentPage();
    auto* page = new VTAdvViewController(pageName, pSiteParams);
    // Recorded before the set-up below, so that a page whose set-up fails is still deleted by the
    // next switch or by closing.
    _currentContentViewController = page;
    _mainContentView->layout()->addWidget(page->view());
    page->view()->show();
    connect(page, &VTAdvViewController::testConnectionRequested, this, [this] { testConnection(); });
    connect(page, &VTAdvViewController::signInRequested, this, [this] {
        if (hooks_.signIn && _currentContentViewController)
            hooks_.signIn(*_currentContentViewController, advancedSettings);
    });
    page->btnTestConnection->setEnabled(bool(hooks_.test));
    page->btnAdvOAuth->setEnabled(bool(hooks_.signIn));
    page->advCopySiteProfileDataIntoOutlets();
    return true;
}

// The page is stored first so that the test uses what is on screen; a refused field ends the test.
// The stored values stay in the profile object even if the sheet is cancelled afterwards.
void VTAdvancedSettings::testConnection() {
    if (!hooks_.test || !storeCurrentPage()) return;
    hooks_.test(*pSiteParams);
}

// Pages left earlier have already written into the profile object, and cancelling does not take
// that back; it only skips the current page and the save hook.
void VTAdvancedSettings::cancelAdvancedSettings() {
    if (!open_) return;
    guarded(__func__, __LINE__, [&] { endSheet(); });
}

void VTAdvancedSettings::closeAdvancedSettings() {
    if (!open_) return;
    guarded(__func__, __LINE__, [&] {
        if (!storeCurrentPage()) return;
        // A false answer from the save hook leaves the sheet open with the edits in place. Wizard
        // mode skips the hook.
        if (mode_ == Mode::Edit && hooks_.save && !hooks_.save(*pSiteParams)) return;
        endSheet();
    });
}

void VTAdvancedSettings::endSheet() {
    // Cleared first, so a further close request during the steps below is ignored.
    open_ = false;
    advancedSettings->hide();
    dropCurrentPage();
    pSiteParams.reset();
    // Called last, when the page and profile are released, so the host can open the sheet again
    // from here.
    if (hooks_.closed) hooks_.closed();
}
