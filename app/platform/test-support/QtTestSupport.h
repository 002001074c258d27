#pragma once

#include <functional>

namespace halvern::testing {

// Runs the GUI thread's event loop until `condition` holds or `seconds` have passed; true when it
// holds. For tests that wait for queued calls to arrive.
bool processEventsUntil(const std::function<bool()>& condition, double seconds = 30.0);

} // namespace halvern::testing
