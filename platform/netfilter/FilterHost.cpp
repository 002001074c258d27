/*
 * Runs one content-filter provider for a driver: it starts and stops it, admits flows, keeps their
 * verdicts, times statistics reports and pause limits, and hands reports to the provider on the
 * host's queue. All state sits behind one mutex. Each method copies what it needs under the lock,
 * releases it, then calls the provider. Callbacks and timers check that the generation and the
 * flow entry are still current before acting. A flow's entry goes from deciding to open or paused,
 * and finishLocked erases it and makes its flow-closed report. Verdict calls that arrive while a
 * flow is deciding are queued and replayed after its first verdict.
 */
#include "platform/netfilter/FilterHost.h"

#include "platform/dispatch/Clock.h"
#include "platform/log/Logger.h"

#include <algorithm>

namespace halvern::netfilter {
namespace {

const Logger& hostLog() {
    // Never destroyed: the host's queues may still log while the process exits.
    static const Logger& logger = *new Logger("com.tovesmark.halvern", "filter-host");
    return logger;
}

} // namespace

std::string_view toText(VerdictChange::Kind kind) {
    return kind == VerdictChange::Kind::update ? "update" : "resume";
}

std::shared_ptr<FilterHost> FilterHost::create(ProviderFactory factory) {
    // Callbacks capture weak_from_this, which is empty unless the host is owned by a shared_ptr,
    // so a host made any other way would lose every completion and timer.
    return std::make_shared<FilterHost>(std::move(factory));
}

FilterHost::FilterHost(ProviderFactory factory)
    : factory(std::move(factory)), queue("com.tovesmark.halvern.filter-host") {}

std::shared_ptr<FilterDataProvider> FilterHost::providerLocked() {
    // The provider is made lazily, once. A factory returning null leaves none, and the next start
    // tries again. The provider is attached weakly, so it does not keep the host alive.
    if (!provider && factory) {
        provider = factory();
        if (provider) {
            provider->attachSystem(weak_from_this());
        }
    }
    return provider;
}

void FilterHost::startFilter() {
    std::shared_ptr<FilterDataProvider> current;
    std::uint64_t started = 0;
    {
        std::lock_guard lock(mutex);
        // A start while starting or running is ignored; a start after a failed start is allowed,
        // because that failure stopped the filter.
        if (phase != Phase::stopped) {
            return;
        }
        current = providerLocked();
        if (!current) {
            return;
        }
        phase = Phase::starting;
        settings.reset();
        // A new generation lets the completion below, and any timer, tell whether this start is
        // still the current one.
        started = ++generation;
    }
    hostLog().log("Starting the content filter");
    std::weak_ptr<FilterHost> weak = weak_from_this();
    current->startFilter([weak, started](std::optional<FilterError> error) {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        {
            std::lock_guard lock(self->mutex);
            // A stop, or a stop and a restart, between the start and its completion changes the
            // generation or the phase, so a late success cannot mark the filter running.
            if (self->generation != started || self->phase != Phase::starting) {
                return;
            }
            if (!error) {
                self->phase = Phase::running;
                return;
            }
        }
        hostLog().error("The content filter failed to start: {}", error->localizedDescription);
        // Called after the lock is released, because stopFilter takes the same, non-recursive
        // mutex.
        self->stopFilter(StopReason::providerFailed);
    });
}

void FilterHost::stopFilter(StopReason reason, std::function<void()> stopped) {
    std::shared_ptr<FilterDataProvider> current;
    std::vector<Report> owed;
    {
        std::lock_guard lock(mutex);
        // Already stopped: a waiter joins a provider stop still under way; with none under way it
        // is run at once below, on the caller's thread.
        if (phase == Phase::stopped) {
            if (stopped && stopsUnderway > 0) {
                stopWaiters.push_back(std::move(stopped));
                stopped = nullptr;
            }
        } else {
            phase = Phase::stopped;
            // The new generation voids pending timers and start completions. Only open flows that
            // asked for reports and have unseen counts get a last statistics report.
            ++generation;
            settings.reset();
            for (const auto& [identifier, entry] : flows) {
                if (entry.state == Entry::State::open && entry.shouldReport && entry.statisticsOwed) {
                    owed.push_back(
                        Report{entry.flow, ReportEvent::statistics, entry.bytesIn, entry.bytesOut});
                }
            }
            flows.clear();
            current = provider;
            // The provider's rules went with it: no verdict a driver keeps of its own outlives them.
            ++rulesChanges;
            if (verdictChangeObserver) {
                verdictChangeObserver();
            }
            if (current) {
                // Stops can overlap (stop, start, stop), so they are counted, and the waiters run
                // only when the last one finishes.
                ++stopsUnderway;
                if (stopped) {
                    stopWaiters.push_back(std::move(stopped));
                    stopped = nullptr;
                }
            }
        }
    }
    // Reached with no provider only when the filter was already stopped, because a start needs a
    // provider.
    if (!current) {
        if (stopped) {
            stopped();
        }
        return;
    }
    hostLog().log("Stopping the content filter");
    // On the host's queue, after the reports handed over before: what the driver counted last is not lost
    // with the flows.
    if (!owed.empty()) {
        queue.sync([&] {
            for (const Report& report : owed) {
                current->handleReport(report);
            }
        });
    }
    std::weak_ptr<FilterHost> weak = weak_from_this();
    // The completion may come on any thread; it releases the waiters through providerStopped.
    current->stopFilter(reason, [weak] {
        if (const auto self = weak.lock()) {
            self->providerStopped();
        }
    });
}

void FilterHost::providerStopped() {
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(mutex);
        // A completion with no stop counted is ignored, so the count never wraps below zero.
        if (stopsUnderway > 0 && --stopsUnderway == 0) {
            waiters = std::exchange(stopWaiters, {});
        }
    }
    // Run outside the lock so that a waiter may call back into the host.
    for (const auto& waiter : waiters) {
        waiter();
    }
}

