#include "app/shell/notifications/AppNotifications.h"

namespace halvern {

AppNotifications& AppNotifications::shared() {
    static auto* notifications = new AppNotifications;
    return *notifications;
}

} // namespace halvern
