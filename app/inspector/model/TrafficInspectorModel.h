#pragma once

#include "app/catalogue/MonitoredApplication.h"
#include "app/inspector/model/InspectorRows.h"
#include "app/inspector/model/TrafficInspectorServices.h"

#include <QObject>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvern {

// The state behind one shown inspector page: asks the helper for the application's details every
// 2 seconds while refreshing, accepts a reply only while it belongs to the current request epoch,
// period and traffic session, and carries the connection-history operations. GUI thread only, like
// every completion that reaches it.
class TrafficInspectorModel : public QObject {
    Q_OBJECT

public:
    static constexpr double refreshInterval = 2.0;
    static constexpr const char* historyEnabledKey = "halvern.domainHistory.enabled";
    static constexpr const char* historyDaysKey = "halvern.domainHistory.days";

    explicit TrafficInspectorModel(TrafficInspectorServices services, QObject* parent = nullptr);
    ~TrafficInspectorModel() override;

    // Published state; loadingChanged, detailsChanged, sampledAtChanged and historyChanged say which
    // part changed (a reply that brings nothing new but its sampling time changes only that).
    bool isLoading() const { return isLoading_; }
    bool isAvailable() const { return isAvailable_; }
    // Why the helper refuses this app, when it does: what stands in for the details it did not give.
    std::optional<std::string> refusalWarning() const {
        return services.refusalWarning ? services.refusalWarning() : std::nullopt;
    }
    const TrafficDetailTotals& totals() const { return details_.totals; }
    const TrafficDetailTotals& live() const { return details_.live; }
    const std::vector<InspectorSource>& sources() const { return details_.sources; }
    const std::vector<InspectorDestination>& destinations() const { return details_.destinations; }
    const std::vector<InspectorProcess>& processes() const { return details_.processes; }
    const std::map<TrafficNetworkScope, TrafficDetailTotals>& scopes() const { return details_.scopes; }
    const TrafficDetailTotals& uncoveredConnections() const { return details_.uncoveredConnections; }
    // Seconds since 1970 of the helper's last accepted sample (the model's making before the first).
    double sampledAt() const { return details_.sampledAt; }
    const TrafficHistoryPolicy& policy() const { return details_.policy; }
    const std::optional<std::string>& operationError() const { return operationError_; }
    const std::optional<std::string>& operationMessage() const { return operationMessage_; }
    const std::optional<TrafficHistoryPolicy>& pendingHistoryPolicy() const { return pendingHistoryPolicy_; }
    bool isClearingHistory() const { return isClearingHistory_; }
    bool isBusy() const { return pendingHistoryPolicy_.has_value() || isClearingHistory_; }

    // Plain state.
    bool requestInProgress() const { return requestInProgress_; }
    std::int64_t requestGeneration() const { return requestGeneration_; }

    // The refresh cycle for the application: a new request epoch in the loading state, a pass at once
    // and one every refreshInterval seconds (on the monotonic clock the queues read) after the previous
    // pass, until stopRefreshing or another start. A start replaces the running cycle.
    void startRefreshing(const MonitoredApplication& application);
    void stopRefreshing();
    bool isRefreshing() const { return refreshing; }

    // A new request epoch: a reply asked for earlier changes nothing; the next pass may ask at once.
    void beginLoading();
    // One pass: asks for the details unless a query is outstanding, a history operation is under way
    // or the panel is hidden.
    void refreshOnce(const MonitoredApplication& application);

    // The connection-history operations; ignored while busy (and a retention other than 1, 7, 30).
    void applyHistoryPolicy(bool recordsDomains, std::int64_t retentionDays);
    void clearDomainHistory();

Q_SIGNALS:
    void loadingChanged();
    void detailsChanged();
    void sampledAtChanged();
    void historyChanged();

private:
    struct RequestContext {
        std::int64_t generation = 0;
        TrafficPeriod period = TrafficPeriod::today;
        MonitoredApplication application;
        FirewallCoordinator::TrafficDetailScope scope;
    };
    // What the stored history settings held before a change, to put back when the helper refuses it.
    struct StoredHistorySettings {
        std::optional<bool> enabled;
        std::optional<std::int64_t> days;
    };

    void handleDetailsReply(std::optional<TrafficDetailsReply> reply, const RequestContext& context);
    void applyDetails(const TrafficDetailsReply& reply, const MonitoredApplication& application,
                      const std::map<std::string, TrafficDetailTotals>& baseline);
    void scheduleNextPass(std::uint64_t cycle);
    // Sends the pending policy once the coordinator has published in this run; false while it waits.
    bool publishPendingHistoryPolicy();
    void finishHistoryPolicy(bool success, const TrafficHistoryPolicy& applied);
    void finishDomainHistoryClear(bool success);
    void endRequestEpoch();
    void setLoading(bool loading, bool available);

    const TrafficInspectorServices services;

    // All below: GUI thread.
    bool isLoading_ = true;
    bool isAvailable_ = false;
    InspectorDetails details_;
    std::optional<std::string> operationError_;
    std::optional<TrafficHistoryPolicy> pendingHistoryPolicy_;
    bool isClearingHistory_ = false;
    std::optional<std::string> operationMessage_;
    bool requestInProgress_ = false;
    std::int64_t requestGeneration_ = 0;

    // The settings the pending change replaced; set while it waits for or runs its publication.
    std::optional<StoredHistorySettings> replacedHistorySettings;
    bool pendingPolicyAwaitsPublication = false;
    // The running refresh cycle; a number that each start and stop moves on, so that a wake-up of an
    // ended cycle runs no pass.
    bool refreshing = false;
    std::uint64_t refreshCycle = 0;
    MonitoredApplication refreshedApplication;
};

} // namespace halvern
