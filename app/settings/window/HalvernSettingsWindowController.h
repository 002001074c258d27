#pragma once

// STAND-IN until the settings window is built: the entry point the shell calls exists and does
// nothing visible. The settings window's controller replaces this folder.

#include <optional>

namespace halvern {

class FirewallCoordinator;

enum class HalvernSettingsSection { general, about, help };

class HalvernSettingsWindowController {
public:
    static HalvernSettingsWindowController& shared();

    void showSettings(FirewallCoordinator& firewall, std::optional<HalvernSettingsSection> section = std::nullopt);
};

} // namespace halvern
