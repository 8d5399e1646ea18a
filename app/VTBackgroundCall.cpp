#include "VTBackgroundCall.h"

#include <QEventLoop>
#include <atomic>
#include <exception>
#include <thread>

#include "VTErrorHandler.h"

VTBackgroundCall::VTBackgroundCall(QObject* parent) : QObject(parent) {}

bool VTBackgroundCall::run(const std::function<void()>& work) {
    if (running_) return false;
    running_ = true;
    QEventLoop loop;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        try {
            work();
        } catch (const std::exception& e) {
            VTLogException("VTBackgroundCall", "run", __LINE__, e);
        } catch (...) {
            VTLogUnknownException("VTBackgroundCall", "run", __LINE__);
        }
        done = true;
        // The loop lives until done is seen, so it is still there to take this call.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // An application quitting meanwhile ends every loop; the work has to end first, and
    // the worker never waits for this thread once done is set.
    while (!done) loop.exec();
    worker.join();
    running_ = false;
    return true;
}
