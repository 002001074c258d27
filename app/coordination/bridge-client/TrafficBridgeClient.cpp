#include "app/coordination/bridge-client/TrafficBridgeClient.h"

#include "app/coordination/bridge-client/TrafficBridgeAvailability.h"
#include "app/coordination/bridge-client/TrafficBridgeReplies.h"
#include "app/platform/main-thread/MainThread.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "shared/bridge/TrafficBridgeCall.h"
#include "foundation/Saturating.h"
#include "shared/records/TrafficDetailQuery.h"
#include "shared/records/TrafficRulePublication.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace halvern {
namespace {

namespace selectors = trafficbridge::selectors;
using trafficbridge::CallFailure;
using trafficbridge::CallOutcome;
using trafficbridge::Service;

// State of the GUI thread.
struct ClientState {
    std::vector<std::string> latestPublicationIdentifiers;
    std::optional<Uuid> currentNetworkID;
    double currentNetworkIDUpdatedAt = -std::numeric_limits<double>::infinity();
    std::vector<TrafficSourceUsage> latestTrafficSources;
    std::map<std::string, std::vector<TrafficSourceUsage>> trafficSourcesByIdentifier;
    std::function<void(const ObservedOwnerRegistry&)> ownerPublisher;
    bool hasLoggedInvalidRetention = false;
};

ClientState& client() {
    static auto* state = new ClientState;
    return *state;
}

std::optional<std::string> replyText(const CallOutcome& outcome) {
    const auto* value = std::get_if<xpc::Value>(&outcome);
    const auto* data = value != nullptr ? value->asData() : nullptr;
    if (data == nullptr) {
        return std::nullopt;
    }
    return std::string(data->begin(), data->end());
}

bool replyBoolean(const CallOutcome& outcome) {
    const auto* value = std::get_if<xpc::Value>(&outcome);
    return value != nullptr && value->asBoolean().value_or(false);
}

// The connection's own error, when the call's proxy reported one: only that starts the query back-off.
std::optional<std::string> proxyError(const CallOutcome& outcome) {
    const auto* failure = std::get_if<CallFailure>(&outcome);
    if (failure == nullptr || !failure->connectionError) {
        return std::nullopt;
    }
    return failure->connectionError->description;
}

xpc::Value dataValue(const std::string& text) {
    return xpc::Value::data(xpc::Data(text.begin(), text.end()));
}

// One call whose outcome is delivered on the GUI thread.
void callOnMain(Service service, const char* selector, std::vector<xpc::Value> arguments,
                std::function<void(CallOutcome)> delivery) {
    trafficbridge::callHelper(service, selector, std::move(arguments), trafficBridgeCallTimeout,
                              [delivery = std::move(delivery)](CallOutcome outcome) mutable {
                                  app::MainThread::post([delivery = std::move(delivery),
                                                         outcome = std::move(outcome)]() mutable {
                                      delivery(std::move(outcome));
                                  });
                              });
}

void keepSources(std::vector<TrafficSourceUsage> sources) {
    auto& state = client();
    state.trafficSourcesByIdentifier.clear();
    for (const auto& row : sources) {
        state.trafficSourcesByIdentifier[row.bundleIdentifier].push_back(row);
    }
    state.latestTrafficSources = std::move(sources);
}

void publishOwners(const std::optional<ObservedOwnerRegistry>& registry) {
    if (registry && client().ownerPublisher) {
        client().ownerPublisher(*registry);
    }
}

// The stored retention when it is one the helper keeps; any other is read as the default, and said so once.
std::int64_t storedRetentionDays(const defaults::Defaults& standard) {
    const auto stored = standard.integer("halvern.domainHistory.days");
    if (!stored) {
        return 7;
    }
    const auto& allowed = TrafficHistoryPolicy::allowedRetentionDays;
    if (std::find(allowed.begin(), allowed.end(), *stored) != allowed.end()) {
        return *stored;
    }
    if (!std::exchange(client().hasLoggedInvalidRetention, true)) {
        bridgeClientLog().error("Stored history retention of {} days is not kept by the helper; using 7", *stored);
    }
    return 7;
}

TrafficHistoryPolicy currentHistoryPolicy() {
    TrafficHistoryPolicy policy;
    const auto standard = defaults::Defaults::standard();
    policy.recordsDomains = standard->boolean("halvern.domainHistory.enabled").value_or(true);
    policy.retentionDays = storedRetentionDays(*standard);
    if (client().currentNetworkID) {
        policy.networkID = client().currentNetworkID->text();
        policy.networkValidUntil = dispatch::wallNow() + networkIdentityValidity;
    }
    return policy;
}

void sendRulePublication(std::shared_ptr<const std::string> document, std::int64_t generation, int attemptsLeft,
                         std::function<void(bool)> completion);

void finishRulePublication(bool success, std::shared_ptr<const std::string> document, std::int64_t generation,
                           int attemptsLeft, std::function<void(bool)> completion) {
    if (success) {
        if (completion) {
            completion(true);
        }
        return;
    }
    if (attemptsLeft > 0) {
        dispatch::Queue::global(dispatch::Priority::utility)
            .asyncAfter(rulePublicationRetryDelay, [document, generation, attemptsLeft, completion] {
                app::MainThread::post([document, generation, attemptsLeft, completion] {
                    sendRulePublication(document, generation, attemptsLeft - 1, completion);
                });
            });
        return;
    }
    bridgeClientLog().error("Traffic helper could not publish access rules");
    if (completion) {
        completion(false);
    }
}

void sendRulePublication(std::shared_ptr<const std::string> document, std::int64_t generation, int attemptsLeft,
                         std::function<void(bool)> completion) {
    if (!isCurrentPublicationGeneration(generation)) {
        if (completion) {
            app::MainThread::post([completion] { completion(false); });
        }
        return;
    }
    callOnMain(Service::rules, selectors::publishBlockedRules, {dataValue(*document)},
               [document, generation, attemptsLeft, completion](CallOutcome outcome) {
                   finishRulePublication(replyBoolean(outcome), document, generation, attemptsLeft, completion);
               });
}

} // namespace

