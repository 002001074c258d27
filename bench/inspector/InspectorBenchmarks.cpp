#include "app/inspector/model/InspectorRows.h"
#include "app/localization/L10n.h"

#include <benchmark/benchmark.h>

#include <string>

namespace halvern {
namespace {

// A busy day of one application as the helper reports it: one record per connection and minute,
// spread over a few hundred servers in all three scopes, a few dozen process launches and a handful
// of attribution sources.
TrafficDetailsReply busyDay(std::size_t records) {
    TrafficDetailsReply reply;
    reply.totals["org.mozilla.firefox"] = {1'000'000'000'000, 1'000'000'000'000};
    reply.liveTotals["org.mozilla.firefox"] = {4'000'000, 100'000};
    for (int index = 0; index < 12; ++index) {
        TrafficSourceEvidence source;
        source.signingIdentifier = "org.mozilla.firefox.part" + std::to_string(index);
        source.ownerIdentifier = "org.mozilla.firefox";
        source.executablePath = "/usr/lib/firefox/part" + std::to_string(index);
        source.tokenKind = "process";
        reply.sources.push_back({"org.mozilla.firefox", 1'000'000, 10'000, source});
    }
    const TrafficNetworkScope scopes[] = {TrafficNetworkScope::internet, TrafficNetworkScope::local,
                                          TrafficNetworkScope::unknown};
    reply.records.reserve(records);
    for (std::size_t index = 0; index < records; ++index) {
        TrafficDetailRecord record;
        record.minuteStart = 1'797'200'000 + static_cast<std::int64_t>(index / 300) * 60;
        record.bundleIdentifier = "org.mozilla.firefox";
        record.source = reply.sources[index % reply.sources.size()].source;
        if (index % 7 != 0) {
            record.connection.hostname = "server" + std::to_string(index % 300) + ".example.com";
        }
        record.connection.scope = scopes[index % 3];
        record.connection.processID = static_cast<std::uint32_t>(4000 + index % 40);
        record.connection.processGeneration = 1;
        record.inbound = 20'000 + static_cast<std::int64_t>(index % 1000);
        record.outbound = 900;
        record.lastActivity = static_cast<double>(record.minuteStart) + 30;
        reply.records.push_back(std::move(record));
    }
    return reply;
}

// What the GUI thread does with one accepted reply before the page draws it.
void rowsFromReply(benchmark::State& state) {
    L10n::State::shared().setLanguage(HalvernLanguage::russian);
    const auto reply = busyDay(static_cast<std::size_t>(state.range(0)));
    MonitoredApplication application;
    application.id = "org.mozilla.firefox";
    for (auto _ : state) {
        benchmark::DoNotOptimize(inspectorDetails(reply, application, {}));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(rowsFromReply)->Arg(20'000)->ArgName("records")->Unit(benchmark::kMillisecond);

} // namespace
} // namespace halvern
