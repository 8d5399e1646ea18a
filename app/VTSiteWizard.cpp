/*
 * Leads the user through three pages of one sheet (server type, connection data, site name) and
 * saves the result as a new site profile. The pages work on the one VTSiteParams given to open:
 * Next stores the current page in it through wizardSavePageData, stays there if that fails, and
 * otherwise fills the following page from it through wizardLoadPageData. Back loads without
 * storing. Changes to the selection and the text fields run wizardUpdateButtonStates, which
 * decides what may be pressed. Save, Cancel and Escape all leave through endWizardSheet, where
 * open_ lets the closing run once per open.
 */
#include "VTSiteWizard.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QStyle>
#include <QVBoxLayout>
#include <exception>

#include "HoverTableView.h"
#include "VTErrorHandler.h"
#include "VTHyperlink.h"
#include "VTSheet.h"
#include "VTSiteParams.h"
#include "VTTextFormatter.h"
#include "VTUtil.h"
#include "VTViewLocalizer.h"
#include "platform/foundation/Bundle.h"

namespace {

using Rules = VTSiteWizardRules;

// The row height sets both the fixed section size and the table's minimum height, so the two stay
// in step.
constexpr int kRowHeight = 26, kIconSize = 20;
constexpr int kServerTypeRole = Qt::UserRole + 1;

QString q(const std::string& text) { return QString::fromStdString(text); }
std::string s(const QString& text) { return text.toStdString(); }
QString localized(const char* key) { return q(VTUTIL_LoadString(key)); }

void applyFilter(VTTextFormatter* formatter, const Rules::Filter& filter) {
    formatter->setMaximumLength(filter.maxLength);
    formatter->setBAllowSpaces(filter.allowSpaces);
    formatter->setBAllowPath(filter.allowPath);
}

// A page operation: an unexpected failure is logged and the operation ends.
template <typename Step>
void guarded(const char* method, int line, Step step) {
    // Nothing thrown by the step gets past here into Qt's event loop. The caller can't see the
    // failure, so a step that has a result must set it as its last act, as wizardSavePageData does
    // with goOn.
    try {
        step();
    } catch (const std::exception& e) {
        VTLogException("VTSiteWizard", method, line, e);
    } catch (...) {
        VTLogUnknownException("VTSiteWizard", method, line);
    }
}

// Without autoDefault off, a focused button in a QDialog would become the default one and take
// Return away from Next.
QPushButton* plainButton(const char* text, const char* name, QWidget* parent) {
    auto* button = new QPushButton(QString::fromUtf8(text), parent);
    button->setObjectName(name);
    button->setAutoDefault(false);
    return button;
}

}  // namespace

// Only a final ".icns" is swapped: "ftp0.icns" becomes "ftp0.png", while a name with another
// ending or none is looked up as it stands. With no bundle or no usable image the style's network
// drive icon is returned, so a row is never without an icon source.
QIcon VTSiteWizard::typeIcon(const std::string& name, const QStyle* style) {
    // The images are named as on the original platform ("ftp0.icns"); ours are PNG files
    // of the same base name.
    std::string file = name;
    if (const size_t dot = file.rfind('.'); dot != std::string::npos && file.substr(dot) == ".icns")
        file.replace(dot, std::string::npos, ".png");
    if (auto bundle = platform::Bundle::main()) {
        const QString path = q(bundle->resourcePath() + "/" + file);
        QIcon icon(path);
        // A QIcon made from a missing path is not null, so the file and the sizes it offers are
        // both checked.
        if (QFileInfo::exists(path) && !icon.availableSizes().isEmpty()) return icon;
    }
    return style->standardIcon(QStyle::SP_DriveNetIcon);
}

VTSiteWizard::VTSiteWizard(QWidget* window, Hooks hooks) : hooks_(std::move(hooks)) { buildSheet(window); }

VTSiteWizard::~VTSiteWizard() = default;

