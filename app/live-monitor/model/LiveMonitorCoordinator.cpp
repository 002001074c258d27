/*
 * Samples interface byte counters on a timer into a one-minute graph and publishes inbound and
 * outbound rates. It also asks a usage provider for per-process traffic and turns that into ranked
 * process rows. The provider's totals top up the graph and put a floor under the published rates.
 * start() takes a fresh baseline, starts the path monitor once, ticks at once and then on each
 * timer interval. A generation counter and QPointer guards drop replies that arrive after stop()
 * or after the coordinator is destroyed. Connection checks and speed tests run asynchronously, and
 * isOnline() combines the latest check with the network path status.
 */
#include "app/live-monitor/model/LiveMonitorCoordinator.h"

#include "app/live-monitor/model/LiveMonitorEndpoints.h"
#include "app/live-monitor/model/LivePathMonitor.h"
#include "app/live-monitor/model/NetworkReachabilityProbe.h"
#include "app/platform/main-thread/MainThread.h"
#include "app/platform/settings/Settings.h"
#include "platform/dispatch/Clock.h"
#include "foundation/Saturating.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace halvern {
namespace {

// Seconds of wall time that graph points are kept and that the process window may reach back. An
// empty process list counts as empty only once its window spans this long.
constexpr double sampleWindow = 60.0;
// Seconds of the short window whose usage gives each process's current rates and whether it is
// active.
constexpr double recentSpan = 2.0;

// Whole bytes a second that carry at least `bytes` over `seconds`.
std::int64_t perSecond(double bytes, double seconds) {
    // Rounds up so that rate × seconds never falls short of bytes: 1000 bytes over 3 s →
    // ceil(333.3) = 334.
    const double rate = std::ceil(bytes / seconds);
    // The negated comparison is also true for NaN and infinity, so those saturate to the maximum
    // along with values near the int64 limit.
    if (!(rate < 9.2e18)) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(rate);
}

} // namespace

// The settings are kept as a raw pointer and read in later calls, so they must outlive the
// coordinator.
LiveMonitorCoordinator::Environment LiveMonitorCoordinator::standardEnvironment(app::Settings& settings) {
    Environment environment;
    environment.counters = std::make_shared<app::SysfsInterfaceCounters>();
    environment.settings = &settings;
    environment.wallClock = [] { return dispatch::wallNow(); };
    environment.monotonicClock = [] { return dispatch::uptimeNow(); };
    environment.startPathMonitor = startSystemPathMonitor;
    return environment;
}

// The sampler is built from this->environment because the parameter has already been moved from.
LiveMonitorCoordinator::LiveMonitorCoordinator(Environment environment, QObject* parent)
    : QObject(parent), environment(std::move(environment)),
      sampler(this->environment.counters, this->environment.monotonicClock) {
    samplingTimer.setInterval(this->environment.tickIntervalMilliseconds);
    connect(&samplingTimer, &QTimer::timeout, this, &LiveMonitorCoordinator::tick);
    if (auto* settings = this->environment.settings) {
        // A change to either the reference URLs or the speed-test base URL re-emits
        // endpointsChanged.
        for (const auto* key : {LiveMonitorEndpoints::referenceURLsKey, LiveMonitorEndpoints::speedTestBaseURLKey}) {
            connect(settings->change(key), &app::SettingChange::changed, this, &LiveMonitorCoordinator::endpointsChanged);
        }
    }
}

LiveMonitorCoordinator::~LiveMonitorCoordinator() {
    if (speedTestRun) {
        speedTestRun->cancel();
    }
}

