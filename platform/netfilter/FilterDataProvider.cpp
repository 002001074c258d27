/*
 * Forwards a provider's calls back to the host it is attached to. The host is held weakly behind a
 * mutex. Each call turns it into a shared_ptr for that call only, so the host may go away at any
 * time. A call made then is dropped, except applySettings, which reports notRunningError to its
 * completion.
 */
#include "platform/netfilter/FilterDataProvider.h"

namespace halvern::netfilter {

void FilterDataProvider::attachSystem(std::weak_ptr<FilterSystem> newSystem) {
    std::lock_guard lock(mutex);
    system = std::move(newSystem);
}

std::shared_ptr<FilterSystem> FilterDataProvider::currentSystem() const {
    std::lock_guard lock(mutex);
    // Only the lookup is under the mutex; the returned pointer keeps the host alive while the call
    // runs, with the provider's mutex already released.
    return system.lock();
}

void FilterDataProvider::applySettings(std::optional<FilterSettings> settings,
                                       ErrorCompletion completionHandler) {
    if (const auto host = currentSystem()) {
        host->applySettings(std::move(settings), std::move(completionHandler));
        return;
    }
    if (completionHandler) {
        completionHandler(notRunningError());
    }
}

void FilterDataProvider::resumeFlow(const FlowRef& flow, const NewFlowVerdict& verdict) {
    if (const auto host = currentSystem()) {
        host->resumeFlow(flow, verdict);
    }
}

void FilterDataProvider::updateFlow(const FlowRef& flow, const DataVerdict& verdict,
                                    TrafficDirection direction) {
    if (const auto host = currentSystem()) {
        host->updateFlow(flow, verdict, direction);
    }
}

void FilterDataProvider::rulesChanged() {
    if (const auto host = currentSystem()) {
        host->rulesChanged();
    }
}

} // namespace halvern::netfilter
