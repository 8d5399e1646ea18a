/*
 * Builds one page of a site profile's advanced settings, fills it from the profile and writes the
 * entries back. Each control exists first as a placeholder and is replaced by the page's own of
 * the same name, so the code can address controls that the page lacks. Filling has to come before
 * storing, since storing takes what the controls hold and answers with a refusal or nothing. The
 * SFTP page adds a sheet that edits a working list of algorithms until Done. Bucket requests run
 * on worker threads and hand their results back to the interface thread.
 */
#include "VTAdvViewController.h"

#include <QAbstractListModel>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDataStream>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QCoreApplication>
#include <QInputDialog>
#include <QPointer>
#include <thread>
#include <QIODevice>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <algorithm>
#include <map>

#include "HoverTableView.h"
#include "VTAdvancedSettingsRules.h"
#include "VTS3Buckets.h"
#include "VTSiteParams.h"
#include "VTSiteWizardRules.h"
#include "VTTextFormatter.h"
#include "VTUtil.h"
#include "VTViewLocalizer.h"
#include "ui_AmazonS3Settings.h"
#include "ui_BasicCacheSettings.h"
#include "ui_BasicHostSettings.h"
#include "ui_BoxSettings.h"
#include "ui_ConnectionSettings.h"
#include "ui_DropboxSettings.h"
#include "ui_FTPSettings.h"
#include "ui_FUSESettings.h"
#include "ui_GoogleDriveSettings.h"
#include "ui_HTTPSettings.h"
#include "ui_OneDriveBusinessSettings.h"
#include "ui_OneDriveSettings.h"
#include "ui_OrvalenSettings.h"
#include "ui_SFTPSettings.h"
#include "ui_WebDAVSettings.h"

namespace {

using Rules = VTAdvancedSettingsRules;

QString q(const std::string& text) { return QString::fromStdString(text); }
std::string s(const QString& text) { return text.toStdString(); }
QString localized(const char* key) { return q(VTUTIL_LoadString(key)); }

// The drag type of the order table's rows.
constexpr const char* kRowDragType = "MyPrivateTableViewDataType";

// The ui object just holds pointers, so it may end with the function: the widgets it made belong
// to the view, and adoptControls finds them again by their object names.
template <typename UiClass>
void setUp(QWidget* view) {
    UiClass ui;
    ui.setupUi(view);
}

// Each page name with the interface file that makes its view.
const std::map<std::string, void (*)(QWidget*)>& pageFiles() {
    static const std::map<std::string, void (*)(QWidget*)> files = {
        {"Basic Host Settings", &setUp<Ui::BasicHostSettings>},
        {"Connection Settings", &setUp<Ui::ConnectionSettings>},
        {"FTP Settings", &setUp<Ui::FTPSettings>},
        {"SFTP Settings", &setUp<Ui::SFTPSettings>},
        {"HTTP Settings", &setUp<Ui::HTTPSettings>},
        {"WebDAV Settings", &setUp<Ui::WebDAVSettings>},
        {"Orvalen Settings", &setUp<Ui::OrvalenSettings>},
        {"Amazon S3 Settings", &setUp<Ui::AmazonS3Settings>},
        {"Google Drive Settings", &setUp<Ui::GoogleDriveSettings>},
        {"Dropbox Settings", &setUp<Ui::DropboxSettings>},
        {"OneDrive Settings", &setUp<Ui::OneDriveSettings>},
        {"OneDrive Business Settings", &setUp<Ui::OneDriveBusinessSettings>},
        {"Box Settings", &setUp<Ui::BoxSettings>},
        {"Basic Cache Settings", &setUp<Ui::BasicCacheSettings>},
        {"FUSE Settings", &setUp<Ui::FUSESettings>},
    };
    return files;
}

bool isCloudFolderPage(const std::string& page) {
    return page == "Google Drive Settings" || page == "Dropbox Settings" || page == "OneDrive Settings" ||
           page == "OneDrive Business Settings" || page == "Box Settings";
}

void applyFilter(VTTextFormatter* formatter, const VTSiteWizardRules::Filter& filter) {
    formatter->setMaximumLength(filter.maxLength);
    formatter->setBAllowSpaces(filter.allowSpaces);
    formatter->setBAllowPath(filter.allowPath);
}

bool isCloudType(int type) {
    return type == VTServerTypeGDrive || type == VTServerTypeDropBox || type == VTServerTypeBox ||
           type == VTServerTypeSkyDrive || type == VTServerTypeSkyDrivePro;
}

// These types have two tokens to keep: the access token sits in the password and the refresh token
// in the certificate password, and the host page shows both joined in the user name field. Google
// Drive and Dropbox are cloud types too but go without this joining.
bool keepsTokensAsPasswords(int type) {
    return type == VTServerTypeBox || type == VTServerTypeSkyDrive || type == VTServerTypeSkyDrivePro;
}

// The order of the items matters: storeFtpPage saves the chosen index plus one, since mode 0 means
// no FTPS. "Implicit SSL v3.0" at index 2 becomes mode 3.
const QStringList kFtpsModes = {"AUTH SSL v3.0", "AUTH TLS v1.0", "Implicit SSL v3.0", "Implicit TLS v1.0"};
// Here the index itself is the stored scheme, so "Digest" is 1. A new entry belongs at the end, or
// stored profiles would show another scheme.
const QStringList kAuthSchemes = {"Basic", "Digest", "NTLM", "Negotiate"};
// Stored as index plus one, with 0 for HTTPS switched off: "TLS v1.2" at index 3 is mode 4.
const QStringList kHttpsModes = {"SSL v3.0", "TLS v1.0", "TLS v1.1", "TLS v1.2"};

}  // namespace

namespace {

// Runs the work on a thread of its own and hands its answer to `done` on the interface
// thread, unless the receiver has gone meanwhile.
template <typename Work, typename Done>
void runOnWorker(QObject* receiver, Work work, Done done) {
    // The guard turns null when the receiver is destroyed. It is tested inside the queued call, on
    // the interface thread, where the receiver cannot vanish between the test and the use.
    QPointer<QObject> guard = receiver;
    std::thread([guard, work = std::move(work), done = std::move(done)]() mutable {
        auto answer = work();
        // The call is posted to the application object and not to the receiver, which this thread
        // must not touch since it may already be gone.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, done = std::move(done), answer = std::move(answer)]() mutable {
                if (guard) done(answer);
            },
            Qt::QueuedConnection);
    }).detach();
}

}  // namespace

// The rows of the order sheet: one per name of the controller's working list, shown
// without its "_junk" mark, with a box ticked while the algorithm is switched on. Rows
// are dragged by number; a drop moves the first dragged row only.
class VTCipherListModel : public QAbstractListModel {
public:
    explicit VTCipherListModel(VTAdvViewController* owner) : QAbstractListModel(owner), owner_(owner) {}