// Builds the widgets once; open reuses them for each new site. The tab order is set last because
// setTabOrder needs both widgets in the same window, and the pages get there only when the stack
// takes them.
void VTSiteWizard::buildSheet(QWidget* window) {
    // The window owns the sheet and the widgets in it, not the wizard. The connections name this
    // as their context, so they end when the wizard is destroyed.
    theSheet = new QDialog(window);
    theSheet->setObjectName("theSheet");
    theSheet->setWindowTitle(QStringLiteral("New Site"));
    wizardTabs = new QStackedWidget(theSheet);
    wizardTabs->setObjectName("wizardTabs");
    // The order added here is the page index and must agree with kServerTypePage, kHostPage and
    // kNamePage. The builders must not change a connected field or the selection: that would run
    // wizardUpdateButtonStates before the buttons below exist.
    wizardTabs->addWidget(buildServerTypePage());
    wizardTabs->addWidget(buildHostPage());
    wizardTabs->addWidget(buildNamePage());

    btnWizCancel = plainButton("Cancel", "btnWizCancel", theSheet);
    btnWizBack = plainButton("Back", "btnWizBack", theSheet);
    btnWizNext = new QPushButton(QStringLiteral("Next"), theSheet);
    btnWizNext->setObjectName("btnWizNext");
    btnWizNext->setDefault(true);  // Return in any field goes on

    auto* buttons = new QHBoxLayout();
    buttons->addWidget(btnWizCancel);
    buttons->addStretch();
    buttons->addWidget(btnWizBack);
    buttons->addWidget(btnWizNext);
    auto* layout = new QVBoxLayout(theSheet);
    layout->addWidget(wizardTabs, 1);
    layout->addLayout(buttons);
    theSheet->setMinimumWidth(560);

    connect(btnWizCancel, &QPushButton::clicked, this, [this] { endWizardSheet(); });
    connect(btnWizBack, &QPushButton::clicked, this, [this] { onWizardBack(); });
    connect(btnWizNext, &QPushButton::clicked, this, [this] { onWizardNext(); });
    // Escape or the window's close button: as Cancel.
    connect(theSheet, &QDialog::finished, this, [this] { endWizardSheet(); });

    // Both shortcuts end in nextByKey, which tells them apart by sender();
    // wizardUpdateButtonStates keeps one of them enabled at a time.
    nextKey_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_N), theSheet);
    saveKey_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_S), theSheet);
    connect(nextKey_, &QShortcut::activated, this, [this] { nextByKey(); });
    connect(saveKey_, &QShortcut::activated, this, [this] { nextByKey(); });

    // The tab order follows the pages from top to bottom, then the sheet's buttons.
    QWidget::setTabOrder(strWizHostName, strWizUsername);
    QWidget::setTabOrder(strWizUsername, strWizPassword);
    QWidget::setTabOrder(strWizPassword, btnWizSavePassword);
    QWidget::setTabOrder(btnWizSavePassword, cbWizSecurityType);
    QWidget::setTabOrder(cbWizSecurityType, cbS3BucketList);
    QWidget::setTabOrder(cbS3BucketList, btnS3NewBucket);
    QWidget::setTabOrder(btnS3NewBucket, btnWizOAuth);
    QWidget::setTabOrder(btnWizOAuth, btnWizTestConnection);
    QWidget::setTabOrder(btnWizTestConnection, btnWizAdvanced);
    QWidget::setTabOrder(strSiteProfileName, btnConnectNow);
}

// The table is built empty; wizardPrimeServerTypes adds the rows at the first open.
QWidget* VTSiteWizard::buildServerTypePage() {
    auto* page = new QWidget();
    auto* heading = new QLabel(QStringLiteral("Choose the type of server:"), page);
    viewWizardServerTypes = new HoverTableView(page);
    viewWizardServerTypes->setObjectName("viewWizardServerTypes");
    serverTypes_ = new QStandardItemModel(0, 1, this);
    viewWizardServerTypes->setModel(serverTypes_);
    viewWizardServerTypes->setSelectionBehavior(QAbstractItemView::SelectRows);
    viewWizardServerTypes->setSelectionMode(QAbstractItemView::SingleSelection);
    viewWizardServerTypes->setEditTriggers(QAbstractItemView::NoEditTriggers);
    viewWizardServerTypes->setShowGrid(false);
    viewWizardServerTypes->horizontalHeader()->hide();
    viewWizardServerTypes->horizontalHeader()->setStretchLastSection(true);
    viewWizardServerTypes->verticalHeader()->hide();
    viewWizardServerTypes->verticalHeader()->setDefaultSectionSize(kRowHeight);
    viewWizardServerTypes->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    viewWizardServerTypes->setIconSize(QSize(kIconSize, kIconSize));
    // Every type in sight: the table is as tall as its rows.
    const int rows = int(VTSiteWizardRules::serverTypeRows().size());
    // Counts the rows from the rules, since the model is still empty here. With 10 rows and a
    // frame of 1 this gives 10 * 26 + 2 + 2 = 264 pixels.
    viewWizardServerTypes->setMinimumHeight(rows * kRowHeight + 2 * viewWizardServerTypes->frameWidth() + 2);
    viewWizardServerTypes->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Must come after setModel, which gives the view a new selection model; a connection to an
    // earlier one would hear nothing.
    connect(viewWizardServerTypes->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { wizardUpdateButtonStates(); });
    // A double click on a row acts as Next.
    connect(viewWizardServerTypes, &QAbstractItemView::doubleClicked, this, [this] {
        // The first click of the pair has already selected the row, and with it enabled Next.
        if (btnWizNext->isEnabled()) onWizardNext();
    });
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(heading);
    layout->addWidget(viewWizardServerTypes, 1);
    return page;
}

