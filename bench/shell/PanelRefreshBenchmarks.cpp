/*
 * Times one refresh of the application panel against a real QListView. Each iteration builds fresh
 * rows and their traffic map and passes them through ApplicationListModel::update. It then
 * repaints the viewport synchronously, so the measured time covers both model work and painting.
 * The single QApplication has to exist before any widget is made, which is why each run calls
 * application() first.
 */
#include "app/shell/panel-content/ApplicationListModel.h"
#include "app/shell/panel-content/ApplicationRowDelegate.h"

#include <QApplication>
#include <QListView>

#include <benchmark/benchmark.h>

#include <memory>

namespace halvern {
namespace {

// The panel's refresh tick of an open panel: the coordinator's rows with new traffic go through the
// list's filter and sort into its model, and the visible rows are painted again, on the offscreen
// platform.
QApplication& application() {
    // argc and argv are static because QApplication keeps referring to them for its whole
    // lifetime.
    static int argc = 1;
    static char name[] = "halvern_shell_bench";
    static char* argv[] = {name, nullptr};
    // This has to be set before the QApplication is constructed, which reads it. Setting it again
    // on later calls changes nothing.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(argc, argv);
    return app;
}

std::vector<MonitoredApplication> rows(std::size_t count, std::int64_t tick) {
    std::vector<MonitoredApplication> result;
    for (std::size_t index = 0; index < count; ++index) {
        MonitoredApplication row;
        row.id = "com.example.app" + std::to_string(index);
        row.name = "Application " + std::to_string(index);
        row.filterRuleIdentifier = row.id;
        row.symbol = "app.fill";
        // Traffic falls with the row index. Adding the tick changes every row's bytes on each
        // refresh while keeping their order; with count 100, row 0 has 100,000,000 + tick and row
        // 99 has 1,000,000 + tick.
        row.bytes = static_cast<std::int64_t>((count - index) * 1'000'000) + tick;
        // Every seventh row, starting at row 0, is not allowed.
        row.isAllowed = index % 7 != 0;
        result.push_back(std::move(row));
    }
    return result;
}

void panelRefreshTick(benchmark::State& state) {
    application();
    const auto count = static_cast<std::size_t>(state.range(0));
    ApplicationListModel model;
    ApplicationRowDelegate delegate;
    QListView view;
    view.setModel(&model);
    view.setItemDelegate(&delegate);
    view.resize(320, 534);
    view.show();
    ApplicationListModel::State input;
    input.filterEnabled = true;
    std::int64_t tick = 0;
    for (auto _ : state) {
        input.applications = rows(count, ++tick);
        input.trafficByApplication.clear();
        for (const auto& row : input.applications) {
            input.trafficByApplication[row.id] = {row.bytes, row.bytes / 10};
        }
        model.update(input);
        // repaint() paints immediately, unlike update(), so the painting lands inside the timed
        // iteration.
        view.viewport()->repaint();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(panelRefreshTick)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace halvern
