#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvern {

// The sections of the settings window, in the sidebar's order.
enum class HalvernSettingsSection { traffic, panel, automation, language, vpn, help, about };

inline constexpr HalvernSettingsSection allHalvernSettingsSections[] = {
    HalvernSettingsSection::traffic, HalvernSettingsSection::panel, HalvernSettingsSection::automation,
    HalvernSettingsSection::language, HalvernSettingsSection::vpn, HalvernSettingsSection::help,
    HalvernSettingsSection::about};

// The raw value is the case's name; any other text names no section.
std::string_view toText(HalvernSettingsSection section);
std::optional<HalvernSettingsSection> settingsSectionFromText(std::string_view text);

// The sidebar's title in the interface language, and the symbol beside it.
std::string title(HalvernSettingsSection section);
std::string_view symbolName(HalvernSettingsSection section);

} // namespace halvern
