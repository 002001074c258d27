/*
 * Formats rates and byte counts in decimal units. Values of a million or more show as MB, with two
 * decimals for rates and one for counts; a thousand or more show as whole KB; anything smaller
 * shows as whole bytes.
 */
#include "app/live-monitor/model/LiveRateText.h"

#include "app/localization/L10n.h"

#include <algorithm>

namespace halvern {
namespace {

std::string compact(std::int64_t value, int megabyteDigits) {
    // Negative values show as zero. Example: a rate of 1,250,000 gives "1.25 MB" followed by the
    // per-second suffix.
    const auto count = static_cast<double>(std::max<std::int64_t>(value, 0));
    if (count >= 1'000'000) {
        return L10n::formatNumber(count / 1'000'000, megabyteDigits, megabyteDigits) + " " + L10n::unitName("MB");
    }
    if (count >= 1'000) {
        return L10n::formatNumber(count / 1'000, 0, 0) + " " + L10n::unitName("KB");
    }
    return L10n::formatNumber(count, 0, 0) + " " + L10n::unitName("B");
}

} // namespace

std::string formatLiveRate(std::int64_t bytesPerSecond) {
    return compact(bytesPerSecond, 2) + L10n::lookup("/s");
}

std::string formatLiveBytes(std::int64_t bytes) {
    return compact(bytes, 1);
}

} // namespace halvern
