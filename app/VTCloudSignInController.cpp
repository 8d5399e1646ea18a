/*
 * Builds the sign-in sheet once and reuses it for each attempt, with running_ naming the attempt
 * whose outcome still counts. Starting an attempt sets running_ and detaches a worker, whose
 * outcome is queued to finish on the interface thread. Cancelling clears running_ at once, without
 * waiting for the worker, so finish ignores what arrives later. Either way signInEnded is emitted.
 */
#include "VTCloudSignInController.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <thread>

#include "VTCloudSignIn.h"
#include "VTSheet.h"
#include "VTSiteParams.h"
#include "VTUtil.h"

namespace {

QString localized(const char* key) { return QString::fromStdString(VTUTIL_LoadString(key)); }

// A type not named here gets the OneDrive text; onWizardOAuth has by then turned away those
// canSignIn refuses.
const char* instructionsKey(int serverType) {
    switch (serverType) {
        case VTServerTypeGDrive: return "VTSTR_GDRIVE_INSTRUCTIONS";
        case VTServerTypeDropBox: return "VTSTR_DROPBOX_INSTRUCTIONS";
        case VTServerTypeBox: return "VTSTR_BOX_INSTRUCTIONS";
        default: return "VTSTR_ONEDRIVE_INSTRUCTIONS";
    }
}

}  // namespace

struct VTCloudSignInController::Outcome {
    VTCloudSignIn::Result result;
};

VTCloudSignInController::VTCloudSignInController(QObject* parent) : QObject(parent) {
    sheet_ = new QDialog();
    sheet_->setObjectName("dropboxAuthWindow");
    sheet_->setWindowTitle(QString::fromStdString(VTUTIL_ProductNameLong()));
    text_ = new QLabel(sheet_);
    text_->setObjectName("dropboxAuthWindowText");
    text_->setWordWrap(true);
    text_->setMinimumWidth(380);
    auto* waiting = new QLabel(localized("Waiting for the browser…"), sheet_);
    waiting->setObjectName("dropboxAuthWindowWaiting");
    auto* busy = new QProgressBar(sheet_);
    // A range of 0 to 0 makes Qt show a busy bar without a percentage.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    cancel_ = new QPushButton(localized("Cancel"), sheet_);
    cancel_->setObjectName("dropboxAuthCANCEL");
    auto* layout = new QVBoxLayout(sheet_);
    layout->addWidget(text_);
    layout->addWidget(waiting);
    layout->addWidget(busy);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    buttons->addWidget(cancel_);
    layout->addLayout(buttons);
    // Cancel, the Escape key and the window's close button all cancel.
    connect(cancel_, &QPushButton::clicked, sheet_, &QDialog::reject);
    connect(sheet_, &QDialog::rejected, this, [this] { dropboxAuthCANCEL(); });
}

VTCloudSignInController::~VTCloudSignInController() {
    // The worker shares ownership of the sign-in, so the object outlives this controller until run
    // returns.
    if (running_) running_->cancel();
    delete sheet_.data();
}

void VTCloudSignInController::onWizardOAuth(int serverType, const std::string& hostField, QWidget* window, Page page) {
    if (running_ || !VTCloudSignIn::canSignIn(serverType, hostField)) return;
    auto signIn = std::make_shared<VTCloudSignIn>(serverType, hostField);
    if (launcher_) signIn->setBrowserLauncher(launcher_);
    running_ = signIn;
    text_->setText(localized(instructionsKey(serverType)));
    if (window) VTSheet::present(sheet_, window);
    else sheet_->open();

    // The worker only carries this pointer; it is tested on the interface thread. Posting to qApp
    // instead of the controller keeps the worker from touching a controller already destroyed.
    QPointer<VTCloudSignInController> self = this;
    std::thread([self, signIn, page] {
        Outcome outcome{signIn->run()};
        QMetaObject::invokeMethod(
            qApp,
            [self, signIn, outcome, page] {
                if (self) self->finish(signIn, outcome, page);
            },
            Qt::QueuedConnection);
    }).detach();
}

void VTCloudSignInController::dropboxAuthCANCEL() {
    if (!running_) return;
    running_->cancel();
    running_.reset();
    // A reject has already hidden the sheet; a direct call has not.
    if (sheet_->isVisible()) sheet_->hide();
    emit signInEnded();
}

void VTCloudSignInController::finish(const std::shared_ptr<VTCloudSignIn>& signIn, const Outcome& outcome,
                                     const Page& page) {
    // Comparing the attempts also covers a restart: if A is cancelled and B started, A's late
    // outcome does not match B and leaves B running.
    if (signIn != running_) return;  // cancelled meanwhile: the fields stay as they are
    // Cleared before the page and the listeners are called, so isRunning already answers false
    // there.
    running_.reset();
    sheet_->hide();
    const VTCloudSignIn::Result& r = outcome.result;
    // An outcome other than SignedIn or Failed shows no message and only emits the signal.
    if (r.outcome == VTCloudSignIn::Outcome::SignedIn) {
        if (page.user) page.user->setText(QString::fromStdString(r.userName));
        if (page.password) page.password->setText(QString::fromStdString(r.password));
        if (page.updateButtons) page.updateButtons();
    } else if (r.outcome == VTCloudSignIn::Outcome::Failed) {
        VTUTIL_DisplayMessage(VTUTIL_LoadString("The sign-in did not succeed: %@").c_str(), r.error);
    }
    emit signInEnded();
}
