#pragma once

#include "platform/netfilter/Flow.h"
#include "platform/netfilter/Report.h"
#include "platform/netfilter/Settings.h"
#include "platform/netfilter/Verdict.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvern::netfilter {

// A failure the system reports to a provider, or a provider to the system.
struct FilterError {
    std::string localizedDescription;
};

// What a call that needs a running filter gets while none runs.
inline FilterError notRunningError() {
    return FilterError{"The filter is not running"};
}

// Why the system stops a filter.
enum class StopReason {
    none = 0,
    userInitiated = 1,
    providerFailed = 2,
    providerDisabled = 5,
    configurationDisabled = 9,
    configurationRemoved = 10,
};

using ErrorCompletion = std::function<void(std::optional<FilterError>)>;

// The system side of a running filter: what a provider may ask of it. Calls may come from any thread.
class FilterSystem {
public:
    virtual ~FilterSystem() = default;
    virtual void applySettings(std::optional<FilterSettings> settings, ErrorCompletion completion) = 0;
    virtual void resumeFlow(const FlowRef& flow, const NewFlowVerdict& verdict) = 0;
    virtual void updateFlow(const FlowRef& flow, const DataVerdict& verdict, TrafficDirection direction) = 0;
    // The provider's rules changed: a verdict it gave a process's earlier flow may not hold for the next one.
    virtual void rulesChanged() {}
};

// The base of a content-filter data provider. The system (a filter host) calls the entry points on threads
// of its choice, possibly several at once; the provider answers through the calls back into the system.
class FilterDataProvider {
public:
    virtual ~FilterDataProvider() = default;

    // Entry points.
    virtual void startFilter(ErrorCompletion completionHandler) = 0;
    virtual void stopFilter(StopReason reason, std::function<void()> completionHandler) = 0;
    virtual NewFlowVerdict handleNewFlow(const FlowRef& flow) = 0;
    virtual void handleReport(const Report& report) {}
    // A process has just started a program: the tokens and the executable its flows will carry, so that its
    // identity can be looked up before its first flow comes. Must not block.
    virtual void processStarted(const std::optional<std::vector<std::uint8_t>>& applicationToken,
                                const std::optional<std::vector<std::uint8_t>>& processToken,
                                const std::optional<codesign::ExecutableFile>& processExecutable) {}

    // Calls back into the system. Without a system (not run by a host) the settings fail and the verdict
    // calls do nothing.
    void applySettings(std::optional<FilterSettings> settings, ErrorCompletion completionHandler);
    void resumeFlow(const FlowRef& flow, const NewFlowVerdict& verdict);
    void updateFlow(const FlowRef& flow, const DataVerdict& verdict, TrafficDirection direction);
    // Tells the system that the rules behind the provider's verdicts changed.
    void rulesChanged();

    // Set by the host that runs this provider.
    void attachSystem(std::weak_ptr<FilterSystem> system);

private:
    std::shared_ptr<FilterSystem> currentSystem() const;

    mutable std::mutex mutex;
    std::weak_ptr<FilterSystem> system; // behind mutex
};

} // namespace halvern::netfilter
