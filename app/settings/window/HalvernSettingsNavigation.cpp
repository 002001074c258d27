/*
 * Stores the new section and emits selectionChanged only when it differs from the current one, so
 * repeated requests for the same section cause no redraw.
 */
#include "app/settings/window/HalvernSettingsNavigation.h"

namespace halvern {

void HalvernSettingsNavigation::setSelection(std::optional<HalvernSettingsSection> section) {
    if (section != current) {
        current = section;
        Q_EMIT selectionChanged();
    }
}

} // namespace halvern