// The provider is replaced on every call; when sampling is already running, that swap is all a
// second call does.
void LiveMonitorCoordinator::start(std::weak_ptr<LiveUsageProvider> provider) {
    firewall = std::move(provider);
    if (samplingTimer.isActive()) {
        return;
    }
    // The process window never reaches before this moment, so traffic from before sampling began
    // is not attributed.
    processObservationStartedAt = environment.wallClock();
    // A new baseline keeps the first reading from counting bytes that passed while sampling was
    // stopped, and lastSampledAt does the same for the covered time.
    sampler.resetBaseline();
    lastSampledAt = environment.monotonicClock();
    // The path monitor is started once for the coordinator's lifetime and is not restarted after
    // stop().
    if (!hasStartedPathMonitor && environment.startPathMonitor) {
        hasStartedPathMonitor = true;
        QPointer<LiveMonitorCoordinator> self(this);
        environment.startPathMonitor([self](LivePathStatus status) {
            // A plain pointer may not be read off its thread: the guard is only copied here.
            app::MainThread::post([self, status] {
                if (self) {
                    self->handlePathUpdate(status);
                }
            });
        });
    }
    // Ticking at once gives figures without waiting a whole interval.
    tick();
    samplingTimer.start();
    Q_EMIT samplingChanged();
}

// Bumping the generation makes any pending usage reply stale. Clearing the flag lets the first
// tick after a new start request again straight away.
void LiveMonitorCoordinator::stop() {
    const bool wasSampling = samplingTimer.isActive();
    samplingTimer.stop();
    processRefreshInFlight = false;
    ++processRefreshGeneration;
    cancelSpeedTest();
    if (wasSampling) {
        Q_EMIT samplingChanged();
    }
}

void LiveMonitorCoordinator::tick() {
    const auto rates = sampler.sample();
    // Every reading lays down the baseline the next one measures from, whatever it found.
    const double sampledAt = environment.monotonicClock();
    // Seconds since the previous reading, clamped at 0 if the monotonic clock reports less.
    // showCountedTraffic later divides bytes by this value.
    const double covered = std::max(0.0, sampledAt - lastSampledAt);
    lastSampledAt = sampledAt;
    if (rates) {
        // Every reading that found an interface is a point of the graph, also one in which nothing was
        // counted: the minute the graph shows and averages is one of wall time, its quiet seconds zeros
        // rather than a line drawn over them.
        currentSamples.push_back({nextSampleID++, environment.wallClock(), rates->inboundPerSecond,
                                  rates->outboundPerSecond, covered});
        // At wall time 1000.0, a point dated 939.9 is dropped and one dated 940.0 stays.
        const double cutoff = environment.wallClock() - sampleWindow;
        std::erase_if(currentSamples, [cutoff](const auto& sample) { return sample.date < cutoff; });
        Q_EMIT samplesChanged();
        publishRates();
    }
    // A reading that found no interface (none there, or only new ones) knows nothing of the second: the
    // rates and the points stay as they were, and nothing is pruned.
    if (!processRefreshInFlight) {
        if (const auto provider = firewall.lock()) {
            processRefreshInFlight = true;
            refreshProcessRows(provider, environment.wallClock());
        }
    }
}

void LiveMonitorCoordinator::publishRates() {
    // The busiest physical interface misses traffic that the filter counts elsewhere (on loopback when it
    // filters that, on interfaces that are not physical): the figures never show less than the newest
    // point of the graph nor than the rates of the busiest processes, so that they cannot say "no
    // traffic" beside a list of busy processes.
    const std::int64_t sampledIn = currentSamples.empty() ? 0 : currentSamples.back().inboundPerSecond;
    const std::int64_t sampledOut = currentSamples.empty() ? 0 : currentSamples.back().outboundPerSecond;
    setRates(std::max(sampledIn, accountedInbound), std::max(sampledOut, accountedOutbound));
}

