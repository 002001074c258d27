#include "helper/daemon/TrafficLedgerDaemon.h"
#include "platform/dispatch/Clock.h"
#include "foundation/Uuid.h"
#include "shared/ownership/RuleIdentifiers.h"
#include "shared/records/Hostname.h"

#include <algorithm>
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

bool isHexDigitUpper(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// The connection's network identifier as the ledger keeps it: the canonical text of the UUID, or
// none when it is not one. Most identifiers arrive canonical and are used as they are.
const std::optional<std::string>&
canonicalNetworkID(const std::optional<TrafficConnectionContext>& connection,
                   std::optional<std::string>& scratch) {
    static const std::optional<std::string> none;
    if (!connection || !connection->networkID) {
        return none;
    }
    const auto& text = *connection->networkID;
    bool canonical = text.size() == 36;
    for (std::size_t i = 0; canonical && i < text.size(); ++i) {
        canonical = (i == 8 || i == 13 || i == 18 || i == 23) ? text[i] == '-' : isHexDigitUpper(text[i]);
    }
    if (canonical) {
        return connection->networkID;
    }
    const auto uuid = Uuid::parse(text);
    if (!uuid) {
        return none;
    }
    scratch = uuid->text();
    return scratch;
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
    // Into the last batch's storage: a steady stream of batches decodes with few allocations.
    if (!json::decodeInto(batch, batchEvents) || batchEvents.empty()) {
        reply(false);
        return;
    }
    const auto& events = batchEvents;
    if (std::none_of(events.begin(), events.end(), isAcceptable)) {
        reply(false);
        return;
    }
    liveEvents.beginBatch();
    detailMinuteInvalidated.reset();
    batchNewKeys = 0;
    batchNewKeyBytes = 0;
    batchUnadmittedEvents = 0;
    for (const auto& event : events) {
        if (isAcceptable(event)) {
            recordEvent(event);
        }
    }
    const double now = dispatch::wallNow();
    enforceYearRetention(now);
    dropExpiredLiveEvents(now);
    pruneDetailsIfNeeded(now);
    schedulePersist();
    if (batchUnadmittedEvents > 0 && diagnosticUnadmittedBatches < 10) {
        ++diagnosticUnadmittedBatches;
        log.error("Traffic helper counted {} event(s) of a batch of {} under {}: their identifiers, sources or "
                  "networks would have made more new ledger keys than it takes",
                  batchUnadmittedEvents, events.size(), rules::systemUnattributed);
    }
    if (diagnosticEventCount < 3) {
        ++diagnosticEventCount;
        log.log("Traffic helper stored aggregate batch #{} with {} event(s)", diagnosticEventCount,
                events.size());
    }
    reply(true);
}

void TrafficLedgerDaemon::recordEvent(const TrafficAccountingEvent& event) {
    const auto minute = static_cast<std::int64_t>(event.timestamp / 60) * 60;
    const auto& connection = event.connection;
    std::optional<std::string> scratch;
    const auto& networkID = canonicalNetworkID(connection, scratch);
    const auto scope = connection ? std::optional<TrafficNetworkScope>(connection->scope) : std::nullopt;
    const TrafficByteTotals totals{event.inbound, event.outbound};
    TrafficLedger::MetadataIndex metadata = 0;
    if (admitsKey(event, networkID, scope)) {
        const auto keysHeld = entries.keyCount();
        metadata = entries.add(minute, event.bundleIdentifier, event.source, networkID, scope, totals);
        if (entries.keyCount() != keysHeld) {
            ++batchNewKeys;
            batchNewKeyBytes += TrafficLedger::keyBytes(event.bundleIdentifier, event.source, networkID);
        }
    } else {
        ++batchUnadmittedEvents;
        metadata = entries.add(minute, rules::systemUnattributed, std::nullopt, std::nullopt, scope, totals);
    }
    liveEvents.add(LiveEvents::Event{event.timestamp, metadata, event.inbound, event.outbound});

    if (!connection) {
        return;
    }
    // A connection that began at or before the last clearing never regains its name.
    const double began = event.firstTimestamp.value_or(event.timestamp);
    const double cleared = detailDocument.domainClearedAt.value_or(0);
    const bool named = detailDocument.policy.recordsDomains && began > cleared && connection->hostname &&
                       normalizeHostname(*connection->hostname, hostnameScratch);
    if (detailMinuteInvalidated != minute) {
        detailEncoding.invalidate(minute);
        detailMinuteInvalidated = minute;
    }
    detailRecords.count(TrafficDetailRecords::KeyView{minute, entries.metadata(metadata).owner, &*connection,
                                                      named ? std::optional<std::string_view>(hostnameScratch)
                                                            : std::nullopt},
                        event.inbound, event.outbound, event.timestamp);
}

bool TrafficLedgerDaemon::admitsKey(const TrafficAccountingEvent& event, const std::optional<std::string>& networkID,
                                    std::optional<TrafficNetworkScope> networkScope) {
    const auto bytes = TrafficLedger::keyBytes(event.bundleIdentifier, event.source, networkID);
    const bool roomForNewKey = batchNewKeys < maximumNewKeysPerBatch &&
                               batchNewKeyBytes + bytes <= maximumNewKeyBytesPerBatch &&
                               entries.keyCount() < maximumKeys && entries.keyBytesHeld() + bytes <= maximumKeyBytes;
    // Past a bound only the keys the ledger holds are looked up first.
    return roomForNewKey || entries.find(event.bundleIdentifier, event.source, networkID, networkScope).has_value();
}

void TrafficLedgerDaemon::dropExpiredLiveEvents(double now) {
    const double oldest = now - liveEventLifetime;
    liveEvents.dropBefore(oldest);
}

void TrafficLedgerDaemon::pruneDetailsIfNeeded(double now) {
    if (!(now - lastDetailPrune >= detailPruneInterval ||
          detailRecords.size() > TrafficDetailDocument::maximumRecordCount)) {
        return;
    }
    lastDetailPrune = now;
    // In place: only the minutes that lose records need encoding again. Records of one minute
    // mostly go together.
    std::optional<std::int64_t> invalidated;
    detailRecords.prune(TrafficDetailDocument::maximumRecordCount, now, detailDocument.policy.retentionDays,
                        [&](std::int64_t minute) {
                            if (invalidated != minute) {
                                detailEncoding.invalidate(minute);
                                invalidated = minute;
                            }
                        });
}

} // namespace halvern
