#include "app/settings/window/HalvernSettingsWindowController.h"

namespace halvern {

HalvernSettingsWindowController& HalvernSettingsWindowController::shared() {
    static HalvernSettingsWindowController controller;
    return controller;
}

void HalvernSettingsWindowController::showSettings(FirewallCoordinator&, std::optional<HalvernSettingsSection>) {}

} // namespace halvern
