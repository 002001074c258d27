// The traffic bridge helper's hot paths: recording batches, usage and detail queries over a year
// of ledger, writing the files, recording connections into a short and a full detail history, and
// loading the files at start-up.
#include "bench/helper/ProcessMemory.h"
#include "bench/helper/SyntheticLedger.h"
#include "helper/daemon/TrafficLedgerDaemon.h"
#include "helper/daemon/TrafficRecordingBatch.h"
#include "helper/daemon/tests/CountingStore.h"
#include "platform/dispatch/Clock.h"
#include "shared/records/TrafficAccountingEvent.h"
#include "shared/records/TrafficDetailQuery.h"
#include "tests/support/TemporaryRoot.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <malloc.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace halvern {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using synthetic::evidence;
using synthetic::identifier;
using synthetic::identifierCount;
using synthetic::networks;
using synthetic::yearEnd;
using synthetic::yearStart;

// A temporary application-group container on a manual clock at the end of the synthetic year.
struct Environment {
    Environment() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        folder = root.path();
    }
    testing::TemporaryRoot root;
    fs::path folder;
    dispatch::TestClock clock{1000.0, yearEnd};
};

Environment& environment() {
    static Environment shared;
    return shared;
}

std::string syntheticLedger(std::size_t rows) {
    std::ostringstream text;
    synthetic::writeLedger(text, rows);
    return std::move(text).str();
}

// One daemon per ledger size, loaded from its synthetic file.
struct LoadedLedger {
    std::shared_ptr<TrafficLedgerDaemon> daemon;
    std::size_t fileBytes = 0;
};

fs::path containerFor(std::size_t rows) {
    return environment().folder / fmt::format("ledger-{}", rows);
}

LoadedLedger& loadedLedger(std::size_t rows) {
    static std::map<std::size_t, LoadedLedger> loaded;
    auto& entry = loaded[rows];
    if (!entry.daemon) {
        const auto folder = containerFor(rows);
        fs::create_directories(folder);
        const auto text = syntheticLedger(rows);
        std::ofstream(folder / TrafficLedgerDaemon::ledgerFileName, std::ios::binary) << text;
        entry.fileBytes = text.size();
        entry.daemon = TrafficLedgerDaemon::create(folder / TrafficLedgerDaemon::ledgerFileName);
        entry.daemon->waitUntilLoaded();
    }
    return entry;
}

template <typename Result, typename Call>
Result await(Call&& call) {
    std::promise<Result> promise;
    auto future = promise.get_future();
    call([&promise](Result value) { promise.set_value(std::move(value)); });
    return future.get();
}

// Traffic of `count` connections now, each of a process of its own numbered from `first`.
std::string connectionBatch(std::uint32_t first, std::uint32_t count) {
    std::vector<TrafficAccountingEvent> events;
    events.reserve(count);
    const double now = dispatch::wallNow();
    for (std::uint32_t process = first; process < first + count; ++process) {
        TrafficConnectionContext connection;
        connection.hostname = fmt::format("server{}.example.com", process % 97);
        connection.scope = TrafficNetworkScope::internet;
        connection.processID = process;
        connection.processGeneration = 70'000 + process;
        connection.networkID = networks()[0];
        const int app = static_cast<int>(process % identifierCount);
        events.push_back(TrafficAccountingEvent{now, identifier(app), 1'500, 600, evidence(app, 0),
                                                connection, now - 0.5});
    }
    return json::encode(events).value();
}

