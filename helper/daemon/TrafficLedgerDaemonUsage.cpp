/*
 * Answers usage queries, either for minute-bucketed ledger totals or for recent live events,
 * grouping bytes by owner and encoding a reply kept within byte limits. usageSince and
 * networkUsage check the window on the caller's thread, then, on queue, wait for the ledger to
 * load before serveUsageQuery sums its entries. liveUsageSince skips both the window check and the
 * wait. Each task holds only a weak reference, so it answers nullopt once the daemon is gone.
 */
#include "helper/daemon/OwnerTotals.h"
#include "shared/bridge/TrafficBridgeUsageReply.h"
#include "helper/daemon/TrafficLedgerDaemon.h"
#include "platform/dispatch/Clock.h"
#include "foundation/Uuid.h"

#include <cmath>

namespace halvern {
namespace {

// A window is accepted when it is finite, starts at zero or later, does not end before it starts,
// and ends below usageWindowLimit. For example, since = until = 0 is accepted.
bool isUsageWindow(double since, double until) {
    return std::isfinite(since) && std::isfinite(until) && since >= 0 && since <= until &&
           until < TrafficLedgerDaemon::usageWindowLimit;
}

} // namespace

std::optional<std::string> TrafficLedgerDaemon::encodedUsageReply(TrafficBridgeUsageReply reply) {
    auto bounded = encodeWithin(std::move(reply), maximumUsageReplyBytes, maximumRegistryReplyBytes);
    // Only the first three truncated replies are logged; the counter grows only when a line is
    // written.
    if ((bounded.identifiersLeftOut > 0 || bounded.registryLeftOut) && diagnosticOversizedReplies < 3) {
        ++diagnosticOversizedReplies;
        log.log("Traffic helper left {} of {} applications{} out of a usage reply too large to send",
                bounded.identifiersLeftOut, bounded.identifiers,
                bounded.registryLeftOut ? " and the observed owners" : "");
    }
    return std::move(bounded.text);
}

void TrafficLedgerDaemon::usageSince(double since, double until, DataReply reply) {
    if (!isUsageWindow(since, until)) {
        reply(std::nullopt);
        return;
    }
    queue.async([daemon = weak_from_this(), since, until, reply = std::move(reply)] {
        const auto self = daemon.lock();
        if (!self) {
            reply(std::nullopt);
            return;
        }
        self->whenLedgerLoaded(
            [self, since, until, reply] { self->serveUsageQuery(since, until, std::nullopt, reply); },
            [reply] { reply(std::nullopt); });
    });
}

void TrafficLedgerDaemon::networkUsage(std::string networkID, double since, double until, DataReply reply) {
    // The network identifier must parse, and its re-rendered text is what serveUsageQuery compares
    // against, so differently written forms of one identifier match.
    const auto network = Uuid::parse(networkID);
    if (!network || !isUsageWindow(since, until)) {
        reply(std::nullopt);
        return;
    }
    queue.async(
        [daemon = weak_from_this(), network = network->text(), since, until, reply = std::move(reply)] {
            const auto self = daemon.lock();
            if (!self) {
                reply(std::nullopt);
                return;
            }
            self->whenLedgerLoaded(
                [self, since, until, network, reply] { self->serveUsageQuery(since, until, network, reply); },
                [reply] { reply(std::nullopt); });
        });
}

void TrafficLedgerDaemon::liveUsageSince(double since, double until, DataReply reply) {
    queue.async([daemon = weak_from_this(), since, until, reply = std::move(reply)] {
        const auto self = daemon.lock();
        if (!self) {
            reply(std::nullopt);
            return;
        }
        self->serveLiveUsageQuery(since, until, reply);
    });
}

void TrafficLedgerDaemon::serveUsageQuery(double since, double until,
                                          const std::optional<std::string>& networkID,
                                          const DataReply& reply) {
    // Both bounds round down to whole minutes, and truncation equals floor because the window is
    // never negative: since 125.9 gives 120, until 179 gives 120.
    const auto start = static_cast<std::int64_t>(since / 60) * 60;
    const auto end = static_cast<std::int64_t>(until / 60) * 60;

    // Summed per distinct key first (a window holds many minutes of few keys), from whole days
    // where it can; the network is a property of the key.
    const auto window = entries.totalsOver(start, end);
    OwnerTotals owners(entries);
    for (std::size_t index = 0; index < window.sums.size(); ++index) {
        // A key with no minutes inside the window contributes nothing and is skipped.
        if (window.counted[index] == 0) {
            continue;
        }
        const auto& metadata = entries.metadata(static_cast<TrafficLedger::MetadataIndex>(index));
        // With a network given, only keys whose network canonically matches it, and whose scope is
        // not local, count. Keys with no network are left out.
        if (networkID && !(metadata.metadata.networkID &&
                           text::canonicallyEqual(*metadata.metadata.networkID, *networkID) &&
                           metadata.metadata.networkScope != TrafficNetworkScope::local)) {
            continue;
        }
        owners.add(metadata.owner, window.sums[index]);
    }
    TrafficBridgeUsageReply usage;
    usage.totalsByIdentifier = owners.totalsByIdentifier();
    // Only the first two usage queries are logged.
    if (diagnosticUsageCount < 2) {
        ++diagnosticUsageCount;
        log.log("Traffic helper served usage query #{} with {} applications", diagnosticUsageCount,
                usage.totalsByIdentifier.size());
    }
    usage.ownerRegistry = readObservedOwnerRegistry();
    usage.sources = owners.sources();
    reply(encodedUsageReply(std::move(usage)));
}

void TrafficLedgerDaemon::serveLiveUsageQuery(double since, double until, const DataReply& reply) {
    // Expired events are dropped against the wall clock before summing, so they never reach a
    // reply.
    dropExpiredLiveEvents(dispatch::wallNow());
    OwnerTotals owners(entries);
    liveEvents.forEach([&](const LiveEvents::Event& event) {
        // Both bounds are inclusive and compared with raw timestamps, not minutes. A NaN bound
        // fails every comparison and matches no event.
        if (since <= event.timestamp && event.timestamp <= until) {
            owners.add(entries.metadata(event.metadata).owner,
                       TrafficByteTotals{event.inbound, event.outbound});
        }
    });
    TrafficBridgeUsageReply usage;
    usage.totalsByIdentifier = owners.totalsByIdentifier();
    usage.ownerRegistry = readObservedOwnerRegistry();
    usage.sources = owners.sources();
    reply(encodedUsageReply(std::move(usage)));
}

std::optional<ObservedOwnerRegistry> TrafficLedgerDaemon::readObservedOwnerRegistry() {
    return ObservedOwnerRegistry::readShared();
}

} // namespace halvern
