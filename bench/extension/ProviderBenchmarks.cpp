// The filter provider's hot paths: the verdict for a new flow, the admission of a flow whose identity must
// be resolved, statistics reports through accounting and delivery, and the steady-state rule poll.
#include "extension/provider/AppProxyProvider.h"
#include "platform/dispatch/Clock.h"
#include "shared/records/TrafficAccessRules.h"
#include "tests/support/TemporaryRoot.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <sys/resource.h>
#include <thread>

namespace halvern {
namespace {

using Clock = std::chrono::steady_clock;

// Everything the provider touches on disk goes to a scratch root.
void useScratchRoot() {
    static testing::TemporaryRoot root;
}

TokenBytes token(std::uint32_t pid) {
    TokenBytes bytes(32, 0);
    std::memcpy(bytes.data() + 20, &pid, 4);
    return bytes;
}

// Random like the system's, without a system call for each: making flows is not what is measured, and on
// other threads it would compete with the calls that are.
Uuid flowIdentifier() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    Uuid identifier;
    for (std::size_t half = 0; half < 2; ++half) {
        const std::uint64_t bits = generator();
        std::memcpy(identifier.bytes.data() + half * 8, &bits, 8);
    }
    identifier.bytes[6] = static_cast<std::uint8_t>((identifier.bytes[6] & 0x0F) | 0x40); // version 4
    identifier.bytes[8] = static_cast<std::uint8_t>((identifier.bytes[8] & 0x3F) | 0x80); // variant
    return identifier;
}

netfilter::FlowRef flowOf(const TokenBytes& bytes) {
    auto flow = std::make_shared<netfilter::SocketFlow>();
    flow->identifier = flowIdentifier();
    flow->sourceAppAuditToken = bytes;
    flow->sourceProcessAuditToken = bytes;
    flow->sourceProcessExecutable = codesign::ExecutableFile{2049, 1'234'567}; // as the kernel host names it
    flow->remoteHostname = "www.example.com";
    flow->remoteEndpoint = netfilter::HostEndpoint{"93.184.216.34", "443"};
    return flow;
}

std::string rulesDocument(std::size_t count) {
    TrafficAccessRules rules;
    rules.revision = Uuid::random();
    rules.servedRevision = Uuid::random().text();
    for (std::size_t i = 0; i < count; ++i) {
        rules.blockedIdentifiers.push_back("com.example.blocked-application-" + std::to_string(i));
    }
    return *json::encode(rules);
}

// Lookups that wait until opened, so that resolution stays off the measured path.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = true;

    void close() {
        std::lock_guard lock(mutex);
        open = false;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return open; });
    }
};

struct Bench {
    Gate gate;
    std::mutex mutex;
    std::string document = rulesDocument(0); // behind mutex
    std::string servedRevision;              // of the document; behind mutex
    std::atomic<std::uint64_t> delivered{0};
    std::shared_ptr<AppProxyProvider> provider;

    explicit Bench(const std::string& rules) {
        useScratchRoot();
        document = rules;
        servedRevision = json::decode<TrafficAccessRules>(rules)->servedRevision.value_or("");
        AppProxyProvider::Dependencies dependencies;
        // As the helper answers: without the document while the poll names the revision it serves.
        dependencies.readRules = [this](const std::string& heldRevision, bridge::RulesAnswerReply reply) {
            bridge::RulesAnswer answer;
            {
                std::lock_guard lock(mutex);
                answer.unchanged = !heldRevision.empty() && heldRevision == servedRevision;
                if (!answer.unchanged) {
                    answer.document.emplace(document.begin(), document.end());
                }
            }
            reply(std::move(answer));
        };
        dependencies.deliverEvents = [this](std::vector<std::uint8_t> data, bridge::DeliveryReply reply) {
            delivered += data.size();
            reply(true, std::nullopt);
        };
        dependencies.lookUpIdentity = [this](std::span<const std::uint8_t>, const auto&, const auto&) {
            gate.pass();
            TrafficSourceIdentity identity;
            identity.signingIdentifier = "com.example.application";
            identity.executablePath = "/opt/example/application";
            return std::optional(ProcessIdentityResolution{identity, std::nullopt});
        };
        provider = AppProxyProvider::create(std::move(dependencies));
        provider->startFilter([](auto) {}); // without a host its settings fail, which matters not here
        provider->waitUntilIdle();
    }
    ~Bench() {
        gate.release();
        provider->stopFilter(netfilter::StopReason::none, [] {});
        provider->waitUntilIdle();
    }

