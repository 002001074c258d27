/*
 * Turns the system's flow reports into traffic accounting. handleReport accepts only flow-closed
 * and statistics reports that carry a flow, and works out the connection facts before entering the
 * state queue. Inside the queue it first admits flows waiting on their process's known verdict,
 * then calls applyReport. applyReport refreshes the connection context, moves background-daemon
 * flows onto the service their host names, records the byte counts and, on close, drops the flow's
 * open, pending and paused entries. The accounting events it returns are delivered only after the
 * queue is left.
 */
#include "extension/provider/AppProxyProvider.h"
#include "extension/provider/ConnectionContext.h"
#include "extension/provider/ProviderLog.h"
#include "extension/provider/SourceEvidence.h"
#include "platform/dispatch/Clock.h"

namespace halvern {
namespace {

// The first 24 reports counted by loggedTransportReports are logged; after that the counter stops
// them.
constexpr std::int64_t transportLogLimit = 24;
constexpr std::string_view backgroundTransferDaemon = "com.apple.nsurlsessiond";

} // namespace

void AppProxyProvider::handleReport(const netfilter::Report& report) {
    // Every other report is logged as an error and dropped: one with no flow, or one whose event
    // is neither flow-closed nor statistics.
    if (!report.flow || (report.event != netfilter::ReportEvent::flowClosed &&
                         report.event != netfilter::ReportEvent::statistics)) {
        providerLog().error("Received a report without a tracked flow");
        return;
    }
    // Wall-clock seconds, since connectionContext compares this value with the policy's
    // networkValidUntil.
    const double now = dispatch::wallNow();
    // Computed outside stateQueue, so the queue is held only while the tables are touched.
    const ConnectionFacts facts = connectionFacts(*report.flow);
    const auto events = stateQueue.sync([&] {
        // A flow decided by its process's known verdict may not be in the tables yet.
        const auto token = identityKeyOf(*report.flow);
        // Admitting first puts the flow into the tables, so applyReport finds it instead of
        // treating it as unknown.
        if (token && knownVerdicts.mayHoldAdmissions(*token)) {
            admitKnownFlows(knownVerdicts.take(*token));
        }
        return applyReport(report.flow, report, facts, now);
    });
    // Delivered after sync returns, so the state queue is never held while events go out.
    deliverEvents(events);
}

std::vector<TrafficAccountingEvent> AppProxyProvider::applyReport(const netfilter::FlowRef& flow,
                                                                  const netfilter::Report& report,
                                                                  const ConnectionFacts& facts, double now) {
    const Uuid& identifier = flow->identifier;
    // Refreshed on every report, so the recorded hostname and network follow the history policy as
    // it currently stands.
    accounting.updateConnection(connectionContext(facts, historyPolicy, now), identifier);

    // Background transfers of the system's download daemon are charged to the service they serve, which
    // the host of each report tells.
    const auto open = openFlows.find(identifier);
    // Only a flow still open, whose identity is the verified system daemon and has no owner yet,
    // is re-attributed.
    if (open != openFlows.end() && open->second.identity->isVerifiedAppleService &&
        open->second.identity->signingIdentifier == backgroundTransferDaemon &&
        !open->second.identity->owner) {
        IdentityRef& stored = open->second.identity;
        std::optional<std::string> host;
        if (const auto* socket = netfilter::asSocketFlow(flow)) {
            host = socket->remoteHostname;
        }
        auto attributed = sharedSources.identity(stored->applyingTransportContext(host));
        // Accounting is rebound only when the host changes which rule the identity falls under.
        if (attributed->ruleIdentifier() != stored->ruleIdentifier()) {
            const TokenBytes* token = preferredToken(*open->second.flow);
            // With no preferred token, the flow counts as the application when it has no app token
            // of its own. Otherwise its app token must equal the preferred one. The result picks
            // the token kind recorded in the new evidence.
            const bool sameAsApplication =
                token == nullptr ? !flow->sourceAppAuditToken
                                 : flow->sourceAppAuditToken && *flow->sourceAppAuditToken == *token;
            const auto kind = sameAsApplication ? tokenKinds::application : tokenKinds::process;
            accounting.replaceIdentity(identifier, attributed,
                                       sharedSources.evidence(sourceEvidence(*attributed, kind)));
            // Storing the new identity means later reports of this flow are compared against it.
            stored = attributed;
        }
        if (loggedTransportReports < transportLogLimit) {
            ++loggedTransportReports;
            providerLog().log("Background transport report: hostnamePresent={} dedicatedICloud={}",
                              host.has_value(), attributed->serviceContextIdentifier.has_value());
        }
    }

    // Flow-closed marks the final record; statistics reports pass closed=false.
    const bool closed = report.event == netfilter::ReportEvent::flowClosed;
    auto events =
        accounting.record(identifier, report.bytesInboundCount, report.bytesOutboundCount, closed, now);

    if (closed) {
        if (open != openFlows.end()) {
            // A flow still waiting stays in its pending entry, so that the resolution can rebind its bytes.
            const auto token = identityKeyOf(*open->second.flow);
            // A flow still awaiting its identity keeps its pending entry, so the resolution can
            // still rebind its bytes.
            if (token && !accounting.isAwaitingIdentity(identifier)) {
                pendingResolutions.remove(identifier, *token);
            }
            openFlows.erase(open);
        }
        // Erased even when the flow was not in openFlows, so no paused entry outlives the close.
        pausedFlowIdentifiers.erase(identifier);
    }
    return events;
}

} // namespace halvern
