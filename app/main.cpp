// Vantora, the desktop application. The command-line switches run before any window
// system is touched: a QApplication without a display would end the process.
#include <QApplication>
#include <QFileInfo>
#include <memory>

#include "VTAppDelegate.h"
#include "VTCommandLine.h"
#include "VTDesktopWorkspace.h"
#include "VTQtAlertPresenter.h"
#include "VTSingleInstance.h"
#include "VTWorkspace.h"
#include "platform/foundation/Alerts.h"
#include "platform/netkit/OAuth2Component.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    VTCommandLine::Found found = VTCommandLine::find(args);
    if (found.which != VTCommandLine::Switch::None) return VTCommandLine::run(found);

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName("Vantora");
    QApplication::setDesktopFileName("com.quillantech.vantora");

    // The files named after the program, as absolute paths: a running instance that
    // takes them has a working folder of its own.
    QStringList files;
    for (int i = 1; i < argc; ++i) files << QFileInfo(QString::fromLocal8Bit(argv[i])).absoluteFilePath();

    std::unique_ptr<VTAppDelegate> delegate;
    VTSingleInstance instance(
        [&](const QStringList& paths) {
            if (delegate) delegate->openFiles(paths);
        },
        [&] {
            if (delegate) delegate->applicationShouldHandleReopen();
        });
    if (!instance.registerInstance()) return VTSingleInstance::forwardToRunning(files) ? 0 : 1;

    platform::setAlertPresenter(std::make_shared<VTQtAlertPresenter>());
    VTWorkspace::setShared(std::make_shared<VTDesktopWorkspace>());
    // Cloud sign-ins go through the user's browser; only the application allows that.
    platform::netkit::OAuth2Component::setInteractiveSignInAllowed(true);
    delegate = std::make_unique<VTAppDelegate>();
    delegate->openFiles(files);
    delegate->applicationDidFinishLaunching();
    int status = app.exec();
    delegate.reset();
    platform::setAlertPresenter(nullptr);
    return status;
}
