#pragma once

#include "app/live-monitor/model/LiveConnectionStatus.h"
#include "app/live-monitor/model/LiveProcessSummary.h"
#include "app/live-monitor/model/SpeedTestRun.h"
#include "app/live-monitor/model/SpeedTestState.h"
#include "app/live-monitor/model/LiveTrafficSample.h"
#include "app/live-monitor/model/SystemInterfaceTrafficSampler.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace halvern::app {
class Settings;
}

namespace halvern {

// The status of the network path.
enum class LivePathStatus { satisfied, unsatisfied, requiresConnection };

// The model of the live monitor panel, one for the run of the application. From start until stop
// it reads the interface counters once a second and publishes the rates of the busiest interface and
// the last minute of them (one point a reading that found an interface, raised to what the filter counted
// where the interface carried less; a reading that found none changes nothing), asks the traffic bridge helper (through the firewall coordinator) for the
// busiest processes of the last minute (since sampling began, and never before the period the panel
// shows began), follows the network path, and runs the connection check and the speed test on
// request. Every member runs on the GUI thread except handlePathUpdate. The views read the getters
// and follow the change signals; every assignment of a published value is announced, also one that
// leaves it equal.
class LiveMonitorCoordinator : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 inboundPerSecond READ inboundPerSecond NOTIFY inboundPerSecondChanged)
    Q_PROPERTY(qint64 outboundPerSecond READ outboundPerSecond NOTIFY outboundPerSecondChanged)
    Q_PROPERTY(int processWindowDuration READ processWindowDuration NOTIFY processWindowDurationChanged)
    Q_PROPERTY(bool connectionCheckAvailable READ connectionCheckAvailable NOTIFY endpointsChanged)
    Q_PROPERTY(bool speedTestAvailable READ speedTestAvailable NOTIFY endpointsChanged)
    Q_PROPERTY(int referenceEndpointCount READ referenceEndpointCount NOTIFY endpointsChanged)
    Q_PROPERTY(QString connectionStatusText READ connectionStatusText NOTIFY connectionStatusChanged)
    Q_PROPERTY(QString speedTestStatusText READ speedTestStatusText NOTIFY speedTestStateChanged)
    Q_PROPERTY(QString speedTestResultText READ speedTestResultText NOTIFY speedTestStateChanged)
    Q_PROPERTY(bool sampling READ isSampling NOTIFY samplingChanged)

public:
    // Everything the coordinator reads from outside; tests give their own.
    struct Environment {
        std::shared_ptr<app::InterfaceCounterSource> counters;
        // Where the endpoints of the connection check and the speed test are configured.
        app::Settings* settings = nullptr;
        // Seconds since 1970, for sample dates and the helper's time spans.
        std::function<double()> wallClock;
        // Monotonic seconds, for rates and the speed test's timing.
        std::function<double()> monotonicClock;
        // Starts the path monitor with its update handler (called on any thread); once per object.
        std::function<void(std::function<void(LivePathStatus)>)> startPathMonitor;
        int tickIntervalMilliseconds = 1000;
        NetworkReachabilityProbe::SpeedTestPlan speedTestPlan;
    };

    // This machine's counters, the system clocks and path monitor, with these settings.
    static Environment standardEnvironment(app::Settings& settings);

    explicit LiveMonitorCoordinator(Environment environment, QObject* parent = nullptr);
    ~LiveMonitorCoordinator() override;

    // Keeps `firewall` weakly (also while sampling runs); when sampling does not run yet, lays down a
    // new baseline, restarts the process window, starts the path monitor (once per object), samples
    // at once and then every tick interval.
    void start(std::weak_ptr<LiveUsageProvider> firewall);
    // Stops sampling and any speed test; a process refresh under way is abandoned (its replies are
    // dropped). The path monitor keeps running; published values stay.
    void stop();
    // One sampling step (the timer's work; tests call it directly).
    void tick();
    // From any thread: the path's new status reaches the GUI thread as a queued call.
    void handlePathUpdate(LivePathStatus status);

    // Starts the connection check unless one runs or the check is turned off.
    void checkConnection();
    // Starts a speed test (with a connection check) unless one runs or the test is turned off.
    void startSpeedTest();
    // Cancels the running speed test: its state is idle at once and none of its requests goes on.
    void cancelSpeedTest();

    // Published state.
    const std::vector<LiveTrafficSample>& samples() const { return currentSamples; }
    qint64 inboundPerSecond() const { return currentInbound; }
    qint64 outboundPerSecond() const { return currentOutbound; }
    LivePathStatus pathStatus() const { return currentPathStatus; }
    // Whether the panel says it is online: what the last connection check found when one finished since the
    // path last changed (some reference answered), else whether the path is satisfied. The system's view of
    // the network and the check's may differ; the panel never shows the two at odds.
    bool isOnline() const;
    const std::vector<LiveProcessSummary>& processRows() const { return currentProcessRows; }
    LiveProcessListState processListState() const { return currentProcessListState; }
    int processWindowDuration() const { return currentProcessWindowDuration; }
    const LiveConnectionStatus& connectionStatus() const { return currentConnectionStatus; }
    const std::vector<ReferenceProbe>& referenceProbes() const { return currentReferenceProbes; }
    const SpeedTestState& speedTestState() const { return currentSpeedTestState; }
    bool isSampling() const { return samplingTimer.isActive(); }

    // The configured endpoints, read when asked.
    bool connectionCheckAvailable() const { return referenceEndpointCount() > 0; }
    int referenceEndpointCount() const;
    bool speedTestAvailable() const;
    // The name the texts give the speed-test service (empty when the test is off).
    QString speedTestServiceName() const;

    // Texts in the interface language of the moment they are read.
    QString connectionStatusText() const;
    QString speedTestStatusText() const;
    QString speedTestResultText() const;

    // For tests: the speed test's run under way, and whether a process refresh is in flight.
    NetworkReachabilityProbe::SpeedTestRun* runningSpeedTest() const { return speedTestRun; }
    bool isProcessRefreshInFlight() const { return processRefreshInFlight; }

