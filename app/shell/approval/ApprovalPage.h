#pragma once

#include <string>

namespace halvern {

class AppNotifications;

// Where the user approves the traffic helper's registration: registering a launch daemon needs root
// here, so a small window shows the command that does it, selectable for copying; announced on
// `notifications` before it shows. GUI thread.
void showApprovalPage(AppNotifications& notifications, const std::string& command);

} // namespace halvern
