/*
 * Client of the traffic helper's ledger and rules services. Each request checks the availability
 * back-off, then `State::call` sends it and posts the outcome to the GUI thread, delivering it
 * only while `State` is still alive. Decoded usage replies end the back-off and replace the cached
 * per-identifier sources. Only connection errors from usage and reset calls start a back-off. A
 * rule publication takes a new generation and resends after a delay until it is accepted, its
 * attempts run out, or a newer publication starts.
 */
#include "app/coordination/bridge-client/TrafficBridgeClient.h"

#include "app/coordination/bridge-client/TrafficBridgeAvailability.h"
#include "app/coordination/bridge-client/TrafficBridgeReplies.h"
#include "app/platform/main-thread/MainThread.h"
#include "app/platform/settings/Settings.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "shared/bridge/TrafficBridgeCall.h"
#include "shared/records/TrafficDetailQuery.h"
#include "shared/records/TrafficRulePublication.h"

#include <algorithm>
#include <limits>
#include <string_view>

namespace halvern {

namespace selectors = trafficbridge::selectors;
using trafficbridge::CallFailure;
using trafficbridge::CallOutcome;
using trafficbridge::Service;

namespace {

std::optional<std::string> replyText(const CallOutcome& outcome) {
    // Only an xpc data value yields text. A failure, or a value of another type, gives none, and
    // the bytes are copied unchanged into the string.
    const auto* value = std::get_if<xpc::Value>(&outcome);
    const auto* data = value != nullptr ? value->asData() : nullptr;
    if (data == nullptr) {
        return std::nullopt;
    }
    return std::string(data->begin(), data->end());
}

bool replyBoolean(const CallOutcome& outcome) {
    // True only for a boolean value that is true; failures and values of other types count as
    // false.
    const auto* value = std::get_if<xpc::Value>(&outcome);
    return value != nullptr && value->asBoolean().value_or(false);
}

// The connection's own error, when the call's proxy reported one: only that starts the query back-off.
std::optional<std::string> proxyError(const CallOutcome& outcome) {
    // A failure that carries no connection error gives none, so it never starts the back-off.
    const auto* failure = std::get_if<CallFailure>(&outcome);
    if (failure == nullptr || !failure->connectionError) {
        return std::nullopt;
    }
    return failure->connectionError->description;
}

xpc::Value dataValue(const std::string& text) {
    // Inverse of `replyText`: the string's bytes sent as an xpc data value.
    return xpc::Value::data(xpc::Data(text.begin(), text.end()));
}

bool isRepeatedQuery(std::string_view selector) {
    // Only these selectors get a kept connection, and `call` uses one only on the ledger service.
    return selector == selectors::usage || selector == selectors::networkUsage || selector == selectors::liveUsage;
}

// A local failure, on the GUI thread after the caller returns: the empty result (none, or false).
template <typename Result>
void failLater(std::function<void(Result)> completion) {
    // `Result{}` is `std::nullopt` for optional results and `false` for `bool`. Posting it means
    // the completion never runs inside the request that failed.
    app::MainThread::post([completion = std::move(completion)] { completion(Result{}); });
}

// One publication's sendings, while no newer publication has started and attempts remain.
struct Publication {
    // Shared, so each copy of the publication made for a retry points at the same encoded
    // document.
    std::shared_ptr<const std::string> document;
    // Compared with the availability's current generation before every send.
    std::int64_t generation = 0;
    std::function<void(bool)> completion;

    // `completion` may be empty, which is allowed for publications.
    void complete(bool accepted) const {
        if (completion) {
            completion(accepted);
        }
    }
};

} // namespace

// What the calls share. The members below the availability belong to the GUI thread.
struct TrafficBridgeClient::State {
    using Delivery = std::function<void(State& client, CallOutcome outcome)>;

    // `settings` is held by reference, so it must outlive the client.
    State(const app::Settings& settings, OwnerRegistryPublisher publisher)
        : settings(settings), ownerPublisher(std::move(publisher)) {}