// Creates the controls for all server types side by side; loadHostPage later shows, hides and
// renames them for the type chosen. Labels start without text for that reason.
QWidget* VTSiteWizard::buildHostPage() {
    auto* page = new QWidget();
    auto label = [page](const char* name) {
        auto* l = new QLabel(page);
        l->setObjectName(name);
        l->setTextFormat(Qt::PlainText);
        return l;
    };
    auto field = [page](const char* name) {
        auto* f = new QLineEdit(page);
        f->setObjectName(name);
        f->setMinimumWidth(300);
        return f;
    };
    lblWizHostName = label("lblWizHostName");
    lblWizUsername = label("lblWizUsername");
    lblWizPassword = label("lblWizPassword");
    lblWizSecurityType = label("lblWizSecurityType");
    strWizHostName = field("strWizHostName");
    strWizUsername = field("strWizUsername");
    strWizPassword = field("strWizPassword");
    strWizPassword->setEchoMode(QLineEdit::Password);
    for (QLineEdit* f : {strWizHostName, strWizUsername, strWizPassword}) {
        f->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
        connect(f, &QLineEdit::textChanged, this, [this] { wizardUpdateButtonStates(); });
    }
    // The loop replaced the field's whole set of hints, so the ones for hidden and sensitive text
    // are added on top afterwards.
    strWizPassword->setInputMethodHints(strWizPassword->inputMethodHints() | Qt::ImhHiddenText |
                                        Qt::ImhSensitiveData);
    // The filters stay without limits until loadHostPage sets them, because the host's limits
    // depend on the site.
    hostFilter_ = new VTTextFormatter(this);
    userFilter_ = new VTTextFormatter(this);
    passwordFilter_ = new VTTextFormatter(this);
    strWizHostName->setValidator(hostFilter_);
    strWizUsername->setValidator(userFilter_);
    strWizPassword->setValidator(passwordFilter_);
    // The buddy is also what eventFilter focuses when the label is clicked.
    lblWizHostName->setBuddy(strWizHostName);
    lblWizUsername->setBuddy(strWizUsername);
    lblWizPassword->setBuddy(strWizPassword);

    btnWizSavePassword = new QCheckBox(QStringLiteral("Save password"), page);
    btnWizSavePassword->setObjectName("btnWizSavePassword");

    cbWizSecurityType = new QComboBox(page);
    cbWizSecurityType->setObjectName("cbWizSecurityType");
    cbS3BucketList = new QComboBox(page);
    cbS3BucketList->setObjectName("cbS3BucketList");
    cbS3BucketList->setEditable(true);  // a bucket name may be typed; it is data, never translated
    cbS3BucketList->setInsertPolicy(QComboBox::NoInsert);
    cbS3BucketList->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    btnS3NewBucket = plainButton("New Bucket", "btnS3NewBucket", page);
    lblWizSecurityType->setBuddy(cbWizSecurityType);
    connect(cbWizSecurityType, &QComboBox::currentIndexChanged, this, [this] { wizardUpdateButtonStates(); });
    connect(cbS3BucketList, &QComboBox::currentIndexChanged, this, [this] { wizardUpdateButtonStates(); });
    connect(cbS3BucketList, &QComboBox::editTextChanged, this, [this](const QString& text) {
        // Emptying the text leaves the index on the old entry. Without this reset, bucketSelected
        // would be true again as soon as another name is typed.
        if (text.isEmpty() && cbS3BucketList->currentIndex() >= 0) cbS3BucketList->setCurrentIndex(-1);
        wizardUpdateButtonStates();
    });
    connect(btnS3NewBucket, &QPushButton::clicked, this, [this] {
        if (hooks_.newBucket) hooks_.newBucket();
    });

    btnWizOAuth = plainButton("", "btnWizOAuth", page);
    connect(btnWizOAuth, &QPushButton::clicked, this, [this] {
        if (hooks_.signIn) hooks_.signIn();
    });
    hyperLink = new QLabel(page);
    hyperLink->setObjectName("hyperLink");
    hyperLink->setTextFormat(Qt::RichText);
    hyperLink->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // With this off, QLabel emits linkActivated instead of opening the link itself, and
    // VTHyperlink handles it.
    hyperLink->setOpenExternalLinks(false);
    hyperLink->setCursor(Qt::PointingHandCursor);
    connect(hyperLink, &QLabel::linkActivated, this, [](const QString& link) { VTHyperlink::openLink(link); });

    btnWizTestConnection = plainButton("Test", "btnWizTestConnection", page);
    btnWizAdvanced = plainButton("Advanced...", "btnWizAdvanced", page);
    connect(btnWizTestConnection, &QPushButton::clicked, this, [this] { onWizardTestConnection(); });
    connect(btnWizAdvanced, &QPushButton::clicked, this, [this] {
        // The settings sheet starts from what the host page holds.
        if (hooks_.advanced && wizardSavePageData()) hooks_.advanced();
    });

    auto* grid = new QGridLayout();
    grid->setColumnStretch(1, 1);
    grid->addWidget(lblWizHostName, 0, 0);
    grid->addWidget(strWizHostName, 0, 1);
    grid->addWidget(lblWizUsername, 1, 0);
    grid->addWidget(strWizUsername, 1, 1);
    grid->addWidget(btnWizOAuth, 2, 1, Qt::AlignLeft);
    grid->addWidget(lblWizPassword, 3, 0);
    grid->addWidget(strWizPassword, 3, 1);
    grid->addWidget(btnWizSavePassword, 4, 1);
    auto* choice = new QHBoxLayout();
    // The security box and the bucket controls share one cell and one label; loadHostPage shows at
    // most one of the two.
    choice->addWidget(cbWizSecurityType, 1);
    choice->addWidget(cbS3BucketList, 1);
    choice->addWidget(btnS3NewBucket);
    grid->addWidget(lblWizSecurityType, 5, 0);
    grid->addLayout(choice, 5, 1);
    grid->addWidget(hyperLink, 6, 0, 1, 2);
    for (QLabel* l : {lblWizHostName, lblWizUsername, lblWizPassword, lblWizSecurityType}) {
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        l->installEventFilter(this);
    }

    auto* tools = new QHBoxLayout();
    tools->addWidget(btnWizTestConnection);
    tools->addWidget(btnWizAdvanced);
    tools->addStretch();
    auto* layout = new QVBoxLayout(page);
    layout->addLayout(grid);
    layout->addStretch();
    layout->addLayout(tools);
    return page;
}

