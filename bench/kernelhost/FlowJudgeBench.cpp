// What ending a flow costs the flow judge against the number of flows its socket has: the end of one socket that
// sent to many destinations, and the pass that finds their connections gone while the socket stays open. The
// kernel is played at a constant cost per lookup (platform/netfilter/kernel/tests/ScaleKernel.h), so that the
// time a flow takes is the judge's own; "per_flow" is the same for every number of flows when it grows linearly.
#include "platform/netfilter/kernel/tests/ScaleKernel.h"

#include <benchmark/benchmark.h>

namespace {

using halvern::netfilter::kernel::FlowJudge;
using halvern::netfilter::kernel::scale::World;

void endingOneSocketsFlows(benchmark::State& state, bool socketCloses) {
    const auto count = static_cast<std::uint32_t>(state.range(0));
    FlowJudge::Limits limits;
    limits.userFlows = limits.outboundFlows;
    for (auto _ : state) {
        state.PauseTiming();
        auto world = std::make_unique<World>(limits);
        world->openSocket(1, 40000, 200, 65534);
        for (std::uint32_t index = 0; index < count; ++index) {
            world->send(40000, index, 65534);
        }
        if (!socketCloses) {
            world->judge->sweep(world->now); // their connections seen, then gone
            world->connections.entries.clear();
            world->now += 1;
        }
        state.ResumeTiming();
        if (socketCloses) {
            world->judge->sendRecorded(1, std::nullopt, true, world->now);
        }
        world->judge->sweep(world->now);
        state.PauseTiming();
        if (world->judge->flowCount(false) != 0) {
            state.SkipWithError("flows were left");
        }
        world->host->waitForReports();
        world.reset();
        state.ResumeTiming();
    }
    state.counters["per_flow"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(endingOneSocketsFlows, socket_closes, true)
    ->RangeMultiplier(4)
    ->Range(1'024, 65'536)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(endingOneSocketsFlows, connections_gone, false)
    ->RangeMultiplier(4)
    ->Range(1'024, 65'536)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace
