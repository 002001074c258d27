// The automation decision runs on the GUI thread every 2 seconds and validates the whole configuration
// each time; a change is validated and encoded before it is stored.
#include "app/automation/decision/AutomationDecision.h"

#include <benchmark/benchmark.h>

#include <string>

namespace halvern {
namespace {

Uuid identifier(int kind, int n) {
    Uuid uuid;
    uuid.bytes[0] = static_cast<std::uint8_t>(kind);
    uuid.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    uuid.bytes[15] = static_cast<std::uint8_t>(n);
    return uuid;
}

// 32 profiles of `rules` rules, 64 enabled schedules of which none matches, 4 bindings and 64 saved
// networks: every step of the decision runs before the last binding decides.
AutomationConfiguration largest(std::size_t rules) {
    AutomationConfiguration configuration;
    configuration.automaticSelection = true;
    for (int p = 0; p < 32; ++p) {
        AutomationProfile profile{identifier(1, p), "Profile " + std::to_string(p), true, {}, {}};
        for (std::size_t r = 0; r < rules; ++r) {
            profile.rules["com.example.application-" + std::to_string(r)] = r % 2 == 0;
        }
        profile.quota = AutomationQuota{1'000'000'000, AutomationQuotaCycle::month, std::nullopt};
        configuration.profiles.push_back(std::move(profile));
    }
    configuration.savedNetworks.emplace();
    for (int n = 0; n < 64; ++n) {
        std::string fingerprint(64, 'a');
        fingerprint[0] = "0123456789abcdef"[n % 16];
        fingerprint[1] = "0123456789abcdef"[n / 16];
        configuration.savedNetworks->push_back({identifier(3, n), "Network " + std::to_string(n), fingerprint,
                                                identifier(1, n % 32), {}});
    }
    for (const auto kind : allNetworkKinds) {
        configuration.networks.push_back({kind, identifier(1, static_cast<int>(kind))});
    }
    return configuration;
}

void BM_DecisionOverNetworks(benchmark::State& state) {
    auto configuration = largest(static_cast<std::size_t>(state.range(0)));
    // 64 disabled schedules: skipped, so the saved networks decide.
    for (int s = 0; s < 64; ++s) {
        configuration.schedules.push_back({identifier(2, s), false, identifier(1, s % 32), {2, 3, 4, 5, 6}, 540, 1020});
    }
    const AutomationNetworkState network{true, false, false, true, false, identifier(3, 63)};
    const Calendar calendar{QTimeZone::utc(), 2};
    const double sundayNoon = 1'704'628'800.0 + 12 * 3600; // 2024-01-07 12:00 UTC
    for (auto _ : state) {
        benchmark::DoNotOptimize(decision(configuration, sundayNoon, network, calendar));
    }
}
BENCHMARK(BM_DecisionOverNetworks)->Arg(16)->Arg(4095)->Unit(benchmark::kMicrosecond);

// What the controller's pass runs: its configuration passed the commit, so it is not validated again.
void BM_ControllerDecisionOverNetworks(benchmark::State& state) {
    auto configuration = largest(static_cast<std::size_t>(state.range(0)));
    for (int s = 0; s < 64; ++s) {
        configuration.schedules.push_back({identifier(2, s), false, identifier(1, s % 32), {2, 3, 4, 5, 6}, 540, 1020});
    }
    const AutomationNetworkState network{true, false, false, true, false, identifier(3, 63)};
    const Calendar calendar{QTimeZone::utc(), 2};
    const double sundayNoon = 1'704'628'800.0 + 12 * 3600;
    for (auto _ : state) {
        benchmark::DoNotOptimize(decisionForValidConfiguration(configuration, sundayNoon, network, calendar));
    }
}
BENCHMARK(BM_ControllerDecisionOverNetworks)->Arg(4095)->Unit(benchmark::kMicrosecond);

// 64 enabled schedules of weekdays, none of which matches on a Sunday: each is placed in the calendar.
void BM_DecisionOverSchedules(benchmark::State& state) {
    auto configuration = largest(16);
    for (int s = 0; s < 64; ++s) {
        configuration.schedules.push_back({identifier(2, s), true, identifier(1, s % 32), {2, 3, 4, 5, 6}, 540, 1020});
    }
    const AutomationNetworkState network{true, false, false, true, false, identifier(3, 63)};
    const Calendar calendar{QTimeZone("Europe/Berlin"), 2};
    const double sundayNoon = 1'704'628'800.0 + 12 * 3600;
    for (auto _ : state) {
        benchmark::DoNotOptimize(decision(configuration, sundayNoon, network, calendar));
    }
}
BENCHMARK(BM_DecisionOverSchedules)->Unit(benchmark::kMicrosecond);

void BM_ValidateAndEncodeFullConfiguration(benchmark::State& state) {
    auto configuration = largest(4095);
    for (int s = 0; s < 64; ++s) {
        configuration.schedules.push_back({identifier(2, s), true, identifier(1, s % 32), {2}, 540, 1020});
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        const bool valid = configuration.isValid();
        const auto document = configuration.encoded();
        bytes = document->size();
        benchmark::DoNotOptimize(valid);
    }
    state.counters["document_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ValidateAndEncodeFullConfiguration)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace halvern

namespace halvern {
namespace {

void BM_ValidateFullConfiguration(benchmark::State& state) {
    const auto configuration = largest(4095);
    for (auto _ : state) {
        benchmark::DoNotOptimize(configuration.isValid());
    }
}
BENCHMARK(BM_ValidateFullConfiguration)->Unit(benchmark::kMillisecond);

void BM_EncodeFullConfiguration(benchmark::State& state) {
    const auto configuration = largest(4095);
    for (auto _ : state) {
        benchmark::DoNotOptimize(configuration.encoded());
    }
}
BENCHMARK(BM_EncodeFullConfiguration)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace halvern
