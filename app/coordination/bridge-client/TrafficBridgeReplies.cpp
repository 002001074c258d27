/*
 * Turns the helper's JSON replies into the app's records and the app's records into display text.
 * The usage and details decoders run the text through json::decode and then clamp every negative
 * byte count to zero with the notBelowZero overloads, which recurse from maps and vectors down to
 * each inbound/outbound pair. quotaTotal sums a usage map with saturating addition. sourceSummary
 * builds the newline-joined source lines of one row from sources grouped by identifier, first
 * taking off the bytes its period leaves out.
 */
#include "app/coordination/bridge-client/TrafficBridgeReplies.h"

#include "app/localization/L10n.h"
#include "foundation/Saturating.h"
#include "shared/ownership/RuleIdentifiers.h"
#include "shared/ownership/SystemServiceCatalogue.h"

#include <algorithm>
#include <limits>
#include <string_view>

namespace halvern::detail {

// The usage reply with its sources optional: older helpers leave them out.
struct ReadUsageReply {
    std::map<std::string, TrafficByteTotals> totalsByIdentifier;
    std::optional<ObservedOwnerRegistry> ownerRegistry;
    std::vector<TrafficSourceUsage> sources;
};

} // namespace halvern::detail

namespace halvern::json {

template <>
struct Coding<detail::ReadUsageReply> : RecordCoding<detail::ReadUsageReply> {
    // Only totalsByIdentifier must be present; a reply without ownerRegistry decodes with none,
    // and one without sources decodes with an empty list.
    static constexpr auto fields =
        json::fields(required("totalsByIdentifier", &detail::ReadUsageReply::totalsByIdentifier),
                     optional("ownerRegistry", &detail::ReadUsageReply::ownerRegistry),
                     withDefault("sources", &detail::ReadUsageReply::sources));
};

} // namespace halvern::json

