// Connect and Disconnect of the main window, Test and connect-now of the site editors:
// the status sheet with its Cancel button, one worker thread per press, and the interface
// work the mount runner asks for. Status texts, the password prompt and the messages the
// runner waits for run on the interface thread while the worker waits; the other messages
// and the reveal are handed over and the worker goes on.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VTMountRunner.h"

class QDialog;
class QLabel;
class QPushButton;
class QWidget;
namespace platform {
class DistributedNotificationCenter;
}

class VTMountController : public QObject {
    Q_OBJECT

public:
    // The runner's seams, less the ones the controller fills in (status, message,
    // reveal, and beep unless given); a statusChanged given is called on the interface
    // thread. Starts listening for the helpers' notifications.
    VTMountController(QWidget* window, std::function<void()> afterReveal, VTMountRunner::Seams seams = {});
    // Cancels the running attempts; their helpers go on.
    ~VTMountController() override;

    // Mounts the sites, in the order given, on a worker thread, with the status sheet
    // over the window; done runs on the interface thread when the worker has ended.
    void connectSites(const std::vector<std::string>& names, std::function<void()> done);
    // Connect-now: mounts the profile (the caller's; the worker owns it from here).
    void mountSite(std::shared_ptr<VTSiteParams> profile, std::function<void()> done);
    // Test: copies the profile here, on the interface thread, and tests the copy on a
    // worker, which shows "Successfully connected to server." or the last error text.
    void testConnection(VTSiteParams& profile, std::function<void()> done);
    // Unmounts each site in turn, each outcome in a message.
    static void disconnectSites(const std::vector<std::string>& names);

    // Also told each status text, on the interface thread (the diagnostics wizard's view).
    void setStatusObserver(std::function<void(const std::string& text)> observer) {
        statusObserver_ = std::move(observer);
    }

    QDialog* mountStatusWindow() const { return sheet_; }
    QLabel* mountStatusWindowText() const { return text_; }
    QPushButton* cancelButton() const { return cancel_; }
    VTMountRunner& runner() const { return *runner_; }

private:
    // Shows the sheet and runs the work on a worker; done follows on this thread.
    void runWorker(std::function<void(VTMountRunner&)> work, std::function<void()> done);

    QPointer<QWidget> window_;
    QDialog* sheet_ = nullptr;
    QLabel* text_ = nullptr;
    QPushButton* cancel_ = nullptr;
    int running_ = 0;  // workers not yet ended
    std::function<void(const std::string&)> statusObserver_;
    std::shared_ptr<VTMountRunner> runner_;
    std::unique_ptr<platform::DistributedNotificationCenter> center_;
};
