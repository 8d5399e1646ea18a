/*
 * Runs connection and folder tests and files a support ticket from one sheet, with logging
 * redirected while the sheet is open. diagSiteAction saves the logging state and shows the sheet;
 * endDiagSheet puts the state back. Each test or submission stores its client in running_, where
 * onCancel can reach it, and waits in runOnWorker. The window still takes clicks meanwhile, so the
 * handlers refuse to start while isBusy(). A cancel during a run only sets a flag, and runOnWorker
 * closes the wizard once the work has ended.
 */
#include "VTDiagWizard.h"

#include <QDialog>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <exception>

#include "VTBackgroundCall.h"
#include "VTInet.h"
#include "VTLineSink.h"
#include "VTSheet.h"
#include "VTSiteParams.h"
#include "VTSystemParams.h"
#include "VTUtil.h"
#include "VTViewLocalizer.h"
#include "platform/foundation/UserCard.h"

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
std::string s(const QString& text) { return text.toStdString(); }

// The subject and department of every ticket the wizard sends.
const char* const kTicketSubject = "Vantora Ticket - Autosubmitted";
constexpr int kDepartment = 11;

// An operation of the wizard: an unexpected failure is logged and the operation ends.
template <typename Step>
void guarded(const char* method, int line, Step step) {
    // __func__ and __LINE__ are evaluated by the caller, outside the lambda, so the log names the
    // wizard's method. A return inside the step leaves only the step, and the caller goes on after
    // guarded.
    try {
        step();
    } catch (const std::exception& e) {
        VTLogException("VTDiagWizard", method, line, e);
    } catch (...) {
        VTLogUnknownException("VTDiagWizard", method, line);
    }
}

