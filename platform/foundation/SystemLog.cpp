#include "platform/foundation/SystemLog.h"

#include <mutex>
#include <syslog.h>

namespace platform {

void systemLog(const std::string& identity, const std::string& line) {
    // openlog keeps the identity pointer until closelog, and the client is per process:
    // one line at a time.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    openlog(identity.c_str(), LOG_PERROR, LOG_USER);
    syslog(LOG_INFO, "%s", line.c_str());
    closelog();
}

}  // namespace platform