    // Announces a complete change, as the list belongs to the controller and is altered there
    // first. A reset also drops the view's selection and current row.
    void reload() {
        beginResetModel();
        endResetModel();
    }
    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : int(owner_->namesForList.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= int(owner_->namesForList.size())) return {};
        const std::string& name = owner_->namesForList[size_t(index.row())];
        if (role == Qt::DisplayRole) return q(Rules::shownName(name));
        if (role == Qt::CheckStateRole) return Rules::isSwitchedOn(name) ? Qt::Checked : Qt::Unchecked;
        return {};
    }
    bool setData(const QModelIndex& index, const QVariant& value, int role) override {
        if (role != Qt::CheckStateRole || !index.isValid()) return false;
        owner_->onChangeCipherActive(index.row(), value.toInt() == Qt::Checked);
        return true;
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        // The invalid index stands for the space around the rows. Without its drop flag a drop
        // between two rows or below the last one would be refused.
        if (!index.isValid()) return Qt::ItemIsDropEnabled;
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsDragEnabled |
               Qt::ItemIsDropEnabled;
    }
    QStringList mimeTypes() const override { return {kRowDragType}; }
    QMimeData* mimeData(const QModelIndexList& indexes) const override {
        QList<int> rows;
        // One row number per dragged index, sorted because a selection has no fixed order;
        // dropMimeData then takes the first, which is the topmost. Rows 4 and 2 travel as 2, 4.
        for (const QModelIndex& index : indexes) rows.append(index.row());
        std::sort(rows.begin(), rows.end());
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << rows;
        auto* mime = new QMimeData();
        mime->setData(kRowDragType, bytes);
        return mime;
    }
    // A drag copies in the view's eyes, so that the view removes nothing itself.
    Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }
    Qt::DropActions supportedDropActions() const override { return Qt::CopyAction | Qt::MoveAction; }
    bool canDropMimeData(const QMimeData* data, Qt::DropAction, int, int, const QModelIndex&) const override {
        return data && data->hasFormat(kRowDragType);
    }
    // A drop on a row goes to the gap above it; past the last row, to the end.
    bool dropMimeData(const QMimeData* data, Qt::DropAction, int row, int, const QModelIndex& parent) override {
        if (!data || !data->hasFormat(kRowDragType)) return false;
        QList<int> rows;
        QDataStream in(data->data(kRowDragType));
        in >> rows;
        if (rows.isEmpty()) return true;
        // row is the gap between rows, or -1 when the drop hit a row itself or the empty space. A
        // hit on row 3 then gives 3, and a drop on the empty space of a list of 8 gives 8. The
        // number counts the list as it stands before the dragged row leaves its place.
        int to = row;
        if (to < 0) to = parent.isValid() ? parent.row() : int(owner_->namesForList.size());
        owner_->moveOrderRow(rows.front(), to);
        return true;
    }

private:
    VTAdvViewController* owner_;
};

const std::vector<std::string>& VTAdvViewController::pageNames() {
    // Built once from the page table. The names come out in the map's alphabetical order, so
    // "Amazon S3 Settings" is first.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const auto& entry : pageFiles()) all.push_back(entry.first);
        return all;
    }();
    return names;
}

// The order of these steps is fixed: the placeholders must exist before the page's controls can
// replace them, and the signals are connected after that, as an earlier connection would stay with
// a placeholder. The profile is shared with the caller and not copied, so storing changes the
// caller's object.
VTAdvViewController::VTAdvViewController(const QString& pageName, std::shared_ptr<VTSiteParams> site, QObject* parent)
    : QObject(parent), pSiteParams(std::move(site)), pageName_(pageName) {
    makePlaceholders();
    loadView();
    adoptControls();
    hostFilter_ = new VTTextFormatter(this);
    userFilter_ = new VTTextFormatter(this);
    passwordFilter_ = new VTTextFormatter(this);
    connectActions();
    buildOrderSheet();
}

VTAdvViewController::~VTAdvViewController() {
    // openOrderSheet moves the sheet from the view to the view's window, so deleting the view may
    // no longer delete it; it goes first and by itself. The placeholders, replaced or not, hang
    // below one widget and go with it.
    delete orderSheet_.data();
    delete view_.data();
    delete placeholders_;
}

// Gives every field that adoptControls looks for a widget to point to. Code for a control that the
// page lacks then reads and writes a placeholder and needs no null test.
void VTAdvViewController::makePlaceholders() {
    placeholders_ = new QWidget();
    QWidget* p = placeholders_;
    strSiteProfileName = new QLineEdit(p);
    lblAdvHostName = new QLabel(p);
    lblAdvUsername = new QLabel(p);
    lblAdvPassword = new QLabel(p);
    strAdvHostName = new QLineEdit(p);
    strAdvUsername = new QLineEdit(p);
    strAdvPassword = new QLineEdit(p);
    btnSavePassword = new QCheckBox(p);
    btnTestConnection = new QPushButton(p);
    hyperLinkToAmazon = new QLabel(p);
    btnAdvOAuth = new QPushButton(p);
    bUseDefaultPort = new QCheckBox(p);
    strSitePort = new QLineEdit(p);
    strInetCmdTimeout = new QLineEdit(p);
    strInetCmdRetryCnt = new QLineEdit(p);
    strInetCxnCount = new QLineEdit(p);
    bInetTraceProtocol = new QCheckBox(p);
    bSiteFtpPASV = new QCheckBox(p);
    bSiteFeatUTF8 = new QCheckBox(p);
    bSiteFtpMLST = new QCheckBox(p);
    bSiteFtpMLSD = new QCheckBox(p);
    strSiteFtpLISTArgs = new QLineEdit(p);
    strSiteRemoteDir = new QLineEdit(p);
    bSiteFtpsEnabled = new QCheckBox(p);
    bSiteFtpsPROTP = new QCheckBox(p);
    bSiteFtpsCCC = new QCheckBox(p);
    lblSiteFtpsMode = new QLabel(p);
    cbSiteFtpsMode = new QComboBox(p);
    cbSiteFtpsMode->addItems({"AUTH SSL", "AUTH TLS", "Implicit SSL", "Implicit TLS"});
    cbSiteSftpVersion = new QComboBox(p);
    cbSiteSftpVersion->addItems({"3", "4", "5", "6"});
    bSiteSftpZLibEnabled = new QCheckBox(p);
    bSiteSftpCipherList = new QPushButton(p);
    bSiteSftpMacList = new QPushButton(p);
    bSiteHttpKeepAlive = new QCheckBox(p);
    cbSiteHttpAuthScheme = new QComboBox(p);
    cbSiteHttpAuthScheme->addItems(kAuthSchemes);
    bSiteHttpsEnabled = new QCheckBox(p);
    lblSiteHttpsMode = new QLabel(p);
    cbSiteHttpsMode = new QComboBox(p);
    cbSiteHttpsMode->addItems(kHttpsModes);
    bSiteDavAddTrailingSlash = new QCheckBox(p);
    bSiteDavUseALLPROP = new QCheckBox(p);
    bSiteDavUseDISPLAYNAME = new QCheckBox(p);
    bSiteDavUseGETLASTMODIFIED = new QCheckBox(p);
    bSiteS3UseVirtualHosting = new QCheckBox(p);
    cbSiteS3BucketList = new QComboBox(p);
    // An editable combo box has a line edit; reloadBucketList reaches it through lineEdit(), which
    // is null for a box that is not editable.
    cbSiteS3BucketList->setEditable(true);
    btnNewBucket = new QPushButton(p);
    // The group belongs to the controller and not to the placeholders. The button ids 0 to 2 are
    // the cache modes themselves, as checkedId is stored in iInetCacheMode unchanged.
    radioCacheMode = new QButtonGroup(this);
    for (int row = 0; row < 3; ++row) radioCacheMode->addButton(new QRadioButton(p), row);
    bInetCachePurgeAtMount = new QCheckBox(p);
    bInetCachePurgeAtUnmount = new QCheckBox(p);
    iInetCacheFolderTimeout = new QLineEdit(p);
    iInetCacheFileTimeout = new QLineEdit(p);
    iMacFUSETimeout = new QLineEdit(p);
    bMacFUSEMountLocal = new QCheckBox(p);
    bFuseNoAppleDouble = new QCheckBox(p);
}

