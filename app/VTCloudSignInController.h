// The cloud sign-in of the site wizard's host page (`onWizardOAuth:`): the sign-in runs
// on a worker thread while a sheet over the page says "Waiting for the browser…" and
// offers Cancel; its outcome comes back to the interface thread through a queued call,
// which fills the page's user name and password fields (VTCloudSignIn says with what).
// Cancel, Escape or closing the sheet ends the sign-in and leaves the fields as they
// were; a failure leaves them too and says why.
//
// Interface thread only. A worker still running when the controller goes is told to stop
// and ends by itself.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>

#include "platform/netkit/OAuth2Component.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;
class VTCloudSignIn;

class VTCloudSignInController : public QObject {
    Q_OBJECT

public:
    // The page whose fields receive the tokens.
    struct Page {
        QPointer<QLineEdit> user;
        QPointer<QLineEdit> password;
        std::function<void()> updateButtons;
    };

    explicit VTCloudSignInController(QObject* parent = nullptr);
    ~VTCloudSignInController() override;

    // Signs in for the server type with the page's host text; the sheet is shown over
    // the window. A type without a cloud sign-in, OneDrive for Business without a host,
    // or a sign-in already running: nothing happens.
    void onWizardOAuth(int serverType, const std::string& hostField, QWidget* window, Page page);
    // The sheet's Cancel: ends the sign-in; the fields stay as they were.
    void dropboxAuthCANCEL();

    bool isRunning() const { return bool(running_); }
    QDialog* dropboxAuthWindow() const { return sheet_; }
    QPushButton* cancelButton() const { return cancel_; }

    // Tests: the browser the sign-in opens (default: the system's).
    void setBrowserLauncher(platform::netkit::OAuth2Component::BrowserLauncher launcher) {
        launcher_ = std::move(launcher);
    }

signals:
    // A sign-in has ended and its outcome is in the fields (or was refused).
    void signInEnded();

private:
    struct Outcome;
    void finish(const std::shared_ptr<VTCloudSignIn>& signIn, const Outcome& outcome, const Page& page);

    QPointer<QDialog> sheet_;
    QLabel* text_ = nullptr;
    QPushButton* cancel_ = nullptr;
    std::shared_ptr<VTCloudSignIn> running_;
    platform::netkit::OAuth2Component::BrowserLauncher launcher_;
};