    // Caches the identity of a token.
    void resolve(const TokenBytes& bytes) {
        provider->handleNewFlow(flowOf(bytes));
        provider->waitUntilIdle();
    }

    void close(const std::vector<netfilter::FlowRef>& flows) {
        for (const auto& flow : flows) {
            provider->handleReport(netfilter::Report{flow, netfilter::ReportEvent::flowClosed, 0, 0});
        }
    }
};

double percentile(std::vector<double>& samples, double fraction) {
    if (samples.empty()) {
        return 0;
    }
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index), samples.end());
    return samples[index];
}

constexpr std::size_t batch = 4096;

// A new flow whose token's identity is cached, judged against a rule set of 64 identifiers. Every 4,096 flows
// the threads close theirs together, off the clock: closing is not what is measured, and a thread closing
// while the others are timed would put it on their clocks.
void BM_NewFlowVerdictCachedIdentity(benchmark::State& state) {
    // Kept past the end of the program: the queues it uses are gone by the time statics die.
    static Bench* bench = nullptr;
    static std::barrier<>* together = nullptr;
    if (state.thread_index() == 0) {
        delete bench; // the previous run's threads are done with it
        delete together;
        together = new std::barrier<>(state.threads());
        bench = new Bench(rulesDocument(64));
        for (std::uint32_t pid = 1; pid <= 4; ++pid) {
            bench->resolve(token(pid));
        }
    }
    const auto bytes = token(static_cast<std::uint32_t>(state.thread_index()) % 4 + 1);
    std::vector<netfilter::FlowRef> flows;
    for (std::size_t i = 0; i < batch; ++i) {
        flows.push_back(flowOf(bytes));
    }
    std::vector<double> samples;
    samples.reserve(1 << 20);
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == flows.size()) {
            state.PauseTiming();
            together->arrive_and_wait();
            bench->close(flows);
            for (auto& flow : flows) {
                flow = flowOf(bytes);
            }
            next = 0;
            together->arrive_and_wait();
            state.ResumeTiming();
        }
        const auto start = Clock::now();
        benchmark::DoNotOptimize(bench->provider->handleNewFlow(flows[next++]));
        samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    bench->close(std::vector(flows.begin(), flows.begin() + static_cast<std::ptrdiff_t>(next)));
    state.SetItemsProcessed(state.iterations());
    // The latencies seen by the first thread, while the others call as well.
    if (state.thread_index() == 0) {
        state.counters["p50_ns"] = percentile(samples, 0.50);
        state.counters["p99_ns"] = percentile(samples, 0.99);
    }
}
BENCHMARK(BM_NewFlowVerdictCachedIdentity)->Threads(1)->Threads(4)->UseRealTime();

// A new flow of a token never seen: the admission that registers it and starts its resolution, with an
// empty rule set (let through) and a non-empty one (paused). The lookups wait behind a closed gate.
void BM_NewFlowUncachedToken(benchmark::State& state) {
    dispatch::TestClock clock; // the 2-second time-outs do not fire while this runs
    Bench bench(state.range(0) == 0 ? rulesDocument(0) : rulesDocument(64));
    bench.gate.close();
    std::uint32_t pid = 1000;
    std::vector<netfilter::FlowRef> flows;
    for (std::size_t i = 0; i < batch; ++i) {
        flows.push_back(flowOf(token(++pid)));
    }
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == flows.size()) {
            state.PauseTiming();
            // A stop forgets the pending resolutions; the held lookups then find their tickets stale.
            bench.provider->stopFilter(netfilter::StopReason::none, [] {});
            bench.provider->startFilter([](auto) {});
            bench.provider->waitUntilIdle(false);
            for (auto& flow : flows) {
                flow = flowOf(token(++pid));
            }
            next = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(bench.provider->handleNewFlow(flows[next++]));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(state.range(0) == 0 ? "empty rule set" : "64 rules");
}
BENCHMARK(BM_NewFlowUncachedToken)->Arg(0)->Arg(64);

