// The site settings sheet: every option of one site profile on pages that a sidebar
// lists by group. In edit mode it is a sheet of the main window over a saved profile,
// which its Save writes; in wizard mode it is a sheet of the site wizard over the new
// profile, which the wizard saves. Whenever a page is left its controls are stored into
// the profile object; a page whose field cannot be stored keeps the user on it.
//
// Interface thread only.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>

#include "VTAdvancedSettingsRules.h"

class QPushButton;
class QSplitter;
class QStandardItemModel;
class QTreeView;
class QWidget;
class VTAdvViewController;
class VTSiteParams;

class VTAdvancedSettings : public QObject {
    Q_OBJECT

public:
    using Mode = VTAdvancedSettingsRules::Mode;

    struct Hooks {
        // The host page's Test: tests a copy, made at once, of the profile as stored.
        std::function<void(VTSiteParams& stored)> test;
        // The host page's sign-in button: fills the page's user name and password fields.
        std::function<void(VTAdvViewController& page, QWidget* sheet)> signIn;
        // Edit mode's Save: writes the profile; true when the sheet may close (saved, or
        // the user declined to replace another profile).
        std::function<bool(VTSiteParams& edited)> save;
        // The sheet has closed (Cancel, or Close/Save).
        std::function<void()> closed;
    };

    explicit VTAdvancedSettings(Hooks hooks, QObject* parent = nullptr);
    ~VTAdvancedSettings() override;

    // Opens the sheet over the window on the profile, on the first page of the mode.
    void onWizardAdvancedSettings(QWidget* window, std::shared_ptr<VTSiteParams> site, Mode mode);
    bool isOpen() const { return open_; }
    Mode mode() const { return mode_; }

    // The page tree of the mode and the profile's type; selects the first page.
    void initAdvancedSettings();
    // Shows a page: the page shown is stored first; false (and the page stays) when one
    // of its fields cannot be stored.
    bool _setContentViewToName(const QString& pageName);
    // Cancel: closes without storing the page shown. Close/Save: stores the page shown
    // and, in edit mode, saves the profile, then closes.
    void cancelAdvancedSettings();
    void closeAdvancedSettings();

    // The page shown, or null.
    VTAdvViewController* currentPage() const { return _currentContentViewController; }
    // Selects the page in the sidebar as a click does; true when it is shown then.
    bool selectPage(const QString& pageName);

    QDialog* advancedSettings = nullptr;
    QPushButton* btnAdvancedCancel = nullptr;
    QPushButton* btnAdvancedClose = nullptr;
    QSplitter* splitter = nullptr;
    QTreeView* _sidebarOutlineView = nullptr;
    QWidget* _mainContentView = nullptr;
    QStringList _topLevelItems;
    std::map<QString, QStringList> _childrenDictionary;

    static constexpr int kMinimumSidebarWidth = 75;

private:
    void buildSheet();
    void sidebarSelectionChanged();
    // Stores the page shown; a refusal is shown and its field focused.
    bool storeCurrentPage();
    void dropCurrentPage();
    void endSheet();
    void testConnection();

    Hooks hooks_;
    QPointer<QDialog> sheet_;  // goes with the window it was shown over, when that goes first
    std::shared_ptr<VTSiteParams> pSiteParams;
    Mode mode_ = Mode::Edit;
    bool open_ = false;
    bool switching_ = false;
    QStandardItemModel* tree_ = nullptr;
    VTAdvViewController* _currentContentViewController = nullptr;
};
