/*
 * Maps each settings section to its raw text, its title before translation and its symbol name
 * through one table function, and finds a section from its raw text by searching that same table.
 */
#include "app/settings/window/HalvernSettingsSection.h"

#include "app/localization/L10n.h"

namespace halvern {

namespace {

struct SectionInfo {
    std::string_view raw;
    std::string_view title;
    std::string_view symbol;
};

// The about case breaks out to the shared return after the switch, so about, and any value outside
// the listed cases, gets the about row.
SectionInfo info(HalvernSettingsSection section) {
    switch (section) {
    case HalvernSettingsSection::traffic:
        return {"traffic", "Traffic Control", "arrow.left.arrow.right.circle"};
    case HalvernSettingsSection::panel:
        return {"panel", "Panel", "rectangle.topthird.inset.filled"};
    case HalvernSettingsSection::automation:
        return {"automation", "Profiles & Automation", "slider.horizontal.3"};
    case HalvernSettingsSection::language:
        return {"language", "Language", "globe"};
    case HalvernSettingsSection::vpn:
        return {"vpn", "VPN", "lock.shield"};
    case HalvernSettingsSection::help:
        return {"help", "Help & Support", "questionmark.circle"};
    case HalvernSettingsSection::about:
        break;
    }
    return {"about", "About Halvern", "info.circle"};
}

} // namespace

std::string_view toText(HalvernSettingsSection section) { return info(section).raw; }

// Linear search in sidebar order with an exact, case-sensitive comparison: "vpn" gives the vpn
// section, while "VPN" gives nullopt.
std::optional<HalvernSettingsSection> settingsSectionFromText(std::string_view text) {
    for (const auto section : allHalvernSettingsSections) {
        if (info(section).raw == text) {
            return section;
        }
    }
    return std::nullopt;
}

// The stored English title goes through L10n::text on every call, so the result follows the
// current interface language.
std::string title(HalvernSettingsSection section) { return L10n::text(info(section).title); }

std::string_view symbolName(HalvernSettingsSection section) { return info(section).symbol; }

} // namespace halvern