void VTAdvViewController::loadView() {
    view_ = new QWidget();
    view_->setObjectName(pageName_);
    const auto found = pageFiles().find(s(pageName_));
    // A page name that the table does not know leaves the view empty, and the controls then all
    // stay placeholders.
    if (found != pageFiles().end()) found->second(view_);
}

void VTAdvViewController::adoptControls() {
    // Control is the field's own widget class, so a page control of the same name but another
    // class is not found and the placeholder stays. The macro passes the field's name as the
    // object name: the two must match letter for letter, and renaming one alone cuts the control
    // off without an error.
    auto adopt = [this](auto*& field, const char* name) {
        using Control = std::remove_reference_t<decltype(*field)>;
        if (auto* control = view_->findChild<Control*>(QString::fromLatin1(name))) field = control;
    };
#define VT_ADOPT(field) adopt(field, #field)
    VT_ADOPT(strSiteProfileName);
    VT_ADOPT(lblAdvHostName);
    VT_ADOPT(lblAdvUsername);
    VT_ADOPT(lblAdvPassword);
    VT_ADOPT(strAdvHostName);
    VT_ADOPT(strAdvUsername);
    VT_ADOPT(strAdvPassword);
    VT_ADOPT(btnSavePassword);
    VT_ADOPT(btnTestConnection);
    VT_ADOPT(hyperLinkToAmazon);
    VT_ADOPT(btnAdvOAuth);
    VT_ADOPT(bUseDefaultPort);
    VT_ADOPT(strSitePort);
    VT_ADOPT(strInetCmdTimeout);
    VT_ADOPT(strInetCmdRetryCnt);
    VT_ADOPT(strInetCxnCount);
    VT_ADOPT(bInetTraceProtocol);
    VT_ADOPT(bSiteFtpPASV);
    VT_ADOPT(bSiteFeatUTF8);
    VT_ADOPT(bSiteFtpMLST);
    VT_ADOPT(bSiteFtpMLSD);
    VT_ADOPT(strSiteFtpLISTArgs);
    VT_ADOPT(strSiteRemoteDir);
    VT_ADOPT(bSiteFtpsEnabled);
    VT_ADOPT(bSiteFtpsPROTP);
    VT_ADOPT(bSiteFtpsCCC);
    VT_ADOPT(lblSiteFtpsMode);
    VT_ADOPT(cbSiteFtpsMode);
    VT_ADOPT(cbSiteSftpVersion);
    VT_ADOPT(bSiteSftpZLibEnabled);
    VT_ADOPT(bSiteSftpCipherList);
    VT_ADOPT(bSiteSftpMacList);
    VT_ADOPT(bSiteHttpKeepAlive);
    VT_ADOPT(cbSiteHttpAuthScheme);
    VT_ADOPT(bSiteHttpsEnabled);
    VT_ADOPT(lblSiteHttpsMode);
    VT_ADOPT(cbSiteHttpsMode);
    VT_ADOPT(bSiteDavAddTrailingSlash);
    VT_ADOPT(bSiteDavUseALLPROP);
    VT_ADOPT(bSiteDavUseDISPLAYNAME);
    VT_ADOPT(bSiteDavUseGETLASTMODIFIED);
    VT_ADOPT(bSiteS3UseVirtualHosting);
    VT_ADOPT(cbSiteS3BucketList);
    VT_ADOPT(btnNewBucket);
    VT_ADOPT(bInetCachePurgeAtMount);
    VT_ADOPT(bInetCachePurgeAtUnmount);
    VT_ADOPT(iInetCacheFolderTimeout);
    VT_ADOPT(iInetCacheFileTimeout);
    VT_ADOPT(iMacFUSETimeout);
    VT_ADOPT(bMacFUSEMountLocal);
    VT_ADOPT(bFuseNoAppleDouble);
#undef VT_ADOPT
    // The page's mode rows take the places of the free-standing ones.
    for (int row = 0; row < 3; ++row) {
        auto* radio = view_->findChild<QRadioButton*>(QStringLiteral("radioCacheMode%1").arg(row));
        if (!radio) continue;
        // The placeholder button leaves first: with two buttons under one id, button(row) could
        // return the wrong one, and filling would tick a row that nobody sees.
        radioCacheMode->removeButton(radioCacheMode->button(row));
        radioCacheMode->addButton(radio, row);
    }
    // Numbers are short: their fields need not span the page.
    for (QLineEdit* number : {strSitePort, strInetCmdTimeout, strInetCmdRetryCnt, strInetCxnCount,
                              iInetCacheFolderTimeout, iInetCacheFileTimeout, iMacFUSETimeout})
        number->setMaximumWidth(120);
    strAdvPassword->setEchoMode(QLineEdit::Password);
    hyperLinkToAmazon->hide();
    // On a page of short fields and boxes the room left over goes to the right, so
    // that labels and fields stay together at the left.
    const std::string page = s(pageName_);
    if (page == "Connection Settings" || page == "WebDAV Settings" || page == "Basic Cache Settings" ||
        page == "FUSE Settings")
        if (auto* grid = view_->findChild<QGridLayout*>("grid")) grid->setColumnStretch(2, 1);
}

