/*
 * Picks the one warning shown for a FilterEnforcement: a refusal first, then a configuration that
 * disables the filter, then an extension not filtering, and otherwise the helper.
 */
#include "app/coordination/enforcement/FilterEnforcement.h"

#include "app/localization/L10n.h"

namespace halvern {

std::string FilterEnforcement::warning() const {
    if (isEnforced()) {
        return {};
    }
    if (refusal) {
        return refusal->warning();
    }
    if (!filterConfigured) {
        return L10n::text("The network filter is turned off: nothing is blocked or counted.");
    }
    if (!extensionFiltering) {
        return L10n::text("The network filter is not running: nothing is blocked or counted.");
    }
    // Reached only when configured and filtering both hold and there is no refusal, so
    // helperRunning must be false.
    return L10n::text(
        "The traffic service is not running: rule changes are not applied and traffic is not counted.");
}

} // namespace halvern