bool FilterHost::isRunning() const {
    std::lock_guard lock(mutex);
    return phase == Phase::running;
}

std::size_t FilterHost::flowCount() const {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count_if(flows.begin(), flows.end(), [](const auto& item) {
        // Deciding entries are excluded: only flows with a verdict are counted.
        return item.second.state != Entry::State::deciding;
    }));
}

std::optional<FilterSettings> FilterHost::currentSettings() const {
    std::lock_guard lock(mutex);
    return settings;
}

std::vector<VerdictChange> FilterHost::takeEvents() {
    std::lock_guard lock(mutex);
    // The deque's order is kept, so the oldest change comes first.
    std::vector<VerdictChange> taken(events.begin(), events.end());
    events.clear();
    return taken;
}

void FilterHost::setVerdictChangeObserver(std::function<void()> observer) {
    std::lock_guard lock(mutex);
    verdictChangeObserver = std::move(observer);
}

void FilterHost::rulesChanged() {
    std::lock_guard lock(mutex);
    ++rulesChanges;
    if (verdictChangeObserver) {
        verdictChangeObserver();
    }
}

void FilterHost::waitForReports() const {
    // An empty task on the queue returns only once the work already submitted to it has run.
    queue.sync([] {});
}

void FilterHost::applySettings(std::optional<FilterSettings> newSettings, ErrorCompletion completion) {
    bool applied = false;
    {
        std::lock_guard lock(mutex);
        // Accepted while starting as well as running, so a provider can set its settings before
        // its start completes. Passing nullopt clears them, and newFlow then lets every flow pass
        // without asking the provider.
        if (phase != Phase::stopped) {
            settings = std::move(newSettings);
            applied = true;
        }
    }
    if (completion) {
        completion(applied ? std::nullopt : std::optional(notRunningError()));
    }
}