// The label first shows the key itself; diagSiteAction runs the localizer over the whole sheet
// before presenting it. Plain text keeps any markup in a text from being interpreted.
QLabel* helpLabel(const char* key, const char* name, QWidget* parent) {
    auto* label = new QLabel(QString::fromUtf8(key), parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QPushButton* plainButton(const char* text, const char* name, QWidget* parent) {
    auto* button = new QPushButton(QString::fromUtf8(text), parent);
    button->setObjectName(name);
    // Buttons in a QDialog are auto-default unless told otherwise, so Enter in the name or e-mail
    // field could press one of them.
    button->setAutoDefault(false);
    return button;
}

}  // namespace

VTDiagWizard::VTDiagWizard(QWidget* window, Hooks hooks) : hooks_(std::move(hooks)) {
    background_ = new VTBackgroundCall(this);
    // Log lines can come from a worker thread, so they reach the widget only through the sink. The
    // lambda reads outputView when a line arrives, by which time buildSheet has set it.
    sink_ = new VTLineSink(
        [this](const std::string& line) {
            outputView->appendPlainText(q(line));
            outputView->verticalScrollBar()->setValue(outputView->verticalScrollBar()->maximum());
        },
        this);
    buildSheet(window);
}

VTDiagWizard::~VTDiagWizard() {
    // Quitting while the wizard is open leaves logging as the wizard set it; only the
    // callback, which points here, goes.
    VTErrorHandler* shared = VTErrorHandler::GetErrorHandler();
    if (shared->GetCB() == &VTDiagWizard::pfnDiagLoggingCallback && shared->GetCBContext() == this)
        shared->VTLogSetCB(nullptr, nullptr);
}

void VTDiagWizard::buildSheet(QWidget* window) {
    theDiagSheet = new QDialog(window);
    theDiagSheet->setObjectName("theDiagSheet");
    theDiagSheet->setWindowTitle(QStringLiteral("Diagnostics & Support Wizard"));
    diagTabs = new QStackedWidget(theDiagSheet);
    diagTabs->setObjectName("diagTabs");
    // The stack numbers pages in the order they are added, which must match kTestPage = 0 and
    // kTicketPage = 1. The ticket page must also stay last, since the button logic compares with
    // count() - 1.
    diagTabs->addWidget(buildTestPage());
    diagTabs->addWidget(buildTicketPage());

    btnDiagCancel = plainButton("Cancel", "btnDiagCancel", theDiagSheet);
    btnDiagContact = new QPushButton(QStringLiteral("Contact Support"), theDiagSheet);
    btnDiagContact->setObjectName("btnDiagContact");
    btnDiagContact->setAutoDefault(false);
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(btnDiagCancel);
    buttons->addStretch();
    buttons->addWidget(btnDiagContact);
    auto* layout = new QVBoxLayout(theDiagSheet);
    layout->addWidget(diagTabs, 1);
    layout->addLayout(buttons);
    theDiagSheet->setMinimumSize(620, 520);

    connect(btnDiagCancel, &QPushButton::clicked, this, [this] { onCancel(); });
    connect(btnDiagContact, &QPushButton::clicked, this, [this] { onDiagContactSupport(); });
    connect(btnDiagTestConnection, &QPushButton::clicked, this, [this] { onDiagTestConnection(); });
    connect(btnDiagTestDirectory, &QPushButton::clicked, this, [this] { onDiagTestDirectory(); });
    // Escape or the window's close button: as Cancel.
    connect(theDiagSheet, &QDialog::rejected, this, [this] { onCancel(); });
}

QWidget* VTDiagWizard::buildTestPage() {
    auto* page = new QWidget();
    strDiagWizHelp1 = helpLabel("VTSTR_DIAGWIZ_HELP1", "strDiagWizHelp1", page);
    strDiagWizHelp2 = helpLabel("VTSTR_DIAGWIZ_HELP2", "strDiagWizHelp2", page);
    strDiagWizHelp3 = helpLabel("VTSTR_DIAGWIZ_HELP3", "strDiagWizHelp3", page);
    strDiagWizHelp4 = helpLabel("VTSTR_DIAGWIZ_HELP4", "strDiagWizHelp4", page);
    btnDiagTestConnection = plainButton("Test Connection", "btnDiagTestConnection", page);
    btnDiagTestDirectory = plainButton("Test Folder", "btnDiagTestDirectory", page);
    outputView = new QPlainTextEdit(page);
    outputView->setObjectName("outputView");
    outputView->setReadOnly(true);
    outputView->setLineWrapMode(QPlainTextEdit::NoWrap);
    outputView->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    auto* tests = new QHBoxLayout();
    tests->addWidget(btnDiagTestConnection);
    tests->addWidget(btnDiagTestDirectory);
    tests->addStretch();
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(strDiagWizHelp1);
    layout->addWidget(strDiagWizHelp2);
    layout->addLayout(tests);
    layout->addWidget(outputView, 1);
    layout->addWidget(strDiagWizHelp3);
    layout->addWidget(strDiagWizHelp4);
    return page;
}

QWidget* VTDiagWizard::buildTicketPage() {
    auto* page = new QWidget();
    auto* help = helpLabel("VTSTR_DIAGWIZ_TICKETHELP", "strDiagTicketHelp", page);
    strDiagCustomerName = new QLineEdit(page);
    strDiagCustomerName->setObjectName("strDiagCustomerName");
    strDiagCustomerEmail = new QLineEdit(page);
    strDiagCustomerEmail->setObjectName("strDiagCustomerEmail");
    strDiagTicketDescription = new QPlainTextEdit(page);
    strDiagTicketDescription->setObjectName("strDiagTicketDescription");
    auto* form = new QFormLayout();
    form->addRow(new QLabel(QStringLiteral("Name:"), page), strDiagCustomerName);
    form->addRow(new QLabel(QStringLiteral("E-mail:"), page), strDiagCustomerEmail);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(help);
    layout->addLayout(form);
    layout->addWidget(new QLabel(QStringLiteral("Description:"), page));
    layout->addWidget(strDiagTicketDescription, 1);
    return page;
}

bool VTDiagWizard::isBusy() const { return background_->isRunning(); }

bool VTDiagWizard::diagSiteAction(const std::string& siteName) {
    // An open wizard keeps its site: a call with another name also returns true and changes
    // nothing.
    if (m_bInDiagWizard) return true;
    std::shared_ptr<VTSiteParams> site = VTSiteParams::initFromFile(siteName);
    if (!site) {
        VTUTIL_DisplayMessage(VTUTIL_LoadString("could not load profile %@").c_str(), siteName);
        return false;
    }
    guarded(__func__, __LINE__, [&] {
        iDiagOldLevel = VTSystemParams::GetLoggingLevel();
        bDiagOldLogging = VTSystemParams::GetLoggingEnabled();
        VTSystemParams::SetLoggingEnabled(true);
        VTSystemParams::SetLoggingLevel(2);
        // For a site called Office the name becomes Office-VantoraDiag.
        VTErrorHandler::SetLogFileName(platform::format("%@-VantoraDiag", siteName));
        siteName_ = siteName;
        pSiteParams = site;
        pSiteParams->bInetTraceProtocol = true;  // in memory only: the wizard never saves the profile
        m_bInDiagWizard = true;
        // A flag left from an earlier cancelled run would make the next runOnWorker close the
        // wizard after its work.
        cancelled_ = false;
        VTViewLocalizer::LocalizeViewTree(theDiagSheet);
        // diagLoadPageData and diagUpdateButtonStates both branch on the current index, so the
        // page is chosen first.
        diagTabs->setCurrentIndex(kTestPage);
        diagLoadPageData();
        diagUpdateButtonStates();
        VTSheet::present(theDiagSheet, theDiagSheet->parentWidget());
    });
    // The flag doubles as the result: a failure before it was set gives false, while one after it,
    // such as in presenting the sheet, still gives true.
    return m_bInDiagWizard;
}

void VTDiagWizard::endDiagSheet() {
    if (!m_bInDiagWizard) return;
    // Guarded on its own, so an exception in restoring the log settings does not keep the sheet
    // from closing.
    guarded(__func__, __LINE__, [&] {
        VTErrorHandler::SetLogFileName(VTSystemParams::GetProductNameShort());
        VTSystemParams::SetLoggingEnabled(bDiagOldLogging);
        VTSystemParams::SetLoggingLevel(iDiagOldLevel);
    });
    // The output view goes with the wizard: later lines are not meant for it.
    VTErrorHandler* shared = VTErrorHandler::GetErrorHandler();
    if (shared->GetCB() == &VTDiagWizard::pfnDiagLoggingCallback) shared->VTLogSetCB(nullptr, nullptr);
    // Cleared before the sheet is hidden and the hook is called, so an onCancel or endDiagSheet
    // set off by either returns at once.
    m_bInDiagWizard = false;
    diagTabs->setCurrentIndex(kTestPage);
    diagUpdateButtonStates();
    theDiagSheet->hide();
    if (hooks_.closed) hooks_.closed();
}

void VTDiagWizard::diagLoadPageData() {
    guarded(__func__, __LINE__, [&] {
        if (diagTabs->currentIndex() == kTestPage) {
            outputView->clear();
            strDiagWizHelp3->hide();
            strDiagWizHelp4->hide();
            // The folder test is unlocked by a successful connection test, contacting support by a
            // finished one whatever its result.
            btnDiagTestDirectory->setEnabled(false);
            btnDiagTestDirectory->hide();
            btnDiagContact->setEnabled(false);
        } else {
            const platform::UserCard card = platform::userCard();
            // Without an address on the card, one typed earlier stays; the name is replaced even
            // by an empty one.
            if (!card.email.empty()) strDiagCustomerEmail->setText(q(card.email));
            strDiagCustomerName->setText(q(card.fullName));
        }
        VTViewLocalizer::LocalizeViewTree(diagTabs->currentWidget());
    });
}

void VTDiagWizard::diagUpdateButtonStates() {
    btnDiagContact->setText(diagTabs->currentIndex() == diagTabs->count() - 1 ? QStringLiteral("Submit Ticket")
                                                                              : QStringLiteral("Contact Support"));
}

std::shared_ptr<VTInet> VTDiagWizard::newTestEngine() {
    std::shared_ptr<VTInet> engine = pSiteParams->createInetEngine();
    if (engine) engine->VTLogSetCB(&VTDiagWizard::pfnDiagLoggingCallback, this);
    return engine;
}

bool VTDiagWizard::runOnWorker(const std::function<void()>& work) {
    // The callers' work captures their local variables by reference, so this relies on run()
    // returning only when the work has ended.
    background_->run(work);
    running_.reset();
    // Read after the run, because onCancel sets it while the run is still waiting. On false the
    // wizard has already closed, so callers return without showing an outcome.
    if (!cancelled_) return true;
    endDiagSheet();
    return false;
}

void VTDiagWizard::onCancel() {
    if (!m_bInDiagWizard) return;
    if (isBusy()) {
        // The test stops soon; the wizard ends when it has.
        cancelled_ = true;
        if (running_) running_->inetCancel();
        return;
    }
    endDiagSheet();
}

// One label carries three texts: HELP4 after a failed connection, HELP5 after a listing and HELP6
// after a failed listing.
void VTDiagWizard::showHelp4(const std::string& text) {
    strDiagWizHelp4->setText(q(text));
    strDiagWizHelp4->show();
}

void VTDiagWizard::onDiagTestConnection() {
    if (isBusy()) return;
    guarded(__func__, __LINE__, [&] {
        btnDiagTestConnection->setEnabled(false);
        diagEngine = newTestEngine();
        std::shared_ptr<VTInet> engine = diagEngine;
        // Preset to failure: without an engine no work runs, and the code below takes the error
        // branch with the general text.
        uint64_t result = VT_E_INET_CONNECT;
        running_ = engine;
        if (engine && !runOnWorker([&] { result = engine->inetConnect(); })) return;
        std::string message;
        if (result != 0) {
            message = engine ? engine->GetLastErrorMessage() : VTUTIL_LoadString("VT_E_INET_CONNECT");
            showHelp4(VTUTIL_LoadString("VTSTR_DIAGWIZ_HELP4"));
        } else {
            message = "Successfully connected to server.";
            strDiagWizHelp3->show();
            strDiagWizHelp4->hide();
            btnDiagTestDirectory->setEnabled(true);
            btnDiagTestDirectory->show();
        }
        btnDiagContact->setEnabled(true);
        btnDiagTestConnection->setEnabled(true);
        // The message is an argument and not the format, so a percent sign in a server's text is
        // not taken as a placeholder.
        VTUTIL_DisplayMessage("%@", message);
    });
}

void VTDiagWizard::onDiagTestDirectory() {
    if (isBusy()) return;
    guarded(__func__, __LINE__, [&] {
        btnDiagTestDirectory->setEnabled(false);
        diagEngine = newTestEngine();
        std::shared_ptr<VTInet> engine = diagEngine;
        uint64_t result = VT_E_INET_DIRECTORY;
        running_ = engine;
        if (engine && !runOnWorker([&] {
                std::vector<std::string> names;
                result = engine->inetDirectory("", &names, nullptr);
                // The names are logged at success level, the last one that pfnDiagLoggingCallback
                // lets through to the output view. Only result is handed back from the worker.
                if (result == 0)
                    for (const std::string& name : names) VTLogMsgSuccess(" -> %@", name);
            }))
            return;
        std::string message;
        if (result != 0) {
            message = engine ? engine->GetLastErrorMessage() : VTUTIL_LoadString("VT_E_INET_DIRECTORY");
            showHelp4(VTUTIL_LoadString("VTSTR_DIAGWIZ_HELP6"));
        } else {
            message = "Successfully generated list of files on the server.";
            showHelp4(VTUTIL_LoadString("VTSTR_DIAGWIZ_HELP5"));
        }
        for (QPushButton* b : {btnDiagContact, btnDiagTestConnection, btnDiagTestDirectory}) b->setEnabled(true);
        VTUTIL_DisplayMessage("%@", message);
    });
}

void VTDiagWizard::onDiagContactSupport() {
    if (isBusy()) return;
    guarded(__func__, __LINE__, [&] {
        // One button, two steps: a press on the test page only turns to the ticket page, and the
        // next one there sends the ticket.
        if (diagTabs->currentIndex() != diagTabs->count() - 1) {
            diagTabs->setCurrentIndex(kTicketPage);
            diagUpdateButtonStates();
            diagLoadPageData();
            strDiagTicketDescription->clear();
            diagUpdateButtonStates();
            strDiagCustomerName->setFocus();
            return;
        }
        const VTKayako::Settings settings = hooks_.helpDesk();
        // Checked before the button is disabled, so this return leaves the page as it was, with
        // the typed text.
        if (!VTKayako::isConfigured(settings)) {
            VTUTIL_DisplayMessage("%@", VTUTIL_LoadString("VTSTR_AUTOSUBMIT_NOTSETUP"));
            return;
        }
        btnDiagContact->setEnabled(false);
        // Widgets may be read on the interface thread only, so the fields are copied before the
        // worker starts.
        const std::string name = s(strDiagCustomerName->text());
        const std::string email = s(strDiagCustomerEmail->text());
        const std::string contents = s(strDiagTicketDescription->toPlainText());
        const std::string password = hooks_.attachmentPassword();
        const std::vector<std::string> files = VTSiteParams::GetListOfLogFilesForSite(siteName_);
        // Shared, because running_ drops its reference after the run and the error text and
        // attachment state are still read from the client.
        auto client = std::make_shared<VTKayako>(settings);
        bool sent = false;
        // VTKayako is handed to running_ as a VTInet, so Cancel reaches a submission the same way
        // as a test.
        running_ = client;
        if (!runOnWorker([&] {
                sent = client->kayakoTicketSubmit(name, email, kTicketSubject, contents, kDepartment, &files, true,
                                                  password);
            }))
            return;
        btnDiagContact->setEnabled(true);
        if (!sent) {
            // The loaded text is itself the format here and takes three values in this order: the
            // client's error, the last submission error and the log file name.
            VTUTIL_DisplayMessage(VTUTIL_LoadString("VTSTR_AUTOSUBMIT_FAILED").c_str(), client->GetLastErrorMessage(),
                                  client->m_strQLLastSubErrorStr(),
                                  VTErrorHandler::GetErrorHandler()->strVTEHLogFileName());
            return;
        }
        std::string message = VTUTIL_LoadString("VTSTR_AUTOSUBMIT_SUCCESS");
        // The ticket is there; the user learns where the logs are when they did not follow.
        if (!client->lastAttachmentPosted())
            message += "\n\n" + platform::format(VTUTIL_LoadString("VTSTR_AUTOSUBMIT_NOATTACHMENT"),
                                                 client->lastArchivePath());
        VTUTIL_DisplayMessage("%@", message);
        endDiagSheet();
    });
}

long VTDiagWizard::pfnDiagLoggingCallback(void* context, const VTLogEntry& entry) {
    auto* self = static_cast<VTDiagWizard*>(context);
    // Lower status values are more important, so everything beyond success is kept out of the
    // view.
    if (!self || entry.m_bStatus > VTLogStatusSuccess) return 0;
    // The default callback, which runs next, writes every line to the system log.
    self->sink_->appendLine(VTUTIL_Trim(entry.m_strMsg, " \t\r\n"));
    return 0;
}

void VTDiagWizard::inetStatusMessage(const std::string& text) {
    // Texts that arrive while the wizard is closed are dropped instead of being added to the
    // hidden view.
    if (m_bInDiagWizard) sink_->appendLine(text);
}
