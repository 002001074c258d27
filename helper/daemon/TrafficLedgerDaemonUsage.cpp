#include "helper/daemon/OwnerTotals.h"
#include "shared/bridge/TrafficBridgeUsageReply.h"
#include "helper/daemon/TrafficLedgerDaemon.h"
#include "platform/dispatch/Clock.h"
#include "foundation/Saturating.h"
#include "foundation/Uuid.h"

#include <cmath>

namespace halvern {
namespace {

bool isUsageWindow(double since, double until) {
    return std::isfinite(since) && std::isfinite(until) && since >= 0 && since <= until &&
           until < TrafficLedgerDaemon::usageWindowLimit;
}

} // namespace

std::optional<std::string> TrafficLedgerDaemon::encodedUsageReply(TrafficBridgeUsageReply reply) {
    auto bounded = encodeWithin(std::move(reply), maximumUsageReplyBytes, maximumRegistryReplyBytes);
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
    const auto start = static_cast<std::int64_t>(since / 60) * 60;
    const auto end = static_cast<std::int64_t>(until / 60) * 60;

    // Sum per distinct key first: a window holds many minutes of few keys.
    const auto metadataCount = entries.metadataCount();
    std::vector<TrafficByteTotals> sums(metadataCount);
    std::vector<char> selected(metadataCount, 0);
    // With a network: 1 counts, 2 does not, 0 not yet known.
    std::vector<char> onNetwork(networkID ? metadataCount : 0, 0);
    const auto& minutes = entries.minutes();
    for (auto it = minutes.lower_bound(start); it != minutes.end() && it->first <= end; ++it) {
        for (const auto& row : it->second->rows) {
            if (networkID) {
                auto& known = onNetwork[row.metadata];
                if (known == 0) {
                    const auto& metadata = entries.metadata(row.metadata).metadata;
                    known = metadata.networkID && text::canonicallyEqual(*metadata.networkID, *networkID) &&
                                    metadata.networkScope != TrafficNetworkScope::local
                                ? 1
                                : 2;
                }
                if (known != 1) {
                    continue;
                }
            }
            auto& sum = sums[row.metadata];
            sum.inbound = saturatingAdd(sum.inbound, row.totals.inbound);
            sum.outbound = saturatingAdd(sum.outbound, row.totals.outbound);
            selected[row.metadata] = 1;
        }
    }

    OwnerTotals owners(entries);
    for (std::size_t index = 0; index < metadataCount; ++index) {
        if (selected[index] != 0) {
            owners.add(entries.metadata(static_cast<TrafficLedger::MetadataIndex>(index)).owner, sums[index]);
        }
    }
    TrafficBridgeUsageReply usage;
    usage.totalsByIdentifier = owners.totalsByIdentifier();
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
    dropExpiredLiveEvents(dispatch::wallNow());
    OwnerTotals owners(entries);
    liveEvents.forEach([&](const LiveEvents::Event& event) {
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