// Negative per-identifier totals count as zero. The lack is measured against what liveTrafficBytes
// finds in the graph over the same window. For example, 90 000 bytes counted against 60 000 shown
// lacks 30 000. On a target point covering 1.5 s, perSecond(30000, 1.5) = 20 000 is added to its
// inbound rate.
void LiveMonitorCoordinator::showCountedTraffic(double since, double until, const TrafficBridgeUsageReply& reply) {
    LiveTrafficBytes counted;
    for (const auto& [identifier, bytes] : reply.totalsByIdentifier) {
        counted.inbound += static_cast<double>(std::max<std::int64_t>(bytes.inbound, 0));
        counted.outbound += static_cast<double>(std::max<std::int64_t>(bytes.outbound, 0));
    }
    const auto shown = liveTrafficBytes(currentSamples, since, until);
    const double lackingIn = counted.inbound - shown.inbound;
    const double lackingOut = counted.outbound - shown.outbound;
    // When only one direction lacks bytes, raise leaves the other unchanged because its lack is
    // not positive.
    if (lackingIn <= 0 && lackingOut <= 0) {
        return;
    }
    // What the filter counted in the window and the graph does not hold yet (it passed no physical
    // interface, or reached the helper after the tick it happened in) goes to the newest point of the
    // window: so the graph's minute holds at least the window's totals, and bytes are counted once
    // however late their events arrive. A point that covers next to no time would turn them into a spike.
    const auto target = std::find_if(currentSamples.rbegin(), currentSamples.rend(), [&](const auto& sample) {
        return since < sample.date && sample.date <= until &&
               sample.seconds >= SystemInterfaceTrafficSampler::shortestInterval;
    });
    // Without such a point nothing is added. A later refresh compares its own window's totals
    // again and can place what is still lacking.
    if (target == currentSamples.rend()) {
        return;
    }
    // The addition saturates, so a large top-up cannot overflow the stored rate.
    auto raise = [seconds = target->seconds](std::int64_t& rate, double lacking) {
        if (lacking > 0) {
            rate = saturatingAdd(rate, perSecond(lacking, seconds));
        }
    };
    raise(target->inboundPerSecond, lackingIn);
    raise(target->outboundPerSecond, lackingOut);
    Q_EMIT samplesChanged();
    publishRates();
}

// Calls from other threads are re-posted to the main thread. The QPointer drops the call if the
// coordinator is destroyed before it runs.
void LiveMonitorCoordinator::handlePathUpdate(LivePathStatus status) {
    if (!app::MainThread::isCurrent()) {
        QPointer<LiveMonitorCoordinator> self(this);
        app::MainThread::post([self, status] {
            if (self) {
                self->handlePathUpdate(status);
            }
        });
        return;
    }
    // Until the next finished check, isOnline() falls back to the path status. pathStatusChanged
    // is emitted even when the status is unchanged.
    if (status != currentPathStatus) {
        // Another network: what the last check found was of the one before.
        checkedSincePathChange = false;
    }
    currentPathStatus = status;
    Q_EMIT pathStatusChanged();
}

