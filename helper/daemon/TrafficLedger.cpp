#include "helper/daemon/TrafficLedger.h"

#include "shared/foundation/Saturating.h"
#include "shared/foundation/Text.h"

#include <algorithm>

namespace halvern {
namespace {

std::uint64_t metadataHash(std::string_view bundleIdentifier,
                           const std::optional<TrafficSourceEvidence>& source,
                           const std::optional<std::string>& networkID,
                           std::optional<TrafficNetworkScope> networkScope) {
    Hasher hasher;
    hasher.combine(text::canonicalHash(bundleIdentifier));
    hashValue(hasher, source);
    hashValue(hasher, networkID);
    hashValue(hasher, networkScope);
    return hasher.finish();
}

} // namespace

std::optional<TrafficLedger::IdentifierIndex>
TrafficLedger::findIdentifier(std::string_view bundleIdentifier) const {
    const auto [first, last] = identifiersByHash.equal_range(text::canonicalHash(bundleIdentifier));
    for (auto it = first; it != last; ++it) {
        if (text::canonicallyEqual(identifiers[it->second], bundleIdentifier)) {
            return it->second;
        }
    }
    return std::nullopt;
}

TrafficLedger::IdentifierIndex TrafficLedger::internIdentifier(std::string_view bundleIdentifier) {
    if (const auto found = findIdentifier(bundleIdentifier)) {
        return *found;
    }
    const auto index = static_cast<IdentifierIndex>(identifiers.size());
    identifiers.emplace_back(bundleIdentifier);
    identifiersByHash.emplace(text::canonicalHash(bundleIdentifier), index);
    return index;
}

TrafficLedger::MetadataIndex TrafficLedger::intern(std::string_view bundleIdentifier,
                                                   const std::optional<TrafficSourceEvidence>& source,
                                                   const std::optional<std::string>& networkID,
                                                   std::optional<TrafficNetworkScope> networkScope) {
    const auto hash = metadataHash(bundleIdentifier, source, networkID, networkScope);
    const auto [first, last] = metadataByHash.equal_range(hash);
    for (auto it = first; it != last; ++it) {
        const auto& stored = interned[it->second].metadata;
        if (stored.networkScope == networkScope && sameValue(stored.networkID, networkID) &&
            text::canonicallyEqual(stored.bundleIdentifier, bundleIdentifier) &&
            sameValue(stored.source, source)) {
            return it->second;
        }
    }
    const auto index = static_cast<MetadataIndex>(interned.size());
    InternedMetadata metadata;
    metadata.metadata =
        TrafficLedgerEncoding::Metadata{std::string(bundleIdentifier), source, networkID, networkScope};
    metadata.identifier = internIdentifier(bundleIdentifier);
    metadata.encodedMembers = TrafficLedgerEncoding::encodeMetadataMembers(metadata.metadata);
    interned.push_back(std::move(metadata));
    metadataByHash.emplace(hash, index);
    return index;
}

void TrafficLedger::add(const TrafficLedgerKey& key, const TrafficByteTotals& totals) {
    add(key.minuteStart, key.bundleIdentifier, key.source, key.networkID, key.networkScope, totals);
}

void TrafficLedger::add(std::int64_t minute, std::string_view bundleIdentifier,
                        const std::optional<TrafficSourceEvidence>& source,
                        const std::optional<std::string>& networkID,
                        std::optional<TrafficNetworkScope> networkScope, const TrafficByteTotals& totals) {
    const auto index = intern(bundleIdentifier, source, networkID, networkScope);
    // Traffic arrives for the newest minute nearly always.
    Rows* rows = nullptr;
    if (!rowsByMinute.empty() && rowsByMinute.rbegin()->first == minute) {
        rows = &rowsByMinute.rbegin()->second;
    } else {
        rows = &rowsByMinute[minute];
    }
    const auto position =
        std::lower_bound(rows->begin(), rows->end(), index,
                         [](const Row& row, MetadataIndex wanted) { return row.metadata < wanted; });
    if (position != rows->end() && position->metadata == index) {
        position->totals.inbound = saturatingAdd(position->totals.inbound, totals.inbound);
        position->totals.outbound = saturatingAdd(position->totals.outbound, totals.outbound);
        return;
    }
    rows->insert(position, Row{index, totals});
    ++rowCount;
}

void TrafficLedger::removeMinutesBefore(std::int64_t minute) {
    const auto last = rowsByMinute.lower_bound(minute);
    for (auto it = rowsByMinute.begin(); it != last; ++it) {
        rowCount -= it->second.size();
    }
    rowsByMinute.erase(rowsByMinute.begin(), last);
}

void TrafficLedger::removeAll() {
    rowsByMinute.clear();
    rowCount = 0;
    interned.clear();
    metadataByHash.clear();
    identifiers.clear();
    identifiersByHash.clear();
}

TrafficLedgerEntry TrafficLedger::entry(std::int64_t minute, const Row& row) const {
    const auto& metadata = interned[row.metadata].metadata;
    return TrafficLedgerEntry{minute,          metadata.bundleIdentifier, row.totals,
                              metadata.source, metadata.networkID,        metadata.networkScope};
}

std::vector<TrafficLedgerEntry> TrafficLedger::entries() const {
    std::vector<TrafficLedgerEntry> out;
    out.reserve(rowCount);
    for (const auto& [minute, rows] : rowsByMinute) {
        for (const auto& row : rows) {
            out.push_back(entry(minute, row));
        }
    }
    return out;
}

} // namespace halvern
