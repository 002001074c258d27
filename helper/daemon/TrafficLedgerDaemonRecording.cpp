#include "helper/daemon/TrafficLedgerDaemon.h"
#include "platform/dispatch/Clock.h"
#include "foundation/Uuid.h"
#include "shared/ownership/RuleIdentifiers.h"

#include <algorithm>
#include <cmath>

namespace halvern {
namespace {

// Events outside [0, 2^62) cannot name a minute that the ledger and the queries can hold.
constexpr double latestTimestamp = 4'611'686'018'427'387'904.0;

bool isAcceptable(const TrafficRecordingBatch::Event& event) {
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

void TrafficLedgerDaemon::storeAggregateBatch(const std::string& text, const BooleanReply& reply) {
    // Into the last batch's storage: a steady stream of batches decodes with few allocations.
    if (!batch.decode(text) || batch.events().empty()) {
        reply(false);
        return;
    }
    const auto& events = batch.events();
    if (std::none_of(events.begin(), events.end(), isAcceptable)) {
        reply(false);
        return;
    }
    liveEvents.beginBatch();
    batchNewKeys = 0;
    batchNewKeyBytes = 0;
    batchUnadmittedEvents = 0;
    for (std::size_t index = 0; index < events.size(); ++index) {
        if (isAcceptable(events[index])) {
            recordEvent(index);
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

void TrafficLedgerDaemon::recordEvent(std::size_t index) {
    const auto& event = batch.events()[index];
    const auto minute = static_cast<std::int64_t>(event.timestamp / 60) * 60;
    const auto& connection = event.connection;
    const auto metadata = countInLedger(index, minute, TrafficByteTotals{event.inbound, event.outbound});
    // Events of a batch mostly come in runs of one row.
    if (changedRows.empty() || changedRows.back() != TrafficHistoryText::Row{minute, metadata}) {
        changedRows.emplace_back(minute, metadata);
    }
    liveEvents.add(LiveEvents::Event{event.timestamp, metadata, event.inbound, event.outbound});

    if (!connection) {
        return;
    }
    // A connection that began at or before the last clearing never regains its name.
    const double began = event.firstTimestamp.value_or(event.timestamp);
    const double cleared = detailDocument.domainClearedAt.value_or(0);
    const std::string* hostname = nullptr;
    const bool named = detailDocument.policy.recordsDomains && began > cleared && connection->hostname &&
                       (hostname = batch.normalHostname(index)) != nullptr;
    detailRecords.count(TrafficDetailRecords::KeyView{minute, entries.metadata(metadata).owner, &*connection,
                                                      named ? std::optional<std::string_view>(*hostname)
                                                            : std::nullopt},
                        event.inbound, event.outbound, event.timestamp);
}

TrafficLedger::MetadataIndex TrafficLedgerDaemon::countInLedger(std::size_t index, std::int64_t minute,
                                                              const TrafficByteTotals& totals) {
    // An event that writes its key as an earlier event of the batch did, which was admitted: the
    // ledger holds the key, and it stays admitted.
    const auto hash = batch.keyHash(index);
    if (const auto known = batch.admittedKey(index, hash)) {
        entries.add(minute, *known, totals);
        return *known;
    }
    const auto& event = batch.events()[index];
    const auto& connection = event.connection;
    std::optional<std::string> scratch;
    const auto& networkID = canonicalNetworkID(connection, scratch);
    const auto scope = connection ? std::optional<TrafficNetworkScope>(connection->scope) : std::nullopt;
    const auto& source = batch.source(event);
    if (!admitsKey(event.bundleIdentifier, source, networkID, scope)) {
        // Not remembered: the same key written in another way may yet be admitted in this batch.
        ++batchUnadmittedEvents;
        return entries.add(minute, rules::systemUnattributed, std::nullopt, std::nullopt, scope, totals);
    }
    const auto keysHeld = entries.keyCount();
    const auto metadata = entries.add(minute, event.bundleIdentifier, source, networkID, scope, totals);
    if (entries.keyCount() != keysHeld) {
        ++batchNewKeys;
        batchNewKeyBytes += TrafficLedger::keyBytes(event.bundleIdentifier, source, networkID);
    }
    batch.rememberAdmittedKey(index, hash, metadata);
    return metadata;
}

bool TrafficLedgerDaemon::admitsKey(std::string_view bundleIdentifier, const std::optional<TrafficSourceEvidence>& source,
                                    const std::optional<std::string>& networkID,
                                    std::optional<TrafficNetworkScope> networkScope) {
    const auto bytes = TrafficLedger::keyBytes(bundleIdentifier, source, networkID);
    const bool roomForNewKey = batchNewKeys < maximumNewKeysPerBatch &&
                               batchNewKeyBytes + bytes <= maximumNewKeyBytesPerBatch &&
                               entries.keyCount() < maximumKeys && entries.keyBytesHeld() + bytes <= maximumKeyBytes;
    // Past a bound only the keys the ledger holds are looked up first.
    return roomForNewKey || entries.find(bundleIdentifier, source, networkID, networkScope).has_value();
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
    // In place, at the cost of what goes: at its limit, the history loses a few records a batch.
    detailRecords.prune(TrafficDetailDocument::maximumRecordCount, now, detailDocument.policy.retentionDays);
}

} // namespace halvern
