#include "app/shell/notifications/AppNotifications.h"