void VTAdvViewController::connectActions() {
    // clicked, activated and idClicked do not fire when the code calls setChecked or
    // setCurrentIndex. Filling a page therefore starts none of these handlers, and the fill
    // methods call the ones they need themselves.
    connect(bUseDefaultPort, &QCheckBox::clicked, this, [this] { onClickUseDefaultPort(); });
    connect(btnSavePassword, &QCheckBox::clicked, this, [this] { onClickSavePassword(); });
    connect(bSiteFtpsEnabled, &QCheckBox::clicked, this, [this] { onClickFTPSEnable(); });
    connect(cbSiteFtpsMode, &QComboBox::activated, this, [this] { onChangeFtpsMode(); });
    connect(bSiteHttpsEnabled, &QCheckBox::clicked, this, [this] { onClickHTTPSEnable(); });
    connect(radioCacheMode, &QButtonGroup::idClicked, this, [this] { onChangeCacheMode(); });
    connect(bSiteSftpCipherList, &QPushButton::clicked, this, [this] { onClickSftpCipherList(); });
    connect(bSiteSftpMacList, &QPushButton::clicked, this, [this] { onClickSftpMacList(); });
    connect(btnTestConnection, &QPushButton::clicked, this, [this] { emit testConnectionRequested(); });
    connect(btnAdvOAuth, &QPushButton::clicked, this, [this] { emit signInRequested(); });
    connect(btnNewBucket, &QPushButton::clicked, this, [this] { onCreateNewBucket(); });
}

void VTAdvViewController::buildOrderSheet() {
    if (pageName_ != "SFTP Settings") return;
    valueList = new QDialog(view_);
    orderSheet_ = valueList;
    valueList->setObjectName("valueList");
    valueTable = new HoverTableView(valueList);
    valueTable->setObjectName("valueTable");
    orderModel_ = new VTCipherListModel(this);
    valueTable->setModel(orderModel_);
    valueTable->horizontalHeader()->hide();
    valueTable->horizontalHeader()->setStretchLastSection(true);
    valueTable->verticalHeader()->hide();
    valueTable->setShowGrid(false);
    valueTable->setSelectionMode(QAbstractItemView::SingleSelection);
    valueTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The table takes drags of its own rows.
    valueTable->setDragEnabled(true);
    valueTable->setAcceptDrops(true);
    valueTable->setDropIndicatorShown(true);
    valueTable->setDragDropMode(QAbstractItemView::DragDrop);
    // A copy as the default action keeps the view from removing the dragged row after the drop,
    // when moveOrderRow has already put it in its new place. With overwriting off, a drop can land
    // between rows instead of replacing one.
    valueTable->setDefaultDropAction(Qt::CopyAction);
    valueTable->setDragDropOverwriteMode(false);
    auto* hint = new QLabel(QStringLiteral("VTSTR_LBL_ADV_ORDERHINT"), valueList);
    hint->setWordWrap(true);
    bReset = new QPushButton(QStringLiteral("Reset"), valueList);
    bCancelOrder = new QPushButton(QStringLiteral("Cancel"), valueList);
    bDone = new QPushButton(QStringLiteral("Done"), valueList);
    bReset->setObjectName("bReset");
    bCancelOrder->setObjectName("bCancelOrder");
    bDone->setObjectName("bDone");
    // A push button in a dialog would by default take Return while it has the focus. With that off
    // for Reset and Cancel, Return means Done.
    bReset->setAutoDefault(false);
    bCancelOrder->setAutoDefault(false);
    bDone->setDefault(true);
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(bReset);
    buttons->addStretch();
    buttons->addWidget(bCancelOrder);
    buttons->addWidget(bDone);
    auto* layout = new QVBoxLayout(valueList);
    layout->addWidget(hint);
    layout->addWidget(valueTable, 1);
    layout->addLayout(buttons);
    valueList->resize(340, 440);
    connect(bReset, &QPushButton::clicked, this, [this] { onClickResetOrder(); });
    connect(bDone, &QPushButton::clicked, this, [this] { onClickReorderDone(); });
    connect(bCancelOrder, &QPushButton::clicked, this, [this] { onClickReorderCancel(); });
    // Covers Escape and the window's close button, which reject the dialog without a click on
    // Cancel.
    connect(valueList, &QDialog::rejected, this, [this] { onClickReorderCancel(); });
}

// ---- Filling ----

void VTAdvViewController::advCopySiteProfileDataIntoOutlets() {
    VTSiteParams& site = *pSiteParams;
    const std::string page = s(pageName_);
    if (page == "Basic Host Settings") fillHostPage();
    if (page == "Connection Settings") fillConnectionPage();
    if (page == "FTP Settings") fillFtpPage();
    if (page == "SFTP Settings") fillSftpPage();
    if (page == "HTTP Settings") fillHttpPage();
    if (page == "WebDAV Settings") {
        bSiteDavAddTrailingSlash->setChecked(site.bSiteDavAddTrailingSlash);
        bSiteDavUseALLPROP->setChecked(site.bSiteDavUseALLPROP);
        bSiteDavUseDISPLAYNAME->setChecked(site.bSiteDavUseDISPLAYNAME);
        bSiteDavUseGETLASTMODIFIED->setChecked(site.bSiteDavUseGETLASTMODIFIED);
    }
    if (page == "Amazon S3 Settings") {
        bSiteS3UseVirtualHosting->setChecked(site.bSiteS3UseVirtualHosting);
        // The profile's bucket goes in before the listing starts. The listing keeps the text that
        // is in the field when it ends, so what the user types meanwhile survives.
        cbSiteS3BucketList->setEditText(q(site.strSiteRemoteDir()));
        // Without a host, an access key and a secret no listing can be signed: none is sent.
        if (!site.strSiteHostNameOrIP.empty() && !site.strSiteUsername().empty() && !site.GetSitePassword().empty())
            reloadBucketList(true);
    }
    if (isCloudFolderPage(page)) strSiteRemoteDir->setText(q(site.strSiteRemoteDir()));
    if (page == "Basic Cache Settings") fillCachePage();
    if (page == "FUSE Settings") {
        bFuseNoAppleDouble->setChecked(site.bFuseNoAppleDouble);
        bMacFUSEMountLocal->setChecked(site.bMacFUSEMountLocal);
        iMacFUSETimeout->setText(QString::number(site.iMacFUSETimeout));
    }
    // Comes last because the fill methods put string keys such as VTSTR_LBL_ONEDRIVE_LOGIN into
    // labels and buttons, and the localizer has to see them.
    VTViewLocalizer::LocalizeViewTree(view_);
    if (valueList) VTViewLocalizer::LocalizeViewTree(valueList);
}

