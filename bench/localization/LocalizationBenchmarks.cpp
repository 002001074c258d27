#include "app/localization/L10n.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

namespace halvern {
namespace {

// Every view looks its texts up on every render, and every row of every refresh formats a byte
// count, in whichever language the user chose.
void setLanguage(const benchmark::State& state) {
    L10n::State::shared().setLanguage(state.range(0) == 0 ? HalvernLanguage::english : HalvernLanguage::russian);
}

// Phrases found under their English wording, their Russian wording, and not found.
constexpr std::array<const char*, 6> phrases{
    "Language", "Allow new apps by default", "Язык", "Разрешать новые приложения по умолчанию",
    "com.example.NotAPhrase", "Some application name",
};

void lookup(benchmark::State& state) {
    setLanguage(state);
    std::size_t index = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(L10n::lookup(phrases[index++ % phrases.size()]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(lookup)->Arg(0)->Arg(1)->ArgName("russian");

void lookupAndFormat(benchmark::State& state) {
    setLanguage(state);
    const std::vector<std::string> arguments{"12.3 MB", "4.5 MB"};
    for (auto _ : state) {
        benchmark::DoNotOptimize(L10n::format(L10n::lookup("Traffic over the latest 60 seconds. Average incoming "
                                                           "{0} per second, outgoing {1} per second."),
                                              arguments));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(lookupAndFormat)->Arg(0)->Arg(1)->ArgName("russian");

// Counts of every unit, as the rows of a traffic list hold them.
constexpr std::array<std::int64_t, 8> byteCounts{
    0, 250, 1'500, 999'999, 123'456'789, 1'500'000'000, 42'424'242'424'242, 2'500'000'000'000'000,
};

void formatByteCount(benchmark::State& state) {
    setLanguage(state);
    std::size_t index = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(L10n::formatByteCount(byteCounts[index++ % byteCounts.size()]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(formatByteCount)->Arg(0)->Arg(1)->ArgName("russian");

void formatNumber(benchmark::State& state) {
    setLanguage(state);
    double value = 0.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(L10n::formatNumber(value, 1, 0));
        value += 0.37;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(formatNumber)->Arg(0)->Arg(1)->ArgName("russian");

} // namespace
} // namespace halvern