    static void call(const std::shared_ptr<State>& self, Service service, const char* selector,
                     std::vector<xpc::Value> arguments, Delivery delivery);
    static void sendRulePublication(const std::shared_ptr<State>& self, Publication publication, int attemptsLeft);

    const app::Settings& settings;
    const OwnerRegistryPublisher ownerPublisher;
    TrafficBridgeAvailability availability;
    // The queries the app repeats (usage every second, live usage, quotas) each keep their connection, so
    // that neither side checks the other anew on every query.
    std::map<std::string, std::unique_ptr<trafficbridge::KeptHelperCall>> keptQueries;

    // Set before validation, so it holds the last identifiers asked for even when that publication
    // was rejected.
    std::vector<std::string> latestPublicationIdentifiers;
    std::optional<Uuid> currentNetworkID;
    // Minus infinity makes the first refresh check for a known identity always pass the interval
    // test.
    double currentNetworkIDUpdatedAt = -std::numeric_limits<double>::infinity();
    std::vector<TrafficSourceUsage> latestTrafficSources;
    std::map<std::string, std::vector<TrafficSourceUsage>> trafficSourcesByIdentifier;
    bool hasLoggedInvalidRetention = false;

    void keepSources(std::vector<TrafficSourceUsage> sources) {
        // Rebuilt from scratch, so identifiers absent from the new reply drop out. Rows are
        // grouped by bundle identifier in reply order; for example, rows for A, B and A give A two
        // rows and B one.
        trafficSourcesByIdentifier.clear();
        for (const auto& row : sources) {
            trafficSourcesByIdentifier[row.bundleIdentifier].push_back(row);
        }
        latestTrafficSources = std::move(sources);
    }

    // A usage reply as read: one that decodes counts as the helper answering, and the owners the extension
    // observed, which it carries, are published.
    std::optional<TrafficBridgeUsageReply> acceptUsageReply(const CallOutcome& outcome) {
        const auto text = replyText(outcome);
        auto reply = text ? decodeUsageReply(*text) : std::nullopt;
        // A reply that fails to decode leaves the back-off as it is and returns none.
        if (reply) {
            availability.noteTrafficQuerySuccess();
            // Owners are published only when the reply carries them and a publisher was given.
            if (reply->ownerRegistry && ownerPublisher) {
                ownerPublisher(*reply->ownerRegistry);
            }
        }
        return reply;
    }

    // The stored retention when it is one the helper keeps; any other is read as the default, and said so
    // once.
    std::int64_t storedRetentionDays() {
        const auto stored = settings.integer("halvern.domainHistory.days");
        // An unset setting reads as the default of 7.
        if (!stored) {
            return 7;
        }
        const auto& allowed = TrafficHistoryPolicy::allowedRetentionDays;
        if (std::find(allowed.begin(), allowed.end(), *stored) != allowed.end()) {
            return *stored;
        }
        // `std::exchange` returns the old flag, so only the first invalid value this client reads
        // is logged.
        if (!std::exchange(hasLoggedInvalidRetention, true)) {
            bridgeClientLog().error("Stored history retention of {} days is not kept by the helper; using 7", *stored);
        }
        return 7;
    }