void VTAdvViewController::fillHostPage() {
    // Works from the general to the special: first the settings for a plain server, then the
    // changes for S3 and the cloud types, then the remaining texts. It also writes to the profile
    // before anything is stored: bSiteSavePassword becomes true for a profile without a user name
    // and for S3.
    VTSiteParams& site = *pSiteParams;
    const int type = site.GetServerType();
    // Filters first: the texts below are the program's and are not judged.
    applyFilter(hostFilter_, VTSiteWizardRules::hostFilter(site));
    applyFilter(userFilter_, VTSiteWizardRules::userFilter());
    applyFilter(passwordFilter_, VTSiteWizardRules::passwordFilter());
    strAdvHostName->setValidator(hostFilter_);
    strAdvUsername->setValidator(userFilter_);
    strAdvPassword->setValidator(passwordFilter_);

    btnSavePassword->show();
    btnAdvOAuth->hide();
    strAdvUsername->setText(q(site.strSiteUsername()));
    strAdvHostName->setEnabled(true);
    strAdvUsername->setEnabled(true);
    // A profile without a user name starts with its password kept; one whose password is
    // asked for at each connection goes on asking.
    if (site.strSiteUsername().empty()) site.bSiteSavePassword = true;
    if (type == VTServerTypeS3) {
        lblAdvHostName->setText("Amazon S3 Host Name:");
        lblAdvUsername->setText("Access Key ID:");
        lblAdvPassword->setText("Secret Access Key:");
        site.bSiteSavePassword = true;  // the secret key is always kept
        btnSavePassword->hide();
    }
    if (isCloudType(type)) {
        // The OneDrive texts are the starting values, so both OneDrive types use them without a
        // case of their own.
        const char* signIn = "VTSTR_LBL_ONEDRIVE_LOGIN";
        const char* user = "VTSTR_LBL_WIZUSERNAME_ONEDRIVE";
        if (type == VTServerTypeGDrive) signIn = "VTSTR_LBL_GDRIVE_LOGIN", user = "VTSTR_LBL_WIZUSERNAME_GOOGLE";
        if (type == VTServerTypeDropBox) signIn = "VTSTR_LBL_DROPBOX_LOGIN", user = "VTSTR_LBL_WIZUSERNAME_DROPBOX";
        if (type == VTServerTypeBox) signIn = "VTSTR_LBL_BOX_LOGIN", user = "VTSTR_LBL_WIZUSERNAME_BOX";
        strAdvHostName->setEnabled(type == VTServerTypeSkyDrivePro);
        if (type == VTServerTypeSkyDrivePro)
            strAdvHostName->setPlaceholderText(q(VTSiteWizardRules::hostPlaceholder(site)));
        lblAdvPassword->hide();
        // Hidden but still in use: for Google Drive and Dropbox a kept password is filled in below
        // and storeHostPage reads it back from here, so emptying the hidden field would lose it.
        strAdvPassword->hide();
        btnSavePassword->hide();
        btnAdvOAuth->setText(QString::fromLatin1(signIn));
        btnAdvOAuth->show();
        lblAdvUsername->setText(QString::fromLatin1(user));
        strAdvUsername->setEnabled(false);
        strAdvUsername->setEchoMode(QLineEdit::Password);  // it holds the sign-in's tokens
        // Both tokens share the one field, split by a bar: password A and certificate password R
        // show as "A|R". storeHostPage cuts the text apart again.
        if (keepsTokensAsPasswords(type))
            strAdvUsername->setText(q(site.GetSitePassword() + "|" + site.GetSiteCertPassword()));
    }
    if (Rules::hostShowsAddress(site)) lblAdvHostName->setText("URI:");
    strAdvHostName->setText(q(Rules::hostFieldText(site)));

    strSiteProfileName->setText(q(site.strSiteName));
    strAdvPassword->setText(site.bSiteSavePassword ? q(site.GetSitePassword()) : QString());
    btnSavePassword->setChecked(site.bSiteSavePassword);
    // setChecked sends no clicked signal, so the handler runs by hand to make the password field
    // read-only when nothing is to be kept.
    onClickSavePassword();
    if (type == VTServerTypeS3) {
        strAdvUsername->selectAll();
        strAdvUsername->setFocus();
    } else {
        strAdvHostName->selectAll();
        strAdvHostName->setFocus();
    }
}

void VTAdvViewController::fillConnectionPage() {
    VTSiteParams& site = *pSiteParams;
    const int type = site.GetServerType();
    if (type == VTServerTypeS3 || type == VTServerTypeGDrive || type == VTServerTypeDropBox) {
        for (QWidget* w : std::initializer_list<QWidget*>{bUseDefaultPort, strSitePort}) {
            w->setEnabled(false);
            w->hide();
        }
        if (auto* label = view_->findChild<QLabel*>("lblSitePort")) label->hide();
    }
    bUseDefaultPort->setChecked(site.bSiteUseDefPort);
    strSitePort->setText(q(site.strSitePort));
    strInetCmdTimeout->setText(QString::number(site.iInetCmdTimeout));
    strInetCmdRetryCnt->setText(QString::number(site.iInetCmdRetryCnt));
    strInetCxnCount->setText(QString::number(site.iInetCxnCount));
    bInetTraceProtocol->setChecked(site.bInetTraceProtocol);
    // Runs after the port is filled in, since with the default port ticked it replaces that text
    // with the server type's port.
    onClickUseDefaultPort();
}

void VTAdvViewController::fillFtpPage() {
    VTSiteParams& site = *pSiteParams;
    if (cbSiteFtpsMode->count() == 0) cbSiteFtpsMode->addItems(kFtpsModes);
    // The port is loaded even if the page shows no field for it: onChangeFtpsMode may change it
    // and storeFtpPage writes it back, so without this line an empty placeholder would wipe the
    // stored port.
    strSitePort->setText(q(site.strSitePort));
    strSiteRemoteDir->setText(q(site.strSiteRemoteDir()));
    strSiteFtpLISTArgs->setText(q(site.strSiteFtpLISTArgs));
    bSiteFeatUTF8->setChecked(site.bFeatCanUTF8);
    bSiteFtpPASV->setChecked(site.bSiteFtpPasv);
    bSiteFtpMLST->setChecked(site.bSiteFtpMLSTEnabled);
    bSiteFtpMLSD->setChecked(site.bSiteFtpMLSDEnabled);
    bSiteFtpsPROTP->setChecked(site.bSiteFtpProtP);
    bSiteFtpsCCC->setChecked(site.bSiteFtpCCC);
    bSiteFtpsEnabled->setChecked(site.iSiteFtpSslMode != 0);
    onClickFTPSEnable();
}

void VTAdvViewController::fillSftpPage() {
    VTSiteParams& site = *pSiteParams;
    strSiteRemoteDir->setText(q(site.strSiteRemoteDir()));
    bSiteFeatUTF8->setChecked(site.bFeatCanUTF8);
    // Item 0 is version 3, so version 5 selects item 2. A version below 3 gives a negative index,
    // which selects nothing, and storing then leaves the version alone.
    cbSiteSftpVersion->setCurrentIndex(site.iSiteSftpProtoVersion - 3);
    bSiteSftpZLibEnabled->setChecked(site.bSiteSftpZlibEnabled);
    bSiteSftpCipherList->setEnabled(true);
    bSiteSftpMacList->setEnabled(true);
}

