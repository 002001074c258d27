// The helper's start with a year of ledger: how soon it answers its first calls, how long the
// ledger takes to load, and its memory during the load against the loaded ledger's.
#include "bench/helper/ProcessMemory.h"
#include "bench/helper/SyntheticLedger.h"
#include "helper/daemon/TrafficLedgerDaemon.h"
#include "platform/dispatch/Clock.h"
#include "shared/records/TrafficAccountingEvent.h"
#include "tests/support/TemporaryRoot.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <malloc.h>
#include <string>
#include <time.h>
#include <vector>

namespace halvern {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using synthetic::yearEnd;
using synthetic::yearStart;

template <typename Result, typename Call>
std::future<Result> ask(Call&& call) {
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    call([promise](Result value) { promise->set_value(std::move(value)); });
    return future;
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The CPU time of the whole process, all threads, in milliseconds: on a busy machine it varies less
// than the time that passes.
double processCpuMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// From the start of the helper's daemon: its first answers (the extension reading the rules and
// delivering a batch, the app asking for usage), the end of the load, and memory.
void BM_StartWithLedger(benchmark::State& state) {
    ::setenv("TZ", "UTC", 1);
    const testing::TemporaryFolder scratch("halvern-ledger-load");
    const auto& folder = scratch.path();
    const auto rows = static_cast<std::size_t>(state.range(0));
    const auto file = folder / TrafficLedgerDaemon::ledgerFileName;
    {
        std::ofstream out(file, std::ios::binary);
        synthetic::writeLedger(out, rows);
    }
    dispatch::TestClock clock(1000.0, yearEnd);
    const auto batch =
        json::encode(std::vector{TrafficAccountingEvent{yearEnd, "com.example.batch", 1'500, 64, std::nullopt,
                                                        std::nullopt, std::nullopt}})
            .value();
    double rulesAnswered = 0, batchAnswered = 0, usageAnswered = 0, loaded = 0, loadCpu = 0, resident = 0,
           peak = 0;
    for (auto _ : state) {
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        const auto before = residentMemory();
        const auto start = Clock::now();
        const auto startCpu = processCpuMilliseconds();
        auto daemon = TrafficLedgerDaemon::create(file);
        auto rules = ask<std::optional<std::string>>([&](auto reply) { daemon->readBlockedRules(reply); });
        auto recorded = ask<bool>([&](auto reply) { daemon->recordLedgerEvents(batch, reply); });
        auto usage = ask<std::optional<std::string>>(
            [&](auto reply) { daemon->usageSince(yearStart, yearEnd, reply); });
        rules.wait();
        rulesAnswered = millisecondsSince(start);
        recorded.wait();
        batchAnswered = millisecondsSince(start);
        usage.wait();
        usageAnswered = millisecondsSince(start);
        daemon->waitUntilLoaded();
        loaded = millisecondsSince(start);
        loadCpu = processCpuMilliseconds() - startCpu;
        state.SetIterationTime(loaded / 1000);
        const auto after = residentMemory();
        resident = after.first - before.first;
        peak = after.second - before.first;
        daemon.reset();
    }
    state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
    state.counters["rules_answer_ms"] = rulesAnswered;
    state.counters["batch_answer_ms"] = batchAnswered;
    state.counters["usage_answer_ms"] = usageAnswered;
    state.counters["load_cpu_ms"] = loadCpu;
    state.counters["resident_MB"] = resident / 1e6;
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["peak_per_resident"] = resident > 0 ? peak / resident : 0;
}
BENCHMARK(BM_StartWithLedger)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Arg(3'000'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace halvern