QWidget* VTSiteWizard::buildNamePage() {
    auto* page = new QWidget();
    lblSiteProfileName = new QLabel(QStringLiteral("Site Name:"), page);
    lblSiteProfileName->setObjectName("lblSiteProfileName");
    strSiteProfileName = new QLineEdit(page);
    strSiteProfileName->setObjectName("strSiteProfileName");
    nameFilter_ = new VTTextFormatter(this);
    // Set once here, as the limits for a name do not depend on the site.
    applyFilter(nameFilter_, Rules::nameFilter());
    strSiteProfileName->setValidator(nameFilter_);
    lblSiteProfileName->setBuddy(strSiteProfileName);
    lblSiteProfileName->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lblSiteProfileName->installEventFilter(this);
    connect(strSiteProfileName, &QLineEdit::textChanged, this, [this] { wizardUpdateButtonStates(); });
    btnConnectNow = new QCheckBox(QStringLiteral("Connect now"), page);
    btnConnectNow->setObjectName("btnConnectNow");

    auto* grid = new QGridLayout();
    grid->setColumnStretch(1, 1);
    grid->addWidget(lblSiteProfileName, 0, 0);
    grid->addWidget(strSiteProfileName, 0, 1);
    grid->addWidget(btnConnectNow, 1, 1);
    auto* layout = new QVBoxLayout(page);
    layout->addLayout(grid);
    layout->addStretch();
    return page;
}

// Clicking a label focuses its field. The event is only watched: the base class's answer is
// returned, so the label still gets the release.
bool VTSiteWizard::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease)
        if (auto* label = qobject_cast<QLabel*>(watched); label && label->buddy()) clickText(label->buddy());
    return QObject::eventFilter(watched, event);
}

