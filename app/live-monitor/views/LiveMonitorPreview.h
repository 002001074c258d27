#pragma once

#include "app/live-monitor/model/LiveMonitorCoordinator.h"

#include <QWidget>

#include <memory>
#include <vector>

namespace halvern {

namespace app {
class Settings;
}

// A fixed state of the live monitor's model for screenshots and view tests, put in place as if the
// coordinator had published it. GUI thread.
class LiveMonitorPreview {
public:
    struct State {
        std::vector<LiveTrafficSample> samples;
        std::int64_t inboundPerSecond = 0;
        std::int64_t outboundPerSecond = 0;
        LivePathStatus pathStatus = LivePathStatus::satisfied;
        std::vector<LiveProcessSummary> processRows;
        LiveProcessListState processListState = LiveProcessListState::listening;
        int processWindowDuration = 0;
        LiveConnectionStatus connectionStatus;
        std::vector<ReferenceProbe> referenceProbes;
        SpeedTestState speedTestState;
    };

    // Publishes every part of `state`.
    static void apply(LiveMonitorCoordinator& monitor, const State& state);

    // A minute of varied traffic ending at `now`, a few busy applications (built-in artwork and
    // symbols), a finished connection check against the default endpoints and a speed-test result.
    static State sample(double now);

    // The live monitor's panel content in the sample state, on a coordinator of its own that reads
    // no counters and asks no helper, with the settings' private mode and endpoints.
    static std::unique_ptr<QWidget> samplePage(app::Settings& settings, double now);
};

} // namespace halvern
