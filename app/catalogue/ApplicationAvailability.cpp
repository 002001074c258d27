/*
 * Converts ApplicationAvailability to and from the case names it is stored by, through one shared
 * table, and gives the user-facing label of each value. For example, "notInstalled" reads back as
 * notInstalled, while any text not in the table gives nothing.
 */
#include "app/catalogue/ApplicationAvailability.h"

#include "app/localization/L10n.h"

#include <array>
#include <utility>

namespace halvern {
namespace {

// Both directions use this single mapping. A new enumerator needs an entry here, or it is written
// as "unknown".
constexpr std::array<std::pair<ApplicationAvailability, std::string_view>, 6> names{{
    {ApplicationAvailability::unknown, "unknown"},
    {ApplicationAvailability::available, "available"},
    {ApplicationAvailability::checking, "checking"},
    {ApplicationAvailability::notInstalled, "notInstalled"},
    {ApplicationAvailability::unavailable, "unavailable"},
    {ApplicationAvailability::runningWithoutFiles, "runningWithoutFiles"},
}};

} // namespace

std::string_view toText(ApplicationAvailability availability) {
    for (const auto& [value, name] : names) {
        if (value == availability) {
            return name;
        }
    }
    // Reached only for a value that is not in the table.
    return "unknown";
}

std::optional<ApplicationAvailability> applicationAvailabilityFromText(std::string_view text) {
    for (const auto& [value, name] : names) {
        if (name == text) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<std::string> label(ApplicationAvailability availability) {
    switch (availability) {
    case ApplicationAvailability::unknown:
    case ApplicationAvailability::available:
        return std::nullopt;
    case ApplicationAvailability::checking:
        return L10n::text("Проверяем доступность");
    case ApplicationAvailability::notInstalled:
        return L10n::text("Не установлено");
    case ApplicationAvailability::unavailable:
        return L10n::text("Недоступно");
    case ApplicationAvailability::runningWithoutFiles:
        return L10n::text("Работает · файлы недоступны");
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return std::nullopt;
}

} // namespace halvern
