#include "extension/provider/AppProxyProvider.h"
#include "extension/provider/ConnectionContext.h"
#include "extension/provider/ProviderLog.h"
#include "extension/provider/SourceEvidence.h"
#include "platform/dispatch/Clock.h"

namespace halvern {
namespace {

constexpr std::int64_t transportLogLimit = 24;
constexpr std::string_view backgroundTransferDaemon = "com.apple.nsurlsessiond";

} // namespace

void AppProxyProvider::handleReport(const netfilter::Report& report) {
    if (!report.flow || (report.event != netfilter::ReportEvent::flowClosed &&
                         report.event != netfilter::ReportEvent::statistics)) {
        providerLog().error("Received a report without a tracked flow");
        return;
    }
    const double now = dispatch::wallNow();
    const ConnectionFacts facts = connectionFacts(*report.flow);
    const auto events = stateQueue.sync([&] { return applyReport(report.flow, report, facts, now); });
    deliverEvents(events);
}

std::vector<TrafficAccountingEvent> AppProxyProvider::applyReport(const netfilter::FlowRef& flow,
                                                                  const netfilter::Report& report,
                                                                  const ConnectionFacts& facts, double now) {
    const Uuid& identifier = flow->identifier;
    accounting.updateConnection(connectionContext(facts, historyPolicy, now), identifier);

    // Background transfers of the system's download daemon are charged to the service they serve, which
    // the host of each report tells.
    const auto stored = flowIdentities.find(identifier);
    if (stored != flowIdentities.end() && stored->second->isVerifiedAppleService &&
        stored->second->signingIdentifier == backgroundTransferDaemon && !stored->second->owner) {
        std::optional<std::string> host;
        if (const auto* socket = netfilter::asSocketFlow(flow)) {
            host = socket->remoteHostname;
        }
        auto attributed =
            std::make_shared<const TrafficSourceIdentity>(stored->second->applyingTransportContext(host));
        if (attributed->ruleIdentifier() != stored->second->ruleIdentifier()) {
            const auto token = flowAuditTokens.find(identifier);
            const bool sameAsApplication =
                token == flowAuditTokens.end()
                    ? !flow->sourceAppAuditToken
                    : flow->sourceAppAuditToken && *flow->sourceAppAuditToken == token->second;
            const auto kind = sameAsApplication ? tokenKinds::application : tokenKinds::process;
            accounting.replaceIdentity(
                identifier, attributed,
                std::make_shared<const TrafficSourceEvidence>(sourceEvidence(*attributed, kind)));
            stored->second = attributed;
        }
        if (loggedTransportReports < transportLogLimit) {
            ++loggedTransportReports;
            providerLog().log("Background transport report: hostnamePresent={} dedicatedICloud={}",
                              host.has_value(), attributed->serviceContextIdentifier.has_value());
        }
    }

    const bool closed = report.event == netfilter::ReportEvent::flowClosed;
    auto events =
        accounting.record(identifier, report.bytesInboundCount, report.bytesOutboundCount, closed, now);

    if (closed) {
        flowIdentities.erase(identifier);
        const auto token = flowAuditTokens.find(identifier);
        if (token != flowAuditTokens.end()) {
            const TokenBytes removed = std::move(token->second);
            flowAuditTokens.erase(token);
            // A flow still waiting stays in its pending entry, so that the resolution can rebind its bytes.
            if (!accounting.isAwaitingIdentity(identifier)) {
                pendingResolutions.remove(identifier, removed);
            }
        }
        activeSocketFlows.erase(identifier);
        pausedFlowIdentifiers.erase(identifier);
    }
    return events;
}

} // namespace halvern