    TrafficHistoryPolicy currentHistoryPolicy() {
        TrafficHistoryPolicy policy;
        // Domain recording is on when the setting is unset.
        policy.recordsDomains = settings.boolean("halvern.domainHistory.enabled").value_or(true);
        policy.retentionDays = storedRetentionDays();
        // Network fields are filled only when an identity is known. Their validity is counted on
        // the wall clock.
        if (currentNetworkID) {
            policy.networkID = currentNetworkID->text();
            policy.networkValidUntil = dispatch::wallNow() + networkIdentityValidity;
        }
        return policy;
    }
};

// One call whose outcome is delivered on the GUI thread while the client lives. The repeated ledger queries
// go over their kept connection; everything else on a connection of its own.
void TrafficBridgeClient::State::call(const std::shared_ptr<State>& self, Service service, const char* selector,
                                      std::vector<xpc::Value> arguments, Delivery delivery) {
    // This reply may run on any thread. It posts to the GUI thread and delivers only if the client
    // still lives, so a destroyed client drops pending outcomes and never calls their completions.
    trafficbridge::CallReply reply = [weak = std::weak_ptr<State>(self),
                                      delivery = std::move(delivery)](CallOutcome outcome) mutable {
        app::MainThread::post([weak, delivery = std::move(delivery), outcome = std::move(outcome)]() mutable {
            if (const auto client = weak.lock()) {
                delivery(*client, std::move(outcome));
            }
        });
    };
    // Rules calls and non-repeated ledger calls each open a fresh connection with the standard
    // timeout.
    if (service != Service::ledger || !isRepeatedQuery(selector)) {
        trafficbridge::callHelper(service, selector, std::move(arguments), trafficBridgeCallTimeout,
                                  std::move(reply));
        return;
    }
    // `operator[]` adds an empty entry on first use, so each selector's connection is made once
    // and reused after that.
    auto& kept = self->keptQueries[selector];
    if (!kept) {
        // The refresh shows a failure: a helper restarting meanwhile answers the query instead.
        kept = std::make_unique<trafficbridge::KeptHelperCall>(service, selector,
                                                               trafficbridge::WhenConnectionFails::sendAgain);
    }
    kept->call(std::move(arguments), trafficBridgeCallTimeout, std::move(reply));
}

void TrafficBridgeClient::State::sendRulePublication(const std::shared_ptr<State>& self, Publication publication,
                                                     int attemptsLeft) {
    // A newer publication has started, so this one stops and reports `false` later on the GUI
    // thread.
    if (!self->availability.isCurrentPublicationGeneration(publication.generation)) {
        if (publication.completion) {
            failLater(publication.completion);
        }
        return;
    }
    call(self, Service::rules, selectors::publishBlockedRules, {dataValue(*publication.document)},
         [weak = std::weak_ptr<State>(self), publication, attemptsLeft](State&, CallOutcome outcome) {
             if (replyBoolean(outcome)) {
                 publication.complete(true);
                 return;
             }
             // `attemptsLeft` counts resends after this send; for example, `furtherAttempts` of 2
             // allows up to three sends in all.
             if (attemptsLeft <= 0) {
                 bridgeClientLog().error("Traffic helper could not publish access rules");
                 publication.complete(false);
                 return;
             }
             // The delay runs on a utility queue, then hops to the GUI thread, so every resend
             // starts there like the first send. If the client is destroyed meanwhile, nothing is
             // resent and the completion is never called.
             dispatch::Queue::global(dispatch::Priority::utility)
                 .asyncAfter(rulePublicationRetryDelay, [weak, publication, attemptsLeft] {
                     app::MainThread::post([weak, publication, attemptsLeft] {
                         if (const auto client = weak.lock()) {
                             sendRulePublication(client, publication, attemptsLeft - 1);
                         }
                     });
                 });
         });
}

TrafficBridgeClient::TrafficBridgeClient(const app::Settings& settings, OwnerRegistryPublisher publishObservedOwners)
    : state(std::make_shared<State>(settings, std::move(publishObservedOwners))) {}

TrafficBridgeClient::~TrafficBridgeClient() = default;

void TrafficBridgeClient::requestTrafficUsage(double since, double until,
                                              std::function<void(std::optional<TrafficTotalsByIdentifier>)> completion) {
    // While the back-off is in force, the helper is not contacted and the result is none,
    // delivered later.
    if (!state->availability.isTrafficQueryAllowed()) {
        failLater(std::move(completion));
        return;
    }
    State::call(state, Service::ledger, selectors::usage, {xpc::Value::real(since), xpc::Value::real(until)},
                      [completion = std::move(completion)](State& client, CallOutcome outcome) {
                          // A connection error starts the back-off. A reply that only fails to
                          // decode gives none without starting it.
                          if (const auto error = proxyError(outcome)) {
                              client.availability.noteTrafficQueryFailure("usage", *error);
                          }
                          auto reply = client.acceptUsageReply(outcome);
                          if (!reply) {
                              completion(std::nullopt);
                              return;
                          }
                          // The cached sources change only on decoded usage replies.
                          client.keepSources(std::move(reply->sources));
                          completion(std::move(reply->totalsByIdentifier));
                      });
}

void TrafficBridgeClient::requestQuotaUsage(double start, std::optional<Uuid> networkIdentifier,
                                            std::function<void(std::optional<std::int64_t>)> completion) {
    if (!state->availability.isTrafficQueryAllowed()) {
        failLater(std::move(completion));
        return;
    }
    const double now = dispatch::wallNow();
    // With a network identity, the arguments are its text, then start, then now; without one, they
    // are start and now. The end is always the current wall-clock time.
    const auto* selector = networkIdentifier ? selectors::networkUsage : selectors::usage;
    std::vector<xpc::Value> arguments;
    if (networkIdentifier) {
        arguments.push_back(xpc::Value::text(networkIdentifier->text()));
    }
    arguments.push_back(xpc::Value::real(start));
    arguments.push_back(xpc::Value::real(now));
    State::call(state, Service::ledger, selector, std::move(arguments),
                      [completion = std::move(completion)](State& client, CallOutcome outcome) {
                          // Unlike the other usage replies, this one publishes no owners, keeps no
                          // sources, and never starts a back-off.
                          const auto text = replyText(outcome);
                          const auto reply = text ? decodeUsageReply(*text) : std::nullopt;
                          if (!reply) {
                              completion(std::nullopt);
                              return;
                          }
                          client.availability.noteTrafficQuerySuccess();
                          completion(quotaTotal(reply->totalsByIdentifier));
                      });
}

void TrafficBridgeClient::requestLiveUsage(double since, double until,
                                           std::function<void(std::optional<TrafficBridgeUsageReply>)> completion) {
    if (!state->availability.isTrafficQueryAllowed()) {
        failLater(std::move(completion));
        return;
    }
    State::call(state, Service::ledger, selectors::liveUsage, {xpc::Value::real(since), xpc::Value::real(until)},
                      [completion = std::move(completion)](State& client, CallOutcome outcome) {
                          // Live query failures are only logged at debug level and never start a
                          // back-off.
                          if (const auto error = proxyError(outcome)) {
                              bridgeClientLog().debug("Live traffic query failed: {}", *error);
                          }
                          completion(client.acceptUsageReply(outcome));
                      });
}

void TrafficBridgeClient::requestTrafficDetails(std::vector<std::string> identifiers, bool excludesInitialMinute,
                                                double since,
                                                std::function<void(std::optional<TrafficDetailsReply>)> completion) {
    if (!state->availability.isTrafficQueryAllowed()) {
        // Unlike the other requests, this one calls its completion synchronously on its early
        // failures.
        completion(std::nullopt);
        return;
    }
    // Encoding can fail, which ends the request with none.
    const auto query = json::encode(TrafficDetailQuery{std::move(identifiers), excludesInitialMinute});
    if (!query) {
        completion(std::nullopt);
        return;
    }
    // Decoded on the reply's thread: a details reply can be large.
    trafficbridge::callHelper(
        Service::ledger, selectors::trafficDetails,
        {dataValue(*query), xpc::Value::real(since), xpc::Value::real(dispatch::wallNow())},
        trafficBridgeCallTimeout, [weak = std::weak_ptr<State>(state), completion](CallOutcome outcome) {
            const auto text = replyText(outcome);
            auto reply = text ? decodeDetailsReply(*text) : std::nullopt;
            app::MainThread::post([weak, completion, reply = std::move(reply)]() mutable {
                // The result is dropped when the client is gone.
                if (weak.lock()) {
                    completion(std::move(reply));
                }
            });
        });
}

void TrafficBridgeClient::resetTrafficLedger(std::function<void(bool)> completion) {
    if (!state->availability.isTrafficQueryAllowed()) {
        failLater(std::move(completion));
        return;
    }
    State::call(state, Service::ledger, selectors::resetLedger, {},
                      [completion = std::move(completion)](State& client, CallOutcome outcome) {
                          if (const auto error = proxyError(outcome)) {
                              client.availability.noteTrafficQueryFailure("reset", *error);
                          }
                          // Only a reply of `true` counts as a reset and ends the back-off.
                          const bool reset = replyBoolean(outcome);
                          if (reset) {
                              client.availability.noteTrafficQuerySuccess();
                          }
                          completion(reset);
                      });
}

void TrafficBridgeClient::sendClearDomainHistory(std::function<void(bool)> completion) {
    // Neither checks nor affects the back-off.
    State::call(state, Service::rules, selectors::clearDomainHistory, {},
                      [completion = std::move(completion)](State&, CallOutcome outcome) {
                          completion(replyBoolean(outcome));
                      });
}

void TrafficBridgeClient::publishBlockedIdentifiers(std::vector<std::string> identifiers,
                                                    std::function<void(bool)> completion, int furtherAttempts) {
    state->latestPublicationIdentifiers = identifiers;
    const auto policy = state->currentHistoryPolicy();
    // An invalid policy fails synchronously before any generation is taken, so an older pending
    // publication stays current.
    if (!policy.isValid()) {
        if (completion) {
            completion(false);
        }
        return;
    }
    auto document = json::encode(TrafficRulePublication{std::move(identifiers), policy});
    // An encoding failure or an oversized document is rejected the same way.
    if (!document || document->size() > maximumRulePublicationBytes) {
        if (completion) {
            completion(false);
        }
        return;
    }
    Publication publication{std::make_shared<const std::string>(std::move(*document)),
                            state->availability.nextPublicationGeneration(), std::move(completion)};
    // A negative count is clamped to zero, which allows a single send.
    State::sendRulePublication(state, std::move(publication), std::max(furtherAttempts, 0));
}

bool TrafficBridgeClient::updateCurrentNetworkID(std::optional<Uuid> networkIdentifier, double now) {
    // With the same identity, an absent one never refreshes. A present one refreshes only once
    // `networkIdentityRefreshInterval` has passed since its last update; for example, an update at
    // t and a call at t plus half the interval returns false.
    if (networkIdentifier == state->currentNetworkID) {
        if (!networkIdentifier || now - state->currentNetworkIDUpdatedAt < networkIdentityRefreshInterval) {
            return false;
        }
        state->currentNetworkIDUpdatedAt = now;
        return true;
    }
    // Any change, including to none, is stored and reported as `true`.
    state->currentNetworkID = networkIdentifier;
    state->currentNetworkIDUpdatedAt = now;
    return true;
}

std::string TrafficBridgeClient::trafficSourceRows(const std::string& identifier,
                                                  const TrafficTotalsByIdentifier& leftOut) const {
    // Reads the map cached from the last decoded usage reply.
    return sourceSummary(identifier, state->trafficSourcesByIdentifier, leftOut);
}

const std::vector<std::string>& TrafficBridgeClient::latestPublicationIdentifiers() const {
    // The returned reference stays valid while the client lives, but its contents change on the
    // next publication.
    return state->latestPublicationIdentifiers;
}

const std::vector<TrafficSourceUsage>& TrafficBridgeClient::latestTrafficSources() const {
    return state->latestTrafficSources;
}

std::optional<Uuid> TrafficBridgeClient::currentNetworkID() const {
    return state->currentNetworkID;
}

} // namespace halvern
