// The clock that time-outs and idle rules read. Tests replace it so that they never
// sleep through a time-out.
#pragma once

#include <functional>

#include "platform/foundation/Value.h"

class VTClock {
public:
    static platform::Date now();
    // Installs a clock; null restores the system clock.
    static void setForTesting(std::function<platform::Date()> clock);
};
