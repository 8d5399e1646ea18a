// The system log: syslog(3), with every message echoed to standard error.
#pragma once

#include <string>

namespace platform {

// Sends one line to the system log under the identity given, at the informational
// level, and echoes it to standard error.
void systemLog(const std::string& identity, const std::string& line);

}  // namespace platform
