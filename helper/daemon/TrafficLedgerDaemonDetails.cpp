#include "helper/daemon/IdentifierTotals.h"
#include "helper/daemon/TrafficLedgerDaemon.h"
#include "platform/dispatch/Clock.h"
#include "shared/foundation/Saturating.h"
#include "shared/records/TrafficDetailsReply.h"

#include <cmath>
#include <set>

namespace halvern {
namespace {

constexpr double liveWindow = 10.0;

// The identifiers a query asks for, compared as texts are.
class IdentifierSet {
public:
    explicit IdentifierSet(const std::vector<std::string>& identifiers) {
        for (const auto& identifier : identifiers) {
            canonical.insert(text::canonicalForm(identifier));
        }
    }

    bool contains(std::string_view identifier) const {
        if (text::isASCII(identifier)) {
            return canonical.find(identifier) != canonical.end();
        }
        return canonical.count(text::canonicalForm(identifier)) != 0;
    }

private:
    std::set<std::string, std::less<>> canonical;
};

} // namespace

void TrafficLedgerDaemon::trafficDetails(std::string query, double since, double until, DataReply reply) {
    if (!std::isfinite(since) || !std::isfinite(until) || since < 0 || until > detailWindowLimit ||
        since > until || query.size() > maximumDetailQueryBytes) {
        reply(std::nullopt);
        return;
    }
    auto decoded = json::decode<TrafficDetailQuery>(query);
    if (!decoded || decoded->identifiers.size() > TrafficDetailQuery::maximumIdentifiers) {
        reply(std::nullopt);
        return;
    }
    queue.async([self = shared_from_this(), query = std::move(*decoded), since, until,
                 reply = std::move(reply)] { self->serveDetailsQuery(query, since, until, reply); });
}

void TrafficLedgerDaemon::serveDetailsQuery(const TrafficDetailQuery& query, double since, double until,
                                            const DataReply& reply) {
    const IdentifierSet asked(query.identifiers);
    const auto start = static_cast<std::int64_t>(since / 60) * 60;
    const auto end = static_cast<std::int64_t>(until / 60) * 60;
    const auto recordStart =
        query.excludesInitialMinute ? static_cast<std::int64_t>(std::ceil(since / 60)) * 60 : start;

    // The ledger's identifiers that were asked for.
    std::vector<char> askedIdentifier(entries.identifierCount(), 0);
    for (const auto& identifier : query.identifiers) {
        if (const auto index = entries.findIdentifier(identifier)) {
            askedIdentifier[*index] = 1;
        }
    }
    IdentifierTotals totals;
    const auto metadataCount = entries.metadataCount();
    std::vector<TrafficByteTotals> sourceSums(metadataCount);
    std::vector<char> sourceSelected(metadataCount, 0);
    const auto& minutes = entries.minutes();
    for (auto it = minutes.lower_bound(start); it != minutes.end() && it->first <= end; ++it) {
        for (const auto& row : it->second) {
            const auto& metadata = entries.metadata(row.metadata);
            if (askedIdentifier[metadata.identifier] == 0) {
                continue;
            }
            totals.add(entries.identifier(metadata.identifier), row.totals.inbound, row.totals.outbound);
            if (it->first >= recordStart) {
                auto& sum = sourceSums[row.metadata];
                sum.inbound = saturatingAdd(sum.inbound, row.totals.inbound);
                sum.outbound = saturatingAdd(sum.outbound, row.totals.outbound);
                sourceSelected[row.metadata] = 1;
            }
        }
    }

    const double now = dispatch::wallNow();
    pruneDetailsIfNeeded(now);

    TrafficDetailsReply details;
    details.totals = totals.take();

    IdentifierTotals live;
    for (const auto& event : liveEvents) {
        if (now - liveWindow <= event.timestamp && event.timestamp <= now &&
            asked.contains(event.bundleIdentifier)) {
            live.add(event.bundleIdentifier, event.inbound, event.outbound);
        }
    }
    details.liveTotals = live.take();

    std::vector<TrafficSourceUsage> rows;
    for (std::size_t index = 0; index < metadataCount; ++index) {
        if (sourceSelected[index] != 0) {
            const auto& metadata = entries.metadata(static_cast<TrafficLedger::MetadataIndex>(index));
            rows.push_back(TrafficSourceUsage{entries.identifier(metadata.identifier),
                                              sourceSums[index].inbound, sourceSums[index].outbound,
                                              metadata.metadata.source});
        }
    }
    details.sources = TrafficSourceUsage::merged(rows);

    for (const auto& [key, record] : detailRecords) {
        if (record.minuteStart >= recordStart && record.minuteStart <= end &&
            asked.contains(record.bundleIdentifier)) {
            details.records.push_back(record);
        }
    }
    details.sampledAt = now;
    details.policy = detailDocument.policy;
    reply(json::encode(details));
}

} // namespace halvern