// The window starts at the latest of observation start, now − 60 and the provider's period start.
// For example, observation from 100, now 130 and period start 110 give max(100, 70, 110) = 110 and
// a duration of 20. The recent request comes first, and the window request follows only if the
// recent one succeeded.
void LiveMonitorCoordinator::refreshProcessRows(const std::shared_ptr<LiveUsageProvider>& provider, double now) {
    const auto generation = ++processRefreshGeneration;
    const double observedFrom = processObservationStartedAt.value_or(now);
    const double windowStart =
        std::max({observedFrom, now - sampleWindow, provider->periodStart().value_or(observedFrom)});
    const double duration = std::max(0.0, now - windowStart);
    QPointer<LiveMonitorCoordinator> self(this);
    std::weak_ptr<LiveUsageProvider> weakProvider = provider;
    // A reply counts only while its refresh is the current one: a stop, or a later refresh after a
    // new start, makes it stale.
    auto current = [self, generation] { return self && self->processRefreshGeneration == generation; };
    provider->requestLiveUsage(now - recentSpan, now, [=](std::optional<TrafficBridgeUsageReply> recentReply) {
        if (!current()) {
            return;
        }
        // The provider may have been released while the request was pending. The failure path then
        // clears the rows, the rates and the in-flight flag.
        const auto source = weakProvider.lock();
        if (!source || !recentReply) {
            self->processRefreshFailed();
            return;
        }
        source->requestLiveUsage(windowStart, now, [=](std::optional<TrafficBridgeUsageReply> windowReply) {
            if (!current()) {
                return;
            }
            // Cleared before the reply is checked, so the next tick can request again whether this
            // one succeeds or fails.
            self->processRefreshInFlight = false;
            const auto source = weakProvider.lock();
            if (!source || !windowReply) {
                self->processRefreshFailed();
                return;
            }
            // Whole seconds, capped at 60: a duration of 20.7 shows as 20.
            const auto shownDuration = static_cast<int>(std::min(sampleWindow, std::trunc(duration)));
            if (std::exchange(self->currentProcessWindowDuration, shownDuration) != shownDuration) {
                Q_EMIT self->processWindowDurationChanged();
            }
            const auto recent = source->liveProcessSummaries(*recentReply, std::nullopt, recentSpan);
            // The span handed over for the window is never below one second, so a window that has
            // only just begun is never given zero.
            const auto window = source->liveProcessSummaries(*windowReply, std::nullopt, std::max(1.0, duration));
            self->applyProcessUsage(recent, window, now);
            // The processes' rates reach the figures also while no reading finds an interface.
            self->publishRates();
            // Runs after the rows and rates are set, so the graph's top-up reflects this window's
            // totals.
            self->showCountedTraffic(windowStart, now, *windowReply);
        });
    });
}

// With the accounted rates zeroed, the figures fall back to the newest graph point alone.
void LiveMonitorCoordinator::processRefreshFailed() {
    processRefreshInFlight = false;
    accountedInbound = 0;
    accountedOutbound = 0;
    publishRates();
    setProcessRows({});
    setProcessListState(LiveProcessListState::unavailable);
}

// The recent list supplies rates, the active flag and last-seen times. The window list decides
// which rows exist. Only non-negative recent rates are summed into the accounted totals, and the
// sums saturate.
void LiveMonitorCoordinator::applyProcessUsage(const std::vector<LiveProcessRate>& recent,
                                               const std::vector<LiveProcessRate>& window, double now) {
    std::map<std::string, const LiveProcessRate*> recentByID;
    accountedInbound = 0;
    accountedOutbound = 0;
    for (const auto& entry : recent) {
        recentByID.emplace(entry.id, &entry);
        processLastSeen[entry.id] = now;
        accountedInbound = saturatingAdd(accountedInbound, std::max<std::int64_t>(entry.inboundPerSecond, 0));
        accountedOutbound = saturatingAdd(accountedOutbound, std::max<std::int64_t>(entry.outboundPerSecond, 0));
    }
    // Identifiers no longer in the window are forgotten, so the map stays bounded by the window's
    // processes.
    std::erase_if(processLastSeen, [&](const auto& seen) {
        return std::none_of(window.begin(), window.end(), [&](const auto& entry) { return entry.id == seen.first; });
    });
    std::vector<LiveProcessSummary> rows;
    for (const auto& entry : window) {
        const auto recentEntry = recentByID.find(entry.id);
        const bool active = recentEntry != recentByID.end();
        const auto seen = processLastSeen.find(entry.id);
        // Inactive rows show zero rates. A row never seen in a recent list takes now as its
        // last-seen time.
        rows.push_back({entry, entry.totalBytes, active ? recentEntry->second->inboundPerSecond : 0,
                        active ? recentEntry->second->outboundPerSecond : 0,
                        seen != processLastSeen.end() ? seen->second : now, active});
    }
    sortLiveProcessSummaries(rows);
    // An empty list reads as empty only once the shown window reaches 60 s. At 45 s it is still
    // listening.
    if (rows.empty()) {
        setProcessRows({});
        setProcessListState(currentProcessWindowDuration >= static_cast<int>(sampleWindow) ? LiveProcessListState::empty
                                                                                              : LiveProcessListState::listening);
        processOrder.clear();
        return;
    }
    // Pointers into rows stay valid because rows is not modified after this point.
    std::map<std::string, const LiveProcessSummary*> rowsByID;
    for (const auto& row : rows) {
        rowsByID.emplace(row.id(), &row);
    }
    std::vector<std::string> candidate;
    // Only the first maximumRows identifiers in sorted order are offered. The stabilized order may
    // differ, and any identifier it returns that is not a current row is skipped.
    for (std::size_t i = 0; i < rows.size() && i < LiveProcessOrder::maximumRows; ++i) {
        candidate.push_back(rows[i].id());
    }
    std::vector<LiveProcessSummary> shown;
    for (const auto& id : processOrder.stabilized(candidate, rowsByID)) {
        if (const auto row = rowsByID.find(id); row != rowsByID.end()) {
            shown.push_back(*row->second);
        }
    }
    setProcessRows(std::move(shown));
    setProcessListState(LiveProcessListState::ready);
}

