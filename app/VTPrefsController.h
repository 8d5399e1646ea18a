// The preferences window: three panes chosen from a toolbar (General, Updates, Logging).
// Every change is written at once to the product settings file; there is no OK or
// Cancel. One window per process, made at the first Preferences command and kept.
//
// The controls show the settings each time the window is shown or becomes active, so a
// change made elsewhere meanwhile (the diagnostics wizard forcing logging on) is seen.
// Everything here runs on the interface thread; the update check runs on a worker
// (VTUpdateRunner) and comes back here with its result.
#pragma once

#include <QMap>
#include <QObject>
#include <QSize>
#include <QStringList>
#include <functional>
#include <memory>

#include "VTUpdateCheck.h"

class QAction;
class QActionGroup;
class QMainWindow;
class QToolBar;
class QToolButton;
class QWidget;
class VTUpdateRunner;
namespace Ui {
class VTPreferences;
}

class VTPrefsController : public QObject {
    Q_OBJECT

public:
    // help opens the application's help; the window has no parent of its own.
    explicit VTPrefsController(std::function<void()> help, QObject* parent = nullptr);
    ~VTPrefsController() override;

    QMainWindow* window() const { return window_; }
    Ui::VTPreferences* ui() const { return ui_.get(); }
    QToolBar* toolbar() const { return toolbar_; }
    QToolButton* btnHelp() const { return btnHelp_; }

    // The pane views in the order General, Updates, Logging.
    QList<QWidget*> prefsViews() const;
    // The size each pane had in the interface file.
    QSize recordedSize(QWidget* pane) const { return prefsViewSizes_.value(pane); }
    // The pane shown now.
    QWidget* currentPane() const;

    // Toolbar items: the allowed, default and selectable identifiers alike.
    static QStringList toolbarAllowedItemIdentifiers();
    // The item of an identifier (compared without regard to case); null for any other.
    QAction* toolbarItem(const QString& identifier) const;
    // Shows the pane of the identifier (without regard to case); any other changes nothing.
    void onChangedView(const QString& identifier);

    // Sets every control from the settings and the log-in entry.
    void refreshControls();

    void onChangeRunAtStartup(bool checked);
    void onChangeCloseQuitsApp(bool checked);
    void onChangeLoggingEnabled(bool checked);
    void onChangeLoggingLevel(int level);
    void onViewLogfile();
    void onViewUpdateHistory();
    void onHelp();
    void onCheckForUpdates();
    void onChangeAutoCheck(bool checked);
    void onChangeCheckFrequency(int frequency);
    bool checkingForUpdates() const;

    // The application's own log file.
    static std::string logFilePath();
    // Tells the user what a check found. An automatic check (manual false) says only
    // that a newer version exists; the rest is logged.
    static void showUpdateResult(const VTUpdateCheck::Result& result, bool manual);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void awakeFromNib();
    QWidget* paneFor(const QString& identifier) const;
    // Runs an action; an unexpected exception is logged and the controls show the
    // settings again.
    void guarded(const char* method, int line, const std::function<void()>& action);

    std::function<void()> help_;
    QMainWindow* window_ = nullptr;
    std::unique_ptr<Ui::VTPreferences> ui_;
    QToolBar* toolbar_ = nullptr;
    QActionGroup* items_ = nullptr;
    QToolButton* btnHelp_ = nullptr;
    QMap<QWidget*, QSize> prefsViewSizes_;
    QWidget* emptyView_ = nullptr;
    VTUpdateRunner* updates_ = nullptr;
    bool refreshing_ = false;  // controls being set: their signals are not user changes
};
