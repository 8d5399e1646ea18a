/*
 * Carries a check's result from the worker thread to the interface thread in a queued call. Until
 * that call joins it, the worker counts as running, even when the check itself has ended.
 */
#include "VTUpdateRunner.h"

#include <exception>

#include "VTErrorHandler.h"

VTUpdateRunner::VTUpdateRunner(Done done, QObject* parent) : QObject(parent), done_(std::move(done)) {}

VTUpdateRunner::~VTUpdateRunner() {
    if (!worker_.joinable()) return;
    // Cancelled first, as the join waits for the check to return.
    check_->cancel();
    worker_.join();
}

bool VTUpdateRunner::start() {
    if (worker_.joinable()) return false;
    check_ = std::make_unique<VTUpdateCheck>();
    VTUpdateCheck* check = check_.get();
    worker_ = std::thread([this, check] {
        VTUpdateCheck::Result result;
        try {
            result = check->run();
        } catch (const std::exception& e) {
            VTLogException("VTUpdateRunner", "start", __LINE__, e);
            result.error = e.what();
        }
        // Queued to this object: dropped when the runner is gone by then.
        QMetaObject::invokeMethod(
            this,
            [this, result] {
                // Joined before the callback, so done_ may start the next check.
                if (worker_.joinable()) worker_.join();
                if (done_) done_(result);
            },
            Qt::QueuedConnection);
    });
    return true;
}
