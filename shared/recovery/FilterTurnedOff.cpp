/*
 * Records the filter as turned off: traffic control stored as off in the standard defaults, and in
 * the group defaults an emptied shared block list with its revision raised by one. Each store that
 * fails adds one message, and turnedOffButText joins those messages into a sentence.
 */
#include "shared/recovery/FilterTurnedOff.h"

#include "foundation/Saturating.h"

#include <optional>

namespace halvern::recovery {

std::vector<std::string> storeFilterTurnedOff(defaults::Defaults* standard, defaults::Defaults* group) {
    std::vector<std::string> failures;
    if (standard != nullptr && !standard->set(false, filterEnabledKey)) {
        failures.emplace_back("traffic control could not be stored as off");
    }
    if (group == nullptr) {
        return failures;
    }
    if (!group->set(defaults::Array{}, sharedBlockedIdentifiersKey)) {
        failures.emplace_back("the shared block list could not be emptied");
    }
    // A missing or non-integer revision counts as 0, so it becomes 1. saturatingAdd stops at the
    // type's maximum instead of wrapping.
    const bool advanced = group->update(sharedBlockedRevisionKey, [](const std::optional<defaults::Value>& current) {
        const auto* revision = current ? current->integer() : nullptr;
        return std::optional<defaults::Value>(saturatingAdd(revision ? *revision : 0, 1));
    });
    if (!advanced) {
        failures.emplace_back("the shared block list's revision could not be advanced");
    }
    return failures;
}

std::string turnedOffButText(const std::vector<std::string>& failures) {
    std::string text = "The filter was turned off, but ";
    for (std::size_t index = 0; index < failures.size(); ++index) {
        // The first item gets no separator, the last gets " and " and the rest get ", ". For
        // example, {A, B, C} gives "A, B and C".
        text += (index == 0 ? "" : index + 1 == failures.size() ? " and " : ", ") + failures[index];
    }
    return text + ".";
}

} // namespace halvern::recovery