void VTAdvViewController::fillHttpPage() {
    VTSiteParams& site = *pSiteParams;
    if (cbSiteHttpAuthScheme->count() == 0) cbSiteHttpAuthScheme->addItems(kAuthSchemes);
    if (cbSiteHttpsMode->count() == 0) cbSiteHttpsMode->addItems(kHttpsModes);
    bSiteHttpKeepAlive->setChecked(site.bHttpKeepAlive);
    cbSiteHttpAuthScheme->setCurrentIndex(site.iHttpAuthScheme);
    bSiteHttpsEnabled->setChecked(site.iHttpSslMode != 0);
    // Mode 0 means HTTPS is off and has no item; mode 3 is item 2, "TLS v1.1".
    if (site.iHttpSslMode != 0) cbSiteHttpsMode->setCurrentIndex(site.iHttpSslMode - 1);
    onClickHTTPSEnable();
}

void VTAdvViewController::fillCachePage() {
    VTSiteParams& site = *pSiteParams;
    // A stored mode outside 0 to 2 has no button, and the ticks then stay as they are.
    if (QAbstractButton* row = radioCacheMode->button(site.iInetCacheMode)) row->setChecked(true);
    bInetCachePurgeAtMount->setChecked(site.bInetCachePurgeAtMount);
    bInetCachePurgeAtUnmount->setChecked(site.bInetCachePurgeAtUnmount);
    iInetCacheFolderTimeout->setText(QString::number(site.iInetCacheFolderTimeout));
    iInetCacheFileTimeout->setText(QString::number(site.iInetCacheFileTimeout));
    onChangeCacheMode();
}

// ---- Actions ----

void VTAdvViewController::onClickUseDefaultPort() {
    // Ticking puts the server type's port in place of the typed one; unticking leaves it there as
    // a start for editing. The field is read-only and not disabled, so the number can still be
    // selected and copied.
    const bool useDefault = bUseDefaultPort->isChecked();
    strSitePort->setReadOnly(useDefault);
    if (useDefault && pSiteParams) strSitePort->setText(QString::number(pSiteParams->GetDefPortForServerType()));
}

void VTAdvViewController::onClickSavePassword() {
    const bool save = btnSavePassword->isChecked();
    strAdvPassword->setReadOnly(!save);
    // Unticking clears the typed password at once, and ticking again does not bring it back. The
    // profile keeps its own until the page is stored.
    if (!save && pSiteParams) strAdvPassword->clear();
}

void VTAdvViewController::onClickFTPSEnable() {
    const bool ftps = bSiteFtpsEnabled->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{bSiteFtpsPROTP, bSiteFtpsCCC, lblSiteFtpsMode, cbSiteFtpsMode})
        w->setVisible(ftps);
    // The item comes from the profile and not from the box, so switching FTPS off and on again
    // drops a mode chosen in between.
    if (ftps) cbSiteFtpsMode->setCurrentIndex(Rules::ftpsModeItem(pSiteParams->iSiteFtpSslMode));
}

void VTAdvViewController::onChangeFtpsMode() {
    // The rule gets the profile's default port setting and the new item; when it answers with no
    // port, the text stays.
    if (auto port = Rules::portForFtpsModeItem(pSiteParams->bSiteUseDefPort, cbSiteFtpsMode->currentIndex()))
        strSitePort->setText(q(*port));
}

void VTAdvViewController::onClickHTTPSEnable() {
    const bool https = bSiteHttpsEnabled->isChecked();
    lblSiteHttpsMode->setVisible(https);
    cbSiteHttpsMode->setVisible(https);
    if (https) cbSiteHttpsMode->setCurrentIndex(Rules::httpsModeItem(pSiteParams->iHttpSslMode));
}

void VTAdvViewController::onChangeCacheMode() {
    // Mode 2 is the one with timeouts of the user's choice. The other modes grey the fields but
    // leave their texts, and for mode 0 storeCachePage still reads them.
    const bool timeouts = radioCacheMode->checkedId() == 2;
    iInetCacheFolderTimeout->setEnabled(timeouts);
    iInetCacheFileTimeout->setEnabled(timeouts);
}

void VTAdvViewController::onClickSftpCipherList() { openOrderSheet(false); }
void VTAdvViewController::onClickSftpMacList() { openOrderSheet(true); }

void VTAdvViewController::openOrderSheet(bool macs) {
    if (!valueList) return;
    // The sheet serves both lists in turn. macReorder remembers which one is loaded, because Reset
    // and Done come later and need to know it.
    macReorder = macs;
    // Edits go to this working list; the profile's string is untouched until Done, so Cancel has
    // nothing to undo.
    namesForList = Rules::splitList(macs ? pSiteParams->strSiteSftpMacs : pSiteParams->strSiteSftpCiphers);
    orderModel_->reload();
    valueList->setWindowTitle(localized(macs ? "VTSTR_LBL_ADV_MACS" : "VTSTR_LBL_ADV_CIPHERS"));
    // The view may have been put into a window since the sheet was made. As a child of that window
    // the sheet blocks it while open; setParent also hides the sheet, so open has to follow. open
    // returns at once, and the answer arrives through the buttons' handlers.
    valueList->setParent(view_->window(), Qt::Dialog);
    valueList->setWindowModality(Qt::WindowModal);
    valueList->open();
}

void VTAdvViewController::onChangeCipherActive(int row, bool on) {
    if (row < 0 || row >= int(namesForList.size())) return;
    namesForList[size_t(row)] = Rules::switched(namesForList[size_t(row)], on);
    if (orderModel_) orderModel_->reload();
}

void VTAdvViewController::moveOrderRow(int from, int to) {
    // to is a gap, counted before the move: in a list of 5, 0 is above the first row and 5 below
    // the last.
    Rules::moveRow(namesForList, from, to);
    if (orderModel_) orderModel_->reload();
}

void VTAdvViewController::onClickResetOrder() {
    namesForList = Rules::defaultList(macReorder);
    if (orderModel_) orderModel_->reload();
}

void VTAdvViewController::onClickReorderDone() {
    // Switched-off names are joined with their marks, so their places and states return when the
    // sheet is opened again. The profile is changed right away, without waiting for the page to be
    // stored.
    const std::string joined = VTUTIL_StrArrayToString(namesForList);
    if (macReorder)
        pSiteParams->strSiteSftpMacs = joined;
    else
        pSiteParams->strSiteSftpCiphers = joined;
    if (valueList) valueList->hide();
}

void VTAdvViewController::onClickReorderCancel() {
    if (valueList) valueList->hide();
}

// ---- Storing ----

