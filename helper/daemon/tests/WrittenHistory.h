#pragma once

#include "helper/daemon/HistoryJournal.h"
#include "helper/daemon/TrafficDetailRecords.h"
#include "helper/daemon/TrafficHistoryText.h"
#include "helper/daemon/TrafficLedger.h"
#include "helper/daemon/TrafficLedgerEntry.h"
#include "helper/daemon/tests/DaemonFixture.h"
#include "shared/records/TrafficDetailDocument.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvern::testing {

// What the helper's history files hold, their journals' changes made: read as the format says, apart from
// the helper's own loading.
namespace written {

// The name a history file's document has for its journal.
inline std::optional<std::string> nameOf(std::string_view text) {
    try {
        return json::ObjectReader(text).optional<std::string>(journal::nameMember);
    } catch (const json::DecodingFailure&) {
        return std::nullopt;
    }
}

// Hands each change of the file's journal to `apply`, when the journal follows the file.
inline void replayJournal(const std::filesystem::path& file, std::string_view fileText,
                          const std::function<bool(std::string_view)>& apply) {
    if (const auto name = nameOf(fileText)) {
        TrafficLedgerStore store;
        EXPECT_EQ(journal::replay(store, file, std::uint64_t{1} << 32, *name, apply).problem, "");
    }
}

// The ledger's entries; nothing when the ledger file is not there or does not read.
inline std::optional<std::vector<TrafficLedgerEntry>> ledger(const std::filesystem::path& file) {
    const auto text = DaemonFixture::readFile(file);
    const auto document = text ? json::decode<TrafficLedgerDocument>(*text) : std::nullopt;
    if (!document) {
        return std::nullopt;
    }
    TrafficLedger ledger;
    for (const auto& entry : document->entries) {
        ledger.add(entry.key(), entry.totals);
    }
    replayJournal(file, *text, [&](std::string_view changes) {
        return TrafficHistoryText::applyLedgerChanges(changes, ledger);
    });
    return ledger.entries();
}

// The detail document, its records in no defined order; nothing when the details file is not there or does
// not read.
inline std::optional<TrafficDetailDocument> details(const std::filesystem::path& file) {
    const auto text = DaemonFixture::readFile(file);
    auto document = text ? json::decode<TrafficDetailDocument>(*text) : std::nullopt;
    if (!document) {
        return std::nullopt;
    }
    TrafficLedger owners;
    TrafficDetailRecords records(owners);
    for (const auto& record : document->records) {
        records.add(record);
    }
    replayJournal(file, *text, [&](std::string_view changes) {
        return TrafficHistoryText::applyDetailChanges(changes, records);
    });
    document->records = records.records();
    return document;
}

} // namespace written
} // namespace halvern::testing
