#include "helper/daemon/TrafficLedgerDaemon.h"
#include "helper/daemon/TrafficRecordReading.h"
#include "platform/dispatch/Clock.h"
#include "shared/foundation/Uuid.h"
#include "shared/records/Hostname.h"

#include <cmath>

namespace halvern {
namespace {

// Events outside [0, 2^62) cannot name a minute that the ledger and the queries can hold.
constexpr double latestTimestamp = 4'611'686'018'427'387'904.0;

bool isAcceptable(const TrafficAccountingEvent& event) {
    return std::isfinite(event.timestamp) && event.timestamp >= 0 && event.timestamp < latestTimestamp &&
           !event.bundleIdentifier.empty() && event.inbound >= 0 && event.outbound >= 0 &&
           (event.inbound != 0 || event.outbound != 0);
}

std::optional<std::string> canonicalNetworkID(const std::optional<TrafficConnectionContext>& connection) {
    if (!connection || !connection->networkID) {
        return std::nullopt;
    }
    const auto uuid = Uuid::parse(*connection->networkID);
    return uuid ? std::optional<std::string>(uuid->text()) : std::nullopt;
}

} // namespace

void TrafficLedgerDaemon::recordLedgerEvents(std::string batch, BooleanReply reply) {
    queue.async([daemon = weak_from_this(), batch = std::move(batch), reply = std::move(reply)] {
        const auto self = daemon.lock();
        if (!self) {
            reply(false);
            return;
        }
        self->storeAggregateBatch(batch, reply);
    });
}

void TrafficLedgerDaemon::storeAggregateBatch(const std::string& batch, const BooleanReply& reply) {
    auto events = readEventBatch(batch);
    if (!events || events->empty()) {
        reply(false);
        return;
    }
    const auto eventCount = events->size();
    std::size_t accepted = 0;
    for (const auto& event : *events) {
        accepted += isAcceptable(event) ? 1 : 0;
    }
    if (accepted == 0) {
        reply(false);
        return;
    }
    for (auto& event : *events) {
        if (isAcceptable(event)) {
            recordEvent(event);
        }
    }
    const double now = dispatch::wallNow();
    enforceYearRetention(now);
    dropExpiredLiveEvents(now);
    pruneDetailsIfNeeded(now);
    schedulePersist();
    if (diagnosticEventCount < 3) {
        ++diagnosticEventCount;
        log.log("Traffic helper stored aggregate batch #{} with {} event(s)", diagnosticEventCount,
                eventCount);
    }
    reply(true);
}

void TrafficLedgerDaemon::recordEvent(TrafficAccountingEvent& event) {
    const auto minute = static_cast<std::int64_t>(event.timestamp / 60) * 60;
    const auto& connection = event.connection;
    entries.add(minute, event.bundleIdentifier, event.source, canonicalNetworkID(connection),
                connection ? std::optional<TrafficNetworkScope>(connection->scope) : std::nullopt,
                TrafficByteTotals{event.inbound, event.outbound});
    ledgerEncoding.invalidate(minute);

    if (connection) {
        // A connection that began at or before the last clearing never regains its name.
        const double began = event.firstTimestamp.value_or(event.timestamp);
        const double cleared = detailDocument.domainClearedAt.value_or(0);
        std::optional<std::string> name;
        if (detailDocument.policy.recordsDomains && began > cleared && connection->hostname) {
            name = normalizedHostname(std::optional<std::string_view>(*connection->hostname));
        }
        detailEncoding.invalidate(minute);
        TrafficDetailKey key{minute, event.bundleIdentifier, event.source, *connection};
        key.connection.hostname = std::move(name);
        const auto found = detailRecords.find(key);
        if (found != detailRecords.end()) {
            found->second.count(event.inbound, event.outbound, event.timestamp);
        } else {
            TrafficDetailRecord record{minute,        key.bundleIdentifier, key.source,     key.connection,
                                       event.inbound, event.outbound,       event.timestamp};
            detailRecords.emplace(std::move(key), std::move(record));
        }
    }

    // The live event keeps the host name it was sent with.
    liveEvents.push_back(std::move(event));
}

void TrafficLedgerDaemon::dropExpiredLiveEvents(double now) {
    const double oldest = now - liveEventLifetime;
    std::erase_if(liveEvents,
                  [oldest](const TrafficAccountingEvent& event) { return event.timestamp < oldest; });
}

void TrafficLedgerDaemon::pruneDetailsIfNeeded(double now) {
    if (!(now - lastDetailPrune >= detailPruneInterval ||
          detailRecords.size() > TrafficDetailDocument::maximumRecordCount)) {
        return;
    }
    lastDetailPrune = now;
    detailDocument.records = detailRecordList();
    detailDocument.prune(TrafficDetailDocument::maximumRecordCount, now);
    rebuildDetailRecords(detailDocument.records);
}

} // namespace halvern
