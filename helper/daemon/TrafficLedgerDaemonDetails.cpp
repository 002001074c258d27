/*
 * Answers a detail query over a time range for a set of identifiers. trafficDetails rejects bad
 * bounds, oversized text, undecodable JSON or too many identifiers with an empty reply, then moves
 * onto the daemon's queue and waits for the ledger to load. serveDetailsQuery then sums ledger
 * minutes per owner, adds live events from the last few seconds and the detail records in range,
 * and replies with the JSON encoding.
 */
#include "helper/daemon/OwnerTotals.h"
#include "helper/daemon/TrafficLedgerDaemon.h"
#include "platform/dispatch/Clock.h"
#include "foundation/Saturating.h"
#include "shared/records/TrafficDetailsReply.h"

#include <cmath>

namespace halvern {
namespace {

// Seconds before now in which an event still counts toward the live totals; both ends of that span
// are included.
constexpr double liveWindow = 10.0;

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
    // The query runs on the daemon's queue. If too many calls already wait for the ledger, the
    // refusal sends an empty reply.
    queue.async(
        [self = shared_from_this(), query = std::move(*decoded), since, until, reply = std::move(reply)] {
            self->whenLedgerLoaded(
                [self, query, since, until, reply] { self->serveDetailsQuery(query, since, until, reply); },
                [reply] { reply(std::nullopt); });
        });
}

void TrafficLedgerDaemon::serveDetailsQuery(const TrafficDetailQuery& query, double since, double until,
                                            const DataReply& reply) {
    // Bounds snap down to their minute. For since 125 and until 179.9, start and end are both 120.
    // With excludesInitialMinute, recordStart is ceil(125/60)*60 = 180, while since 120 keeps 120.
    const auto start = static_cast<std::int64_t>(since / 60) * 60;
    const auto end = static_cast<std::int64_t>(until / 60) * 60;
    const auto recordStart =
        query.excludesInitialMinute ? static_cast<std::int64_t>(std::ceil(since / 60)) * 60 : start;

    // The identifiers asked for, as the ledger knows them: one that it does not know has no traffic.
    std::vector<char> asked(entries.identifierCount(), 0);
    for (const auto& identifier : query.identifiers) {
        if (const auto index = entries.findIdentifier(identifier)) {
            asked[*index] = 1;
        }
    }
    OwnerTotals window(entries);
    OwnerTotals sources(entries);
    const auto& minutes = entries.minutes();
    // The range includes the minute at end.
    for (auto it = minutes.lower_bound(start); it != minutes.end() && it->first <= end; ++it) {
        for (const auto& row : it->second->rows) {
            const auto& metadata = entries.metadata(row.metadata);
            if (asked[metadata.identifier] == 0) {
                continue;
            }
            window.add(metadata.owner, row.totals);
            // Window totals take every minute from start, but sources take only minutes from
            // recordStart, so sources can skip a partial first minute.
            if (it->first >= recordStart) {
                sources.add(metadata.owner, row.totals);
            }
        }
    }

    const double now = dispatch::wallNow();
    // Pruning comes before the records are read, so the reply leaves out any records this prune
    // removes.
    pruneDetailsIfNeeded(now);

    TrafficDetailsReply details;
    details.totals = window.totalsByIdentifier();
    OwnerTotals live(entries);
    liveEvents.forEach([&](const LiveEvents::Event& event) {
        const auto& metadata = entries.metadata(event.metadata);
        if (now - liveWindow <= event.timestamp && event.timestamp <= now &&
            asked[metadata.identifier] != 0) {
            live.add(metadata.owner, TrafficByteTotals{event.inbound, event.outbound});
        }
    });
    details.liveTotals = live.totalsByIdentifier();
    details.sources = sources.sources();
    detailRecords.forEach(
        [&](const TrafficDetailRecords::Key& key, const TrafficDetailRecords::Counts& counts) {
            // Detail records use the same minutes as sources, and each record's owner decides
            // whether it was asked for.
            if (key.minuteStart >= recordStart && key.minuteStart <= end &&
                asked[entries.owner(key.owner).identifier] != 0) {
                details.records.push_back(detailRecords.record(key, counts));
            }
        });
    details.sampledAt = now;
    details.policy = detailDocument.policy;
    reply(json::encode(details));
}

} // namespace halvern