NewFlowVerdict FilterHost::newFlow(FlowRef flow) {
    if (!flow) {
        return NewFlowVerdict::allowVerdict();
    }
    std::shared_ptr<FilterDataProvider> current;
    std::uint64_t admitted = 0;
    {
        std::lock_guard lock(mutex);
        // The filter sees nothing while it does not run, and only the flows its settings send to it.
        if (phase != Phase::running || !settings || flows.contains(flow->identifier)) {
            return NewFlowVerdict::allowVerdict();
        }
        // Only filterData reaches the provider; a drop action is answered here, and any other
        // action allows.
        switch (settings->actionFor(*flow)) {
        case FilterAction::filterData:
            break;
        case FilterAction::drop:
            return NewFlowVerdict::dropVerdict();
        default:
            return NewFlowVerdict::allowVerdict();
        }
        current = provider;
        admitted = generation;
        Entry entry;
        entry.flow = flow;
        // Inserted as deciding before the lock is released, so verdict calls made during
        // handleNewFlow are queued in `early` rather than lost.
        flows.emplace(flow->identifier, std::move(entry));
    }

    const NewFlowVerdict verdict = current->handleNewFlow(flow);

    std::vector<Report> closing;
    {
        std::lock_guard lock(mutex);
        const auto it = flows.find(flow->identifier);
        // flows is cleared at a stop, and a restart changes the generation, so a verdict from an
        // older run never touches a newer entry.
        if (generation != admitted || it == flows.end()) {
            return verdict; // the filter stopped meanwhile
        }
        auto early = std::exchange(it->second.early, {});
        std::optional<Report> report = applyFirstVerdictLocked(it, verdict);
        // Verdict calls that came while the verdict was being made apply after it, in order.
        for (const auto& call : early) {
            // Looked up again on each pass, because finishLocked erases the entry and invalidates
            // earlier iterators. For example, handleNewFlow returns pause and meanwhile calls
            // resumeFlow with allow: the first verdict pauses the flow and arms its limit, then
            // the replay opens it and records a resume change.
            const auto current = flows.find(flow->identifier);
            if (report || current == flows.end()) {
                break; // the flow has ended
            }
            report = applyLocked(current, call);
        }
        if (report) {
            closing.push_back(std::move(*report));
        }
    }
    for (auto& report : closing) {
        // handOver queues the report, so the provider is not called from the driver's thread.
        handOver(std::move(report));
    }
    return verdict;
}

void FilterHost::processStarted(const std::optional<std::vector<std::uint8_t>>& applicationToken,
                                const std::optional<std::vector<std::uint8_t>>& processToken,
                                const std::optional<codesign::ExecutableFile>& processExecutable) {
    std::shared_ptr<FilterDataProvider> current;
    {
        std::lock_guard lock(mutex);
        // The same gate as for flows: the provider hears of processes only while it filters with
        // settings.
        if (phase != Phase::running || !settings) {
            return;
        }
        current = provider;
    }
    current->processStarted(applicationToken, processToken, processExecutable);
}

std::optional<Report> FilterHost::applyFirstVerdictLocked(Entries::iterator it,
                                                          const NewFlowVerdict& verdict) {
    Entry& entry = it->second;
    entry.shouldReport = verdict.shouldReport;
    entry.frequency = verdict.statisticsReportFrequency;
    switch (verdict.kind) {
    case NewFlowVerdict::Kind::drop:
        // A first drop is not recorded as a change; the driver gets it as newFlow's return value.
        return finishLocked(it);
    case NewFlowVerdict::Kind::pause:
        entry.state = Entry::State::paused;
        schedulePauseLimitLocked(entry);
        return std::nullopt;
    case NewFlowVerdict::Kind::allow:
        entry.state = Entry::State::open;
        // The driver closed the flow while it was deciding; the close waited for this verdict.
        if (entry.driverClosed) {
            return finishLocked(it);
        }
        // Reports that came while deciding may already owe statistics.
        return statisticsLocked(it);
    }
    return std::nullopt;
}

std::optional<Report> FilterHost::applyResumeLocked(Entries::iterator it, const NewFlowVerdict& verdict) {
    Entry& entry = it->second;
    // Only a paused flow can be resumed, and a repeated pause is ignored, so the pause limit is
    // never renewed.
    if (entry.state != Entry::State::paused || verdict.kind == NewFlowVerdict::Kind::pause) {
        return std::nullopt;
    }
    // Recorded so that the driver learns of the verdict through takeEvents.
    recordLocked(entry.flow->identifier, VerdictChange::Kind::resume,
                 verdict.kind == NewFlowVerdict::Kind::drop);
    entry.shouldReport = verdict.shouldReport;
    entry.frequency = verdict.statisticsReportFrequency;
    if (verdict.kind == NewFlowVerdict::Kind::drop || entry.driverClosed) {
        return finishLocked(it);
    }
    entry.state = Entry::State::open;
    return statisticsLocked(it);
}