void requestTrafficUsage(double since, double until,
                         std::function<void(std::optional<TrafficTotalsByIdentifier>)> completion) {
    if (!isTrafficQueryAllowed()) {
        app::MainThread::post([completion] { completion(std::nullopt); });
        return;
    }
    callOnMain(Service::ledger, selectors::usage, {xpc::Value::real(since), xpc::Value::real(until)},
               [completion](CallOutcome outcome) {
                   if (const auto error = proxyError(outcome)) {
                       noteTrafficQueryFailure("usage", *error);
                   }
                   const auto text = replyText(outcome);
                   auto reply = text ? decodeUsageReply(*text) : std::nullopt;
                   if (!reply) {
                       completion(std::nullopt);
                       return;
                   }
                   noteTrafficQuerySuccess();
                   publishOwners(reply->ownerRegistry);
                   keepSources(std::move(reply->sources));
                   completion(std::move(reply->totalsByIdentifier));
               });
}

void requestQuotaUsage(double start, std::optional<Uuid> networkIdentifier,
                       std::function<void(std::optional<std::int64_t>)> completion) {
    if (!isTrafficQueryAllowed()) {
        app::MainThread::post([completion] { completion(std::nullopt); });
        return;
    }
    const double now = dispatch::wallNow();
    const auto* selector = networkIdentifier ? selectors::networkUsage : selectors::usage;
    std::vector<xpc::Value> arguments;
    if (networkIdentifier) {
        arguments.push_back(xpc::Value::text(networkIdentifier->text()));
    }
    arguments.push_back(xpc::Value::real(start));
    arguments.push_back(xpc::Value::real(now));
    callOnMain(Service::ledger, selector, std::move(arguments), [completion](CallOutcome outcome) {
        const auto text = replyText(outcome);
        const auto reply = text ? decodeUsageReply(*text) : std::nullopt;
        if (!reply) {
            completion(std::nullopt);
            return;
        }
        noteTrafficQuerySuccess();
        completion(quotaTotal(reply->totalsByIdentifier));
    });
}