// Statistics reports of 10,000 open flows, each growing, through the tracker and the delivery client
// (merging per minute and connection, and a flush that encodes the batches).
void BM_StatisticsReports(benchmark::State& state) {
    dispatch::TestClock clock;
    Bench bench(rulesDocument(0));
    constexpr std::size_t openFlows = 10'000;
    std::vector<netfilter::FlowRef> flows;
    for (std::uint32_t pid = 1; pid <= 100; ++pid) {
        bench.resolve(token(pid));
    }
    for (std::size_t i = 0; i < openFlows; ++i) {
        flows.push_back(flowOf(token(static_cast<std::uint32_t>(i % 100) + 1)));
        bench.provider->handleNewFlow(flows.back());
    }
    std::int64_t bytes = 0;
    for (auto _ : state) {
        bytes += 1000;
        for (const auto& flow : flows) {
            bench.provider->handleReport(
                netfilter::Report{flow, netfilter::ReportEvent::statistics, bytes, bytes / 10});
        }
        bench.provider->waitUntilIdle();
        clock.advance(TrafficBridgeClient::flushDelay);
        bench.provider->waitUntilIdle();
        clock.advance(TrafficBridgeClient::flushDelay); // a batch beyond the largest follows
        bench.provider->waitUntilIdle();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(openFlows));
    state.counters["delivered_bytes"] = static_cast<double>(bench.delivered.load());
}
BENCHMARK(BM_StatisticsReports)->Unit(benchmark::kMillisecond)->UseRealTime();

// A new process's flow when the provider has already seen the argument's number of new processes (the
// identity cache holds 2,048): its admission, the lookup and the caching of what it found, one process at a
// time. The figure should not grow once the cache is full.
void BM_NewProcessAfterManyProcesses(benchmark::State& state) {
    Bench bench(rulesDocument(0));
    std::uint32_t pid = 100'000;
    for (std::int64_t seen = 0; seen < state.range(0); ++seen) {
        bench.provider->handleNewFlow(flowOf(token(++pid)));
        if (seen % 256 == 0) {
            bench.provider->waitUntilIdle();
        }
    }
    bench.provider->waitUntilIdle();
    std::vector<netfilter::FlowRef> flows;
    for (auto _ : state) {
        flows.push_back(flowOf(token(++pid)));
        benchmark::DoNotOptimize(bench.provider->handleNewFlow(flows.back()));
        bench.provider->waitUntilIdle();
        if (flows.size() == batch) {
            state.PauseTiming();
            bench.close(flows);
            flows.clear();
            state.ResumeTiming();
        }
    }
    bench.close(flows);
    state.SetItemsProcessed(state.iterations());
    state.counters["cached_identities"] = static_cast<double>(bench.provider->snapshot().cachedIdentities);
}
BENCHMARK(BM_NewProcessAfterManyProcesses)->Arg(1000)->Arg(4000)->Arg(20000)->UseRealTime();

// The identity cache alone: the argument's number of new processes stored one after another in the
// provider's cache of 2,048, as the lookups store them; the time per process should not grow once it is full.
void BM_IdentityCacheNewProcesses(benchmark::State& state) {
    const auto processes = static_cast<std::uint32_t>(state.range(0));
    std::vector<TokenBytes> tokens;
    for (std::uint32_t pid = 1; pid <= processes; ++pid) {
        tokens.push_back(token(pid));
    }
    const AppProxyProvider::CachedSource source{std::make_shared<const TrafficSourceIdentity>(), nullptr,
                                                false};
    for (auto _ : state) {
        ExpiringIdentityCache<TokenBytes, AppProxyProvider::CachedSource, TokenBytesHash> cache(
            AppProxyProvider::identityCacheCapacity);
        double now = 1000;
        for (const auto& bytes : tokens) {
            now += 0.001;
            cache.insert(source, bytes, AppProxyProvider::resolvedLifetime, now);
        }
        benchmark::DoNotOptimize(cache.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IdentityCacheNewProcesses)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(20000);

double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The rule poll running for real every 150 ms with an unchanged document of 4,096 identifiers: the share of
// one core the process spends.
void BM_RulePollSteadyState(benchmark::State& state) {
    Bench bench(rulesDocument(4096));
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the first set is in
    for (auto _ : state) {
        const double cpuBefore = processCpuSeconds();
        const auto wallBefore = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double cpu = processCpuSeconds() - cpuBefore;
        const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
        state.SetIterationTime(wall);
        state.counters["cpu_share_percent"] = 100.0 * cpu / wall;
    }
    state.counters["document_bytes"] = static_cast<double>(bench.document.size());
}
BENCHMARK(BM_RulePollSteadyState)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace halvern
