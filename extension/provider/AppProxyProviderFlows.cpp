#include "extension/provider/AppProxyProvider.h"
#include "extension/provider/ConnectionContext.h"
#include "extension/provider/ProviderLog.h"
#include "extension/provider/SourceEvidence.h"
#include "platform/dispatch/Clock.h"

namespace halvern {
namespace {

constexpr std::int64_t newFlowLogLimit = 5;

std::optional<std::string> remoteHostname(const netfilter::FlowRef& flow) {
    if (const auto* socket = netfilter::asSocketFlow(flow)) {
        return socket->remoteHostname;
    }
    return std::nullopt;
}

// Only background transfers of the system's download daemon are re-attributed by host; every other identity
// is used as it is, without a copy made to find that out.
bool mayTakeTransportContext(const TrafficSourceIdentity& identity) {
    return identity.isVerifiedAppleService && !identity.owner &&
           identity.signingIdentifier == "com.apple.nsurlsessiond";
}

netfilter::NewFlowVerdict reporting(netfilter::NewFlowVerdict verdict) {
    verdict.setShouldReport(true);
    verdict.setStatisticsReportFrequency(netfilter::ReportFrequency::medium);
    return verdict;
}

netfilter::NewFlowVerdict verdictFor(bool blocked) {
    return reporting(blocked ? netfilter::NewFlowVerdict::dropVerdict()
                             : netfilter::NewFlowVerdict::allowVerdict());
}

} // namespace

// Without copying it.
const TokenBytes* AppProxyProvider::preferredToken(const netfilter::Flow& flow) {
    for (const auto* token : {&flow.sourceAppAuditToken, &flow.sourceProcessAuditToken}) {
        if (*token && (*token)->size() == 32) {
            return &**token;
        }
    }
    return nullptr;
}

netfilter::NewFlowVerdict AppProxyProvider::handleNewFlow(const netfilter::FlowRef& flow) {
    // What the flow tells of its connection, and the clocks, are read before the state is entered, which
    // every other new flow waits for.
    const Arrival arrival{connectionFacts(*flow), dispatch::uptimeNow(), dispatch::wallNow()};
    const TokenBytes* token = preferredToken(*flow);
    if (token == nullptr) {
        // Judged in the same block that admits it, against the rules in force then.
        const bool blocked = inState([&] {
            admitFlowWithoutToken(flow, arrival);
            return TrafficSourceIdentity::unidentified().isBlocked(liveBlockedIdentifiers);
        });
        return verdictFor(blocked);
    }
    const std::string_view tokenKind = flow->sourceAppAuditToken && *flow->sourceAppAuditToken == *token
                                           ? tokenKinds::application
                                           : tokenKinds::process;

    // A token whose identity is cached and judged under the rules in force is decided without entering the
    // state.
    if (const auto known = knownVerdicts.find(*token);
        known && arrival.uptime < known->expires &&
        (known->isUnidentified || known->evidence->tokenKind == tokenKind) &&
        deferAdmission(DeferredAdmission{flow, known->identity, known->evidence, arrival},
                       known->rulesVersion)) {
        return verdictFor(known->blocked);
    }

    const AdmissionResult admission = inState([&] { return admitFlow(flow, *token, tokenKind, arrival); });

    if (!admission.cachedIdentity) {
        // After the state block, so that the pending entry exists before the lookup can finish.
        if (admission.ticket) {
            // The service the process runs in is read now, while its flow waits for this verdict: a short-lived
            // program may be gone by the time its lookup runs.
            beginIdentityResolution(*token, *admission.ticket, std::string(tokenKind), flow, sightSystemUnit(*token));
        }
        if (admission.shouldPause) {
            return netfilter::NewFlowVerdict::pauseVerdict();
        }
        return reporting(netfilter::NewFlowVerdict::allowVerdict());
    }
    if (admission.shouldLog) {
        providerLog().log("Halvern received a flow for {}", admission.cachedIdentity->ruleIdentifier());
    }
    return verdictFor(admission.blocked);
}

// The flow is admitted here, in the order of the admissions, while the rules it was judged under are in
// force: they change under the same lock, which also takes the flows admitted before into the state, so that
// the drop pass of the new set finds them. False, and nothing admitted, when the set has changed since.
// The thread whose flow completes a batch enters it, once its verdict is made; while it does, the others go
// on deciding, until the limit makes them wait for the state too.
bool AppProxyProvider::deferAdmission(DeferredAdmission admission, std::uint64_t judgedUnderRules) {
    bool enter = false;
    {
        const std::lock_guard lock(deferredLock);
        if (judgedUnderRules != rulesVersion) {
            return false;
        }
        deferredAdmissions.push_back(std::move(admission));
        if (deferredAdmissions.size() >= deferredAdmissionBatch && !deferredBatchEntering) {
            deferredBatchEntering = true;
            enter = true;
        } else if (deferredAdmissions.size() >= deferredAdmissionLimit) {
            enter = true;
        }
    }
    if (enter) {
        inState([] {});
    }
    return true;
}

// On the state queue, first in every block, and wherever the rules change (`advancingRules`): enters the
// admitted flows in the tables, in their order.
void AppProxyProvider::admitDeferredFlows(bool advancingRules) {
    {
        const std::lock_guard lock(deferredLock);
        if (advancingRules) {
            ++rulesVersion;
        }
        if (deferredAdmissions.empty()) {
            deferredBatchEntering = false;
            return;
        }
        admitting.swap(deferredAdmissions);
    }
    const TokenBytes* lastUsed = nullptr;
    for (auto& admission : admitting) {
        const netfilter::FlowRef& flow = admission.flow;
        // A use of the cached identity, as an admission in the state is (once for a run of the same token).
        const TokenBytes* token = preferredToken(*flow);
        if (lastUsed == nullptr || *lastUsed != *token) {
            auditTokenIdentities.find(*token, admission.arrival.uptime);
            lastUsed = token;
        }
        accounting.track(
            flow->identifier, admission.identity, admission.evidence,
            connectionContext(std::move(admission.arrival.facts), historyPolicy, admission.arrival.wallTime));
        openFlows.insert_or_assign(flow->identifier, OpenFlow{admission.identity, flow});
        if (loggedNewFlowCount < newFlowLogLimit) {
            providerLog().log("Halvern received a flow for {}", admission.identity->ruleIdentifier());
        }
        ++loggedNewFlowCount;
    }
    admitting.clear();
    const std::lock_guard lock(deferredLock);
    deferredBatchEntering = false;
}

void AppProxyProvider::admitFlowWithoutToken(const netfilter::FlowRef& flow, const Arrival& arrival) {
    static const EvidenceRef missingToken = std::make_shared<const TrafficSourceEvidence>(
        unresolvedEvidence(tokenKinds::none, unresolvedReasons::missingAuditToken));
    const Uuid& identifier = flow->identifier;
    accounting.track(identifier, unidentifiedIdentity(), missingToken,
                     connectionContext(arrival.facts, historyPolicy, arrival.wallTime));
    openFlows.insert_or_assign(identifier, OpenFlow{unidentifiedIdentity(), flow});
    ++loggedNewFlowCount;
}

AppProxyProvider::AdmissionResult AppProxyProvider::admitFlow(const netfilter::FlowRef& flow,
                                                              const TokenBytes& token,
                                                              std::string_view tokenKind,
                                                              const Arrival& arrival) {
    // Stays valid while this block runs: nothing here stores into the cache.
    CachedSource* const cached = auditTokenIdentities.find(token, arrival.uptime);

    IdentityRef identity;
    EvidenceRef evidence;
    if (cached) {
        identity = cached->identity;
        if (mayTakeTransportContext(*identity)) {
            auto attributed = identity->applyingTransportContext(remoteHostname(flow));
            if (!(attributed == *identity)) {
                identity = std::make_shared<const TrafficSourceIdentity>(std::move(attributed));
            }
        }
        if (identity == cached->identity && cached->isUnidentified) {
            evidence = cached->evidence; // with the reason and token kind of the failed resolution
        } else if (identity == cached->identity && cached->evidence->tokenKind == tokenKind) {
            evidence = cached->evidence; // what sourceEvidence would make again
        } else {
            evidence = std::make_shared<const TrafficSourceEvidence>(sourceEvidence(*identity, tokenKind));
        }
    } else {
        evidence = std::make_shared<const TrafficSourceEvidence>(
            unresolvedEvidence(tokenKind, unresolvedReasons::resolutionPending));
    }

    const bool waiting = accounting.track(flow->identifier, identity, evidence,
                                          connectionContext(arrival.facts, historyPolicy, arrival.wallTime));

    AdmissionResult result;
    if (waiting) {
        result.ticket = pendingResolutions.join(flow, flow->identifier, token);
        // While nothing is blocked, nothing needs holding: the flow is attributed later.
        if (!liveBlockedIdentifiers.empty()) {
            pausedFlowIdentifiers.insert(flow->identifier);
            result.shouldPause = true;
        }
    }
    openFlows.insert_or_assign(flow->identifier,
                               OpenFlow{identity ? identity : unidentifiedIdentity(), flow});
    if (identity) {
        result.cachedIdentity = identity;
    } else if (!waiting) {
        result.cachedIdentity = unidentifiedIdentity();
    }
    // Judged in the block that admits the flow, against the rules in force at that instant.
    if (cached && identity == cached->identity) {
        if (cached->judgedUnderRules != rulesVersion) {
            cached->blocked = identity->isBlocked(liveBlockedIdentifiers);
            cached->judgedUnderRules = rulesVersion;
        }
        result.blocked = cached->blocked;
        // The token's next flows are judged the same while this set is in force; not a daemon's, whose
        // identity depends on each flow's host.
        if (evidence == cached->evidence && !mayTakeTransportContext(*identity)) {
            knownVerdicts.publish(token, KnownTokenVerdicts::Entry{identity, evidence, cached->isUnidentified,
                                                                   rulesVersion, cached->blocked,
                                                                   *auditTokenIdentities.expiry(token)});
        }
    } else if (result.cachedIdentity) {
        result.blocked = result.cachedIdentity->isBlocked(liveBlockedIdentifiers);
    }
    result.shouldLog = loggedNewFlowCount < newFlowLogLimit;
    ++loggedNewFlowCount;
    return result;
}

void AppProxyProvider::beginIdentityResolution(const TokenBytes& token, const Uuid& ticket,
                                               const std::string& tokenKind, const netfilter::FlowRef& flow,
                                               std::optional<SystemUnitSighting> systemUnit) {
    std::weak_ptr<AppProxyProvider> weak = weak_from_this();
    rulePollingQueue.asyncAfter(identityTimeout, [weak, token, ticket, tokenKind] {
        if (const auto self = weak.lock()) {
            self->identityResolutionTimedOut(token, ticket, tokenKind);
        }
    });
    identityResolutionLanes.submit(token, [weak, token, ticket, flow, tokenKind, systemUnit] {
        if (const auto self = weak.lock()) {
            self->lookUpIdentity(token, ticket, flow, tokenKind, systemUnit);
        }
    });
}

void AppProxyProvider::identityResolutionTimedOut(const TokenBytes& token, const Uuid& ticket,
                                                  const std::string& tokenKind) {
    completeIdentityResolution(std::nullopt, token, ticket, tokenKind, unresolvedReasons::resolutionTimeout);
}

} // namespace halvern
