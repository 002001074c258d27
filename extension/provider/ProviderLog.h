#pragma once

#include "platform/log/Logger.h"

namespace halvern {

// The provider's log: created once, on first use, shared by its rule, flow, resolution and report paths.
inline const Logger& providerLog() {
    static const Logger logger("com.tovesmark.halvern", "traffic-accounting");
    return logger;
}

} // namespace halvern
