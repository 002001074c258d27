/*
 * Drives one inspector page through a chain of refresh passes and two history operations. Each
 * pass hops through the global queue back to the GUI thread and sends one details request tagged
 * with a RequestContext. A reply is taken only if its generation, period and session start still
 * match the current ones. applyDetails turns it into rows and emits only the signals for the parts
 * that changed. A history policy change is written to the settings, goes out with the
 * coordinator's next rule publication, and the previous keys are put back if the helper refuses
 * it. Both history operations end the request epoch when they finish.
 */
#include "app/inspector/model/TrafficInspectorModel.h"

#include "app/localization/L10n.h"
#include "app/platform/main-thread/MainThread.h"
#include "app/platform/settings/Settings.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"

#include <QPointer>

#include <utility>

namespace halvern {
namespace {

// Raw values of the two history keys; an absent one means the key was unset, so restoring removes
// it rather than writing a default.
struct StoredValues {
    std::optional<defaults::Value> enabled;
    std::optional<defaults::Value> days;
};

StoredValues readStoredHistorySettings(const app::Settings& store) {
    return {store.object(TrafficInspectorModel::historyEnabledKey), store.object(TrafficInspectorModel::historyDaysKey)};
}

// Writes the saved value back, or removes the key when nothing was stored, returning the store to
// its earlier state.
void putBack(app::Settings& store, const std::optional<defaults::Value>& value, const char* key) {
    value ? store.set(key, *value) : store.remove(key);
}

// Puts back what the keys held before a change that did not come into force, so that no later
// publication carries it.
void restoreStoredHistorySettings(app::Settings& store, const StoredValues& values) {
    putBack(store, values.enabled, TrafficInspectorModel::historyEnabledKey);
    putBack(store, values.days, TrafficInspectorModel::historyDaysKey);
}

} // namespace

TrafficInspectorModel::TrafficInspectorModel(TrafficInspectorServices services, QObject* parent)
    : QObject(parent), services(std::move(services)) {
    // Gives the page a sampling time before the first accepted reply.
    details_.sampledAt = dispatch::wallNow();
}

TrafficInspectorModel::~TrafficInspectorModel() = default;

void TrafficInspectorModel::startRefreshing(const MonitoredApplication& application) {
    refreshing = true;
    // Moving the cycle on leaves any wake-up scheduled by an earlier start unable to run a pass.
    const auto cycle = ++refreshCycle;
    refreshedApplication = application;
    // The new epoch makes a reply still due for the previous application count for nothing, and it
    // frees the pass below to ask at once.
    beginLoading();
    refreshOnce(refreshedApplication);
    scheduleNextPass(cycle);
}

void TrafficInspectorModel::stopRefreshing() {
    refreshing = false;
    ++refreshCycle;
}

void TrafficInspectorModel::scheduleNextPass(std::uint64_t cycle) {
    dispatch::Queue::global(dispatch::Priority::userInitiated)
        .asyncAfter(refreshInterval, app::MainThread::bind(this, [this, cycle] {
                        // A wake-up from an ended cycle stops the chain here. For example, start
                        // gives cycle 3 and stop moves it to 4, so the cycle-3 wake-up sees 3 != 4
                        // and schedules nothing more.
                        if (!refreshing || cycle != refreshCycle) {
                            return;
                        }
                        refreshOnce(refreshedApplication);
                        scheduleNextPass(cycle);
                    }));
}

void TrafficInspectorModel::beginLoading() {
    ++requestGeneration_;
    // The outstanding reply belongs to the old epoch and will be dropped, so nothing waits for it.
    requestInProgress_ = false;
    operationError_.reset();
    setLoading(true, false);
    Q_EMIT historyChanged();
}

// Like beginLoading but without entering the loading state. A reply asked for before a history
// operation, which may carry the old policy or destinations, is then discarded.
void TrafficInspectorModel::endRequestEpoch() {
    ++requestGeneration_;
    requestInProgress_ = false;
}

void TrafficInspectorModel::setLoading(bool loading, bool available) {
    // Emits only on a real change.
    if (loading == isLoading_ && available == isAvailable_) {
        return;
    }
    isLoading_ = loading;
    isAvailable_ = available;
    Q_EMIT loadingChanged();
}

void TrafficInspectorModel::refreshOnce(const MonitoredApplication& application) {
    // A policy change that was waiting for the coordinator's first publication is retried at the
    // start of each pass.
    if (pendingPolicyAwaitsPublication) {
        publishPendingHistoryPolicy();
    }
    if (requestInProgress_ || isBusy() || !services.coordinatorExists() ||
        services.isTrafficPresentationUpdatesSuspended()) {
        return;
    }
    // Set before the call because the completion may run before requestTrafficDetails returns.
    requestInProgress_ = true;
    // Captures the request's epoch, period, application and scope, which handleDetailsReply
    // compares with the current values.
    RequestContext context{requestGeneration_, services.period(), application,
                           services.trafficDetailScope(application.id)};
    auto identifiers = context.scope.identifiers;
    const bool excludesInitialMinute = context.scope.excludesInitialMinute;
    const double since = context.scope.since;
    services.requestTrafficDetails(
        std::move(identifiers), excludesInitialMinute, since,
        [model = QPointer<TrafficInspectorModel>(this), context](std::optional<TrafficDetailsReply> reply) {
            if (model) {
                model->handleDetailsReply(std::move(reply), context);
            }
        });
}

void TrafficInspectorModel::handleDetailsReply(std::optional<TrafficDetailsReply> reply,
                                               const RequestContext& context) {
    // A stale reply leaves requestInProgress_ alone, since the flag belongs to a newer request.
    if (context.generation != requestGeneration_) {
        return;
    }
    // Every accepted-epoch reply, even one dropped below, lets the next pass ask.
    requestInProgress_ = false;
    if (!services.coordinatorExists() || services.isTrafficPresentationUpdatesSuspended() ||
        services.period() != context.period) {
        return;
    }
    // In the session period a new traffic session moves the scope's start, and a reply counted
    // from the old start is dropped.
    if (context.period == TrafficPeriod::session &&
        services.trafficDetailScope(context.application.id).since != context.scope.since) {
        return;
    }
    if (!reply) {
        setLoading(false, false);
        return;
    }
    setLoading(false, true);
    applyDetails(*reply, context.application, context.scope.activationBaseline);
}

void TrafficInspectorModel::applyDetails(const TrafficDetailsReply& reply, const MonitoredApplication& application,
                                         const std::map<std::string, TrafficDetailTotals>& baseline) {
    auto details = inspectorDetails(reply, application, baseline);
    const bool samePolicy = details.policy == details_.policy;
    const double sampledAt = details.sampledAt;
    // Copying the current sampling time into the new rows keeps it out of the comparison. A reply
    // that differs only in sampling time then emits just sampledAtChanged.
    details.sampledAt = details_.sampledAt;
    const bool sameRows = details == details_;
    details_ = std::move(details);
    details_.sampledAt = sampledAt;
    if (!sameRows) {
        Q_EMIT detailsChanged();
    }
    Q_EMIT sampledAtChanged();
    if (!samePolicy) {
        Q_EMIT historyChanged();
    }
}

void TrafficInspectorModel::applyHistoryPolicy(bool recordsDomains, std::int64_t retentionDays) {
    TrafficHistoryPolicy policy;
    policy.recordsDomains = recordsDomains;
    policy.retentionDays = retentionDays;
    // An invalid retention or a running operation makes the call do nothing.
    if (!policy.isValid() || isBusy()) {
        return;
    }
    // A pending policy makes isBusy true, which pauses the passes and blocks other operations
    // until finishHistoryPolicy runs.
    pendingHistoryPolicy_ = policy;
    operationError_.reset();
    operationMessage_.reset();
    Q_EMIT historyChanged();
    publishPendingHistoryPolicy();
}

bool TrafficInspectorModel::publishPendingHistoryPolicy() {
    if (!pendingHistoryPolicy_) {
        pendingPolicyAwaitsPublication = false;
        return true;
    }
    // The change goes out with the coordinator's own publication of its current list, never with a list
    // of its own: before the coordinator has published in this run, the only list known here would be
    // empty and would lift every block. Until then the change waits.
    if (!services.hasPublishedRules()) {
        pendingPolicyAwaitsPublication = true;
        return false;
    }
    pendingPolicyAwaitsPublication = false;
    const auto policy = *pendingHistoryPolicy_;
    auto* store = services.settings;
    // Read before writing, so a refusal can restore these values.
    const auto replaced = readStoredHistorySettings(*store);
    // Written before republishing, because republishRules reads the policy from these settings.
    store->set(historyEnabledKey, policy.recordsDomains);
    store->set(historyDaysKey, policy.retentionDays);
    auto completion = [model = QPointer<TrafficInspectorModel>(this), store, replaced, policy](bool accepted) {
        // Also when the page has gone: a change the helper refused must not ride along with a later
        // publication of the coordinator.
        if (!accepted) {
            restoreStoredHistorySettings(*store, replaced);
        }
        if (model) {
            model->finishHistoryPolicy(accepted, policy);
        }
    };
    services.republishRules(completion);
    return true;
}

void TrafficInspectorModel::finishHistoryPolicy(bool success, const TrafficHistoryPolicy& applied) {
    pendingHistoryPolicy_.reset();
    // Pending is cleared on both outcomes so the page leaves the busy state, and the new epoch
    // drops replies asked for under the old policy.
    endRequestEpoch();
    if (success) {
        details_.policy = applied;
        // When recording is turned off, the shown destinations go at once rather than with the
        // next reply.
        if (!applied.recordsDomains) {
            details_.destinations.clear();
        }
        operationMessage_ = L10n::text("Настройки истории применены.");
        Q_EMIT detailsChanged();
    } else {
        operationError_ =
            L10n::text("Не удалось подтвердить применение. Показаны последние настройки службы; попробуйте ещё раз.");
    }
    Q_EMIT historyChanged();
}

void TrafficInspectorModel::clearDomainHistory() {
    if (isBusy()) {
        return;
    }
    // Makes isBusy true, so passes and a policy change wait until the clear completes.
    isClearingHistory_ = true;
    operationError_.reset();
    operationMessage_.reset();
    Q_EMIT historyChanged();
    services.sendClearDomainHistory([model = QPointer<TrafficInspectorModel>(this)](bool cleared) {
        if (model) {
            model->finishDomainHistoryClear(cleared);
        }
    });
}

void TrafficInspectorModel::finishDomainHistoryClear(bool success) {
    isClearingHistory_ = false;
    // A reply asked for before the clear, still holding destinations, is discarded.
    endRequestEpoch();
    if (success) {
        details_.destinations.clear();
        operationMessage_ = L10n::text("История имён серверов очищена.");
        Q_EMIT detailsChanged();
    } else {
        operationError_ = L10n::text("Не удалось подтвердить очистку. Проверьте историю и попробуйте ещё раз.");
    }
    Q_EMIT historyChanged();
}

} // namespace halvern
