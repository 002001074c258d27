/*
 * Builds a deterministic synthetic ledger for the helper benchmarks: identifiers, source evidence
 * and network identifiers come from small integers, and writeLedger streams one JSON document
 * whose entries spread over whole minutes between yearStart and yearEnd. The same integer always
 * gives the same identifier and evidence, so events built elsewhere from those integers carry
 * metadata the ledger already holds.
 */
#pragma once

#include "foundation/Json.h"
#include "shared/records/TrafficSourceEvidence.h"

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>
#include <ostream>
#include <string>
#include <vector>

// The synthetic year of ledger the helper benchmarks load, query and write.
namespace halvern::synthetic {

// 2025-12-31 12:00:00 UTC: the synthetic ledgers hold 2025 up to here.
inline constexpr double yearEnd = 1'767'182'400.0;
inline constexpr double yearStart = 1'735'689'600.0;
// Number of distinct applications; writeLedger makes one metadata combination for each
// application, evidence variant (3) and network (3), 2,700 in all.
inline constexpr int identifierCount = 300;

// Function-local static, built on first call and shared by every caller; writeLedger marks the
// third (index 2) as local scope and the other two as internet.
inline const std::vector<std::string>& networks() {
    static const std::vector<std::string> identifiers{"0E4C1A52-3A0B-4C55-9F3E-2D8C1B7A6F10",
                                                      "7B1D9F3A-0C2E-4B8D-A6F1-3E5C7A9B1D2F",
                                                      "C4A2E6F8-1B3D-4F5A-8C7E-9D0B2A4C6E8F"};
    return identifiers;
}

// The vendor part repeats every 37 indices while the application number does not, so every index
// gives a distinct identifier; 42 gives com.vendor5.application42.
inline std::string identifier(int i) {
    return fmt::format("com.vendor{}.application{}", i % 37, i);
}

// Variant 0 is an application token and 1 and 2 are process tokens; only variant 2 signs with a
// distinct .networking identifier, so the three variants give three distinct evidence values per
// application.
inline TrafficSourceEvidence evidence(int i, int variant) {
    TrafficSourceEvidence source;
    const auto owner = identifier(i);
    const auto path = fmt::format("/Applications/Application {}.app", i);
    source.tokenKind = variant == 0 ? "application" : "process";
    source.signingIdentifier = variant == 2 ? owner + ".networking" : owner;
    source.ownerIdentifier = owner;
    source.ownerPath = path;
    source.ownershipProvenance = "verifiedContainment";
    source.executablePath = path + "/Contents/MacOS/Application";
    return source;
}

// A ledger file of `rows` rows spread over the year: about six keys a minute out of some thousands, as a
// busy machine's year gives; written in pieces of about a megabyte.
inline void writeLedger(std::ostream& out, std::size_t rows) {
    constexpr std::size_t rowsPerMinute = 6;
    std::vector<std::string> metadata;
    for (int i = 0; i < identifierCount; ++i) {
        for (int variant = 0; variant < 3; ++variant) {
            for (std::size_t network = 0; network < networks().size(); ++network) {
                metadata.push_back(
                    fmt::format(R"("bundleIdentifier":"{}","source":{},"networkID":"{}","networkScope":"{}")",
                                identifier(i), json::encode(evidence(i, variant)).value(), networks()[network],
                                network == 2 ? "local" : "internet"));
            }
        }
    }
    // The header is written first and the entries array stays open until the last line of the
    // function.
    out << R"({"schemaVersion":2,"entries":[)";
    // At least one minute, so fewer than six rows still all land in the first minute: rows 3 gives
    // one minute of three entries.
    const auto minutes = std::max<std::size_t>(1, rows / rowsPerMinute);
    // The span is counted in minutes; minute m starts at yearStart plus the floor of m * span /
    // minutes whole minutes, and since m stays below minutes every start lies before yearEnd.
    const double span = (yearEnd - yearStart) / 60;
    std::string piece;
    std::size_t written = 0;
    for (std::size_t m = 0; m < minutes && written < rows; ++m) {
        const auto minute =
            static_cast<std::int64_t>(yearStart) +
            static_cast<std::int64_t>(static_cast<double>(m) * span / static_cast<double>(minutes)) * 60;
        for (std::size_t k = 0; k < rowsPerMinute && written < rows; ++k, ++written) {
            // The comma goes before every entry except the very first, not the first of each
            // piece, because pieces join into one array; inbound stays within 1,000 to 100,999 and
            // outbound within 200 to 20,199, and the metadata index mixes m and k so neighbouring
            // rows get different combinations.
            piece += fmt::format(R"({}{{"minuteStart":{},"totals":{{"inbound":{},"outbound":{}}},{}}})",
                                 written == 0 ? "" : ",", minute, 1'000 + (m * 31 + k) % 100'000,
                                 200 + (m * 17 + k) % 20'000,
                                 metadata[(m * 7919 + k * 104'729) % metadata.size()]);
        }
        // Checked only after a whole minute, so a piece can pass 1 MiB by a few entries before it
        // is flushed.
        if (piece.size() > (1 << 20)) {
            out << piece;
            piece.clear();
        }
    }
    // The remaining piece may be empty; the output is complete JSON only after this closing.
    out << piece << "]}";
}

} // namespace halvern::synthetic
