// One page of the site settings sheet: made for a page name and the profile, it loads
// the page's interface file, fills the controls from the profile and stores them back.
//
// Every control field first holds a free-standing control that is shown nowhere, so
// the copy rules may read and write any control whatever the page; loading the page
// replaces the controls that the page really has (found by their object names). Each
// rule applies only to the page whose name it names.
//
// Interface thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;
class HoverTableView;
class VTSiteParams;
class VTTextFormatter;
class VTCipherListModel;

class VTAdvViewController : public QObject {
    Q_OBJECT

public:
    // The page names that have an interface file.
    static const std::vector<std::string>& pageNames();

    // Makes the page (its view, from the page's interface file) for the profile; a page
    // name without a file gets an empty view.
    VTAdvViewController(const QString& pageName, std::shared_ptr<VTSiteParams> site, QObject* parent = nullptr);
    ~VTAdvViewController() override;

    const QString& pageName() const { return pageName_; }
    QWidget* view() const { return view_; }

    // Fills the page from the profile, then localises its views.
    void advCopySiteProfileDataIntoOutlets();
    // A field whose text cannot be stored: the message that says why, and the field.
    struct Refusal {
        std::string message;
        QWidget* field = nullptr;
    };
    // Stores the page into the profile. A field that cannot be stored stores nothing of
    // the page and is answered.
    std::optional<Refusal> advCopyOutletDataIntoSiteProfile();

    // The actions of the pages' controls.
    void onClickUseDefaultPort();
    void onClickSavePassword();
    void onClickFTPSEnable();
    void onChangeFtpsMode();
    void onClickHTTPSEnable();
    void onChangeCacheMode();
    // The order sheet of the SFTP page: opened for the ciphers or the MACs; a row's box
    // switches its algorithm; Reset puts the built-in list in; Done writes the list
    // into the profile; Cancel keeps the profile's list.
    void onClickSftpCipherList();
    void onClickSftpMacList();
    void onChangeCipherActive(int row, bool on);
    void onClickResetOrder();
    void onClickReorderDone();
    void onClickReorderCancel();
    // The drop of a dragged row on the gap above row `to` (see VTAdvancedSettingsRules::moveRow).
    void moveOrderRow(int from, int to);
    // The Amazon S3 page's bucket list: fetched on a worker while the page stays live;
    // a newer request drops the answer of an older one, and a page that is gone drops
    // every answer. Sorted by plain comparison when the page is filled, in the server's
    // order after New Bucket. A failed listing leaves the list empty without a message.
    void reloadBucketList(bool sorted);
    bool isListingBuckets() const { return listing_; }
    // New Bucket: asks for the name (a default one offered), then makes the bucket.
    void onCreateNewBucket();
    // Makes the bucket of that name, says how it went and renews the list.
    void createBucketNamed(const std::string& name);
    std::vector<std::string> arrayOfBuckets;

    std::shared_ptr<VTSiteParams> pSiteParams;

