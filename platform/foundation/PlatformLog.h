// Where the platform layers write their own log lines (a failed mount, a missing session
// bus, the options a volume is mounted with). By default they go to the system log; a
// program routes them into its own log by installing a handler.
#pragma once

#include <functional>
#include <string>

namespace platform {

enum class LogLevel { Error, Warning, Info };

using LogHandler = std::function<void(LogLevel level, const std::string& line)>;

// Installs the handler for every later line; an empty handler restores the system log.
void setLogHandler(LogHandler handler);

// Writes one line through the installed handler (safe from any thread).
void platformLog(LogLevel level, const std::string& line);

}  // namespace platform