std::string eventBatch(std::size_t count, double now) {
    std::vector<TrafficAccountingEvent> events;
    events.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const int app = static_cast<int>(i % identifierCount);
        TrafficConnectionContext connection;
        connection.hostname = fmt::format("server{}.cdn{}.example.com", i % 97, app % 11);
        connection.scope = i % 5 == 0 ? TrafficNetworkScope::local : TrafficNetworkScope::internet;
        connection.processID = static_cast<std::uint32_t>(1'000 + i);
        connection.processGeneration = static_cast<std::uint32_t>(70'000 + i);
        connection.ownerProcessID = static_cast<std::uint32_t>(900 + app);
        connection.ownerProcessGeneration = static_cast<std::uint32_t>(60'000 + app);
        connection.networkID = networks()[0];
        events.push_back(
            TrafficAccountingEvent{now - static_cast<double>(i % 50) * 0.01, identifier(app),
                                   static_cast<std::int64_t>(1'500 + i), static_cast<std::int64_t>(64 + i),
                                   evidence(app, static_cast<int>(i % 3)), connection, now - 30.5});
    }
    return json::encode(events).value();
}

// Loading a ledger file at start-up: time, and memory against the file's size.
void BM_LoadLedger(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const auto folder = containerFor(rows) / "load";
    fs::create_directories(folder);
    const auto text = syntheticLedger(rows);
    std::ofstream(folder / TrafficLedgerDaemon::ledgerFileName, std::ios::binary) << text;
    double resident = 0, peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ::malloc_trim(0);
        resetPeakMemory();
        const auto before = residentMemory();
        state.ResumeTiming();
        auto daemon = TrafficLedgerDaemon::create(folder / TrafficLedgerDaemon::ledgerFileName);
        daemon->waitUntilLoaded(); // the load goes on after create() returns
        state.PauseTiming();
        const auto after = residentMemory();
        resident = after.first - before.first;
        peak = after.second - before.first;
        daemon.reset();
        ::malloc_trim(0);
        state.ResumeTiming();
    }
    state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["resident_MB"] = resident / 1e6;
    state.counters["resident_per_file_byte"] = resident / static_cast<double>(text.size());
    state.counters["peak_MB"] = peak / 1e6;
    fs::remove_all(folder);
}
BENCHMARK(BM_LoadLedger)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Arg(3'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Usage for a window ending now, as the panel asks every second.
void BM_Usage(benchmark::State& state) {
    auto& ledger = loadedLedger(static_cast<std::size_t>(state.range(0)));
    const double now = dispatch::wallNow();
    const double since = state.range(1) == 0   ? now - 3'600
                         : state.range(1) == 1 ? now - 12 * 3'600
                                               : yearStart;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto reply = await<std::optional<std::string>>(
            [&](auto done) { ledger.daemon->usageSince(since, now, done); });
        bytes = reply ? reply->size() : 0;
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Usage)
    ->ArgNames({"rows", "window"})
    ->ArgsProduct({{100'000, 1'000'000, 3'000'000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The inspector's query for one application today.
void BM_Details(benchmark::State& state) {
    auto& ledger = loadedLedger(static_cast<std::size_t>(state.range(0)));
    const double now = dispatch::wallNow();
    const auto query = json::encode(TrafficDetailQuery{{identifier(42)}, true}).value();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto reply = await<std::optional<std::string>>(
            [&](auto done) { ledger.daemon->trafficDetails(query, now - 12 * 3'600 + 30, now, done); });
        bytes = reply ? reply->size() : 0;
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Details)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Arg(3'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One write of both files after a batch changed the newest minute: what changed goes to the journals.
void BM_Persist(benchmark::State& state) {
    auto& env = environment();
    const auto rows = static_cast<std::size_t>(state.range(0));
    auto& ledger = loadedLedger(rows);
    const auto batch = [&] { return eventBatch(10, dispatch::wallNow()); };
    // The first write encodes every minute and warms the caches.
    await<bool>([&](auto done) { ledger.daemon->recordLedgerEvents(batch(), done); });
    env.clock.advance(2);
    for (auto _ : state) {
        await<bool>([&](auto done) { ledger.daemon->recordLedgerEvents(batch(), done); });
        const auto start = Clock::now();
        env.clock.advance(2);
        ledger.daemon->settle(); // the write runs off the ledger queue
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["file_MB"] =
        static_cast<double>(fs::file_size(containerFor(rows) / TrafficLedgerDaemon::ledgerFileName)) / 1e6;
}
BENCHMARK(BM_Persist)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Arg(3'000'000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same number of bytes written plainly (write and fsync, as the atomic write does, without
// the rename), for comparison.
void BM_PlainWrite(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    loadedLedger(rows);
    const auto source = containerFor(rows) / TrafficLedgerDaemon::ledgerFileName;
    std::string bytes(fs::file_size(source), 'x');
    const auto target = containerFor(rows) / "plain";
    for (auto _ : state) {
        const int descriptor = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::size_t written = 0;
        while (written < bytes.size()) {
            const auto count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
            if (count <= 0) {
                break;
            }
            written += static_cast<std::size_t>(count);
        }
        if (state.range(1) != 0) {
            ::fsync(descriptor);
        }
        ::close(descriptor);
    }
    state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
}
BENCHMARK(BM_PlainWrite)
    ->ArgNames({"rows", "fsync"})
    ->ArgsProduct({{100'000, 1'000'000, 3'000'000}, {0, 1}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// New connections, ten a batch, each batch written as the helper writes it two seconds later, into a detail
// history of 100 records and of 20,000 (the most it keeps: each new record then makes the oldest go): the
// processor time of the whole process per connection, its writes included, and the bytes written per
// connection. A write costs what changed, so both sizes cost the same; whole writes of the files, once a
// journal is as long as its file, are part of the run at 20,000.
void BM_RecordConnectionsIntoHistory(benchmark::State& state) {
    auto& env = environment();
    const auto held = static_cast<std::uint32_t>(state.range(0));
    constexpr std::uint32_t perBatch = 10;
    static int runs = 0;
    const auto store = std::make_shared<testing::CountingStore>();
    std::shared_ptr<TrafficLedgerDaemon> daemon;
    std::uint32_t next = 0;
    std::uint32_t filledAt = 0;
    // A history of `held` connections, in a folder of its own, written.
    const auto fill = [&] {
        if (daemon) {
            daemon->settle();
        }
        const auto folder = env.folder / fmt::format("history-{}-{}", held, ++runs);
        fs::create_directories(folder);
        daemon = TrafficLedgerDaemon::create(folder / TrafficLedgerDaemon::ledgerFileName, store);
        daemon->waitUntilLoaded();
        await<bool>([&](auto reply) { daemon->recordLedgerEvents(connectionBatch(next, held), reply); });
        next += held;
        filledAt = next;
        env.clock.advance(2);
        daemon->settle();
    };
    fill();
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        // Below the limit the history grows by every batch: it is made anew before it doubles.
        if (held < TrafficDetailDocument::maximumRecordCount && next - filledAt >= held) {
            state.PauseTiming();
            fill();
            state.ResumeTiming();
        }
        state.PauseTiming();
        auto batch = connectionBatch(next, perBatch);
        next += perBatch;
        const auto before = store->bytes.load();
        state.ResumeTiming();
        await<bool>([&](auto reply) { daemon->recordLedgerEvents(std::move(batch), reply); });
        env.clock.advance(2);
        daemon->settle();
        bytes += store->bytes.load() - before;
    }
    const auto connections = static_cast<double>(state.iterations() * perBatch);
    state.counters["bytes_written_per_connection"] = static_cast<double>(bytes) / connections;
    state.counters["records_held"] = static_cast<double>(daemon->snapshot().detailRecords.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(connections));
    daemon->settle();
}
// Enough batches at 20,000 for the details file to be written whole a few times.
BENCHMARK(BM_RecordConnectionsIntoHistory)
    ->ArgName("records")
    ->Arg(100)
    ->Arg(20'000)
    ->Iterations(3'000)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Recording a batch as the extension sends it: decoding included, until the reply. Registered
// after the rest: it moves the clock on by a minute a batch. The delayed write that the clock sets off is
// done before the batch arrives: its cost is the persistence benchmark's.
void BM_RecordBatch(benchmark::State& state) {
    auto& env = environment();
    // A fresh ledger in a folder of its own for every run: the harness runs a benchmark more than
    // once, and what an earlier run's helper wrote is never in this one's way.
    static int runs = 0;
    const auto folder = env.folder / fmt::format("record-{}-{}-{}", state.range(0), state.range(1), ++runs);
    fs::create_directories(folder);
    const auto daemon = TrafficLedgerDaemon::create(folder / TrafficLedgerDaemon::ledgerFileName);
    const auto count = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        // Each batch comes a minute after the last, as a busy machine's batches do, so that live
        // events and detail records turn over.
        env.clock.advance(state.range(1) == 0 ? 60 : 0.5);
        // The write that the clock set off, both files, off the ledger queue too.
        daemon->settle();
        auto batch = eventBatch(count, dispatch::wallNow());
        state.ResumeTiming();
        // Handed over as the listener hands over the body it has read: the daemon takes the text.
        const bool recorded =
            await<bool>([&](auto reply) { daemon->recordLedgerEvents(std::move(batch), reply); });
        if (!recorded) {
            state.SkipWithError("the batch was refused");
        }
    }
    // Nothing of this run is still being written when the next one starts.
    daemon->settle();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
// The processor time is the whole process's: the batch is recorded on the daemon's queue, and on a
// busy machine that time says more than the time until the reply.
BENCHMARK(BM_RecordBatch)
    ->ArgsProduct({{1'000, 10'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Decoding alone, for comparison, into storage kept from batch to batch as the daemon keeps it:
// through the events' coding (0), and as the daemon decodes a batch (1).
void BM_DecodeBatch(benchmark::State& state) {
    const auto batch = eventBatch(static_cast<std::size_t>(state.range(0)), yearEnd);
    std::vector<TrafficAccountingEvent> events;
    TrafficRecordingBatch recording;
    for (auto _ : state) {
        benchmark::DoNotOptimize(state.range(1) == 0 ? json::decodeInto(batch, events)
                                                     : recording.decode(batch));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch.size()));
}
BENCHMARK(BM_DecodeBatch)->ArgsProduct({{10'000}, {0, 1}})->Unit(benchmark::kMillisecond);

} // namespace
} // namespace halvern
