/*
 * Passes log lines to an installed handler or, without one, to the system log under the program's
 * short name. One mutex guards the shared handler.
 */
#include "platform/foundation/PlatformLog.h"

#include <cerrno>
#include <memory>
#include <mutex>

#include "platform/foundation/SystemLog.h"

namespace platform {

namespace {

std::mutex& handlerLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<LogHandler>& currentHandler() {
    static std::shared_ptr<LogHandler> handler;
    return handler;
}

}  // namespace

void setLogHandler(LogHandler handler) {
    std::lock_guard<std::mutex> guard(handlerLock());
    currentHandler() = handler ? std::make_shared<LogHandler>(std::move(handler)) : nullptr;
}

void platformLog(LogLevel level, const std::string& line) {
    std::shared_ptr<LogHandler> handler;
    {
        std::lock_guard<std::mutex> guard(handlerLock());
        // Copying the pointer lets the handler run without the lock, so it may log or replace
        // itself, and a replaced handler lives until its running calls return.
        handler = currentHandler();
    }
    if (handler) {
        (*handler)(level, line);
        return;
    }
    systemLog(program_invocation_short_name, line);
}

}  // namespace platform
