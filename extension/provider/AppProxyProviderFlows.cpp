#include "extension/provider/AppProxyProvider.h"

#include "extension/identity/IdentityKey.h"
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

std::optional<TokenBytes> AppProxyProvider::identityKeyOf(const netfilter::Flow& flow) {
    const TokenBytes* token = preferredToken(flow);
    if (token == nullptr) {
        return std::nullopt;
    }
    const bool processToken = flow.sourceProcessAuditToken && *flow.sourceProcessAuditToken == *token;
    return identityKey(*token, processToken ? flow.sourceProcessExecutable : std::nullopt);
}

std::string_view AppProxyProvider::tokenKindOf(const netfilter::Flow& flow) {
    const TokenBytes* token = preferredToken(flow);
    return token != nullptr && flow.sourceAppAuditToken && *flow.sourceAppAuditToken == *token
               ? tokenKinds::application
               : tokenKinds::process;
}

netfilter::NewFlowVerdict AppProxyProvider::handleNewFlow(const netfilter::FlowRef& flow) {
    // What the flow tells of its connection, and the clocks, are read before the state is entered, which
    // every other new flow waits for.
    Arrival arrival{connectionFacts(*flow), dispatch::uptimeNow(), dispatch::wallNow()};
    const std::optional<TokenBytes> token = identityKeyOf(*flow);
    if (!token) {
        // Judged in the same block that admits it, against the rules in force then.
        return stateQueue.sync([&] {
            admitFlowWithoutToken(flow, arrival);
            if (holdForFirstRules(flow)) {
                return netfilter::NewFlowVerdict::pauseVerdict();
            }
            return verdictFor(TrafficSourceIdentity::unidentified().isBlocked(liveBlockedIdentifiers));
        });
    }
    const std::string_view tokenKind = tokenKindOf(*flow);

    // A process whose identity is cached and judged under the rules in force is decided without the state;
    // until the start's read has ended every flow is admitted in it.
    std::optional<KnownTokenVerdicts::Decision> known;
    if (!awaitingFirstRules) {
        known = knownVerdicts.decide(flow, *token, tokenKind, arrival);
    }
    if (known) {
        if (known->enterWaiting) {
            // Entered now if the state is free; otherwise by a later flow, or by the next block that needs
            // them, while this thread goes on deciding flows, unless so many wait that it must wait too.
            const auto enter = [&] { admitKnownFlows(knownVerdicts.take(*token)); };
            if (known->mustWait) {
                stateQueue.sync(enter);
            } else if (!stateQueue.trySync(enter)) {
                knownVerdicts.enterLater(*token);
            }
        }
        return verdictFor(known->blocked);
    }

    const AdmissionResult admission = stateQueue.sync([&] {
        AdmissionResult admitted = admitFlow(flow, *token, tokenKind, arrival);
        admitted.heldForFirstRules = holdForFirstRules(flow);
        return admitted;
    });

    if (!admission.cachedIdentity) {
        // After the state block, so that the pending entry exists before the lookup can finish.
        if (admission.ticket) {
            // The service the process runs in is read now, while its flow waits for this verdict: a short-lived
            // program may be gone by the time its lookup runs.
            beginIdentityResolution(*token, *admission.ticket, std::string(tokenKind), flow,
                                    sightSystemUnit(*preferredToken(*flow)));
        }
        if (admission.shouldPause || admission.heldForFirstRules) {
            return netfilter::NewFlowVerdict::pauseVerdict();
        }
        return reporting(netfilter::NewFlowVerdict::allowVerdict());
    }
    if (admission.heldForFirstRules) {
        return netfilter::NewFlowVerdict::pauseVerdict();
    }
    if (admission.shouldLog) {
        providerLog().log("Halvern received a flow for {}", admission.cachedIdentity->ruleIdentifier());
    }
    return verdictFor(admission.blocked);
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
        recordWhenSeen(token);
        identity = cached->identity;
        if (mayTakeTransportContext(*identity)) {
            auto attributed = identity->applyingTransportContext(remoteHostname(flow));
            if (!(attributed == *identity)) {
                identity = sharedSources.identity(std::move(attributed));
            }
        }
        if (identity == cached->identity && cached->isUnidentified) {
            evidence = cached->evidence; // with the reason and token kind of the failed resolution
        } else if (identity == cached->identity && cached->evidence->tokenKind == tokenKind) {
            evidence = cached->evidence; // what sourceEvidence would make again
        } else {
            evidence = sharedSources.evidence(sourceEvidence(*identity, tokenKind));
        }
    } else {
        evidence = sharedSources.evidence(unresolvedEvidence(tokenKind, unresolvedReasons::resolutionPending));
    }

    const Uuid& identifier = flow->identifier;
    const bool waiting = accounting.track(identifier, identity, evidence,
                                          connectionContext(arrival.facts, historyPolicy, arrival.wallTime));
    countIfLookupFailed(*evidence);

    AdmissionResult result;
    if (waiting) {
        result.ticket = pendingResolutions.join(flow, identifier, token);
        // While nothing is blocked, nothing needs holding: the flow is attributed later.
        if (!liveBlockedIdentifiers.empty()) {
            pausedFlowIdentifiers.insert(identifier);
            result.shouldPause = true;
        }
    }
    openFlows.insert_or_assign(identifier, OpenFlow{identity ? identity : unidentifiedIdentity(), flow});
    if (identity) {
        result.cachedIdentity = identity;
    } else if (!waiting) {
        result.cachedIdentity = unidentifiedIdentity();
    }
    // Judged in the block that admits the flow, against the rules in force at that instant.
    if (cached && identity == cached->identity) {
        result.blocked = judgedUnderRulesInForce(*cached);
        if (evidence == cached->evidence) {
            publishKnownVerdict(token, *cached);
        }
    } else if (result.cachedIdentity) {
        result.blocked = result.cachedIdentity->isBlocked(liveBlockedIdentifiers);
    }
    result.shouldLog = loggedNewFlowCount < newFlowLogLimit;
    ++loggedNewFlowCount;
    return result;
}