int LiveMonitorCoordinator::referenceEndpointCount() const {
    return environment.settings ? static_cast<int>(LiveMonitorEndpoints::referenceURLs(*environment.settings).size()) : 0;
}

bool LiveMonitorCoordinator::speedTestAvailable() const {
    return environment.settings && LiveMonitorEndpoints::speedTestBaseURL(*environment.settings).has_value();
}

QString LiveMonitorCoordinator::speedTestServiceName() const {
    if (!environment.settings) {
        return {};
    }
    const auto base = LiveMonitorEndpoints::speedTestBaseURL(*environment.settings);
    return base ? QString::fromStdString(LiveMonitorEndpoints::speedTestServiceName(*base)) : QString();
}

QString LiveMonitorCoordinator::connectionStatusText() const {
    return QString::fromStdString(currentConnectionStatus.title());
}

QString LiveMonitorCoordinator::speedTestStatusText() const {
    // A run's texts name the service it ran against, also when the setting changed since.
    const auto service = speedTestRunServiceName.isEmpty() ? speedTestServiceName() : speedTestRunServiceName;
    return QString::fromStdString(currentSpeedTestState.statusText(service.toStdString()));
}

QString LiveMonitorCoordinator::speedTestResultText() const {
    return QString::fromStdString(currentSpeedTestState.resultText().value_or(std::string()));
}

// Ignored while a check is running, without settings, or when no reference URLs are configured.
void LiveMonitorCoordinator::checkConnection() {
    if (currentConnectionStatus.kind == LiveConnectionStatus::Kind::checking || !environment.settings) {
        return;
    }
    auto urls = LiveMonitorEndpoints::referenceURLs(*environment.settings);
    if (urls.empty()) {
        return;
    }
    // The status turns to checking and the previous probes are cleared before probing, so the
    // views never show old probes beside a new check.
    setConnectionStatus(LiveConnectionStatus::checking());
    setReferenceProbes({});
    QPointer<LiveMonitorCoordinator> self(this);
    NetworkReachabilityProbe::probeReferences(urls, [self](std::vector<ReferenceProbe> probes) {
        if (self) {
            self->finishConnectionCheck(std::move(probes));
        }
    });
}

void LiveMonitorCoordinator::finishConnectionCheck(std::vector<ReferenceProbe> probes) {
    // The status is derived before the probes are moved into the stored list.
    const auto status = connectionStatusOf(probes);
    setReferenceProbes(std::move(probes));
    setConnectionStatus(status);
}