std::optional<VTAdvViewController::Refusal> VTAdvViewController::advCopyOutletDataIntoSiteProfile() {
    // Answers with nothing on success and with a Refusal, the message and the field at fault, when
    // an entry cannot be stored. The pages that can refuse check before they change the profile;
    // the others take their controls as they are.
    VTSiteParams& site = *pSiteParams;
    const std::string page = s(pageName_);
    if (page == "Basic Host Settings") return storeHostPage();
    if (page == "Connection Settings") return storeConnectionPage();
    if (page == "FTP Settings") storeFtpPage();
    if (page == "SFTP Settings") {
        site.setStrSiteRemoteDir(s(strSiteRemoteDir->text()));
        // Item 1 is stored as version 4. Without a chosen item the version stays, for -1 + 3 would
        // give 2.
        if (cbSiteSftpVersion->currentIndex() >= 0) site.iSiteSftpProtoVersion = cbSiteSftpVersion->currentIndex() + 3;
        site.bSiteSftpZlibEnabled = bSiteSftpZLibEnabled->isChecked();
        site.bFeatCanUTF8 = bSiteFeatUTF8->isChecked();
    }
    if (page == "HTTP Settings") {
        site.bHttpKeepAlive = bSiteHttpKeepAlive->isChecked();
        if (cbSiteHttpAuthScheme->currentIndex() >= 0) site.iHttpAuthScheme = cbSiteHttpAuthScheme->currentIndex();
        // Item 3 is stored as mode 4. A box without a choice (-1) counts as item 0 and gives mode
        // 1, so ticked HTTPS cannot come out as 0, which means off.
        site.iHttpSslMode = bSiteHttpsEnabled->isChecked() ? std::max(0, cbSiteHttpsMode->currentIndex()) + 1 : 0;
    }
    if (page == "WebDAV Settings") {
        site.bSiteDavAddTrailingSlash = bSiteDavAddTrailingSlash->isChecked();
        site.bSiteDavUseALLPROP = bSiteDavUseALLPROP->isChecked();
        site.bSiteDavUseDISPLAYNAME = bSiteDavUseDISPLAYNAME->isChecked();
        site.bSiteDavUseGETLASTMODIFIED = bSiteDavUseGETLASTMODIFIED->isChecked();
    }
    if (page == "Amazon S3 Settings") {
        site.setStrSiteRemoteDir(s(cbSiteS3BucketList->currentText()));
        site.bSiteS3UseVirtualHosting = bSiteS3UseVirtualHosting->isChecked();
    }
    if (isCloudFolderPage(page)) site.setStrSiteRemoteDir(s(strSiteRemoteDir->text()));
    if (page == "Basic Cache Settings") return storeCachePage();
    if (page == "FUSE Settings") return storeFusePage();
    return std::nullopt;
}

std::optional<VTAdvViewController::Refusal> VTAdvViewController::storeHostPage() {
    VTSiteParams& site = *pSiteParams;
    const int type = site.GetServerType();
    // The host first, tried on a scratch profile: a host that cannot be stored leaves
    // the profile as it was.
    VTSiteParams probe;
    probe.strSiteServerType = site.strSiteServerType;
    probe.iHttpSslMode = site.iHttpSslMode;
    const std::string host = s(strAdvHostName->text());
    if (std::string problem = Rules::storeHostText(probe, host); !problem.empty())
        return Refusal{problem, strAdvHostName};

    site.strSiteName = s(strSiteProfileName->text());
    // Repeats on the real profile what the scratch one accepted, so the answer is not looked at
    // again.
    Rules::storeHostText(site, host);
    site.bSiteSavePassword = btnSavePassword->isChecked();
    if (keepsTokensAsPasswords(type)) {
        // Undoes the joining of fillHostPage. The tokens go to the two passwords, both set to be
        // kept, and the user name becomes a fixed word, so the tokens are not stored as a name.
        const std::string tokens = s(strAdvUsername->text());
        site.setStrSiteUsername("user");
        site.bSiteSavePassword = true;
        site.bSiteSaveCertPassword = true;
        site.SetSitePassword(VTSiteWizardRules::getAccessToken(tokens));
        site.SetSiteCertPassword(VTSiteWizardRules::getRefreshToken(tokens));
    } else {
        site.setStrSiteUsername(s(strAdvUsername->text()));
        // When the password is not to be kept, an empty one replaces whatever the profile held.
        site.SetSitePassword(site.bSiteSavePassword ? s(strAdvPassword->text()) : std::string());
    }
    return std::nullopt;
}

std::optional<VTAdvViewController::Refusal> VTAdvViewController::storeConnectionPage() {
    VTSiteParams& site = *pSiteParams;
    const bool useDefault = bUseDefaultPort->isChecked();
    std::optional<int> port;
    // The port is read just when the default is off. With the default on, port stays empty and the
    // line that stores it does not look into it.
    if (!useDefault && !(port = Rules::readNumber(s(strSitePort->text()), Rules::kPort)))
        return Refusal{Rules::numberProblem(Rules::kPort), strSitePort};
    // Ties a field to its rule and to the profile's value. value is a reference, so writing to it
    // in the last loop changes the profile.
    struct Number {
        QLineEdit* field;
        const Rules::NumberField& rule;
        int& value;
    };
    const Number numbers[] = {{strInetCmdTimeout, Rules::kCommandTimeout, site.iInetCmdTimeout},
                              {strInetCmdRetryCnt, Rules::kRetryCount, site.iInetCmdRetryCnt},
                              {strInetCxnCount, Rules::kConnectionCount, site.iInetCxnCount}};
    int read[3] = {};
    // Reads the three numbers into local copies first. Were they stored one by one, a bad third
    // number would bring a refusal with the profile half changed.
    for (int i = 0; i < 3; ++i) {
        std::optional<int> value = Rules::readNumber(s(numbers[i].field->text()), numbers[i].rule);
        if (!value) return Refusal{Rules::numberProblem(numbers[i].rule), numbers[i].field};
        read[i] = *value;
    }
    site.bSiteUseDefPort = useDefault;
    site.strSitePort = useDefault ? std::to_string(site.GetDefPortForServerType()) : std::to_string(*port);
    for (int i = 0; i < 3; ++i) numbers[i].value = read[i];
    site.bInetTraceProtocol = bInetTraceProtocol->isChecked();
    return std::nullopt;
}

void VTAdvViewController::storeFtpPage() {
    VTSiteParams& site = *pSiteParams;
    site.bSiteFtpPasv = bSiteFtpPASV->isChecked();
    site.bFeatCanUTF8 = bSiteFeatUTF8->isChecked();
    site.bSiteFtpMLSTEnabled = bSiteFtpMLST->isChecked();
    site.bSiteFtpMLSDEnabled = bSiteFtpMLSD->isChecked();
    site.strSiteFtpLISTArgs = s(strSiteFtpLISTArgs->text());
    site.setStrSiteRemoteDir(s(strSiteRemoteDir->text()));
    if (bSiteFtpsEnabled->isChecked()) {
        // Item 1, "AUTH TLS v1.0", becomes mode 2; no choice counts as item 0. The server type
        // follows the box as well, so the same page turns an FTP profile into FTPS and back.
        site.iSiteFtpSslMode = std::max(0, cbSiteFtpsMode->currentIndex()) + 1;
        site.strSiteServerType = VTSiteParams::SiteTypeFromProtocolName("ftps");
    } else {
        site.iSiteFtpSslMode = 0;
        site.strSiteServerType = VTSiteParams::SiteTypeFromProtocolName("ftp");
    }
    site.strSitePort = s(strSitePort->text());
    site.bSiteFtpProtP = bSiteFtpsPROTP->isChecked();
    site.bSiteFtpCCC = bSiteFtpsCCC->isChecked();
}

