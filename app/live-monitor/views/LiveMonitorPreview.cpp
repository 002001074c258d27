/*
 * Builds a sample state of the live monitor, writes it into a coordinator, and wraps a view of
 * that state in a page widget. `sample` produces the data and `apply` publishes every part of it.
 * `samplePage` creates a coordinator with fake interface counters and fixed clocks, applies the
 * sample, then builds the view over it. The coordinator is filled before the view exists, so the
 * view's first refresh already reads the sample.
 */
#include "app/live-monitor/views/LiveMonitorPreview.h"

#include "app/live-monitor/views/LiveMonitorView.h"
#include "app/platform/interface-counters/InterfaceCounters.h"

#include <QVBoxLayout>

#include <cmath>

namespace halvern {
namespace {

// Owns the coordinator that its view reads, which must outlive the view.
class SamplePage : public QWidget {
public:
    // The wall clock is pinned to `now` and the monotonic clock to 0, so every time read from
    // these clocks is the same on each run.
    SamplePage(app::Settings& settings, double now) {
        LiveMonitorCoordinator::Environment environment;
        environment.counters = std::make_shared<app::FakeInterfaceCounters>();
        environment.settings = &settings;
        environment.wallClock = [now] { return now; };
        environment.monotonicClock = [] { return 0.0; };
        monitor = std::make_unique<LiveMonitorCoordinator>(std::move(environment));
        // Applied before the view is built, so the view's constructor, which refreshes every
        // section, reads the sample at once.
        LiveMonitorPreview::apply(*monitor, LiveMonitorPreview::sample(now));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new LiveMonitorView(*monitor, settings, [now] { return now; }, this);
        layout->addWidget(view);
        setAttribute(Qt::WA_TranslucentBackground);
    }
    // Members are destroyed after this body, and the widget's children only after that, so without
    // this delete the view would outlive the coordinator it reads.
    ~SamplePage() override { delete view; }

private:
    std::unique_ptr<LiveMonitorCoordinator> monitor;
    LiveMonitorView* view = nullptr;
};

} // namespace

std::unique_ptr<QWidget> LiveMonitorPreview::samplePage(app::Settings& settings, double now) {
    return std::make_unique<SamplePage>(settings, now);
}

void LiveMonitorPreview::apply(LiveMonitorCoordinator& monitor, const State& state) {
    // Samples, path status and window duration are written straight into the coordinator with
    // their change signals emitted here; the rest go through its setters. Views connected to those
    // signals redraw as they would for live data.
    monitor.currentSamples = state.samples;
    Q_EMIT monitor.samplesChanged();
    monitor.setRates(state.inboundPerSecond, state.outboundPerSecond);
    monitor.currentPathStatus = state.pathStatus;
    Q_EMIT monitor.pathStatusChanged();
    monitor.currentProcessWindowDuration = state.processWindowDuration;
    Q_EMIT monitor.processWindowDurationChanged();
    monitor.setProcessRows(state.processRows);
    monitor.setProcessListState(state.processListState);
    monitor.setReferenceProbes(state.referenceProbes);
    monitor.setConnectionStatus(state.connectionStatus);
    monitor.setSpeedTestState(state.speedTestState);
}

LiveMonitorPreview::State LiveMonitorPreview::sample(double now) {
    State state;
    // Sixty samples are stamped from now − 59 through now. The wave runs from 0 to 1. Inbound
    // rises by 1 400 000 whenever i % 7 == 3, and outbound by 380 000 whenever i % 11 == 5. At i =
    // 0 the wave is 0.5, which gives 630 000 in and 100 000 out.
    for (int i = 0; i < 60; ++i) {
        const double wave = std::sin(i / 6.0) * 0.5 + 0.5;
        const auto inbound = static_cast<std::int64_t>(180'000 + 900'000 * wave + (i % 7 == 3 ? 1'400'000 : 0));
        const auto outbound = static_cast<std::int64_t>(40'000 + 120'000 * (1 - wave) + (i % 11 == 5 ? 380'000 : 0));
        state.samples.push_back({static_cast<std::uint64_t>(i + 1), now - 59 + i, inbound, outbound, 1.0});
    }
    // The current rates are those of the last sample, i = 59, which carries the inbound spike
    // since 59 % 7 == 3.
    state.inboundPerSecond = state.samples.back().inboundPerSecond;
    state.outboundPerSecond = state.samples.back().outboundPerSecond;
    state.pathStatus = LivePathStatus::satisfied;
    // A positive `idle` makes a row inactive: its rates are zeroed and its last activity is set
    // `idle` seconds back. For example, curl below was last active at now − 12.4.
    auto row = [now](std::string id, std::string name, std::optional<std::string> path, std::string symbol,
                     std::int64_t total, std::int64_t in, std::int64_t out, double idle) {
        LiveProcessSummary summary;
        summary.process = {std::move(id), std::move(name), std::move(path), std::move(symbol), total, in, out};
        summary.periodTotalBytes = total;
        summary.inboundPerSecond = idle > 0 ? 0 : in;
        summary.outboundPerSecond = idle > 0 ? 0 : out;
        summary.lastActive = now - idle;
        summary.isActive = idle <= 0;
        return summary;
    };
    state.processRows = {
        row("org.mozilla.firefox", "Firefox", std::nullopt, "globe", 38'400'000, 612'000, 48'000, 0),
        row("com.apple.softwareupdated", "Software Update", "halvern-icon://SoftwareUpdateProcessIcon",
            "arrow.triangle.2.circlepath", 12'600'000, 210'000, 3'000, 0),
        row("curl", "curl", "halvern-icon://CurlProcessIcon", "terminal.fill", 3'100'000, 0, 0, 12.4),
        row("com.apple.mDNSResponder", "DNS & Bonjour", "halvern-icon://DNSBonjourProcessIcon",
            "point.3.connected.trianglepath.dotted", 184'000, 1'200, 800, 0),
    };
    state.processListState = LiveProcessListState::ready;
    state.processWindowDuration = 60;
    // The third endpoint failed and has no values, which matches the partial result of two out of
    // three set below.
    state.referenceProbes = {{"captive.apple.com", true, 42, 200}, {"www.google.com", true, 388, 204},
                             {"ya.ru", false, std::nullopt, std::nullopt}};
    state.connectionStatus = LiveConnectionStatus::partial(2, 3);
    state.speedTestState = SpeedTestState::result(11'840'000, 2'310'000);
    return state;
}

} // namespace halvern