namespace halvern {
namespace {

// Caps the source lines of a row; rows beyond the five largest are not mentioned at all.
constexpr std::size_t sourceLinesShown = 5;

std::int64_t bytesOf(const TrafficSourceUsage& row) {
    return saturatingAdd(row.inbound, row.outbound);
}

// Picks a row's label by precedence: no source at all, then a known unresolved reason, then the
// signing identifier; an unknown reason with no signing identifier falls back to the same text as
// a missing source.
std::string labelOf(const TrafficSourceUsage& row) {
    if (!row.source) {
        return L10n::text("Источник не сохранён");
    }
    static const std::map<std::string_view, std::string_view> unresolvedPhrases = {
        {"missing-audit-token", "The system did not provide process data"},
        {"resolution-timeout", "Истекло время определения процесса"},
        {"identity-unavailable", "Подпись процесса недоступна"},
        {"pending-capacity", "Достигнут предел ожидающих определений"},
        {"provider-stopped", "Учёт остановлен до определения процесса"},
    };
    // An unresolved reason outside the table is not shown as raw text; the signing identifier or
    // the fallback is used instead.
    if (row.source->unresolvedReason) {
        if (const auto found = unresolvedPhrases.find(*row.source->unresolvedReason);
            found != unresolvedPhrases.end()) {
            return L10n::text(found->second);
        }
    }
    if (row.source->signingIdentifier) {
        return *row.source->signingIdentifier;
    }
    return L10n::text("Источник не сохранён");
}

// A helper that is wrong, or a ledger that was, must not show less than nothing: a negative count is
// read as 0.
void notBelowZero(std::int64_t& bytes) {
    bytes = std::max<std::int64_t>(bytes, 0);
}

template <typename Counted>
void notBelowZero(Counted& counted) {
    notBelowZero(counted.inbound);
    notBelowZero(counted.outbound);
}

template <typename Key, typename Counted>
void notBelowZero(std::map<Key, Counted>& byKey) {
    for (auto& [key, counted] : byKey) {
        notBelowZero(counted);
    }
}

template <typename Counted>
void notBelowZero(std::vector<Counted>& rows) {
    for (auto& counted : rows) {
        notBelowZero(counted);
    }
}

} // namespace

// A usage reply that fails to decode yields nothing rather than a partial reply.
std::optional<TrafficBridgeUsageReply> decodeUsageReply(const std::string& text) {
    auto read = json::decode<detail::ReadUsageReply>(text);
    if (!read) {
        return std::nullopt;
    }
    notBelowZero(read->totalsByIdentifier);
    notBelowZero(read->sources);
    return TrafficBridgeUsageReply{std::move(read->totalsByIdentifier), std::move(read->ownerRegistry),
                                   std::move(read->sources)};
}

std::optional<TrafficDetailsReply> decodeDetailsReply(const std::string& text) {
    auto reply = json::decode<TrafficDetailsReply>(text);
    if (!reply) {
        return std::nullopt;
    }
    notBelowZero(reply->totals);
    notBelowZero(reply->liveTotals);
    notBelowZero(reply->sources);
    notBelowZero(reply->records);
    return reply;
}

std::int64_t quotaTotal(const TrafficTotalsByIdentifier& totals) {
    std::int64_t total = 0;
    for (const auto& [identifier, bytes] : totals) {
        // Each direction is clamped again here because the totals passed in need not come from
        // decodeUsageReply.
        total = saturatingAdd(total, std::max<std::int64_t>(bytes.inbound, 0));
        total = saturatingAdd(total, std::max<std::int64_t>(bytes.outbound, 0));
    }
    return total;
}

namespace {

// Takes `bytes` off the rows' counts in one direction, the largest count first, never below zero.
void leaveOut(std::int64_t bytes, std::vector<TrafficSourceUsage>& rows, std::int64_t TrafficSourceUsage::*direction) {
    // Sorts pointers, not rows, so the caller's row order stays as it was; stable_sort keeps equal
    // counts in their original order.
    std::vector<TrafficSourceUsage*> largestFirst;
    for (auto& row : rows) {
        largestFirst.push_back(&row);
    }
    std::stable_sort(largestFirst.begin(), largestFirst.end(),
                     [direction](const auto* a, const auto* b) { return a->*direction > b->*direction; });
    for (auto* row : largestFirst) {
        // Example: 150 bytes over counts 100, 80, 30 take 100, then 50, then 0, leaving 0, 30, 30;
        // bytes beyond the rows' sum are simply dropped.
        const auto taken = std::clamp<std::int64_t>(bytes, 0, row->*direction);
        row->*direction -= taken;
        bytes -= taken;
    }
}

} // namespace

std::string sourceSummary(const std::string& identifier,
                          const std::map<std::string, std::vector<TrafficSourceUsage>>& sourcesByIdentifier,
                          const TrafficTotalsByIdentifier& leftOut) {
    // The unattributed counter has no source detail, so it gets a fixed explanation and no source
    // lines.
    if (identifier == rules::systemUnattributed) {
        return L10n::text("Исторический смешанный счётчик. Источники старых байтов не сохранены; точное "
                          "разделение невозможно.");
    }
    std::vector<TrafficSourceUsage> counted;
    for (const auto& [key, group] : sourcesByIdentifier) {
        const auto owner = systemServiceOwner(key);
        // Rows filed under another key also count for this identifier when systemServiceOwner maps
        // that key to it, so a system-services row gathers the sources of the services it owns.
        if (key == identifier || (owner && *owner == identifier)) {
            auto rows = group;
            // The left-out bytes are looked up by each matching key, so sources under an owned key
            // are reduced by that key's own left-out bytes.
            if (const auto before = leftOut.find(key); before != leftOut.end()) {
                leaveOut(before->second.inbound, rows, &TrafficSourceUsage::inbound);
                leaveOut(before->second.outbound, rows, &TrafficSourceUsage::outbound);
            }
            for (auto& row : rows) {
                // Rows reduced to zero, or empty from the start, produce no line.
                if (bytesOf(row) > 0) {
                    counted.push_back(std::move(row));
                }
            }
        }
    }
    std::vector<const TrafficSourceUsage*> rows;
    for (const auto& row : counted) {
        rows.push_back(&row);
    }
    // partial_sort orders only the lines that will be shown; for equal byte counts their order is
    // not fixed.
    const auto shown = std::min(rows.size(), sourceLinesShown);
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(shown), rows.end(),
                      [](const auto* a, const auto* b) { return bytesOf(*a) > bytesOf(*b); });
    std::vector<std::string> lines;
    if (identifier == rules::systemUnidentified) {
        lines.push_back(L10n::text("Источник этих соединений установить не удалось."));
    } else if (identifier == rules::systemServices) {
        // The note appears whenever the unattributed group has any rows, whatever their byte
        // counts.
        const auto unattributed = sourcesByIdentifier.find(std::string(rules::systemUnattributed));
        if (unattributed != sourcesByIdentifier.end() && !unattributed->second.empty()) {
            lines.push_back(L10n::text("Часть ранее учтённого объёма не содержит данных об источниках."));
        }
    }
    for (std::size_t index = 0; index < shown; ++index) {
        lines.push_back(L10n::text("{0}: {1}", {labelOf(*rows[index]), L10n::formatByteCount(bytesOf(*rows[index]))}));
    }
    // Lines are joined with single newlines and no trailing one; with no lines the result is
    // empty.
    std::string text;
    for (const auto& line : lines) {
        if (!text.empty()) {
            text += '\n';
        }
        text += line;
    }
    return text;
}

} // namespace halvern
