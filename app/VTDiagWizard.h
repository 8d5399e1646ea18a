// The diagnostics and support wizard: a sheet over the main window, opened for one site,
// in two pages. The first tests the connection and the listing of the site's root on an
// engine of its own and shows the important log lines of the tests; the second files a
// help-desk ticket with the site's log files attached (VTKayako).
//
// While it is open, logging is on at the debug level for the whole product (helpers
// started meanwhile take it from the settings file) into "<site>-VantoraDiag.log", and
// the site's protocol exchange is traced. Closing it puts the logging switch, the level
// and the application's own log file back.
//
// Interface thread only. The tests and the submission run on a worker while the window
// stays live; the log lines reach the output view as they are written.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>

#include "VTErrorHandler.h"
#include "VTKayako.h"

class QDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QWidget;
class VTBackgroundCall;
class VTInet;
class VTLineSink;
class VTSiteParams;

class VTDiagWizard : public QObject {
    Q_OBJECT

public:
    struct Hooks {
        // The wizard has closed.
        std::function<void()> closed;
        // The help desk and the attachment password; the deployment's by default.
        std::function<VTKayako::Settings()> helpDesk = [] { return VTKayako::deploymentSettings(); };
        std::function<std::string()> attachmentPassword = [] { return VTKayako::attachmentPassword(); };
    };

    enum Page { kTestPage = 0, kTicketPage = 1 };

    VTDiagWizard(QWidget* window, Hooks hooks);
    ~VTDiagWizard() override;

    // Opens the wizard for the site: forces logging on at level 2 into the site's
    // diagnostics log, loads the profile with its protocol trace on (in memory only) and
    // shows the test page. False, with nothing changed, when the profile does not load.
    bool diagSiteAction(const std::string& siteName);
    // Closes the wizard and restores logging (Cancel, and after a ticket was sent).
    void endDiagSheet();
    // Prepares the page shown.
    void diagLoadPageData();
    // "Submit Ticket" on the ticket page, "Contact Support" on the test page.
    void diagUpdateButtonStates();
    void onDiagTestConnection();
    void onDiagTestDirectory();
    void onDiagContactSupport();
    // The log callback of the test engines: fatal, error, warning and success lines go to
    // the output view (from any thread); every line goes to the system log.
    static long pfnDiagLoggingCallback(void* context, const VTLogEntry& entry);
    // A status line of a connection attempt, shown while the wizard is open.
    void inetStatusMessage(const std::string& text);

    bool isOpen() const { return m_bInDiagWizard; }
    // Whether a test or a submission is running.
    bool isBusy() const;

    int iDiagOldLevel = 0;
    bool bDiagOldLogging = false;
    std::shared_ptr<VTInet> diagEngine;
    bool m_bInDiagWizard = false;
    QDialog* theDiagSheet = nullptr;
    QStackedWidget* diagTabs = nullptr;
    QPushButton* btnDiagCancel = nullptr;
    QPushButton* btnDiagContact = nullptr;
    QPushButton* btnDiagTestConnection = nullptr;
    QPushButton* btnDiagTestDirectory = nullptr;
    QPlainTextEdit* outputView = nullptr;
    QLabel* strDiagWizHelp1 = nullptr;
    QLabel* strDiagWizHelp2 = nullptr;
    QLabel* strDiagWizHelp3 = nullptr;
    QLabel* strDiagWizHelp4 = nullptr;
    QLineEdit* strDiagCustomerName = nullptr;
    QLineEdit* strDiagCustomerEmail = nullptr;
    QPlainTextEdit* strDiagTicketDescription = nullptr;
    std::shared_ptr<VTSiteParams> pSiteParams;

private:
    void buildSheet(QWidget* window);
    QWidget* buildTestPage();
    QWidget* buildTicketPage();
    // A new engine with the log callback for a test, or null when the site has no back end.
    std::shared_ptr<VTInet> newTestEngine();
    // Runs the work on the worker; false when the wizard was cancelled meanwhile (it has
    // ended then).
    bool runOnWorker(const std::function<void()>& work);
    void onCancel();
    void showHelp4(const std::string& text);

    Hooks hooks_;
    std::string siteName_;
    VTBackgroundCall* background_ = nullptr;
    VTLineSink* sink_ = nullptr;
    std::shared_ptr<VTInet> running_;  // the engine of the test in progress
    bool cancelled_ = false;
};