std::optional<VTAdvViewController::Refusal> VTAdvViewController::storeCachePage() {
    VTSiteParams& site = *pSiteParams;
    const int mode = radioCacheMode->checkedId();
    std::optional<int> folder = site.iInetCacheFolderTimeout, file = site.iInetCacheFileTimeout;
    if (mode != 1) {
        // Mode 0 keeps what the disabled fields show; mode 2 takes what was typed.
        if (!(folder = Rules::readNumber(s(iInetCacheFolderTimeout->text()), Rules::kCacheFolderTimeout)))
            return Refusal{Rules::numberProblem(Rules::kCacheFolderTimeout), iInetCacheFolderTimeout};
        if (!(file = Rules::readNumber(s(iInetCacheFileTimeout->text()), Rules::kCacheFileTimeout)))
            return Refusal{Rules::numberProblem(Rules::kCacheFileTimeout), iInetCacheFileTimeout};
    }
    // checkedId is -1 when no row is ticked; the stored mode then stays, while the fields are read
    // as for mode 0.
    if (mode >= 0) site.iInetCacheMode = mode;
    site.bInetCachePurgeAtMount = bInetCachePurgeAtMount->isChecked();
    site.bInetCachePurgeAtUnmount = bInetCachePurgeAtUnmount->isChecked();
    // Mode 1 fixes both timeouts at 15 whatever the fields show: with 60 typed, choosing mode 1
    // still stores 15.
    site.iInetCacheFolderTimeout = mode == 1 ? 15 : *folder;
    site.iInetCacheFileTimeout = mode == 1 ? 15 : *file;
    return std::nullopt;
}

std::optional<VTAdvViewController::Refusal> VTAdvViewController::storeFusePage() {
    VTSiteParams& site = *pSiteParams;
    // Read before the first assignment, so a refused timeout leaves the two switches unchanged as
    // well.
    std::optional<int> timeout = Rules::readNumber(s(iMacFUSETimeout->text()), Rules::kFuseTimeout);
    if (!timeout) return Refusal{Rules::numberProblem(Rules::kFuseTimeout), iMacFUSETimeout};
    site.bFuseNoAppleDouble = bFuseNoAppleDouble->isChecked();
    site.bMacFUSEMountLocal = bMacFUSEMountLocal->isChecked();
    site.iMacFUSETimeout = *timeout;
    return std::nullopt;
}

// ---- Amazon S3 buckets ----

void VTAdvViewController::reloadBucketList(bool sorted) {
    // Numbers the listings so that a late answer can be told from the newest: if listing 1 ends
    // after listing 2 began, its number no longer matches and its names are dropped. Counting and
    // comparing both happen on the interface thread, so no lock is needed.
    const int request = ++bucketRequest_;
    listing_ = true;
    cbSiteS3BucketList->lineEdit()->setPlaceholderText(localized("VTSTR_S3_FETCHINGBUCKETS"));
    std::shared_ptr<VTSiteParams> root = VTS3Buckets::rootProfile(*pSiteParams);
    runOnWorker(
        this, [root] { return VTS3Buckets::listBuckets(root); },
        [this, request, sorted](VTS3Buckets::Outcome& outcome) {
            if (request != bucketRequest_) return;  // a newer listing is under way
            listing_ = false;
            cbSiteS3BucketList->lineEdit()->setPlaceholderText(QString());
            arrayOfBuckets = std::move(outcome.names);
            if (sorted) std::sort(arrayOfBuckets.begin(), arrayOfBuckets.end());
            // clear empties the edit field, and the first item added to an empty box can put its
            // own name there, so the text is saved before and put back last.
            const QString typed = cbSiteS3BucketList->currentText();
            cbSiteS3BucketList->clear();
            for (const std::string& name : arrayOfBuckets) cbSiteS3BucketList->addItem(q(name));
            // After a creation the names keep the order they came in and none is chosen. Otherwise
            // the item that equals the text becomes the current one; without a match the text
            // still returns, so a bucket outside the list can be kept.
            const int found = sorted ? cbSiteS3BucketList->findText(typed, Qt::MatchExactly) : -1;
            cbSiteS3BucketList->setCurrentIndex(found);
            cbSiteS3BucketList->setEditText(typed);
            emit bucketWorkEnded();
        });
}

void VTAdvViewController::onCreateNewBucket() {
    QInputDialog ask(view_ ? view_->window() : nullptr);
    ask.setWindowTitle(localized("VTSTR_S3_ENTERBUCKETNAME"));
    ask.setLabelText(localized("VTSTR_S3_ENTERBUCKETNAME") + "\n\n" + localized("VTSTR_S3_BUCKETNAMEUNIQUE"));
    ask.setTextValue(q(VTS3Buckets::defaultBucketName()));
    ask.setOkButtonText(localized("OK"));
    ask.setCancelButtonText(localized("Cancel"));
    ask.resize(440, ask.sizeHint().height());
    if (ask.exec() != QDialog::Accepted) return;
    createBucketNamed(s(ask.textValue().trimmed()));
}

void VTAdvViewController::createBucketNamed(const std::string& name) {
    if (std::string problem = VTS3Buckets::bucketNameProblem(name); !problem.empty()) {
        VTUTIL_DisplayMessage("%@", problem);
        // A bad name ends the work without a request but still sends the signal, as a listener
        // could otherwise wait for an end that never comes.
        emit bucketWorkEnded();
        return;
    }
    // Stays disabled until the answer is there, so that the button cannot start a second creation
    // meanwhile.
    btnNewBucket->setEnabled(false);
    std::shared_ptr<VTSiteParams> root = VTS3Buckets::rootProfile(*pSiteParams);
    runOnWorker(
        this, [root, name] { return VTS3Buckets::createBucket(root, name); },
        [this](VTS3Buckets::Outcome& outcome) {
            btnNewBucket->setEnabled(true);
            if (outcome.result != 0) {
                VTUTIL_DisplayMessage(
                    "%@", VTUTIL_LoadString("Unable to create Bucket, please choose a different name."));
                emit bucketWorkEnded();
                return;
            }
            VTUTIL_DisplayMessage("%@", VTUTIL_LoadString("Success"));
            arrayOfBuckets.clear();
            // The listing sends bucketWorkEnded once the new names are in, so it is not sent here.
            reloadBucketList(false);
        });
}