    // Host page.
    QLineEdit* strSiteProfileName = nullptr;
    QLabel* lblAdvHostName = nullptr;
    QLabel* lblAdvUsername = nullptr;
    QLabel* lblAdvPassword = nullptr;
    QLineEdit* strAdvHostName = nullptr;
    QLineEdit* strAdvUsername = nullptr;
    QLineEdit* strAdvPassword = nullptr;
    QCheckBox* btnSavePassword = nullptr;
    QPushButton* btnTestConnection = nullptr;
    QLabel* hyperLinkToAmazon = nullptr;
    QPushButton* btnAdvOAuth = nullptr;
    // Connection page.
    QCheckBox* bUseDefaultPort = nullptr;
    QLineEdit* strSitePort = nullptr;
    QLineEdit* strInetCmdTimeout = nullptr;
    QLineEdit* strInetCmdRetryCnt = nullptr;
    QLineEdit* strInetCxnCount = nullptr;
    QCheckBox* bInetTraceProtocol = nullptr;
    // FTP page (the remote folder also on the SFTP and cloud folder pages).
    QCheckBox* bSiteFtpPASV = nullptr;
    QCheckBox* bSiteFeatUTF8 = nullptr;
    QCheckBox* bSiteFtpMLST = nullptr;
    QCheckBox* bSiteFtpMLSD = nullptr;
    QLineEdit* strSiteFtpLISTArgs = nullptr;
    QLineEdit* strSiteRemoteDir = nullptr;
    QCheckBox* bSiteFtpsEnabled = nullptr;
    QCheckBox* bSiteFtpsPROTP = nullptr;
    QCheckBox* bSiteFtpsCCC = nullptr;
    QLabel* lblSiteFtpsMode = nullptr;
    QComboBox* cbSiteFtpsMode = nullptr;
    // SFTP page and the order sheet.
    QComboBox* cbSiteSftpVersion = nullptr;
    QCheckBox* bSiteSftpZLibEnabled = nullptr;
    QPushButton* bSiteSftpCipherList = nullptr;
    QPushButton* bSiteSftpMacList = nullptr;
    QDialog* valueList = nullptr;
    HoverTableView* valueTable = nullptr;
    QPushButton* bDone = nullptr;
    QPushButton* bReset = nullptr;
    QPushButton* bCancelOrder = nullptr;
    // HTTP page.
    QCheckBox* bSiteHttpKeepAlive = nullptr;
    QComboBox* cbSiteHttpAuthScheme = nullptr;
    QCheckBox* bSiteHttpsEnabled = nullptr;
    QLabel* lblSiteHttpsMode = nullptr;
    QComboBox* cbSiteHttpsMode = nullptr;
    // WebDAV page.
    QCheckBox* bSiteDavAddTrailingSlash = nullptr;
    QCheckBox* bSiteDavUseALLPROP = nullptr;
    QCheckBox* bSiteDavUseDISPLAYNAME = nullptr;
    QCheckBox* bSiteDavUseGETLASTMODIFIED = nullptr;
    // Amazon S3 page.
    QCheckBox* bSiteS3UseVirtualHosting = nullptr;
    QComboBox* cbSiteS3BucketList = nullptr;
    QPushButton* btnNewBucket = nullptr;
    // Cache page: the three mode rows, ids 0 to 2.
    QButtonGroup* radioCacheMode = nullptr;
    QCheckBox* bInetCachePurgeAtMount = nullptr;
    QCheckBox* bInetCachePurgeAtUnmount = nullptr;
    QLineEdit* iInetCacheFolderTimeout = nullptr;
    QLineEdit* iInetCacheFileTimeout = nullptr;
    // FUSE page.
    QLineEdit* iMacFUSETimeout = nullptr;
    QCheckBox* bMacFUSEMountLocal = nullptr;
    QCheckBox* bFuseNoAppleDouble = nullptr;

    // The order sheet's working list, with the "_junk" marks; which list it edits.
    std::vector<std::string> namesForList;
    bool macReorder = false;

signals:
    // The host page's Test and sign-in buttons.
    void testConnectionRequested();
    void signInRequested();
    // A listing or a bucket creation of the S3 page has ended.
    void bucketWorkEnded();

private:
    void makePlaceholders();
    void loadView();
    void adoptControls();
    void connectActions();
    void buildOrderSheet();
    void openOrderSheet(bool macs);

    void fillHostPage();
    void fillConnectionPage();
    void fillFtpPage();
    void fillSftpPage();
    void fillHttpPage();
    void fillCachePage();
    std::optional<Refusal> storeHostPage();
    std::optional<Refusal> storeConnectionPage();
    void storeFtpPage();
    std::optional<Refusal> storeCachePage();
    std::optional<Refusal> storeFusePage();

    QString pageName_;
    QWidget* placeholders_ = nullptr;  // parent of the free-standing controls
    QPointer<QWidget> view_;
    QPointer<QDialog> orderSheet_;  // valueList, while it lives
    VTTextFormatter* hostFilter_ = nullptr;
    VTTextFormatter* userFilter_ = nullptr;
    VTTextFormatter* passwordFilter_ = nullptr;
    VTCipherListModel* orderModel_ = nullptr;
    int bucketRequest_ = 0;  // the latest listing asked for
    bool listing_ = false;
};
