#pragma once

#include "app/coordination/helper-installation/TrafficBridgeInstallation.h"

#include <functional>

class QMessageBox;

namespace halvern {

class AppNotifications;

// Where the user approves the traffic helper and the network filter. On an installed system the page says which of
// them waits for an administrator's approval, which units are missing and why the last try failed, if one did
// (an approval only still needed is no failure), and its Approve… button runs
// `approve`, which brings up polkit's authentication dialog; when no dialog could be shown it says so and gives
// the command an administrator runs instead. In the development build, where registering writes under the
// development root, it shows the command that approves the helper's units there, selectable for copying. The
// page is announced on `notifications` before it shows. GUI thread.
void showApprovalPage(AppNotifications& notifications, const TrafficBridgeApproval& approval,
                      std::function<void()> approve);

// The page itself, not yet shown; it deletes itself when closed.
QMessageBox* makeApprovalPage(const TrafficBridgeApproval& approval, std::function<void()> approve);

} // namespace halvern
