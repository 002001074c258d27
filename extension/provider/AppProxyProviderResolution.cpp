#include "extension/provider/AppProxyProvider.h"

#include "extension/identity/IdentityKey.h"
#include "extension/provider/ProviderLog.h"
#include "extension/provider/SourceEvidence.h"
#include "platform/dispatch/Clock.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

namespace halvern {
namespace {

// The process identifier at byte 20 of a 32-byte token; 0 otherwise.
std::uint32_t tokenPid(std::span<const std::uint8_t> token) {
    std::uint32_t pid = 0;
    if (token.size() == 32) {
        std::memcpy(&pid, token.data() + 20, 4);
    }
    return pid;
}

std::uint32_t tokenPid(const std::optional<std::vector<std::uint8_t>>& token) {
    return token ? tokenPid(std::span<const std::uint8_t>(*token)) : 0;
}

std::optional<std::string> remoteHostname(const netfilter::FlowRef& flow) {
    if (const auto* socket = netfilter::asSocketFlow(flow)) {
        return socket->remoteHostname;
    }
    return std::nullopt;
}

AppProxyProvider::CachedSource cachedSource(const IdentityRef& identity, const EvidenceRef& evidence) {
    return {identity, evidence, *identity == TrafficSourceIdentity::unidentified()};
}

netfilter::NewFlowVerdict reporting(netfilter::NewFlowVerdict verdict) {
    verdict.setShouldReport(true);
    verdict.setStatisticsReportFrequency(netfilter::ReportFrequency::medium);
    return verdict;
}

} // namespace

// A process has just started a program: its identity is looked up now, as its first flow's would be, so that
// the flow finds it known, or joins the lookup under way instead of beginning its own. Nothing is held for it.
void AppProxyProvider::processStarted(const std::optional<std::vector<std::uint8_t>>& applicationToken,
                                      const std::optional<std::vector<std::uint8_t>>& processToken,
                                      const std::optional<codesign::ExecutableFile>& processExecutable) {
    // The key its flows are judged by, as handleNewFlow makes it.
    netfilter::Flow started;
    started.sourceAppAuditToken = applicationToken;
    started.sourceProcessAuditToken = processToken;
    started.sourceProcessExecutable = processExecutable;
    const auto key = identityKeyOf(started);
    if (!key) {
        return;
    }
    const TokenBytes token = *key;
    std::string tokenKind(tokenKindOf(started));
    std::weak_ptr<AppProxyProvider> weak = weak_from_this();
    stateQueue.async([weak, token, tokenKind] {
        const auto self = weak.lock();
        if (!self || self->auditTokenIdentities.find(token, dispatch::uptimeNow()) != nullptr) {
            return;
        }
        const auto ticket = self->pendingResolutions.open(token);
        if (!ticket) {
            return;
        }
        // Only on a spare lane: a burst of starts never holds up the lookup a flow waits for.
        const bool begun = self->identityResolutionLanes.submitAhead(token, [weak, token, ticket = *ticket, tokenKind] {
            if (const auto self = weak.lock()) {
                self->lookUpIdentity(token, ticket, nullptr, tokenKind, std::nullopt);
            }
        });
        if (!begun) {
            self->pendingResolutions.take(token, *ticket);
            return;
        }
        self->rulePollingQueue.asyncAfter(identityTimeout, [weak, token, ticket = *ticket, tokenKind] {
            if (const auto self = weak.lock()) {
                self->identityResolutionTimedOut(token, ticket, tokenKind);
            }
        });
    });
}

void AppProxyProvider::lookUpIdentity(const TokenBytes& token, const Uuid& ticket,
                                      const netfilter::FlowRef& flow, const std::string& tokenKind,
                                      std::optional<SystemUnitSighting> systemUnit) {
    const bool current = stateQueue.sync([&] {
        if (pendingResolutions.isCurrent(token, ticket)) {
            return true;
        }
        takeTimedOutLookup(ticket); // settled by its time-out before it began: it never runs
        return false;
    });
    if (!current) {
        return; // settled, abandoned or replaced before the lookup began
    }
    const double start = dispatch::uptimeNow();
    std::optional<IdentityLookupFailure> failure;
    const auto failed = [&failure](const IdentityLookupFailure& reason) { failure = reason; };
    const auto confirmedOwner = [this](const ProcessOwnershipEvidence& evidence) {
        return this->confirmedOwner(evidence);
    };
    std::optional<ProcessIdentityResolution> resolution =
        dependencies.lookUpIdentity ? dependencies.lookUpIdentity(token, failed, confirmedOwner)
                                    : identityResolver.resolve(token, failed, confirmedOwner);
    if (resolution) {
        // Ownership evidence for the app, read when the flow arrived (by now a short-lived program may be gone),
        // or, for a lookup begun at the process's start, now.
        resolution->systemUnit = flow ? std::move(systemUnit) : sightSystemUnit(tokenOfKey(token));
    }

    if (!resolution) {
        ++failedIdentityLookups;
        logFailedLookup(failure, flow, token, dispatch::uptimeNow() - start);
    }
    completeIdentityResolution(std::move(resolution), token, ticket, tokenKind,
                               unresolvedReasons::identityUnavailable);
}

// Says which program could not be identified and why, in words; bounded, however many fail (see
// IdentityFailureLogLimit.h).
void AppProxyProvider::logFailedLookup(const std::optional<IdentityLookupFailure>& failure,
                                       const netfilter::FlowRef& flow, const TokenBytes& token,
                                       double seconds) {
    const std::uint32_t pid = tokenPid(tokenOfKey(token));
    const std::string code = failure ? failure->code() : "none";
    // Failures without a path (a process gone before it was looked up) are told together, by their kind.
    const std::optional<std::string> program =
        failure && failure->program ? std::optional(failure->program->string()) : std::nullopt;
    const auto notLogged = identityFailureLog.admit(program.value_or(code), dispatch::uptimeNow());
    if (!notLogged) {
        return;
    }
    providerLog().log(
        "Identity lookup failed: cannot identify {}: {} (stage={} appPID={} processPID={} "
        "lookupSeconds={:f}){}",
        program.value_or(fmt::format("the program of pid {}", pid)),
        failure ? failure->reason() : "unknown reason", code, flow ? tokenPid(flow->sourceAppAuditToken) : 0,
        flow ? tokenPid(flow->sourceProcessAuditToken) : pid, seconds,
        *notLogged > 0 ? fmt::format("; {} failed lookups before it were not logged", *notLogged) : "");
}

// On the state queue.
void AppProxyProvider::countIfLookupFailed(const TrafficSourceEvidence& evidence) {
    if (evidence.unresolvedReason == unresolvedReasons::identityUnavailable) {
        ++flowsOfFailedLookups;
    }
}

void AppProxyProvider::completeIdentityResolution(std::optional<ProcessIdentityResolution> resolution,
                                                  const TokenBytes& token, const Uuid& ticket,
                                                  const std::string& tokenKind, std::string_view reason) {
    IdentityRef identity;
    EvidenceRef evidence;
    std::vector<TrafficAccountingEvent> events;
    bool recordNow = true;
    const auto resolved = stateQueue.sync([&] {
        // The processes of one program share the record of who they are.
        identity = resolution ? sharedSources.identity(resolution->identity) : unidentifiedIdentity();
        evidence = sharedSources.evidence(resolution ? sourceEvidence(*identity, tokenKind)
                                                     : unresolvedEvidence(tokenKind, reason));
        bool flowsWaited = false;
        auto flows = applyResolution(token, ticket, identity, evidence, resolution.has_value(), tokenKind, events,
                                     flowsWaited);
        if (flows && !resolution && reason == unresolvedReasons::resolutionTimeout) {
            timedOutLookups.insert(ticket);
        }
        if (flows && resolution && !flowsWaited) {
            // Begun at the process's start, with no flow yet: recorded once one comes.
            if (unrecordedResolutions.size() >= unrecordedCapacity) {
                unrecordedResolutions.clear();
            }
            unrecordedResolutions.insert_or_assign(token, *resolution);
            recordNow = false;
        }
        return flows;
    });
    if (!resolved) {
        // Stale. A lookup overtaken by its own time-out still knows who the token is: that is cached for its
        // normal lifetime and recorded, also when a newer resolution of the token has begun meanwhile, so
        // that a process whose verification is always slow does not stay unidentified; the flows that timed
        // out keep the verdict they got. A lookup whose entry was emptied by a stop or left by its flows
        // leaves nothing behind, and so does a time-out that comes after its lookup.
        const bool overtaken = stateQueue.sync([&] {
            if (!takeTimedOutLookup(ticket)) {
                return false;
            }
            if (resolution) {
                enterKnownFlowsBeforeCaching();
                auditTokenIdentities.insert(cachedSource(identity, evidence), token, resolvedLifetime,
                                            dispatch::uptimeNow());
            }
            return true;
        });
        if (overtaken && resolution) {
            recordObservation(*resolution);
        }
        return;
    }

    deliverEvents(events);

    for (const auto& resolvedFlow : *resolved) {
        // The rules are read anew for every flow: they may change in between.
        const bool blocked =
            stateQueue.sync([&] { return resolvedFlow.identity->isBlocked(liveBlockedIdentifiers); });
        if (resolvedFlow.wasPaused) {
            resumeFlow(resolvedFlow.flow, reporting(blocked ? netfilter::NewFlowVerdict::dropVerdict()
                                                            : netfilter::NewFlowVerdict::allowVerdict()));
        } else if (blocked && netfilter::asSocketFlow(resolvedFlow.flow) != nullptr) {
            updateFlow(resolvedFlow.flow, netfilter::DataVerdict::dropVerdict(),
                       netfilter::TrafficDirection::any);
        }
    }

    if (resolution && recordNow) {
        recordObservation(*resolution);
    }
}

// On the state queue: a flow of the token has come; what a lookup begun at its process's start found is
// recorded now.
void AppProxyProvider::recordWhenSeen(const TokenBytes& token) {
    if (unrecordedResolutions.empty()) {
        return;
    }
    if (const auto found = unrecordedResolutions.find(token); found != unrecordedResolutions.end()) {
        recordObservation(found->second);
        unrecordedResolutions.erase(found);
    }
}

// On the state queue: whether the time-out settled this resolution while its lookup ran; forgets it.
bool AppProxyProvider::takeTimedOutLookup(const Uuid& ticket) {
    return timedOutLookups.erase(ticket) > 0;
}

void AppProxyProvider::recordObservation(const ProcessIdentityResolution& resolution) {
    std::weak_ptr<AppProxyProvider> weak = weak_from_this();
    ownerRegistryQueue.async([weak, resolution] {
        if (const auto self = weak.lock()) {
            self->updateOwnerRegistry(resolution);
        }
    });
    if (resolution.identity.owner) {
        providerLog().debug("Attributed {} to {}", resolution.identity.signingIdentifier,
                            resolution.identity.owner->bundleIdentifier);
    }
}

// On the owner-registry queue, which owns the registry.
void AppProxyProvider::updateOwnerRegistry(const ProcessIdentityResolution& resolution) {
    const auto observations = ownerRegistry.observations;
    const auto candidates = ownerRegistry.ownershipCandidates;
    ownerRegistry.record(resolution.identity);
    if (resolution.systemUnit) {
        ownerRegistry.recordSystemUnit(resolution.identity.signingIdentifier, resolution.systemUnit->unit);
    }
    if (resolution.ownershipCandidate) {
        ownerRegistry.recordCandidate(*resolution.ownershipCandidate);
    }
    if (ownerRegistry.observations != observations || ownerRegistry.ownershipCandidates != candidates) {
        registryChangePending = true;
        publishConfirmedOwners();
        storeOwnerRegistry();
    }
}

// On the owner-registry queue. A write that cannot happen now (another process holds the database, the
// suite cannot be opened) keeps the change in memory and is tried again later: nothing else waits for it.
// The first failure of a run of them is logged.
void AppProxyProvider::storeOwnerRegistry() {
    if (!registryChangePending || registryRetryScheduled) {
        return;
    }
    if (ownerRegistry.storeShared(registryBusyTimeoutMilliseconds)) {
        registryChangePending = false;
        registryRetryDelay = firstRegistryRetryDelay;
        publishConfirmedOwners(); // the stored copy may have brought the user's latest decisions
        return;
    }
    if (registryRetryDelay == firstRegistryRetryDelay) {
        providerLog().error("Could not store the observed owners; keeping them to try again");
    }
    registryRetryScheduled = true;
    std::weak_ptr<AppProxyProvider> weak = weak_from_this();
    ownerRegistryQueue.asyncAfter(registryRetryDelay, [weak] {
        if (const auto self = weak.lock()) {
            self->registryRetryScheduled = false;
            self->storeOwnerRegistry();
        }
    });
    registryRetryDelay = std::min(registryRetryDelay * 2, longestRegistryRetryDelay);
}

// On the owner-registry queue, or at creation.
void AppProxyProvider::publishConfirmedOwners() {
    auto confirmed = std::make_shared<ObservedOwnerRegistry>();
    for (const auto& [key, candidate] : ownerRegistry.ownershipCandidates) {
        if (candidate.state == OwnershipCandidateState::userConfirmed) {
            confirmed->ownershipCandidates.emplace(key, candidate);
        }
    }
    const std::lock_guard lock(confirmedOwnersLock);
    confirmedOwners = std::move(confirmed);
}

std::optional<ApplicationOwner>
AppProxyProvider::confirmedOwner(const ProcessOwnershipEvidence& evidence) const {
    std::shared_ptr<const ObservedOwnerRegistry> confirmed;
    {
        const std::lock_guard lock(confirmedOwnersLock);
        confirmed = confirmedOwners;
    }
    return confirmed->confirmedOwner(evidence);
}

std::optional<std::vector<AppProxyProvider::ResolvedFlow>>
AppProxyProvider::applyResolution(const TokenBytes& token, const Uuid& ticket, IdentityRef identity,
                                  EvidenceRef evidence, bool hasResolution, const std::string& tokenKind,
                                  std::vector<TrafficAccountingEvent>& events, bool& flowsWaited) {
    auto waiting = pendingResolutions.take(token, ticket);
    if (!waiting) {
        return std::nullopt;
    }
    flowsWaited = !waiting->empty();
    if (!hasResolution && !flowsWaited) {
        // A lookup begun at the process's start found nothing: nothing is cached, and its first flow looks up
        // again.
        return std::vector<ResolvedFlow>{};
    }
    const double now = dispatch::uptimeNow();
    const auto cached = auditTokenIdentities.value(token, now);
    if (!hasResolution && cached && !cached->evidence->unresolvedReason) {
        // An earlier lookup of the token, finished late, already found who it is: a failure or time-out of
        // this one does not undo that.
        identity = cached->identity;
        evidence = cached->evidence;
        hasResolution = true;
    } else {
        enterKnownFlowsBeforeCaching();
        auditTokenIdentities.insert(cachedSource(identity, evidence), token,
                                    hasResolution ? resolvedLifetime : unresolvedLifetime, now);
        if (CachedSource* stored = auditTokenIdentities.find(token, now)) {
            publishKnownVerdict(token, *stored);
        }
    }

    std::vector<ResolvedFlow> result;
    result.reserve(waiting->size());
    for (const auto& flow : *waiting) {
        IdentityRef flowIdentity = identity;
        EvidenceRef flowEvidence = evidence;
        auto attributed = identity->applyingTransportContext(remoteHostname(flow));
        if (!(attributed == *identity)) {
            flowIdentity = sharedSources.identity(std::move(attributed));
            if (hasResolution) {
                flowEvidence = sharedSources.evidence(sourceEvidence(*flowIdentity, tokenKind));
            }
        } else if (hasResolution && evidence->tokenKind != tokenKind) {
            flowEvidence = sharedSources.evidence(sourceEvidence(*flowIdentity, tokenKind));
        }
        auto released = accounting.rebind(flow->identifier, flowIdentity, flowEvidence);
        events.insert(events.end(), std::make_move_iterator(released.begin()),
                      std::make_move_iterator(released.end()));

        const auto known = openFlows.find(flow->identifier);
        if (known == openFlows.end()) {
            continue; // closed while it waited
        }
        known->second.identity = flowIdentity;
        countIfLookupFailed(*flowEvidence);
        const bool wasPaused = pausedFlowIdentifiers.erase(flow->identifier) > 0;
        result.push_back(ResolvedFlow{flow, wasPaused, flowIdentity});
    }
    return result;
}

} // namespace halvern
