#pragma once

#include <functional>

namespace halvern::testing {

// Polls `condition` until it holds or `seconds` have passed; whether it held. Tests wait for events with
// generous deadlines like this rather than sleeping a fixed time: a condition that holds ends the wait at
// once, and a machine busy with other builds and tests may take minutes to start sanitized programs.
bool eventually(const std::function<bool()>& condition, double seconds = 120);

} // namespace halvern::testing
