#pragma once

#include <functional>
#include <string>

namespace halvern {

class AppNotifications;

// Where the user approves the traffic helper and the network filter. On an installed system the page says
// that an administrator's approval is needed (with the last failure, when there was one) and its Approve…
// button runs `approve`, which brings up polkit's authentication dialog. In the development build, where
// registering writes under the development root, it shows the `command` that approves the helper's units
// there, selectable for copying. The page is announced on `notifications` before it shows. GUI thread.
void showApprovalPage(AppNotifications& notifications, const std::string& failure, const std::string& command,
                      std::function<void()> approve);

} // namespace halvern
