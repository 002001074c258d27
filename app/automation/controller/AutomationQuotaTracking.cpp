#include "app/automation/controller/AutomationController.h"

#include "app/automation/decision/AutomationQuotaState.h"
#include "app/localization/L10n.h"
#include "app/platform/main-thread/MainThread.h"
#include "platform/dispatch/Clock.h"

#include <algorithm>

namespace halvern {

namespace {

// Usage is asked for at most this often, and only once the previous answer was taken.
constexpr double usageRequestInterval = 5.0;

} // namespace

void AutomationController::stopQuotaTracking() {
    liftAutomationPause();
    setQuotaState(AutomationQuotaState::none);
    setQuotaUsed(std::nullopt);
    usageKey.reset();
    requestKey.reset();
}

void AutomationController::quotaStep(double now, AutomationControl control) {
    if (control != AutomationControl::enable || !currentSelectedProfile || !currentSelectedProfile->quota) {
        stopQuotaTracking();
        return;
    }
    const AutomationQuota quota = *currentSelectedProfile->quota;
    if (quota.networkID && quota.networkID != currentNetwork.savedNetworkID) {
        stopQuotaTracking();
        setStatus(L10n::text("Лимит действует только в выбранной сохранённой сети"));
        return;
    }
    const UsageKey key{quota.cycle, halvern::start(quota.cycle, now, calendar()), quota.networkID};
    if (!usageKey || !(*usageKey == key)) {
        // A new period: nothing is counted yet and a pause of the previous one ends.
        usageKey = key;
        setQuotaUsed(std::nullopt);
        setQuotaState(AutomationQuotaState::none);
        usageUnavailable = false;
        requestKey.reset();
        lastUsageRequest = -std::numeric_limits<double>::infinity();
        liftAutomationPause();
    }
    if (currentQuotaUsed) {
        const auto state = quotaStateOf(*currentQuotaUsed, quota.bytes);
        setQuotaState(state);
        const bool reached = state == AutomationQuotaState::reached;
        if (coordinator && reached != coordinator->automationPausesAllTraffic()) {
            coordinator->setAutomationPausesAllTraffic(reached);
            coordinator->setHasPublishedBlockedIdentifiers(false);
            coordinator->publishRules();
        }
        if (state == AutomationQuotaState::reached) {
            setStatus(L10n::text("Лимит достигнут: трафик на паузе"));
        } else if (state == AutomationQuotaState::warning) {
            setStatus(L10n::text("Использовано не менее 90% лимита"));
        }
    }
    if (usageUnavailable) {
        setStatus(L10n::text("Учёт временно недоступен; последнее ограничение сохранено"));
    }
    if (!requestKey && now - lastUsageRequest >= usageRequestInterval) {
        const Uuid request = Uuid::random();
        requestKey = request;
        lastUsageRequest = now;
        if (!platform.helper.requestQuotaUsage) {
            return; // nothing to ask: the request stays outstanding, so nothing is counted
        }
        auto reply = app::MainThread::bind(this, [this, request, key](std::optional<std::int64_t> bytes) {
            handleUsageReply(request, key, bytes);
        });
        platform.helper.requestQuotaUsage(key.start, key.networkID,
                                 [reply](std::optional<std::int64_t> bytes) mutable { reply(bytes); });
    }
}

void AutomationController::handleUsageReply(const Uuid& request, const UsageKey& key, std::optional<std::int64_t> bytes) {
    if (requestKey != request || !usageKey || !(*usageKey == key)) {
        return; // an older request, an older period, or sent before a stop
    }
    requestKey.reset();
    usageUnavailable = !bytes;
    if (bytes) {
        // Within a period the count never goes down, so a late smaller answer cannot lift a pause.
        setQuotaUsed(std::max(*bytes, currentQuotaUsed.value_or(0)));
    }
    evaluate(dispatch::wallNow());
}

} // namespace halvern
