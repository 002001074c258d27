/*
 * Builds this process's filter status, stamped with the wall-clock time, encodes it as JSON and
 * stores the bytes in the application group's defaults suite. A failure at any step (no status, no
 * encoding, no suite, or a refused write) is only logged.
 */
#include "extension/FilterStatusRecord.h"

#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Clock.h"
#include "platform/log/Logger.h"
#include "platform/paths/Paths.h"
#include "shared/records/ExtensionFilterStatus.h"

namespace halvern {

void recordFilterStatus(bool filtering) {
    const auto status = ExtensionFilterStatus::ofThisProcess(filtering, dispatch::wallNow());
    const auto text = status ? json::encode(*status) : std::nullopt;
    const auto suite = defaults::Defaults::suite(paths::applicationGroupIdentifier);
    if (!text || !suite ||
        !suite->set(defaults::Data(text->begin(), text->end()), ExtensionFilterStatus::defaultsKey)) {
        // The app then finds no live record and says that nothing filters.
        Logger("com.tovesmark.halvern", "traffic-bridge-provider")
            .error("Could not record that the filter {}", filtering ? "runs" : "stopped");
    }
}

} // namespace halvern