Q_SIGNALS:
    void samplesChanged();
    void inboundPerSecondChanged();
    void outboundPerSecondChanged();
    void pathStatusChanged();
    void processRowsChanged();
    void processListStateChanged();
    void processWindowDurationChanged();
    void connectionStatusChanged();
    void referenceProbesChanged();
    void speedTestStateChanged();
    // A reference endpoint or the speed-test service was configured anew.
    void endpointsChanged();
    void samplingChanged();

private:
    // Puts a fixed sample state in place for screenshots and view tests.
    friend class LiveMonitorPreview;

    void refreshProcessRows(const std::shared_ptr<LiveUsageProvider>& firewall, double now);
    void applyProcessUsage(const std::vector<LiveProcessRate>& recent, const std::vector<LiveProcessRate>& window,
                           double now);
    void processRefreshFailed();
    // Raises the graph's minute to what the filter counted from `since` to `until` (a window reply).
    void showCountedTraffic(double since, double until, const TrafficBridgeUsageReply& reply);
    // The header's rates: the newest sample's, never below the busiest processes' rates together.
    void publishRates();
    void finishConnectionCheck(std::vector<ReferenceProbe> probes);

    void setRates(std::int64_t inbound, std::int64_t outbound);
    void setProcessRows(std::vector<LiveProcessSummary> rows);
    void setProcessListState(LiveProcessListState state);
    void setConnectionStatus(LiveConnectionStatus status);
    void setReferenceProbes(std::vector<ReferenceProbe> probes);
    void setSpeedTestState(SpeedTestState state);

    const Environment environment;
    // Everything below: GUI thread.
    SystemInterfaceTrafficSampler sampler;
    QTimer samplingTimer;
    bool hasStartedPathMonitor = false;
    std::weak_ptr<LiveUsageProvider> firewall;

    std::vector<LiveTrafficSample> currentSamples;
    std::uint64_t nextSampleID = 1;
    // When the previous sample (or the baseline of a start) was taken, monotonic seconds.
    double lastSampledAt = 0;
    std::int64_t currentInbound = 0;
    std::int64_t currentOutbound = 0;
    // The rates of the last refresh's busiest processes together: what the filter itself counted in the
    // last two seconds.
    std::int64_t accountedInbound = 0;
    std::int64_t accountedOutbound = 0;
    LivePathStatus currentPathStatus = LivePathStatus::requiresConnection;

    std::vector<LiveProcessSummary> currentProcessRows;
    LiveProcessListState currentProcessListState = LiveProcessListState::listening;
    int currentProcessWindowDuration = 0;
    bool processRefreshInFlight = false;
    // Counts refreshes and stops; a reply of an older refresh than the current one changes nothing.
    std::uint64_t processRefreshGeneration = 0;
    std::optional<double> processObservationStartedAt;
    std::map<std::string, double> processLastSeen;
    LiveProcessOrder processOrder;

    LiveConnectionStatus currentConnectionStatus;
    // A check finished while the path is what it is now.
    bool checkedSincePathChange = false;
    std::vector<ReferenceProbe> currentReferenceProbes;

    SpeedTestState currentSpeedTestState;
    QPointer<NetworkReachabilityProbe::SpeedTestRun> speedTestRun;
    std::optional<std::uint64_t> speedTestRunID;
    std::uint64_t nextSpeedTestRunID = 1;
    // The service of the latest run.
    QString speedTestRunServiceName;
};

} // namespace halvern
