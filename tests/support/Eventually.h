#pragma once

#include <functional>

namespace halvern::testing {

// Polls `condition` until it holds or `seconds` have passed; whether it held. Tests wait for events with
// generous deadlines like this rather than sleeping a fixed time.
bool eventually(const std::function<bool()>& condition, double seconds = 60);

} // namespace halvern::testing
