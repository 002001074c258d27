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
    ConnectionFacts facts = connectionFacts(*report.flow);
    const auto events = inState([&] { return applyReport(report.flow, report, std::move(facts), now); });
    deliverEvents(events);
}

std::vector<TrafficAccountingEvent> AppProxyProvider::applyReport(const netfilter::FlowRef& flow,
                                                                  const netfilter::Report& report,
                                                                  ConnectionFacts facts, double now) {
    const Uuid& identifier = flow->identifier;
    accounting.updateConnection(connectionContext(std::move(facts), historyPolicy, now), identifier);

    // Background transfers of the system's download daemon are charged to the service they serve, which
    // the host of each report tells.
    const auto open = openFlows.find(identifier);
    if (open != openFlows.end()) {
        const IdentityRef& stored = open->second.identity;
        if (stored->isVerifiedAppleService && stored->signingIdentifier == backgroundTransferDaemon &&
            !stored->owner) {
            chargeToServedService(open->second, flow);
        }
    }

    const bool closed = report.event == netfilter::ReportEvent::flowClosed;
    auto events =
        accounting.record(identifier, report.bytesInboundCount, report.bytesOutboundCount, closed, now);

    if (closed && open != openFlows.end()) {
        // A flow still waiting stays in its pending entry, so that the resolution can rebind its bytes.
        const TokenBytes* token = preferredToken(*open->second.flow);
        if (token != nullptr && !accounting.isAwaitingIdentity(identifier)) {
            pendingResolutions.remove(identifier, *token);
        }
        openFlows.erase(open);
    }
    if (closed) {
        pausedFlowIdentifiers.erase(identifier);
    }
    return events;
}

// On the state queue: charges an open flow of the download daemon to the service the report's host tells.
void AppProxyProvider::chargeToServedService(OpenFlow& open, const netfilter::FlowRef& flow) {
    std::optional<std::string> host;
    if (const auto* socket = netfilter::asSocketFlow(flow)) {
        host = socket->remoteHostname;
    }
    auto attributed =
        std::make_shared<const TrafficSourceIdentity>(open.identity->applyingTransportContext(host));
    if (attributed->ruleIdentifier() != open.identity->ruleIdentifier()) {
        const TokenBytes* token = preferredToken(*open.flow);
        const bool sameAsApplication =
            token == nullptr ? !flow->sourceAppAuditToken
                             : flow->sourceAppAuditToken && *flow->sourceAppAuditToken == *token;
        const auto kind = sameAsApplication ? tokenKinds::application : tokenKinds::process;
        accounting.replaceIdentity(
            flow->identifier, attributed,
            std::make_shared<const TrafficSourceEvidence>(sourceEvidence(*attributed, kind)));
        open.identity = attributed;
    }
    if (loggedTransportReports < transportLogLimit) {
        ++loggedTransportReports;
        providerLog().log("Background transport report: hostnamePresent={} dedicatedICloud={}",
                          host.has_value(), attributed->serviceContextIdentifier.has_value());
    }
}

} // namespace halvern
