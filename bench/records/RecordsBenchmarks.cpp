/*
 * Benchmarks the JSON handling of traffic records, plus hostname normalisation and detail-key
 * hashing. It builds a synthetic detail document of 20,000 records and a batch of 10,000
 * accounting events, and encodes each once into cached text. Each payload is then timed three
 * ways: a bare nlohmann::json parse, a full decode into the record types, and an encode. The
 * parse-only runs are a baseline, so the gap between them and decoding is the cost of mapping JSON
 * onto the types. Byte throughput is reported from the size of the text read or written.
 */
#include "shared/records/Hostname.h"
#include "shared/records/TrafficAccountingEvent.h"
#include "shared/records/TrafficDetailDocument.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace halvern {
namespace {

// Identifiers, paths and names as the helper sees them; the non-ASCII set has accented owner
// paths and Cyrillic application names, which take the Unicode paths of equality and hashing.
struct Vocabulary {
    std::vector<std::string> identifiers;
    std::vector<std::string> paths;
    std::vector<std::string> hostnames;
};

// Builds forty of each word, so every generator below indexes with i % 40. Only the paths depend
// on `ascii`; identifiers and hostnames are ASCII either way.
Vocabulary vocabulary(bool ascii) {
    Vocabulary words;
    for (int i = 0; i < 40; ++i) {
        const auto n = std::to_string(i);
        words.identifiers.push_back("com.example.application" + n);
        words.paths.push_back(
            ascii
                ? "/Applications/Example " + n + ".app"
                : "/Applications/Caf\xC3\xA9 \xD0\x9F\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80 " + n + ".app");
        words.hostnames.push_back("server" + n + ".cdn.example.com");
    }
    return words;
}

// Record i shares its owner with records i+40, i+80 and so on, so forty owners repeat through any
// batch. The signing identifier adds ".helper" to the owner identifier, so signer and owner always
// differ.
TrafficSourceEvidence evidence(const Vocabulary& words, int i) {
    TrafficSourceEvidence source;
    source.signingIdentifier = words.identifiers[i % 40] + ".helper";
    source.ownerIdentifier = words.identifiers[i % 40];
    source.ownerPath = words.paths[i % 40];
    source.ownershipProvenance = "verifiedContainment";
    source.tokenKind = "process";
    source.executablePath = words.paths[i % 40] + "/Contents/MacOS/Example";
    return source;
}

TrafficConnectionContext connection(const Vocabulary& words, int i) {
    TrafficConnectionContext context;
    // Seven and forty share no factor, so any 40 consecutive records use every hostname once,
    // paired with different applications: i=1 takes host 7 and i=6 takes host 2 (42 % 40).
    context.hostname = words.hostnames[(i * 7) % 40];
    // Every fifth connection is local and the rest are internet.
    context.scope = i % 5 == 0 ? TrafficNetworkScope::local : TrafficNetworkScope::internet;
    // The process ID and generation both cycle over 300 values in step, so i=301 gets 1001 and
    // 77001 again.
    context.processID = static_cast<std::uint32_t>(1000 + i % 300);
    context.processGeneration = static_cast<std::uint32_t>(77'000 + i % 300);
    context.ownerProcessID = 900u;
    context.ownerProcessGeneration = 66'000u;
    context.networkID = "0E4C1A52-3A0B-4C55-9F3E-2D8C1B7A6F10";
    return context;
}

TrafficDetailDocument detailDocument(bool ascii, int count) {
    const auto words = vocabulary(ascii);
    TrafficDetailDocument document;
    document.domainClearedAt = 1'699'000'000.5;
    for (int i = 0; i < count; ++i) {
        // Records are 0.731 s apart. The record's first field is this time floored to a whole
        // minute; for i=0 that is 1,699,999,980.
        const double time = 1'700'000'000.0 + i * 0.731;
        document.records.push_back(TrafficDetailRecord{
            static_cast<std::int64_t>(time / 60) * 60, words.identifiers[i % 40], evidence(words, i),
            connection(words, i), 1'000 + i * 13LL, 200 + i * 3LL, time});
    }
    return document;
}

std::vector<TrafficAccountingEvent> eventBatch(int count) {
    const auto words = vocabulary(true);
    std::vector<TrafficAccountingEvent> events;
    for (int i = 0; i < count; ++i) {
        // Events are 0.05 s apart, and each event's last field lies 30.25 s before its time.
        const double time = 1'700'000'000.0 + i * 0.05;
        events.push_back(TrafficAccountingEvent{time, words.identifiers[i % 40], 1'500 + i * 7LL, 64 + i,
                                                evidence(words, i), connection(words, i), time - 30.25});
    }
    return events;
}

const std::string& detailText() {
    // The text is encoded once, on first use, outside any timed loop. The parse-only and decode
    // benchmarks share it, so both time the same bytes.
    static const std::string text = *json::encode(detailDocument(true, 20'000));
    return text;
}

const std::string& eventText() {
    static const std::string text = *json::encode(eventBatch(10'000));
    return text;
}

void BM_DetailDocumentParseOnly(benchmark::State& state) {
    const auto& text = detailText();
    for (auto _ : state) {
        // DoNotOptimize keeps the parsed value alive, so the parse cannot be elided.
        benchmark::DoNotOptimize(nlohmann::json::parse(text));
    }
    // Throughput is the whole document's size multiplied by the number of parses.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DetailDocumentParseOnly)->Unit(benchmark::kMillisecond);

void BM_DetailDocumentDecode(benchmark::State& state) {
    const auto& text = detailText();
    for (auto _ : state) {
        auto document = json::decode<TrafficDetailDocument>(text);
        if (!document) {
            // Marks the run as failed, so a decoder that rejects the text reports no misleading
            // timing.
            state.SkipWithError("decoding failed");
        }
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DetailDocumentDecode)->Unit(benchmark::kMillisecond);

void BM_DetailDocumentEncode(benchmark::State& state) {
    const auto document = detailDocument(true, 20'000);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = json::encode(document);
        // Every iteration encodes the same document, so the last size multiplied by the iteration
        // count gives the total bytes written.
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DetailDocumentEncode)->Unit(benchmark::kMillisecond);

void BM_EventBatchParseOnly(benchmark::State& state) {
    const auto& text = eventText();
    for (auto _ : state) {
        benchmark::DoNotOptimize(nlohmann::json::parse(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EventBatchParseOnly)->Unit(benchmark::kMillisecond);

void BM_EventBatchDecode(benchmark::State& state) {
    const auto& text = eventText();
    for (auto _ : state) {
        auto events = json::decode<std::vector<TrafficAccountingEvent>>(text);
        if (!events) {
            state.SkipWithError("decoding failed");
        }
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EventBatchDecode)->Unit(benchmark::kMillisecond);

void BM_EventBatchEncode(benchmark::State& state) {
    const auto events = eventBatch(10'000);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = json::encode(events);
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EventBatchEncode)->Unit(benchmark::kMillisecond);

std::vector<std::string> hostnameInputs(bool ascii) {
    std::vector<std::string> names;
    for (int i = 0; i < 64; ++i) {
        const auto n = std::to_string(i);
        if (ascii) {
            // Upper-case letters and a trailing dot, so that even the ASCII path has work to do.
            names.push_back("Server" + n + ".CDN.Example.com.");
        } else {
            // Kelvin signs (accepted once lower-cased) and Cyrillic labels (rejected).
            names.push_back(i % 2 == 0
                                ? "\xE2\x84\xAA"
                                  "ernel" +
                                      n + ".example.com"
                                : "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80" + n + ".example.com");
        }
    }
    return names;
}

void BM_NormalizedHostname(benchmark::State& state) {
    // The `ascii` argument selects the input set: 1 for ASCII names, 0 for the mixed Unicode ones.
    const auto names = hostnameInputs(state.range(0) != 0);
    std::size_t bytes = 0;
    // The input size is summed once, before timing, so only normalisation falls inside the loop.
    for (const auto& name : names) {
        bytes += name.size();
    }
    for (auto _ : state) {
        for (const auto& name : names) {
            benchmark::DoNotOptimize(normalizedHostname(name));
        }
    }
    // Each iteration normalises all 64 names.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NormalizedHostname)->ArgName("ascii")->Arg(1)->Arg(0);

void BM_DetailKeyHash(benchmark::State& state) {
    // Keys are built from 1,000 records before timing, so only the hashing is measured. Owners
    // repeat every 40 records, so many keys share parts.
    const auto document = detailDocument(state.range(0) != 0, 1'000);
    std::vector<TrafficDetailKey> keys;
    for (const auto& record : document.records) {
        keys.push_back(record.key());
    }
    for (auto _ : state) {
        for (const auto& key : keys) {
            benchmark::DoNotOptimize(std::hash<TrafficDetailKey>{}(key));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_DetailKeyHash)->ArgName("ascii")->Arg(1)->Arg(0);

} // namespace
} // namespace halvern