std::optional<Report> FilterHost::applyUpdateLocked(Entries::iterator it, const DataVerdict& verdict) {
    Entry& entry = it->second;
    if (entry.state != Entry::State::open) {
        return std::nullopt;
    }
    // Every update on an open flow is recorded, allow or drop; only a drop ends the flow.
    const bool drop = verdict.kind == DataVerdict::Kind::drop;
    recordLocked(entry.flow->identifier, VerdictChange::Kind::update, drop);
    return drop ? finishLocked(it) : std::nullopt;
}

std::optional<Report> FilterHost::applyLocked(Entries::iterator it, const VerdictCall& call) {
    return call.isResume ? applyResumeLocked(it, call.resume) : applyUpdateLocked(it, call.update);
}

// The flow leaves the host; a flow whose verdict asked for reports gets its flow-closed report.
std::optional<Report> FilterHost::finishLocked(Entries::iterator it) {
    // The iterator is invalid once the entry is erased, so callers must not use it after this
    // call. The report carries the final cumulative counts.
    std::optional<Report> closing;
    const Entry& entry = it->second;
    if (entry.shouldReport) {
        closing = Report{entry.flow, ReportEvent::flowClosed, entry.bytesIn, entry.bytesOut};
    }
    flows.erase(it);
    return closing;
}

// Runs `work` on the host's queue after `delay`, under the lock, with the flow if it is still there
// in this run of the filter; a report it makes goes to the provider.
template <typename Work>
void FilterHost::laterLocked(double delay, const Entry& entry, Work work) {
    // The timer captures the identifier and generation rather than the iterator, because the entry
    // may be erased or the filter restarted before it fires.
    std::weak_ptr<FilterHost> weak = weak_from_this();
    queue.asyncAfter(delay, [weak, identifier = entry.flow->identifier, current = generation, work] {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        std::optional<Report> report;
        std::shared_ptr<FilterDataProvider> receiver;
        {
            std::lock_guard lock(self->mutex);
            const auto found = self->flows.find(identifier);
            if (self->generation != current || found == self->flows.end()) {
                return;
            }
            report = work(*self, found);
            receiver = self->provider;
        }
        if (report && receiver) {
            // Handed over directly rather than through handOver, so it stays in order with the
            // reports already queued.
            receiver->handleReport(*report); // already on the host's queue
        }
    });
}

// A statistics report of the latest counts when one is owed and the flow's frequency allows it now; otherwise
// one is scheduled for when it does.
std::optional<Report> FilterHost::statisticsLocked(Entries::iterator it) {
    Entry& entry = it->second;
    // lastStatistics starts at -1e300, so a flow's first owed report is always due. For example,
    // with a 1 s interval, a report at 5.0 and new counts at 5.3 give due 6.0, so one timer is set
    // for 0.7 s.
    const double interval = reportInterval(entry.frequency);
    if (entry.state != Entry::State::open || !entry.shouldReport || interval <= 0 || !entry.statisticsOwed) {
        return std::nullopt;
    }
    const double now = dispatch::uptimeNow();
    const double due = entry.lastStatistics + interval;
    if (now >= due) {
        entry.lastStatistics = now;
        entry.statisticsOwed = false;
        return Report{entry.flow, ReportEvent::statistics, entry.bytesIn, entry.bytesOut};
    }
    if (!entry.statisticsScheduled) {
        // At most one timer per flow. When it fires it clears the flag and runs this again, so the
        // report carries the counts as they are then.
        entry.statisticsScheduled = true;
        laterLocked(due - now, entry, [](FilterHost& host, Entries::iterator found) {
            found->second.statisticsScheduled = false;
            return host.statisticsLocked(found);
        });
    }
    return std::nullopt;
}

