#pragma once

#include "extension/identity/ExpiringIdentityCache.h"
#include "extension/identity/PendingIdentityResolutions.h"
#include "extension/identity/ProcessIdentityResolver.h"
#include "extension/identity/TokenBytes.h"
#include "extension/provider/ConnectionContext.h"
#include "extension/provider/FlowIdentifierHash.h"
#include "extension/provider/HelperBridge.h"
#include "extension/provider/IdentityFailureLogLimit.h"
#include "extension/provider/IdentityLookupLanes.h"
#include "extension/provider/KnownTokenVerdicts.h"
#include "extension/provider/SharedSourceRecords.h"
#include "extension/provider/TrafficAccountingTracker.h"
#include "extension/provider/TrafficBridgeClient.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/netfilter/FilterDataProvider.h"
#include "shared/ownership/ObservedOwnerRegistry.h"
#include "shared/ownership/TrafficSourceIdentity.h"
#include "shared/records/TrafficHistoryPolicy.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace halvern {

// The extension's content-filter provider: it judges every new flow against the rules the helper
// publishes, holds flows whose identity is being resolved, drops the open flows a new rule set blocks, and
// counts the bytes of every flow for the helper's ledger.
class AppProxyProvider : public netfilter::FilterDataProvider,
                         public std::enable_shared_from_this<AppProxyProvider> {
public:
    struct CachedSource {
        IdentityRef identity;
        EvidenceRef evidence;
        // The identity equals the unidentified one (a failed or timed-out resolution).
        bool isUnidentified = false;
        // The identity's verdict under the rule set of version `judgedUnderRules` (0: none yet), for the
        // process's next flows while that set is in force.
        std::uint64_t judgedUnderRules = 0;
        bool blocked = false;
    };

    // How the provider reaches the helper and resolves identities; the defaults are the extension's own.
    using IdentityLookup = std::function<std::optional<ProcessIdentityResolution>(
        std::span<const std::uint8_t> auditToken, const ProcessIdentityResolver::FailureCallback& failed,
        const ProcessIdentityResolver::ConfirmedOwnerLookup& confirmedOwner)>;
    struct Dependencies {
        // Reads the rules unless the helper still serves the revision named (empty: none). Called from the
        // poll's tick, which may run on the timers' thread; the reply may run on the thread that read it.
        // Both are short and never wait.
        std::function<void(const std::string& heldRevision, bridge::RulesAnswerReply)> readRules;
        TrafficBridgeClient::Deliver deliverEvents;
        // Empty: the provider's own ProcessIdentityResolver.
        IdentityLookup lookUpIdentity;
        // Told when the filter starts filtering (true) and when it stops (false); may be empty.
        std::function<void(bool filtering)> filterStateChanged;
    };
    static Dependencies helperDependencies();

    static constexpr double pollInterval = 0.150;
    static constexpr double pollLeeway = 0.050;
    static constexpr std::size_t largestRulesReply = 262'144;
    static constexpr double identityTimeout = 2.0;
    static constexpr double resolvedLifetime = 300.0;
    static constexpr double unresolvedLifetime = 2.0;
    static constexpr std::int64_t identityCacheCapacity = 2048;
    static constexpr std::size_t unrecordedCapacity = 2048;
    // A registry write waits this briefly for another connection's hold on the group's database, then is
    // tried again later, the wait doubling up to a minute, for as long as a change is not stored.
    static constexpr int registryBusyTimeoutMilliseconds = 100;
    static constexpr double firstRegistryRetryDelay = 1.0;
    static constexpr double longestRegistryRetryDelay = 60.0;

    static std::shared_ptr<AppProxyProvider> create(Dependencies dependencies = helperDependencies());
    explicit AppProxyProvider(Dependencies dependencies);
    ~AppProxyProvider() override;

    // Entry points.
    void startFilter(netfilter::ErrorCompletion completionHandler) override;
    void stopFilter(netfilter::StopReason reason, std::function<void()> completionHandler) override;
    netfilter::NewFlowVerdict handleNewFlow(const netfilter::FlowRef& flow) override;
    void handleReport(const netfilter::Report& report) override;
    void processStarted(const std::optional<std::vector<std::uint8_t>>& applicationToken,
                        const std::optional<std::vector<std::uint8_t>>& processToken,
                        const std::optional<codesign::ExecutableFile>& processExecutable) override;

    // Hands accounting events to delivery; callable from any thread outside the state queue.
    void deliverEvents(const std::vector<TrafficAccountingEvent>& events);

    const std::shared_ptr<TrafficBridgeClient>& trafficBridge() const { return bridgeClient; }

    // What the provider's tables hold, for tests and diagnostics.
    struct Snapshot {
        std::size_t flowIdentities = 0;
        std::size_t flowAuditTokens = 0;
        std::size_t activeSocketFlows = 0;
        std::size_t pausedFlows = 0;
        std::size_t pendingResolutions = 0;
        std::size_t trackedFlows = 0;
        std::size_t cachedIdentities = 0;
        RuleIdentifierSet liveBlockedIdentifiers;
        TrafficHistoryPolicy historyPolicy;
        bool ruleReadInProgress = false;
    };
    Snapshot snapshot();
    // The registry as the owner-registry queue holds it, and whether it holds a change not stored yet.
    ObservedOwnerRegistry observedOwners() const;
    bool ownerRegistryChangePending() const;
    // Returns once the work already submitted to the provider's queues and to delivery has run; without
    // the identity lookups when they may be held up.
    void waitUntilIdle(bool includingLookups = true);

private:
    struct AdmissionResult {
        IdentityRef cachedIdentity; // null while the identity must be resolved
        std::optional<Uuid> ticket;
        bool shouldLog = false;
        bool shouldPause = false;
        bool blocked = false;           // of the cached identity, under the rules in force at admission
        bool heldForFirstRules = false; // admitted before the start's rule read ended
    };
    using Arrival = FlowArrival;
    struct ResolvedFlow {
        netfilter::FlowRef flow;
        bool wasPaused = false;
        IdentityRef identity;
    };
    using IdentityCache = ExpiringIdentityCache<TokenBytes, CachedSource, TokenBytesHash>;
    // A flow between its admission and its close: the identity it is judged and counted by, and the flow
    // itself, which tells its token and whether it is a socket flow.
    struct OpenFlow {
        IdentityRef identity;
        netfilter::FlowRef flow;
    };

    // The token that identifies a flow: its application token, else its process token, the first of exactly
    // 32 bytes; none without one.
    static const TokenBytes* preferredToken(const netfilter::Flow& flow);
    // The key its process's identity is cached and judged under: the preferred token, with the file the
    // process ran when that token is the process's (see IdentityKey.h); none without a token.
    static std::optional<TokenBytes> identityKeyOf(const netfilter::Flow& flow);
    // Whether the preferred token is the application's or the process's.
    static std::string_view tokenKindOf(const netfilter::Flow& flow);

    // Rules.
    void startRulePolling();
    void requestRules(bool dropOpenFlows);
    void receiveRules(const std::optional<std::vector<std::uint8_t>>& data, const Uuid& generation,
                      bool dropOpenFlows);
    // On the thread a reply comes on: ends the read there when the reply changes nothing (read before the
    // last stop, the helper's word that the document applied last in this run stands, or that very document);
    // otherwise the polling queue receives it.
    bool endReadIfUnchanged(const bridge::RulesAnswer& answer, const Uuid& generation);
    // On the polling queue: applies a document that differs from the one applied last in this run (one read
    // is in progress at a time, until its document has been applied, so the one it was compared with stands).
    void applyRules(const std::vector<std::uint8_t>& data, const Uuid& generation, bool dropOpenFlows);
    void dropBlockedSocketFlows(RuleIdentifierSet rules, bool dropOpenFlows,
                                const std::function<void()>& update);
    void applyHistoryPolicy(const TrafficHistoryPolicy& policy);
    // On the state queue: holds a flow admitted while the start's read is under way; whether it did.
    bool holdForFirstRules(const netfilter::FlowRef& flow);
    // The start's read has ended: the flows held for it are decided by the rules in force now.
    void releaseFlowsHeldForFirstRules();

    // New flows.
    void admitFlowWithoutToken(const netfilter::FlowRef& flow, const Arrival& arrival);
    AdmissionResult admitFlow(const netfilter::FlowRef& flow, const TokenBytes& token,
                              std::string_view tokenKind, const Arrival& arrival);
    void enterKnownFlowsBeforeCaching();
    void admitKnownFlows(std::vector<KnownTokenVerdicts::Admission> admissions);
    bool judgedUnderRulesInForce(CachedSource& cached) const;
    void publishKnownVerdict(const TokenBytes& token, CachedSource& cached);
    void beginIdentityResolution(const TokenBytes& token, const Uuid& ticket, const std::string& tokenKind,
                                 const netfilter::FlowRef& flow, std::optional<SystemUnitSighting> systemUnit);
    void identityResolutionTimedOut(const TokenBytes& token, const Uuid& ticket,
                                    const std::string& tokenKind);

    // Resolution.
    void lookUpIdentity(const TokenBytes& token, const Uuid& ticket, const netfilter::FlowRef& flow,
                        const std::string& tokenKind, std::optional<SystemUnitSighting> systemUnit);
    void completeIdentityResolution(std::optional<ProcessIdentityResolution> resolution,
                                    const TokenBytes& token, const Uuid& ticket, const std::string& tokenKind,
                                    std::string_view reason);
    std::optional<std::vector<ResolvedFlow>> applyResolution(const TokenBytes& token, const Uuid& ticket,
                                                             IdentityRef identity, EvidenceRef evidence,
                                                             bool hasResolution, const std::string& tokenKind,
                                                             std::vector<TrafficAccountingEvent>& events,
                                                             bool& flowsWaited);
    bool takeTimedOutLookup(const Uuid& ticket);
    void logFailedLookup(const std::optional<IdentityLookupFailure>& failure, const netfilter::FlowRef& flow,
                         const TokenBytes& token, double seconds);
    // On the state queue: counts a flow given this evidence when it says the flow's lookup failed.
    void countIfLookupFailed(const TrafficSourceEvidence& evidence);
    void recordObservation(const ProcessIdentityResolution& resolution);
    void recordWhenSeen(const TokenBytes& token);
    void updateOwnerRegistry(const ProcessIdentityResolution& resolution);
    void storeOwnerRegistry();
    void publishConfirmedOwners();
    std::optional<ApplicationOwner> confirmedOwner(const ProcessOwnershipEvidence& evidence) const;

    // Reports.
    std::vector<TrafficAccountingEvent> applyReport(const netfilter::FlowRef& flow,
                                                    const netfilter::Report& report,
                                                    const ConnectionFacts& facts, double now);

    // Set once at creation.
    const Dependencies dependencies;
    const std::shared_ptr<TrafficBridgeClient> bridgeClient;
    const dispatch::Queue stateQueue{"com.tovesmark.halvern.filter-flow-state"};
    const dispatch::Queue rulePollingQueue{"com.tovesmark.halvern.filter-rule-polling"};
    // Lookups of different processes run side by side, so that one slow lookup holds up no other.
    const IdentityLookupLanes identityResolutionLanes;
    const dispatch::Queue ownerRegistryQueue{"com.tovesmark.halvern.filter-owner-registry"};

    // Owned by stateQueue.
    TrafficAccountingTracker accounting;
    std::unordered_map<Uuid, OpenFlow, FlowIdentifierHash> openFlows;
    IdentityCache auditTokenIdentities{identityCacheCapacity};
    // The identities and evidence of cached processes and open flows: one record of each, however many hold it.
    SharedSourceRecords sharedSources;
    PendingIdentityResolutions<netfilter::FlowRef> pendingResolutions;
    // The tickets of resolutions that their time-out settled before the lookup ended: that lookup may still
    // cache what it finds. Each is taken by its own lookup, or forgotten at the filter's stop.
    std::unordered_set<Uuid, FlowIdentifierHash> timedOutLookups;
    std::unordered_set<Uuid, FlowIdentifierHash> pausedFlowIdentifiers;
    // What lookups begun at a process's start found, recorded once a flow of the process comes: a program
    // that never sends is not an observation.
    std::unordered_map<TokenBytes, ProcessIdentityResolution, TokenBytesHash> unrecordedResolutions;
    RuleIdentifierSet liveBlockedIdentifiers;
    std::uint64_t rulesVersion = 1; // counts the changes of liveBlockedIdentifiers
    // The flows that came while the start's read was under way, held until it ends.
    std::vector<netfilter::FlowRef> heldForFirstRules;
    // What the flows of a cached identity are decided by outside the state; each verdict leaves with the
    // cached identity it was made from, and all of them with the rule set they were judged under.
    KnownTokenVerdicts knownVerdicts;
    // Whether a rule read is under way, and the generation of reads that the next stop ends: behind their own
    // lock rather than the state queue, so that a poll and its reply wait for no flow work.
    mutable std::mutex ruleReadLock;
    bool ruleReadInProgress = false;          // behind ruleReadLock
    Uuid ruleReadGeneration = Uuid::random(); // behind ruleReadLock
    // From the start until its rule read ends: new flows are held. Written on the state queue; read outside
    // it only to pass over the verdicts decided without the state.
    std::atomic<bool> awaitingFirstRules{false};
    std::int64_t loggedNewFlowCount = 0;
    std::int64_t loggedTransportReports = 0;
    // Flows judged unidentified because their process's identity lookup failed, since creation.
    std::uint64_t flowsOfFailedLookups = 0;
    TrafficHistoryPolicy historyPolicy = TrafficHistoryPolicy::defaultPolicy();

    // Used by the lookups on every lane; the resolver guards its own caches.
    ProcessIdentityResolver identityResolver;
    IdentityFailureLogLimit identityFailureLog;
    std::atomic<std::uint64_t> failedIdentityLookups{0}; // since creation

    // Owned by ownerRegistryQueue after creation.
    ObservedOwnerRegistry ownerRegistry;
    bool registryChangePending = false; // a change not stored yet
    bool registryRetryScheduled = false;
    double registryRetryDelay = firstRegistryRetryDelay;

    // The candidates the user confirmed, as the registry held them at its last change: what lookups on any
    // lane consult, without waiting for the registry's queue. Behind confirmedOwnersLock.
    mutable std::mutex confirmedOwnersLock;
    std::shared_ptr<const ObservedOwnerRegistry> confirmedOwners;

    // Written on rulePollingQueue behind ruleReadLock: the last document applied, the revision the helper
    // served it under (empty: none), and the read generation it came with. A read is in progress until its
    // document has been applied.
    std::vector<std::uint8_t> appliedRulesDocument;
    std::string appliedServedRevision;
    std::optional<Uuid> appliedRulesGeneration;

    // Behind timerMutex: used by start and stop only.
    std::mutex timerMutex;
    std::optional<dispatch::TimerSource> ruleUpdateTimer;
};

} // namespace halvern
