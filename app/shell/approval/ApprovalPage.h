#pragma once

#include <string>

namespace halvern {

// Where the user approves the traffic helper's registration: registering a launch daemon needs root
// here, so a small window shows the command that does it, selectable for copying. GUI thread.
void showApprovalPage(const std::string& command);

} // namespace halvern
