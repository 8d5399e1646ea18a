#include "VTMountController.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>
#include <thread>

#include "VTSheet.h"
#include "VTSiteParams.h"
#include "VTSiteWizardRules.h"
#include "VTUtil.h"
#include "VTWorkspace.h"
#include "platform/foundation/Notifications.h"

namespace {

QString localized(const char* key) { return QString::fromStdString(VTUTIL_LoadString(key)); }

}  // namespace

VTMountController::VTMountController(QWidget* window, std::function<void()> afterReveal, VTMountRunner::Seams seams)
    : window_(window) {
    sheet_ = new QDialog(window);
    sheet_->setObjectName("mountStatusWindow");
    sheet_->setWindowTitle(QString::fromStdString(VTUTIL_ProductNameLong()));
    text_ = new QLabel(sheet_);
    text_->setObjectName("mountStatusWindowText");
    text_->setTextFormat(Qt::PlainText);  // host and site names are shown as they are
    text_->setMinimumWidth(360);
    // Moves while a step runs: the application is at work, not stuck.
    auto* busy = new QProgressBar(sheet_);
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    cancel_ = new QPushButton(localized("Cancel"), sheet_);
    auto* layout = new QVBoxLayout(sheet_);
    layout->addWidget(text_);
    layout->addWidget(busy);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    buttons->addWidget(cancel_);
    layout->addLayout(buttons);
    // Cancel, the Escape key and the window's close button all cancel.
    connect(cancel_, &QPushButton::clicked, sheet_, &QDialog::reject);
    connect(sheet_, &QDialog::rejected, this, [this] { runner_->cancelMount(); });

    // The worker waits for each status text; the interface thread shows it.
    QPointer<QLabel> label = text_;
    QPointer<VTMountController> self = this;
    seams.status = [label, self](const std::string& text) {
        QMetaObject::invokeMethod(
            qApp,
            [label, self, text] {
                if (label) label->setText(QString::fromStdString(text));
                if (self && self->statusObserver_) self->statusObserver_(text);
            },
            Qt::BlockingQueuedConnection);
    };
    // The reveal is handed over without waiting.
    auto after = std::make_shared<std::function<void()>>(std::move(afterReveal));
    seams.reveal = [self, after](const std::string& mountPoint) {
        QMetaObject::invokeMethod(qApp, [self, after, mountPoint] {
            VTWorkspace::shared()->revealFolder(mountPoint);
            if (self && *after) (*after)();
        });
    };
    if (!seams.beep) seams.beep = [] { QMetaObject::invokeMethod(qApp, [] { QApplication::beep(); }); };
    // A message the worker waits for runs here while it waits (the presenter hands it to
    // this thread); the others are queued, and the worker ends its attempt meanwhile.
    seams.message = [](const std::string& text, bool wait) {
        const std::string title = VTUTIL_ProductNameLong();
        if (wait) {
            platform::alertPresenter()->showMessage(title, text);
            return;
        }
        QMetaObject::invokeMethod(qApp, [title, text] { platform::alertPresenter()->showMessage(title, text); });
    };
    if (seams.statusChanged) {
        // The latest value when the call arrives: calls from several threads may cross.
        auto told = std::make_shared<std::function<void(int)>>(std::move(seams.statusChanged));
        seams.statusChanged = [self, told](int) {
            QMetaObject::invokeMethod(qApp, [self, told] {
                if (self) (*told)(self->runner_->iMountStatus());
            });
        };
    }
    runner_ = std::make_shared<VTMountRunner>(std::move(seams));
    center_ = std::make_unique<platform::DistributedNotificationCenter>();
    runner_->startObserving(*center_);
}

VTMountController::~VTMountController() {
    runner_->shutdown();
    center_->stop();
}

void VTMountController::connectSites(const std::vector<std::string>& names, std::function<void()> done) {
    runWorker([names](VTMountRunner& runner) { runner.threadedMount(names); }, std::move(done));
}

void VTMountController::mountSite(std::shared_ptr<VTSiteParams> profile, std::function<void()> done) {
    runWorker([profile](VTMountRunner& runner) { runner.onMountSite(profile); }, std::move(done));
}

void VTMountController::testConnection(VTSiteParams& profile, std::function<void()> done) {
    // With every password: the file leaves out those that are not to be kept.
    std::shared_ptr<VTSiteParams> copy = VTSiteWizardRules::copyProfile(profile);
    runWorker([copy](VTMountRunner& runner) { runner.threadedTest(copy); }, std::move(done));
}

void VTMountController::runWorker(std::function<void(VTMountRunner&)> work, std::function<void()> done) {
    text_->clear();
    if (window_) VTSheet::present(sheet_, window_);
    ++running_;
    QPointer<VTMountController> self = this;
    std::shared_ptr<VTMountRunner> runner = runner_;  // the worker may outlive this controller
    std::thread([self, runner, work = std::move(work), done = std::move(done)] {
        work(*runner);
        QMetaObject::invokeMethod(qApp, [self, done] {
            if (!self) return;
            if (--self->running_ == 0) self->sheet_->hide();
            if (done) done();
        });
    }).detach();
}

void VTMountController::disconnectSites(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        std::shared_ptr<VTSiteParams> site = VTSiteParams::initFromFile(name);
        if (!site) {
            VTUTIL_DisplayMessage(VTUTIL_LoadString("could not load profile %@").c_str(), name);
            continue;
        }
        site->DoUnmount(false);  // tells the outcome, a busy volume's text included
    }
}
