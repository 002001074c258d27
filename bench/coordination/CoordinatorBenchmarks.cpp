#include "app/coordination/built-in/StoredApplication.h"
#include "app/coordination/coordinator/tests/CoordinatorFixture.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <string>

namespace halvern {
namespace {

std::string identifier(int i) {
    return "com.example.application" + std::to_string(i);
}

// A usage reply of 2,000 identifiers: the first `known` are rows of the list, the rest are new to it
// the first time and rows from then on. `rows` added applications make the list that long.
void applyTrafficUsage(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    testing::CoordinatorFixture fixture;
    std::vector<StoredApplication> stored;
    for (int i = 0; i < rows; ++i) {
        stored.push_back({identifier(i), "Application " + std::to_string(i), "", identifier(i), std::nullopt});
    }
    storeAddedApplications(fixture.standard, stored);
    auto coordinator = fixture.make();
    TrafficTotalsByIdentifier totals;
    for (int i = 0; i < 2000; ++i) {
        totals[identifier(i * 3)] = {1000 + i, 2000 + i};
    }
    const TrafficTotalsByIdentifier baseline{{identifier(0), {10, 10}}};
    coordinator->applyTrafficUsage(totals, baseline);
    for (auto _ : state) {
        coordinator->applyTrafficUsage(totals, baseline);
        benchmark::DoNotOptimize(coordinator->trafficTotals());
    }
    state.counters["rows"] = static_cast<double>(coordinator->applications().size());
}
BENCHMARK(applyTrafficUsage)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

// The list for 4,096 rows, every other one blocked, as a block list and as an allow list.
void publicationList(benchmark::State& state) {
    MonitoredApplications rows(4096);
    for (int i = 0; i < 4096; ++i) {
        rows[static_cast<std::size_t>(i)].id = identifier(i);
        rows[static_cast<std::size_t>(i)].filterRuleIdentifier = identifier(i);
        rows[static_cast<std::size_t>(i)].isAllowed = i % 2 == 0;
    }
    const bool newApplicationsAllowed = state.range(0) != 0;
    for (auto _ : state) {
        auto list = FirewallCoordinator::publishedRuleIdentifiers(true, rows, newApplicationsAllowed);
        benchmark::DoNotOptimize(FirewallCoordinator::isPublishableIdentifierList(list));
    }
}
BENCHMARK(publicationList)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace halvern

// The coordinator's replies arrive on the GUI thread: the benchmarks run under a Qt application object.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
