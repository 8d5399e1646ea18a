/*
 * Claims a fixed name on the D-Bus session bus and takes calls there, or sends one such call to
 * the process that has the name. registerInstance and the destructor pair up through registered_,
 * while forwardToRunning needs no object. Calls from the bus land in the OpenFiles and Reopen
 * slots, which pass them to the handlers if these are set.
 */
#include "VTSingleInstance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include "VTErrorHandler.h"

const char* const VTSingleInstance::kServiceName = "com.quillantech.vantora";
const char* const VTSingleInstance::kObjectPath = "/com/quillantech/vantora";

VTSingleInstance::VTSingleInstance(std::function<void(const QStringList&)> openFiles, std::function<void()> reopen,
                                   QObject* parent)
    : QObject(parent), openFiles_(std::move(openFiles)), reopen_(std::move(reopen)) {}

VTSingleInstance::~VTSingleInstance() {
    // Set only once both registrations succeeded, so an instance without the name takes nothing
    // off the bus.
    if (!registered_) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterService(kServiceName);
    bus.unregisterObject(kObjectPath);
}

bool VTSingleInstance::registerInstance() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        VTLogMsgWarning("No session bus: a second start cannot reach this one");
        return true;
    }
    // The object comes before the name: once the name is visible a call may arrive, and it must
    // find the object.
    if (!bus.registerObject(kObjectPath, this, QDBusConnection::ExportScriptableSlots)) return false;
    if (!bus.registerService(kServiceName)) {
        bus.unregisterObject(kObjectPath);
        return false;
    }
    registered_ = true;
    return true;
}

bool VTSingleInstance::forwardToRunning(const QStringList& files) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered(kServiceName)) return false;
    // The interface must match the class's "D-Bus Interface" info, and the method a slot's name.
    QDBusMessage call = QDBusMessage::createMethodCall(kServiceName, kObjectPath,
                                                       "com.quillantech.vantora.Application",
                                                       files.isEmpty() ? "Reopen" : "OpenFiles");
    // The whole list is one string-array argument, as OpenFiles takes it.
    if (!files.isEmpty()) call << files;
    // Blocks until a reply, an error or the timeout.
    QDBusMessage reply = bus.call(call);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        VTLogMsgError("The running Vantora did not answer: %@", reply.errorMessage().toStdString());
        return false;
    }
    return true;
}

void VTSingleInstance::OpenFiles(const QStringList& paths) {
    if (openFiles_) openFiles_(paths);
}

void VTSingleInstance::Reopen() {
    if (reopen_) reopen_();
}
