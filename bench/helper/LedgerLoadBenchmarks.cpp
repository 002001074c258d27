// The helper's start with a year of ledger: how soon it answers its first calls, how long the
// ledger takes to load, and its memory during the load against the loaded ledger's.
#include "helper/daemon/TrafficLedgerDaemon.h"
#include "platform/dispatch/Clock.h"
#include "bench/helper/ProcessMemory.h"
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
#include <vector>

namespace halvern {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 2025-12-31 12:00:00 UTC: the synthetic ledger holds 2025 up to here.
constexpr double yearEnd = 1'767'182'400.0;
constexpr double yearStart = 1'735'689'600.0;

// A ledger file of `rows` rows over the year, about six keys a minute out of some thousands, as a
// busy machine's year gives; written piece by piece.
void writeSyntheticLedger(const fs::path& file, std::size_t rows) {
    constexpr std::size_t rowsPerMinute = 6;
    constexpr int identifiers = 300;
    const std::vector<std::string> networks{"0E4C1A52-3A0B-4C55-9F3E-2D8C1B7A6F10",
                                            "7B1D9F3A-0C2E-4B8D-A6F1-3E5C7A9B1D2F",
                                            "C4A2E6F8-1B3D-4F5A-8C7E-9D0B2A4C6E8F"};
    std::vector<std::string> metadata;
    for (int i = 0; i < identifiers; ++i) {
        const auto owner = fmt::format("com.vendor{}.application{}", i % 37, i);
        const auto path = fmt::format("/Applications/Application {}.app", i);
        for (int variant = 0; variant < 3; ++variant) {
            TrafficSourceEvidence source;
            source.tokenKind = variant == 0 ? "application" : "process";
            source.signingIdentifier = variant == 2 ? owner + ".networking" : owner;
            source.ownerIdentifier = owner;
            source.ownerPath = path;
            source.ownershipProvenance = "verifiedContainment";
            source.executablePath = path + "/Contents/MacOS/Application";
            for (std::size_t network = 0; network < networks.size(); ++network) {
                metadata.push_back(fmt::format(
                    R"("bundleIdentifier":"{}","source":{},"networkID":"{}","networkScope":"{}")", owner,
                    json::encode(source).value(), networks[network], network == 2 ? "local" : "internet"));
            }
        }
    }
    std::ofstream out(file, std::ios::binary);
    out << R"({"schemaVersion":2,"entries":[)";
    const auto minutes = std::max<std::size_t>(1, rows / rowsPerMinute);
    const double span = (yearEnd - yearStart) / 60;
    std::string piece;
    std::size_t written = 0;
    for (std::size_t m = 0; m < minutes && written < rows; ++m) {
        const auto minute =
            static_cast<std::int64_t>(yearStart) +
            static_cast<std::int64_t>(static_cast<double>(m) * span / static_cast<double>(minutes)) * 60;
        for (std::size_t k = 0; k < rowsPerMinute && written < rows; ++k, ++written) {
            piece += fmt::format(R"({}{{"minuteStart":{},"totals":{{"inbound":{},"outbound":{}}},{}}})",
                                 written == 0 ? "" : ",", minute, 1'000 + (m * 31 + k) % 100'000,
                                 200 + (m * 17 + k) % 20'000,
                                 metadata[(m * 7919 + k * 104'729) % metadata.size()]);
        }
        if (piece.size() > (1 << 20)) {
            out << piece;
            piece.clear();
        }
    }
    out << piece << "]}";
}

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

// From the start of the helper's daemon: its first answers (the extension reading the rules and
// delivering a batch, the app asking for usage), the end of the load, and memory.
void BM_StartWithLedger(benchmark::State& state) {
    ::setenv("TZ", "UTC", 1);
    const testing::TemporaryFolder scratch("halvern-ledger-load");
    const auto& folder = scratch.path();
    const auto rows = static_cast<std::size_t>(state.range(0));
    const auto file = folder / TrafficLedgerDaemon::ledgerFileName;
    writeSyntheticLedger(file, rows);
    dispatch::TestClock clock(1000.0, yearEnd);
    const auto batch =
        json::encode(std::vector{TrafficAccountingEvent{yearEnd, "com.example.batch", 1'500, 64, std::nullopt,
                                                        std::nullopt, std::nullopt}})
            .value();
    double rulesAnswered = 0, batchAnswered = 0, usageAnswered = 0, loaded = 0, resident = 0, peak = 0;
    for (auto _ : state) {
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        const auto before = residentMemory();
        const auto start = Clock::now();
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
