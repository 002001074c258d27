#include "app/settings/window/HalvernSettingsNavigation.h"

namespace halvern {

HalvernSettingsNavigation& HalvernSettingsNavigation::shared() {
    static auto* navigation = new HalvernSettingsNavigation;
    return *navigation;
}

void HalvernSettingsNavigation::setSelection(std::optional<HalvernSettingsSection> section) {
    if (section != current) {
        current = section;
        Q_EMIT selectionChanged();
    }
}

} // namespace halvern