void VTSiteWizard::clickText(QWidget* sender) {
    if (sender && sender->isEnabled()) sender->setFocus(Qt::MouseFocusReason);
}

// Starts a run on the given site, which the caller shares with the wizard. wizardLoadPageData is
// not called here, so no type is preselected and Next stays disabled until the user picks one.
// Calls that need the site, such as Next, must come after this.
void VTSiteWizard::open(std::shared_ptr<VTSiteParams> site) {
    pSiteParams = std::move(site);
    open_ = true;
    btnConnectNow->setChecked(false);
    strSiteProfileName->clear();
    wizardTabs->setCurrentIndex(kServerTypePage);
    wizardPrimeServerTypes();
    VTViewLocalizer::LocalizeViewTree(theSheet);
    theSheet->setWindowTitle(localized("New Site"));
    wizardUpdateButtonStates();
    VTSheet::present(theSheet, theSheet->parentWidget());
    viewWizardServerTypes->setFocus();
}

// Model row i must stay entry i of serverTypeRows: wizardSavePageData uses the selected row as an
// index into that list. Sorting or filtering the model would store the wrong type.
void VTSiteWizard::wizardPrimeServerTypes() {
    // The rows are filled once, so their names keep the language of the first open.
    if (serverTypes_->rowCount() == 0) {
        for (const Rules::ServerTypeRow& row : Rules::serverTypeRows()) {
            auto* item = new QStandardItem(typeIcon(row.icon, viewWizardServerTypes->style()), localized(row.name.c_str()));
            item->setData(row.servertype, kServerTypeRole);
            item->setEditable(false);
            serverTypes_->appendRow(item);
        }
    }
    viewWizardServerTypes->clearSelection();
    // Removes what an earlier run left behind, the password among it.
    for (QLineEdit* f : {strWizHostName, strWizUsername, strWizPassword}) f->clear();
}

// Gives -1 when nothing is selected, and the first row if several are.
int VTSiteWizard::selectedRow() const {
    const QModelIndexList rows = viewWizardServerTypes->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.front().row();
}