void requestLiveUsage(double since, double until,
                      std::function<void(std::optional<TrafficBridgeUsageReply>)> completion) {
    if (!isTrafficQueryAllowed()) {
        app::MainThread::post([completion] { completion(std::nullopt); });
        return;
    }
    callOnMain(Service::ledger, selectors::liveUsage, {xpc::Value::real(since), xpc::Value::real(until)},
               [completion](CallOutcome outcome) {
                   if (const auto error = proxyError(outcome)) {
                       bridgeClientLog().debug("Live traffic query failed: {}", *error);
                   }
                   const auto text = replyText(outcome);
                   auto reply = text ? decodeUsageReply(*text) : std::nullopt;
                   if (!reply) {
                       completion(std::nullopt);
                       return;
                   }
                   noteTrafficQuerySuccess();
                   publishOwners(reply->ownerRegistry);
                   completion(std::move(reply));
               });
}

void requestTrafficDetails(std::vector<std::string> identifiers, bool excludesInitialMinute, double since,
                           std::function<void(std::optional<TrafficDetailsReply>)> completion) {
    if (!isTrafficQueryAllowed()) {
        completion(std::nullopt);
        return;
    }
    const auto query = json::encode(TrafficDetailQuery{std::move(identifiers), excludesInitialMinute});
    if (!query) {
        completion(std::nullopt);
        return;
    }
    // Decoded on the reply's thread: a details reply can be large.
    trafficbridge::callHelper(
        Service::ledger, selectors::trafficDetails,
        {dataValue(*query), xpc::Value::real(since), xpc::Value::real(dispatch::wallNow())},
        trafficBridgeCallTimeout, [completion](CallOutcome outcome) {
            const auto text = replyText(outcome);
            auto reply = text ? json::decode<TrafficDetailsReply>(*text) : std::nullopt;
            app::MainThread::post([completion, reply = std::move(reply)]() mutable { completion(std::move(reply)); });
        });
}

void resetTrafficLedger(std::function<void(bool)> completion) {
    if (!isTrafficQueryAllowed()) {
        app::MainThread::post([completion] { completion(false); });
        return;
    }
    callOnMain(Service::ledger, selectors::resetLedger, {}, [completion](CallOutcome outcome) {
        if (const auto error = proxyError(outcome)) {
            noteTrafficQueryFailure("reset", *error);
        }
        const bool reset = replyBoolean(outcome);
        if (reset) {
            noteTrafficQuerySuccess();
        }
        completion(reset);
    });
}

void sendClearDomainHistory(std::function<void(bool)> completion) {
    callOnMain(Service::rules, selectors::clearDomainHistory, {},
               [completion](CallOutcome outcome) { completion(replyBoolean(outcome)); });
}

void publishBlockedIdentifiers(std::vector<std::string> identifiers, std::function<void(bool)> completion,
                               int furtherAttempts) {
    client().latestPublicationIdentifiers = identifiers;
    const auto policy = currentHistoryPolicy();
    if (!policy.isValid()) {
        if (completion) {
            completion(false);
        }
        return;
    }
    auto document = json::encode(TrafficRulePublication{std::move(identifiers), policy});
    if (!document || document->size() > maximumRulePublicationBytes) {
        if (completion) {
            completion(false);
        }
        return;
    }
    const auto generation = nextPublicationGeneration();
    sendRulePublication(std::make_shared<const std::string>(std::move(*document)), generation,
                        std::max(furtherAttempts, 0), std::move(completion));
}

bool updateCurrentNetworkID(std::optional<Uuid> networkIdentifier, double now) {
    auto& state = client();
    if (networkIdentifier == state.currentNetworkID) {
        if (!networkIdentifier || now - state.currentNetworkIDUpdatedAt < networkIdentityRefreshInterval) {
            return false;
        }
        state.currentNetworkIDUpdatedAt = now;
        return true;
    }
    state.currentNetworkID = networkIdentifier;
    state.currentNetworkIDUpdatedAt = now;
    return true;
}

std::string trafficSourceRows(const std::string& identifier) {
    return sourceSummary(identifier, client().trafficSourcesByIdentifier);
}

const std::vector<std::string>& latestPublicationIdentifiers() {
    return client().latestPublicationIdentifiers;
}

const std::vector<TrafficSourceUsage>& latestTrafficSources() {
    return client().latestTrafficSources;
}

std::optional<Uuid> currentNetworkID() {
    return client().currentNetworkID;
}

void setObservedOwnerPublisher(std::function<void(const ObservedOwnerRegistry&)> publisher) {
    client().ownerPublisher = std::move(publisher);
}

} // namespace halvern
