#include "extension/provider/AppProxyProvider.h"

#include "extension/provider/ProviderLog.h"
#include "shared/records/TrafficAccessRules.h"

#include <algorithm>
#include <iterator>

namespace halvern {

AppProxyProvider::Dependencies AppProxyProvider::helperDependencies() {
    return Dependencies{
        bridge::readTrafficAccessRulesUnlessRevision, bridge::deliverTrafficLedgerEvents, {}, {}};
}

std::shared_ptr<AppProxyProvider> AppProxyProvider::create(Dependencies dependencies) {
    return std::make_shared<AppProxyProvider>(std::move(dependencies));
}

AppProxyProvider::AppProxyProvider(Dependencies given)
    : dependencies(std::move(given)), bridgeClient(TrafficBridgeClient::create(dependencies.deliverEvents)),
      ownerRegistry(ObservedOwnerRegistry::loadShared()) {
    auditTokenIdentities.observeForgetting([this](const TokenBytes& token) { knownVerdicts.forget(token); });
    publishConfirmedOwners();
}

AppProxyProvider::~AppProxyProvider() {
    std::lock_guard lock(timerMutex);
    if (ruleUpdateTimer) {
        ruleUpdateTimer->setEventHandler([] {});
        ruleUpdateTimer->cancel();
    }
}

void AppProxyProvider::startFilter(netfilter::ErrorCompletion completionHandler) {
    providerLog().log("Halvern content filter started");
    // Until the first rule set arrives nothing is blocked, and the first one drops no flow already open. The
    // flows that come while the start's read is under way wait for it (its time-out at most): the rules the
    // helper answers with in that time judge them.
    stateQueue.sync([this] { awaitingFirstRules = true; });
    dropBlockedSocketFlows({}, false, {});
    requestRules(false);
    startRulePolling();

    // One rule that matches every flow and hands it to this provider.
    netfilter::FilterSettings settings;
    settings.rules.push_back(
        netfilter::FilterRule{netfilter::NetworkRule{}, netfilter::FilterAction::filterData});
    settings.defaultAction = netfilter::FilterAction::filterData;
    applySettings(settings, [completionHandler = std::move(completionHandler),
                             told = dependencies.filterStateChanged](std::optional<netfilter::FilterError> error) {
        if (error) {
            providerLog().error("Could not activate socket filtering: {}", error->localizedDescription);
        } else {
            providerLog().log("Halvern traffic observation rule activated");
            if (told) {
                told(true);
            }
        }
        if (completionHandler) {
            completionHandler(std::move(error));
        }
    });
}

void AppProxyProvider::startRulePolling() {
    dispatch::TimerSource timer(rulePollingQueue);
    timer.schedule(0, pollInterval, pollLeeway);
    std::weak_ptr<AppProxyProvider> weak = weak_from_this();
    timer.setEventHandler([weak] {
        if (const auto self = weak.lock()) {
            self->requestRules(true);
        }
    });
    std::lock_guard lock(timerMutex);
    if (ruleUpdateTimer) {
        ruleUpdateTimer->setEventHandler([] {});
        ruleUpdateTimer->cancel();
    }
    ruleUpdateTimer = timer;
    timer.resume();
}

void AppProxyProvider::stopFilter(netfilter::StopReason, std::function<void()> completionHandler) {
    {
        std::lock_guard lock(timerMutex);
        if (ruleUpdateTimer) {
            ruleUpdateTimer->setEventHandler([] {});
            ruleUpdateTimer->cancel();
            ruleUpdateTimer.reset();
        }
    }
    std::uint64_t unidentifiedFlows = 0;
    const auto finalEvents = stateQueue.sync([this, &unidentifiedFlows] {
        // What was decided before the stop is closed with the rest.
        admitKnownFlows(knownVerdicts.takeAll(true));
        unidentifiedFlows = flowsOfFailedLookups;
        auto events = accounting.closeAll();
        openFlows.clear();
        auditTokenIdentities.removeAll();
        pendingResolutions.removeAll();
        timedOutLookups.clear();
        unrecordedResolutions.clear();
        pausedFlowIdentifiers.clear();
        heldForFirstRules.clear();
        awaitingFirstRules = false;
        liveBlockedIdentifiers.clear();
        ++rulesVersion;
        // A reply to a read started before the stop is dropped.
        std::lock_guard lock(ruleReadLock);
        ruleReadInProgress = false;
        ruleReadGeneration = Uuid::random();
        return events;
    });
    deliverEvents(finalEvents);
    const auto lookups = identityResolver.counts();
    providerLog().log(
        "Halvern content filter stopped; processes identified so far: {} by their code, {} by what was "
        "remembered of their programs; {} identity lookups failed, leaving {} flows unidentified "
        "though their sender was found",
        lookups.lookedUp, lookups.remembered, failedIdentityLookups.load(), unidentifiedFlows);
    if (dependencies.filterStateChanged) {
        dependencies.filterStateChanged(false);
    }
    // The stop is complete once what was counted has reached the helper: the system may end the process then.
    std::weak_ptr<TrafficBridgeClient> weak = bridgeClient;
    bridgeClient->deliveryQueue().async([weak, completionHandler = std::move(completionHandler)] {
        const auto done = [completionHandler] {
            if (completionHandler) {
                completionHandler();
            }
        };
        if (const auto client = weak.lock()) {
            client->handOver(done);
        } else {
            done();
        }
    });
}

void AppProxyProvider::requestRules(bool dropOpenFlows) {
    std::optional<Uuid> generation;
    std::string heldRevision;
    {
        std::lock_guard lock(ruleReadLock);
        if (ruleReadInProgress) {
            return; // this tick is skipped
        }
        ruleReadInProgress = true;
        generation = ruleReadGeneration;
        // What was applied before the last stop is not in force: the first read after a start names nothing.
        if (appliedRulesGeneration == generation) {
            heldRevision = appliedServedRevision;
        }
    }
    std::weak_ptr<AppProxyProvider> weak = weak_from_this();
    dependencies.readRules(heldRevision, [weak, generation = *generation,
                                          dropOpenFlows](bridge::RulesAnswer answer) {
        const auto self = weak.lock();
        if (!self || self->endReadIfUnchanged(answer, generation)) {
            return;
        }
        self->rulePollingQueue.async([weak, data = std::move(answer.document), generation, dropOpenFlows] {
            if (const auto provider = weak.lock()) {
                provider->receiveRules(data, generation, dropOpenFlows);
            }
        });
    });
}

bool AppProxyProvider::endReadIfUnchanged(const bridge::RulesAnswer& answer, const Uuid& generation) {
    std::lock_guard lock(ruleReadLock);
    if (!(generation == ruleReadGeneration)) {
        return true; // a read from before the last stop
    }
    // The helper says so when the document it served under the revision named still stands; and it answers
    // every poll that names none with the same document until the next publication. Either way the set and
    // policy in force since the last start stay: nothing to decode, nothing changes.
    const auto& data = answer.document;
    if (answer.unchanged || (data && appliedRulesGeneration == generation && *data == appliedRulesDocument)) {
        ruleReadInProgress = false;
        return true;
    }
    return false;
}

void AppProxyProvider::receiveRules(const std::optional<std::vector<std::uint8_t>>& data,
                                    const Uuid& generation, bool dropOpenFlows) {
    {
        std::lock_guard lock(ruleReadLock);
        if (!(generation == ruleReadGeneration)) {
            return; // a read from before the last stop
        }
    }
    if (data && data->size() <= largestRulesReply) {
        applyRules(*data, generation, dropOpenFlows);
    }
    {
        std::lock_guard lock(ruleReadLock);
        if (generation == ruleReadGeneration) {
            ruleReadInProgress = false;
        }
    }
    // The first read of a start that reaches this point is the start's own: no other begins while it is under
    // way, and none before it can end unchanged.
    if (awaitingFirstRules) {
        releaseFlowsHeldForFirstRules();
    }
}

bool AppProxyProvider::holdForFirstRules(const netfilter::FlowRef& flow) {
    if (!awaitingFirstRules) {
        return false;
    }
    heldForFirstRules.push_back(flow);
    return true;
}

void AppProxyProvider::releaseFlowsHeldForFirstRules() {
    std::vector<std::pair<netfilter::FlowRef, bool>> decided;
    stateQueue.sync([&] {
        awaitingFirstRules = false;
        for (const auto& flow : std::exchange(heldForFirstRules, {})) {
            const auto open = openFlows.find(flow->identifier);
            if (open == openFlows.end()) {
                continue; // closed while it waited
            }
            if (accounting.isAwaitingIdentity(flow->identifier)) {
                // Paused now like any flow waiting for its identity: the resolution decides it.
                pausedFlowIdentifiers.insert(flow->identifier);
                continue;
            }
            decided.emplace_back(flow, open->second.identity->isBlocked(liveBlockedIdentifiers));
        }
    });
    for (const auto& [flow, blocked] : decided) {
        auto verdict =
            blocked ? netfilter::NewFlowVerdict::dropVerdict() : netfilter::NewFlowVerdict::allowVerdict();
        verdict.setShouldReport(true);
        verdict.setStatisticsReportFrequency(netfilter::ReportFrequency::medium);
        resumeFlow(flow, verdict);
    }
}

void AppProxyProvider::applyRules(const std::vector<std::uint8_t>& data, const Uuid& generation,
                                  bool dropOpenFlows) {
    const auto rules =
        json::decode<TrafficAccessRules>(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (!rules || rules->schemaVersion != TrafficAccessRules::currentSchemaVersion) {
        return;
    }
    RuleIdentifierSet blocked(rules->blockedIdentifiers.begin(), rules->blockedIdentifiers.end());
    const TrafficHistoryPolicy policy = rules->historyPolicy;
    dropBlockedSocketFlows(std::move(blocked), dropOpenFlows,
                           [this, &policy] { applyHistoryPolicy(policy); });
    std::lock_guard lock(ruleReadLock);
    appliedRulesDocument = data;
    appliedServedRevision = rules->servedRevision.value_or(std::string());
    appliedRulesGeneration = generation;
}

void AppProxyProvider::applyHistoryPolicy(const TrafficHistoryPolicy& policy) {
    if (policy.isValid()) {
        historyPolicy = policy;
    }
}

void AppProxyProvider::dropBlockedSocketFlows(RuleIdentifierSet rules, bool dropOpenFlows,
                                              const std::function<void()>& update) {
    const auto toDrop = stateQueue.sync([&] {
        std::vector<netfilter::FlowRef> collected;
        // The flows decided before this block are entered under the policy in force when they came.
        admitKnownFlows(knownVerdicts.takeAll(false));
        if (update) {
            update();
        }
        if (rules == liveBlockedIdentifiers) {
            return collected;
        }
        liveBlockedIdentifiers = std::move(rules);
        ++rulesVersion;
        // No flow is decided by the set before from here on, and those decided by it are open flows now,
        // for the drop pass to find.
        admitKnownFlows(knownVerdicts.takeAll(true));
        rulesChanged();
        if (!dropOpenFlows) {
            return collected;
        }
        for (const auto& [identifier, open] : openFlows) {
            // A flow still waiting for its identity is decided by its resolution's completion, moments
            // from now, against the rules in force then.
            if (accounting.isAwaitingIdentity(identifier)) {
                continue;
            }
            if (netfilter::asSocketFlow(open.flow) != nullptr &&
                open.identity->isBlocked(liveBlockedIdentifiers)) {
                collected.push_back(open.flow);
            }
        }
        return collected;
    });
    if (toDrop.empty()) {
        return;
    }
    providerLog().log("Halvern is dropping {} existing flow(s) after a rule update", toDrop.size());
    for (const auto& flow : toDrop) {
        updateFlow(flow, netfilter::DataVerdict::dropVerdict(), netfilter::TrafficDirection::any);
    }
}

void AppProxyProvider::deliverEvents(const std::vector<TrafficAccountingEvent>& events) {
    std::vector<TrafficAccountingEvent> counted;
    std::copy_if(events.begin(), events.end(), std::back_inserter(counted),
                 [](const TrafficAccountingEvent& event) {
                     return (event.inbound > 0 || event.outbound > 0) && !event.bundleIdentifier.empty();
                 });
    if (counted.empty()) {
        return;
    }
    // One block for them all: a report's events wake the delivery queue once.
    std::weak_ptr<TrafficBridgeClient> weak = bridgeClient;
    bridgeClient->deliveryQueue().async([weak, counted = std::move(counted)] {
        if (const auto client = weak.lock()) {
            for (const auto& event : counted) {
                client->enqueue(event);
            }
        }
    });
}

AppProxyProvider::Snapshot AppProxyProvider::snapshot() {
    return stateQueue.sync([this] {
        admitKnownFlows(knownVerdicts.takeAll(false));
        Snapshot taken;
        taken.flowIdentities = openFlows.size();
        for (const auto& [identifier, open] : openFlows) {
            taken.flowAuditTokens += preferredToken(*open.flow) != nullptr ? 1 : 0;
            taken.activeSocketFlows += netfilter::asSocketFlow(open.flow) != nullptr ? 1 : 0;
        }
        taken.pausedFlows = pausedFlowIdentifiers.size();
        taken.pendingResolutions = pendingResolutions.size();
        taken.trackedFlows = accounting.flowCount();
        taken.cachedIdentities = auditTokenIdentities.size();
        taken.liveBlockedIdentifiers = liveBlockedIdentifiers;
        taken.historyPolicy = historyPolicy;
        {
            std::lock_guard lock(ruleReadLock);
            taken.ruleReadInProgress = ruleReadInProgress;
        }
        return taken;
    });
}

void AppProxyProvider::waitUntilIdle(bool includingLookups) {
    rulePollingQueue.sync([] {});
    if (includingLookups) {
        identityResolutionLanes.waitUntilIdle();
    }
    ownerRegistryQueue.sync([] {});
    stateQueue.sync([this] { admitKnownFlows(knownVerdicts.takeAll(false)); });
    bridgeClient->deliveryQueue().sync([] {});
}

ObservedOwnerRegistry AppProxyProvider::observedOwners() const {
    return ownerRegistryQueue.sync([this] { return ownerRegistry; });
}

bool AppProxyProvider::ownerRegistryChangePending() const {
    return ownerRegistryQueue.sync([this] { return registryChangePending; });
}

} // namespace halvern