// On the state queue: the verdict of a cached identity under the rules in force, made once per rule set.
bool AppProxyProvider::judgedUnderRulesInForce(CachedSource& cached) const {
    if (cached.judgedUnderRules != rulesVersion) {
        cached.blocked = cached.identity->isBlocked(liveBlockedIdentifiers);
        cached.judgedUnderRules = rulesVersion;
    }
    return cached.blocked;
}

// On the state queue: the process's next flows are decided by its cached identity without the state while
// the rules in force stay; not those of the download daemon, whose identity depends on each flow's host.
void AppProxyProvider::publishKnownVerdict(const TokenBytes& token, CachedSource& cached) {
    if (mayTakeTransportContext(*cached.identity)) {
        return;
    }
    knownVerdicts.publish(
        token, KnownTokenVerdicts::Verdict{cached.identity, cached.evidence, judgedUnderRulesInForce(cached),
                                           cached.isUnidentified, *auditTokenIdentities.expiry(token)});
}

// On the state queue, before an identity is cached: the flows decided before it use their identities first,
// so that the cache's order of use is the order of the flows, not of when their admissions were entered.
void AppProxyProvider::enterKnownFlowsBeforeCaching() {
    admitKnownFlows(knownVerdicts.takeAll(false));
}

// On the state queue: enters flows decided by their process's known verdict in the tables, in the order they
// were decided, as their admission in the state would have.
void AppProxyProvider::admitKnownFlows(std::vector<KnownTokenVerdicts::Admission> admissions) {
    const netfilter::Flow* touched = nullptr;
    for (auto& admission : admissions) {
        const netfilter::FlowRef& flow = admission.flow;
        // A use of the cached identity, once for a run of flows of one process.
        if (touched == nullptr || *preferredToken(*touched) != *preferredToken(*flow) ||
            touched->sourceProcessExecutable != flow->sourceProcessExecutable) {
            const TokenBytes token = *identityKeyOf(*flow);
            auditTokenIdentities.find(token, admission.arrival.uptime);
            recordWhenSeen(token);
            touched = flow.get();
        }
        const Uuid& identifier = flow->identifier;
        accounting.track(
            identifier, admission.identity, admission.evidence,
            connectionContext(admission.arrival.facts, historyPolicy, admission.arrival.wallTime));
        openFlows.insert_or_assign(identifier, OpenFlow{admission.identity, flow});
        countIfLookupFailed(*admission.evidence);
        if (loggedNewFlowCount < newFlowLogLimit) {
            providerLog().log("Halvern received a flow for {}", admission.identity->ruleIdentifier());
        }
        ++loggedNewFlowCount;
    }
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