// Runs when Back returns to the type page. Clearing the selection disables Next through
// selectionChanged, and selecting a row enables it again.
void VTSiteWizard::selectRowsOfProfile() {
    viewWizardServerTypes->clearSelection();
    // Each row is added through the selection model, which is not bound by the view's single
    // selection mode; if the profile fits several rows, all of them are marked.
    for (int row : Rules::rowsForProfile(*pSiteParams))
        viewWizardServerTypes->selectionModel()->select(serverTypes_->index(row, 0),
                                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    const int row = selectedRow();
    if (row >= 0) viewWizardServerTypes->scrollTo(serverTypes_->index(row, 0));
}

// A page that can't be stored keeps the user on it. From the last page, where storing means saving
// the profile, the sheet closes before the connection starts.
void VTSiteWizard::onWizardNext() {
    if (!open_ || !wizardSavePageData()) return;
    if (wizardTabs->currentIndex() == wizardTabs->count() - 1) {
        const bool connectNow = btnConnectNow->isChecked();
        // The flag and the name are read before endWizardSheet, whose closed hook may change the
        // site. That hook must leave the wizard alive, since hooks_ is read after it.
        const std::string name = pSiteParams->strSiteName;
        endWizardSheet();
        if (connectNow && hooks_.connectNow) hooks_.connectNow(name);
        return;
    }
    wizardTabs->setCurrentIndex(wizardTabs->currentIndex() + 1);
    wizardUpdateButtonStates();
    wizardLoadPageData();
    // Needed again after loading: a field set to the text it already holds emits no textChanged,
    // so the states from before the load could remain.
    wizardUpdateButtonStates();
}

// Edits on the page being left are dropped, as nothing is stored here; the earlier page is filled
// from pSiteParams again.
void VTSiteWizard::onWizardBack() {
    if (!open_ || wizardTabs->currentIndex() == kServerTypePage) return;
    wizardTabs->setCurrentIndex(wizardTabs->currentIndex() - 1);
    wizardUpdateButtonStates();
    wizardLoadPageData();
    wizardUpdateButtonStates();
}

// Ctrl+S counts on the name page and Ctrl+N on the others. sender() is the shortcut only while its
// activated signal is being delivered, so a direct call from elsewhere does nothing.
void VTSiteWizard::nextByKey() {
    const bool namePage = wizardTabs->currentIndex() == kNamePage;
    if (sender() == (namePage ? saveKey_ : nextKey_) && btnWizNext->isEnabled()) btnWizNext->click();
}

void VTSiteWizard::onWizardTestConnection() {
    if (!open_ || !btnWizTestConnection->isEnabled() || !hooks_.test) return;
    // Storing first makes the test see what is in the fields now; if the page is refused, no test
    // starts.
    if (!wizardSavePageData()) return;
    // The test runs on a thread of its own, on a copy, while the user goes on editing.
    hooks_.test(*pSiteParams);
}

// Also reached through the dialog's finished signal, hence the check of open_. pSiteParams is kept
// until the next open replaces it.
void VTSiteWizard::endWizardSheet() {
    if (!open_) return;
    // Cleared before the sheet is hidden and the hook is called, so a nested call returns at once
    // and closed is not called twice.
    open_ = false;
    wizardTabs->setCurrentIndex(kServerTypePage);
    theSheet->hide();
    if (hooks_.closed) hooks_.closed();
}

void VTSiteWizard::wizardLoadPageData() {
    guarded(__func__, __LINE__, [&] {
        // Hidden first because only some server types use them; loadHostPage shows them again
        // where needed. Otherwise the link or sign-in button of an earlier type would remain.
        hyperLink->hide();
        btnWizOAuth->hide();
        switch (wizardTabs->currentIndex()) {
            case kServerTypePage: selectRowsOfProfile(); break;
            case kHostPage: loadHostPage(); break;
            default: loadNamePage(); break;
        }
        // Comes last, so that it works on the labels and string keys the load has just set.
        VTViewLocalizer::LocalizeViewTree(wizardTabs->currentWidget());
    });
}

// Sets up the host page in layers: a common state for any type, then the S3 or the general
// variant, then the cloud changes on top of the general one. The order matters, because later
// layers overwrite texts, focus and enabled states of earlier ones, and a type chosen after Back
// must not inherit anything from the type before it.
void VTSiteWizard::loadHostPage() {
    VTSiteParams& site = *pSiteParams;
    const int type = site.GetServerType();
    const bool cloud = type == VTServerTypeGDrive || type == VTServerTypeDropBox || type == VTServerTypeBox ||
                       type == VTServerTypeSkyDrive || type == VTServerTypeSkyDrivePro;

    // Filters first: the texts below are the program's and are not judged.
    applyFilter(hostFilter_, Rules::hostFilter(site));
    applyFilter(userFilter_, Rules::userFilter());
    applyFilter(passwordFilter_, Rules::passwordFilter());

    // Undoes the hiding done for a cloud type in an earlier pass; the save box is shown again in
    // the branch for types other than S3.
    for (QWidget* w : std::initializer_list<QWidget*>{lblWizHostName, strWizHostName, lblWizUsername, strWizUsername,
                                                      lblWizPassword, strWizPassword, btnWizAdvanced})
        w->show();
    strWizUsername->setEnabled(true);
    strWizPassword->setEnabled(true);
    strWizUsername->setEchoMode(QLineEdit::Normal);
    strWizHostName->setText(q(site.strSiteHostNameOrIP));
    strWizUsername->setText(q(site.strSiteUsername()));
    strWizPassword->setText(q(site.GetSitePassword()));
    btnWizSavePassword->setChecked(site.bSiteSavePassword);

    strWizHostName->setPlaceholderText(q(Rules::hostPlaceholder(site)));
    // The remaining types get the hint about anonymous access, but S3 and the cloud types clear it
    // again further down.
    strWizUsername->setPlaceholderText(type == VTServerTypeFTPS || type == VTServerTypeSFTP
                                           ? QString()
                                           : localized("leave blank for anonymous access"));

    // An emptied box has index -1, so hostPageInput reports no security choice for types other
    // than FTPS.
    cbWizSecurityType->clear();
    if (type == VTServerTypeFTPS) {
        cbWizSecurityType->addItems({"AUTH SSL", "AUTH TLS", "Implicit SSL", "Implicit TLS"});
        const int mode = site.iSiteFtpSslMode;
        // Stored modes count from 1, the box from 0: mode 3 selects index 2, "Implicit SSL". A
        // mode outside 1 to 4, such as 0, gives -1 and leaves nothing selected, where Qt would
        // keep the first item added.
        cbWizSecurityType->setCurrentIndex(mode >= 1 && mode <= 4 ? mode - 1 : -1);
    }
    cbWizSecurityType->setVisible(type == VTServerTypeFTPS);
    lblWizSecurityType->setVisible(type == VTServerTypeFTPS || type == VTServerTypeS3);

    strWizHostName->setEnabled(true);
    if (type == VTServerTypeS3) {
        lblWizHostName->setText("Amazon S3 Host Name:");
        lblWizUsername->setText("Access Key ID:");
        lblWizPassword->setText("Secret Access Key:");
        // A host the user gave (another S3 service) stays.
        if (site.strSiteHostNameOrIP.empty()) strWizHostName->setText(q(Rules::s3DefaultHost()));
        strWizUsername->setPlaceholderText(QString());
        // For S3 the box is ticked and hidden, so hostPageInput still reads it and reports the
        // secret key as to be saved, whatever the site said before.
        btnWizSavePassword->setChecked(true);
        btnWizSavePassword->hide();
        lblWizSecurityType->setText("Root Bucket:");
        // The buddy follows the label's meaning, so a click on "Root Bucket:" focuses the bucket
        // list and not the hidden security box.
        lblWizSecurityType->setBuddy(cbS3BucketList);
        cbS3BucketList->show();
        btnS3NewBucket->show();
        cbS3BucketList->setEditText(q(site.strSiteRemoteDir()));
        if (hooks_.reloadBuckets) hooks_.reloadBuckets();
        strWizUsername->setFocus();
        hyperLink->setText(VTHyperlink::hyperlinkFromString(
            localized("Click here to login to Amazon to retrieve your Access Keys"), q(Rules::s3AccessKeyPage())));
        hyperLink->show();
    } else {
        lblWizHostName->setText("Host Name/IP Address:");
        lblWizUsername->setText("Username:");
        lblWizPassword->setText("Password:");
        btnWizSavePassword->show();
        lblWizSecurityType->setText("Security Type:");
        lblWizSecurityType->setBuddy(cbWizSecurityType);
        cbS3BucketList->hide();
        btnS3NewBucket->hide();
        // Empties the list and its text, so hostPageInput can't report a bucket from an earlier S3
        // choice.
        cbS3BucketList->clear();
        cbS3BucketList->setEditText(QString());
        strWizHostName->setFocus();
    }

    if (cloud) {
        // The OneDrive keys are the starting values; both SkyDrive types keep them and the three
        // other services replace them.
        const char* signIn = "VTSTR_LBL_ONEDRIVE_LOGIN";
        const char* user = "VTSTR_LBL_WIZUSERNAME_ONEDRIVE";
        if (type == VTServerTypeGDrive) signIn = "VTSTR_LBL_GDRIVE_LOGIN", user = "VTSTR_LBL_WIZUSERNAME_GOOGLE";
        if (type == VTServerTypeDropBox) signIn = "VTSTR_LBL_DROPBOX_LOGIN", user = "VTSTR_LBL_WIZUSERNAME_DROPBOX";
        if (type == VTServerTypeBox) signIn = "VTSTR_LBL_BOX_LOGIN", user = "VTSTR_LBL_WIZUSERNAME_BOX";
        // Only this type leaves the host open for typing. The others show a fixed host in a
        // disabled field, in place of the one stored in the site.
        if (type == VTServerTypeSkyDrivePro) {
            strWizHostName->setPlaceholderText(q(Rules::hostPlaceholder(site)));
        } else {
            strWizHostName->setText(q(Rules::fixedCloudHost(type)));
            strWizHostName->setEnabled(false);
        }
        for (QWidget* w : std::initializer_list<QWidget*>{lblWizPassword, strWizPassword, btnWizSavePassword}) w->hide();
        btnWizOAuth->setText(QString::fromUtf8(signIn));
        // Without a sign-in hook the button stays visible but can't be pressed.
        btnWizOAuth->setEnabled(bool(hooks_.signIn));
        btnWizOAuth->show();
        lblWizUsername->setText(QString::fromUtf8(user));
        strWizUsername->setEnabled(false);
        strWizUsername->setEchoMode(QLineEdit::Password);  // it holds the sign-in's tokens
        strWizUsername->setText(type == VTServerTypeGDrive ? QStringLiteral(" ") : QString());
        strWizUsername->setPlaceholderText(QString());
        // The first thing to do is the sign-in (and, for a tenant, its host).
        if (type == VTServerTypeSkyDrivePro) strWizHostName->setFocus();
        else btnWizOAuth->setFocus();
    }
}

void VTSiteWizard::loadNamePage() {
    strSiteProfileName->setText(q(pSiteParams->strSiteName));
    // The stored name is selected whole, so typing replaces it.
    strSiteProfileName->selectAll();
    strSiteProfileName->setFocus();
}

// Stores the current page in pSiteParams and says whether the wizard may move on. goOn starts
// false and is set only on success, so an early return, which leaves just the lambda, or a logged
// exception both keep the user on the page. The Test and Advanced buttons use it too, without
// changing pages.
bool VTSiteWizard::wizardSavePageData() {
    bool goOn = false;
    guarded(__func__, __LINE__, [&] {
        VTSiteParams& site = *pSiteParams;
        switch (wizardTabs->currentIndex()) {
            case kServerTypePage: {
                const int row = selectedRow();
                if (row < 0) return;
                const Rules::ServerTypeRow& type = Rules::serverTypeRows().at(size_t(row));
                // Runs at each Next from the type page, also when the user came back and kept the
                // same row. A type without a security setting counts as not secure.
                site.setDefaultValuesForServerType(type.servertype, type.issecure.value_or(false));
                goOn = true;
                break;
            }
            case kHostPage: {
                // The result is the message for the user; an empty one means the page was
                // accepted. It is passed on as an argument, so a percent sign in it is not read as
                // a format.
                const std::string problem = Rules::storeHostPage(site, hostPageInput());
                if (!problem.empty()) {
                    VTUTIL_DisplayMessage("%@", problem);
                    strWizHostName->setFocus();
                    return;
                }
                goOn = true;
                break;
            }
            default:
                site.strSiteName = s(strSiteProfileName->text());
                // The name is already in the site when saving is tried and stays there if that
                // fails. Any outcome but Saved leaves the user in the name field.
                goOn = Rules::saveNewSiteProfile(site) == Rules::SaveOutcome::Saved;
                if (!goOn) strSiteProfileName->setFocus();
                break;
        }
    });
    return goOn;
}

// Reads the widgets as they are, hidden and disabled ones too, so loadHostPage must leave the
// unused ones with harmless values. The button states and the storing both take their input from
// here and so judge the same data.
VTSiteWizardRules::HostPage VTSiteWizard::hostPageInput() const {
    Rules::HostPage page;
    page.host = s(strWizHostName->text());
    page.user = s(strWizUsername->text());
    page.password = s(strWizPassword->text());
    page.savePassword = btnWizSavePassword->isChecked();
    page.securityIndex = cbWizSecurityType->currentIndex();
    page.bucket = s(cbS3BucketList->currentText());
    return page;
}

bool VTSiteWizard::bucketSelected() const {
    return cbS3BucketList->currentIndex() >= 0 && !cbS3BucketList->currentText().isEmpty();
}

// Runs on nearly every keystroke, so it must only enable, disable and rename buttons: changing a
// watched field here would call it again.
void VTSiteWizard::wizardUpdateButtonStates() {
    const int page = wizardTabs->currentIndex();
    btnWizBack->setEnabled(page != kServerTypePage);
    const bool namePage = page == kNamePage;
    btnWizNext->setText(localized(namePage ? "Save" : "Next"));
    nextKey_->setEnabled(!namePage);
    saveKey_->setEnabled(namePage);
    if (page == kServerTypePage) {
        btnWizNext->setEnabled(selectedRow() >= 0);
    } else if (page == kHostPage) {
        // Without a site the host rules can't be asked, so the remaining buttons keep their state.
        if (!pSiteParams) return;
        const Rules::HostPage input = hostPageInput();
        const bool next = Rules::hostPageComplete(*pSiteParams, input, bucketSelected());
        btnWizNext->setEnabled(next);
        // Test and Advanced need a complete page as well as their hook, since both begin by
        // storing the page.
        btnWizTestConnection->setEnabled(next && bool(hooks_.test));
        btnWizAdvanced->setEnabled(next && bool(hooks_.advanced));
        const bool buckets = Rules::bucketControlsEnabled(input);
        cbS3BucketList->setEnabled(buckets);
        btnS3NewBucket->setEnabled(buckets && bool(hooks_.newBucket));
    } else {
        // Only an empty name is stopped here; the rest is decided by saveNewSiteProfile when Save
        // is pressed.
        btnWizNext->setEnabled(!strSiteProfileName->text().isEmpty());
    }
}
