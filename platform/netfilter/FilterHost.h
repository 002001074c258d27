#pragma once

#include "platform/dispatch/Queue.h"
#include "platform/netfilter/FilterDataProvider.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace halvern::netfilter {

// A verdict that a provider gave a flow after its first one.
struct VerdictChange {
    enum class Kind { resume, update };

    Uuid flow;
    Kind kind = Kind::resume;
    bool drop = false;

    friend bool operator==(const VerdictChange&, const VerdictChange&) = default;
};

std::string_view toText(VerdictChange::Kind kind);

// The system side of a content filter: it owns one provider, starts and stops it, hands it the flows and
// reports of a driver and keeps the verdicts. Tests drive it directly; the extension's own host drives it
// from its control socket.
//
// What the host guarantees, as the system does:
// - it hands a provider flows only while the provider runs and its settings send them to it;
// - every flow that got a verdict asking for reports gets exactly one flow-closed report, with its final
//   cumulative counts: when the driver closes it, or when a verdict drops it (dropped flows included);
// - statistics reports reach the provider at most at the flow's report frequency (medium: one a second),
//   always with the latest counts the driver gave;
// - a flow held by a pause verdict longer than 10 s is dropped.
// Reports are handed to the provider one at a time, in order, on the host's queue; the host never holds its
// lock while it calls the provider.
class FilterHost : public FilterSystem, public std::enable_shared_from_this<FilterHost> {
public:
    using ProviderFactory = std::function<std::shared_ptr<FilterDataProvider>()>;

    static constexpr double pauseLimit = 10.0;           // seconds a flow may stay paused
    static constexpr std::size_t eventCapacity = 65'536; // verdict changes kept for the driver

    static std::shared_ptr<FilterHost> create(ProviderFactory factory);

    // Starts the provider unless it runs or is starting; the first start makes it with the factory.
    void startFilter();
    // Stops a running or starting provider; the host forgets its flows, once the provider has been handed the
    // latest counts of each that it has not seen (whatever the flow's report frequency). `stopped` runs once
    // the provider has finished stopping (its completion handler: this stop's, or that of a stop under way
    // when the filter was stopped already; at once when none is), on the thread that finishes it.
    void stopFilter(StopReason reason, std::function<void()> stopped = {});
    bool isRunning() const;

    // The driver's side. A new flow gets the provider's verdict, or an allow verdict without reports when the
    // filter does not see it.
    NewFlowVerdict newFlow(FlowRef flow);
    // A process has just started a program (see FilterDataProvider::processStarted); told to the provider
    // while it filters.
    void processStarted(const std::optional<std::vector<std::uint8_t>>& applicationToken,
                        const std::optional<std::vector<std::uint8_t>>& processToken,
                        const std::optional<codesign::ExecutableFile>& processExecutable);
    // Cumulative counts of a flow; `flowClosed` ends it. Reports of flows the host does not hold are ignored.
    void report(const Uuid& flow, ReportEvent event, std::int64_t bytesIn, std::int64_t bytesOut);
    // The verdict changes since the last call, oldest first.
    std::vector<VerdictChange> takeEvents();
    // Flows that are open or paused.
    std::size_t flowCount() const;
    std::optional<FilterSettings> currentSettings() const;
    // How many times the provider said its rules changed, or stopped; a driver that keeps verdicts of its own
    // drops them when this moves.
    std::uint64_t rulesGeneration() const { return rulesChanges.load(); }
    // Called, under the host's lock, each time a verdict change is recorded or the rules change, so that a
    // driver waiting in the kernel can be woken instead of polling. It must not call back into the host.
    void setVerdictChangeObserver(std::function<void()> observer);
    // Returns once every report the host has decided to hand over has been handed over.
    void waitForReports() const;

    // FilterSystem.
    void applySettings(std::optional<FilterSettings> settings, ErrorCompletion completion) override;
    void resumeFlow(const FlowRef& flow, const NewFlowVerdict& verdict) override;
    void updateFlow(const FlowRef& flow, const DataVerdict& verdict, TrafficDirection direction) override;
    void rulesChanged() override;

    explicit FilterHost(ProviderFactory factory);

private:
    enum class Phase { stopped, starting, running };

    // A verdict call after the first verdict: a resume or an update.
    struct VerdictCall {
        bool isResume = true;
        NewFlowVerdict resume;
        DataVerdict update;
    };

    struct Entry {
        FlowRef flow;
        enum class State { deciding, open, paused } state = State::deciding;
        bool shouldReport = false;
        ReportFrequency frequency = ReportFrequency::none;
        std::int64_t bytesIn = 0;
        std::int64_t bytesOut = 0;
        bool driverClosed = false;
        bool statisticsOwed = false;      // the counts grew since the provider last saw them
        bool statisticsScheduled = false; // a deferred statistics report is waiting
        double lastStatistics = -1e300;   // uptime of the last statistics report handed over
        std::uint64_t pauseSerial = 0;
        std::vector<VerdictCall> early; // calls that came while the first verdict was being made
    };
    using Entries = std::unordered_map<Uuid, Entry>;

    std::optional<Report> applyFirstVerdictLocked(Entries::iterator it, const NewFlowVerdict& verdict);
    std::optional<Report> applyResumeLocked(Entries::iterator it, const NewFlowVerdict& verdict);
    std::optional<Report> applyUpdateLocked(Entries::iterator it, const DataVerdict& verdict);
    std::optional<Report> applyLocked(Entries::iterator it, const VerdictCall& call);
    void receiveVerdictCall(const FlowRef& flow, VerdictCall call);
    std::optional<Report> finishLocked(Entries::iterator it);
    std::optional<Report> statisticsLocked(Entries::iterator it);
    void schedulePauseLimitLocked(Entry& entry);
    template <typename Work>
    void laterLocked(double delay, const Entry& entry, Work work);
    void recordLocked(const Uuid& flow, VerdictChange::Kind kind, bool drop);
    void handOver(std::optional<Report> report);
    void providerStopped();
    std::shared_ptr<FilterDataProvider> providerLocked();

    const ProviderFactory factory;
    const dispatch::Queue queue; // hands reports to the provider; runs the host's timed work

    mutable std::mutex mutex;
    std::shared_ptr<FilterDataProvider> provider; // behind mutex
    Phase phase = Phase::stopped;                 // behind mutex
    std::uint64_t generation = 0;                 // behind mutex; renewed at each start and stop
    std::optional<FilterSettings> settings;       // behind mutex
    Entries flows;                                // behind mutex
    std::deque<VerdictChange> events;             // behind mutex
    std::uint64_t nextPauseSerial = 1;            // behind mutex
    std::function<void()> verdictChangeObserver;  // behind mutex
    std::size_t stopsUnderway = 0;                // behind mutex: the provider's stops not finished yet
    std::vector<std::function<void()>> stopWaiters; // behind mutex: run once none is
    std::atomic<std::uint64_t> rulesChanges{0};
};

} // namespace halvern::netfilter
