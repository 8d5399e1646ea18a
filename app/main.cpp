// Vantora, the desktop application. The command-line switches run before any window
// system is touched: a QApplication without a display would end the process.
#include <QApplication>
#include <QFileInfo>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "VTAppDelegate.h"
#include "VTCommandLine.h"
#include "VTDesktopWorkspace.h"
#include "VTQtAlertPresenter.h"
#include "VTSingleInstance.h"
#include "VTWorkspace.h"
#include "platform/foundation/Alerts.h"
#include "platform/netkit/OAuth2Component.h"

namespace {
const std::vector<std::string>* g_args = nullptr;
}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    VTCommandLine::Found found = VTCommandLine::find(args);
    if (found.which != VTCommandLine::Switch::None) return VTCommandLine::run(found);

    // The window needs a display: without one, say so and end instead of Qt's abort.
    if (std::optional<std::string> text = VTCommandLine::missingDisplay(args)) {
        std::fprintf(stderr, "%s\n", text->c_str());
        return 1;
    }
    // A display that is named but cannot be reached ends the start the same way.
    g_args = &args;
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type != QtFatalMsg) return;
        const char* display = std::getenv("DISPLAY");
        std::string reason = "Vantora cannot open its window";
        if (display && *display) reason += std::string(" on the display ") + display;
        reason += ": " + message.section('\n', 0, 0).toStdString();
        std::fprintf(stderr, "%s\n", VTCommandLine::needsDisplayText(*g_args, reason).c_str());
        std::_Exit(1);
    });
    QApplication app(argc, argv);
    qInstallMessageHandler(nullptr);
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