void FilterHost::schedulePauseLimitLocked(Entry& entry) {
    // The serial ties the timer to this pause: it does nothing if the flow has left the pause or
    // holds a different serial.
    entry.pauseSerial = nextPauseSerial++;
    const std::uint64_t serial = entry.pauseSerial;
    laterLocked(pauseLimit, entry,
                [serial](FilterHost& host, Entries::iterator found) -> std::optional<Report> {
                    if (found->second.state != Entry::State::paused || found->second.pauseSerial != serial) {
                        return std::nullopt;
                    }
                    // Held too long: the system lets the flow go with a drop.
                    host.recordLocked(found->first, VerdictChange::Kind::resume, true);
                    return host.finishLocked(found);
                });
}

void FilterHost::recordLocked(const Uuid& flow, VerdictChange::Kind kind, bool drop) {
    // The list is capped at eventCapacity, 65,536 changes.
    if (events.size() >= eventCapacity) {
        events.pop_front(); // a driver that never asks loses the oldest changes
    }
    events.push_back(VerdictChange{flow, kind, drop});
    if (verdictChangeObserver) {
        verdictChangeObserver();
    }
}

void FilterHost::handOver(std::optional<Report> report) {
    if (!report) {
        return;
    }
    std::weak_ptr<FilterHost> weak = weak_from_this();
    // The provider is read when the task runs, not when the report is made.
    queue.async([weak, report = std::move(*report)] {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        std::shared_ptr<FilterDataProvider> receiver;
        {
            std::lock_guard lock(self->mutex);
            receiver = self->provider;
        }
        if (receiver) {
            receiver->handleReport(report);
        }
    });
}

void FilterHost::report(const Uuid& flow, ReportEvent event, std::int64_t bytesIn, std::int64_t bytesOut) {
    // Only statistics and flow-closed events are handled; any other event is ignored.
    if (event != ReportEvent::statistics && event != ReportEvent::flowClosed) {
        return;
    }
    // Decided and handed over on the host's queue, so that a flow's reports reach the provider in order.
    queue.sync([&] {
        std::optional<Report> report;
        std::shared_ptr<FilterDataProvider> receiver;
        {
            std::lock_guard lock(mutex);
            const auto it = flows.find(flow);
            if (it == flows.end()) {
                return;
            }
            Entry& entry = it->second;
            // Counts never go down. For example, stored 100/50 and reported 80/60 become 100/60,
            // and statistics are then owed because one count grew.
            if (bytesIn > entry.bytesIn || bytesOut > entry.bytesOut) {
                entry.bytesIn = std::max(entry.bytesIn, bytesIn);
                entry.bytesOut = std::max(entry.bytesOut, bytesOut);
                entry.statisticsOwed = true;
            }
            // A flow that is still deciding or paused is finished by applyFirstVerdictLocked or
            // applyResumeLocked, which check driverClosed.
            if (event == ReportEvent::flowClosed) {
                entry.driverClosed = true;
                // A flow still deciding or paused is closed once its verdict comes.
                if (entry.state == Entry::State::open) {
                    report = finishLocked(it);
                }
            } else {
                report = statisticsLocked(it);
            }
            // The caller waits until the report has reached the provider, because the work runs
            // inside queue.sync.
            receiver = provider;
        }
        if (report && receiver) {
            receiver->handleReport(*report);
        }
    });
}

void FilterHost::resumeFlow(const FlowRef& flow, const NewFlowVerdict& verdict) {
    receiveVerdictCall(flow, VerdictCall{true, verdict, {}});
}

void FilterHost::updateFlow(const FlowRef& flow, const DataVerdict& verdict, TrafficDirection) {
    // The direction is not used; an update applies to the whole flow.
    receiveVerdictCall(flow, VerdictCall{false, {}, verdict});
}

// A call for a flow whose first verdict is still being made waits for that verdict.
void FilterHost::receiveVerdictCall(const FlowRef& flow, VerdictCall call) {
    if (!flow) {
        return;
    }
    std::optional<Report> report;
    {
        std::lock_guard lock(mutex);
        const auto it = flows.find(flow->identifier);
        // Calls for flows the host no longer holds, whether finished or cleared by a stop, are
        // ignored.
        if (it == flows.end()) {
            return;
        }
        if (it->second.state == Entry::State::deciding) {
            it->second.early.push_back(std::move(call));
            return;
        }
        report = applyLocked(it, call);
    }
    handOver(std::move(report));
}

} // namespace halvern::netfilter