void LiveMonitorCoordinator::startSpeedTest() {
    if (currentSpeedTestState.isRunning() || !environment.settings) {
        return;
    }
    const auto base = LiveMonitorEndpoints::speedTestBaseURL(*environment.settings);
    if (!base) {
        return;
    }
    // A check already running makes this call a no-op, so the speed test never waits on a second
    // check.
    checkConnection();
    speedTestRunServiceName = QString::fromStdString(LiveMonitorEndpoints::speedTestServiceName(*base));
    // Each run gets a fresh ID. Signals from a run whose ID is no longer current, after a cancel
    // or a newer run, are ignored.
    const auto runID = nextSpeedTestRunID++;
    speedTestRunID = runID;
    setSpeedTestState(SpeedTestState::preparing());
    auto* run = new NetworkReachabilityProbe::SpeedTestRun(*base, environment.speedTestPlan, environment.monotonicClock,
                                                           this);
    speedTestRun = run;
    connect(run, &NetworkReachabilityProbe::SpeedTestRun::progressed, this, [this, runID](int percent) {
        if (speedTestRunID == runID) {
            setSpeedTestState(SpeedTestState::measuring(percent));
        }
    });
    connect(run, &NetworkReachabilityProbe::SpeedTestRun::finished, this, [this, runID, run](SpeedTestState state) {
        if (speedTestRunID != runID) {
            return;
        }
        speedTestRunID.reset();
        speedTestRun = nullptr;
        // deleteLater rather than delete, because the run is the object emitting this signal.
        run->deleteLater();
        setSpeedTestState(state);
    });
    run->start();
}

void LiveMonitorCoordinator::cancelSpeedTest() {
    if (!currentSpeedTestState.isRunning()) {
        return;
    }
    // The ID is reset before cancelling, so any signal the run emits from here on fails the ID
    // check.
    speedTestRunID.reset();
    if (speedTestRun) {
        speedTestRun->cancel();
        speedTestRun->deleteLater();
        speedTestRun = nullptr;
    }
    setSpeedTestState(SpeedTestState::idle());
}

// Each direction emits its signal only when its value actually changes.
void LiveMonitorCoordinator::setRates(std::int64_t inbound, std::int64_t outbound) {
    if (currentInbound != inbound) {
        currentInbound = inbound;
        Q_EMIT inboundPerSecondChanged();
    }
    if (currentOutbound != outbound) {
        currentOutbound = outbound;
        Q_EMIT outboundPerSecondChanged();
    }
}

void LiveMonitorCoordinator::setProcessRows(std::vector<LiveProcessSummary> rows) {
    if (currentProcessRows != rows) {
        currentProcessRows = std::move(rows);
        Q_EMIT processRowsChanged();
    }
}

void LiveMonitorCoordinator::setProcessListState(LiveProcessListState state) {
    if (currentProcessListState != state) {
        currentProcessListState = state;
        Q_EMIT processListStateChanged();
    }
}

bool LiveMonitorCoordinator::isOnline() const {
    using Kind = LiveConnectionStatus::Kind;
    // After a finished check on the current path, the check decides: online and partial both count
    // as online.
    if (checkedSincePathChange) {
        return currentConnectionStatus.kind == Kind::online || currentConnectionStatus.kind == Kind::partial;
    }
    return currentPathStatus == LivePathStatus::satisfied;
}

void LiveMonitorCoordinator::setConnectionStatus(LiveConnectionStatus status) {
    using Kind = LiveConnectionStatus::Kind;
    // Only finished checks set the flag. Checking and idle leave it as it was.
    if (status.kind == Kind::online || status.kind == Kind::partial || status.kind == Kind::failed) {
        checkedSincePathChange = true;
    }
    currentConnectionStatus = status;
    // Emitted on every call, even when the status is unchanged.
    Q_EMIT connectionStatusChanged();
}

void LiveMonitorCoordinator::setReferenceProbes(std::vector<ReferenceProbe> probes) {
    currentReferenceProbes = std::move(probes);
    Q_EMIT referenceProbesChanged();
}

void LiveMonitorCoordinator::setSpeedTestState(SpeedTestState state) {
    currentSpeedTestState = state;
    Q_EMIT speedTestStateChanged();
}

} // namespace halvern
