#include "helper/daemon/tests/DaemonFixture.h"
#include "tests/support/CapturedLog.h"

#include "shared/ownership/RuleIdentifiers.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

namespace halvern::testing {
namespace {

class Recording : public DaemonFixture {
protected:
    Recording() { start(); }

    // The one ledger entry, or a failure.
    TrafficLedgerEntry onlyEntry() {
        const auto entries = daemon->snapshot().entries;
        EXPECT_EQ(entries.size(), 1u);
        return entries.empty() ? TrafficLedgerEntry{} : entries.front();
    }
    TrafficDetailRecord onlyRecord() {
        const auto records = daemon->snapshot().detailRecords;
        EXPECT_EQ(records.size(), 1u);
        return records.empty() ? TrafficDetailRecord{} : records.front();
    }
};

TEST_F(Recording, AcceptsOnlyEventsThatCanBeCounted) {
    const double now = marchTenth;
    struct Case {
        const char* name;
        TrafficAccountingEvent event;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"inbound only", event(now, "a", 5, 0), true},
        {"outbound only", event(now, "a", 0, 5), true},
        {"no bytes", event(now, "a", 0, 0), false},
        {"negative inbound", event(now, "a", -1, 5), false},
        {"negative outbound", event(now, "a", 5, -1), false},
        {"no identifier", event(now, "", 5, 5), false},
        {"before 1970", event(-30, "a", 5, 5), false},
        {"at 2^62", event(4'611'686'018'427'387'904.0, "a", 5, 5), false},
        {"at 0", event(0, "a", 5, 5), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(record({c.event}), c.accepted);
    }
    // One good event among bad ones is recorded alone.
    EXPECT_TRUE(record({event(now, "", 1, 1), event(now, "good", 3, 4), event(now, "x", 0, 0)}));
    const auto usage = this->usage(now, now);
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->totalsByIdentifier.count("good"), 1u);
    EXPECT_EQ(usage->totalsByIdentifier.count("x"), 0u);
}

TEST_F(Recording, RefusesBatchesThatDoNotDecodeAndChangesNothing) {
    EXPECT_FALSE(recordText("[]"));
    EXPECT_FALSE(recordText("not json"));
    EXPECT_FALSE(recordText(R"([{"timestamp":1741608000,"bundleIdentifier":"a","inbound":1,"outbound":1},)"
                            R"({"timestamp":1741608000,"inbound":1,"outbound":1}])"));
    const auto snapshot = daemon->snapshot();
    EXPECT_TRUE(snapshot.entries.empty());
    EXPECT_TRUE(snapshot.liveEvents.empty());
    EXPECT_FALSE(snapshot.persistScheduled);
}

TEST_F(Recording, ChargesEachEventToTheMinuteItsTimestampFallsIn) {
    for (const auto& [timestamp, minute] : std::vector<std::pair<double, std::int64_t>>{
             {119.9, 60}, {120.0, 120}, {0.5, 0}, {marchTenth + 59.999, marchTenth}}) {
        ASSERT_TRUE(reset());
        ASSERT_TRUE(record({event(timestamp, "a", 1, 0)}));
        EXPECT_EQ(onlyEntry().minuteStart, minute) << timestamp;
    }
}

TEST_F(Recording, MergesEventsOfOneKeyAndKeepsOtherKeysApart) {
    const double now = marchTenth + 5;
    auto withSource = [](TrafficAccountingEvent e, TrafficSourceEvidence source) {
        e.source = std::move(source);
        return e;
    };
    ASSERT_TRUE(record({withSource(event(now, "a", 1, 2), evidence("process")),
                        withSource(event(now + 10, "a", 10, 20), evidence("process")),
                        withSource(event(now, "a", 100, 200), evidence("application"))}));
    const auto entries = daemon->snapshot().entries;
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& entry : entries) {
        if (entry.source->tokenKind == "process") {
            EXPECT_EQ(entry.totals, (TrafficByteTotals{11, 22}));
        } else {
            EXPECT_EQ(entry.totals, (TrafficByteTotals{100, 200}));
        }
    }
}

TEST_F(Recording, SumsSaturateInsteadOfOverflowing) {
    const auto largest = std::numeric_limits<std::int64_t>::max();
    TrafficAccountingEvent e = event(marchTenth, "a", largest, 1);
    e.connection = connection("example.com");
    ASSERT_TRUE(record({e, e}));
    EXPECT_EQ(onlyEntry().totals, (TrafficByteTotals{largest, 2}));
    EXPECT_EQ(onlyRecord().inbound, largest);
    const auto usage = this->usage(marchTenth, marchTenth);
    EXPECT_EQ(usage->totalsByIdentifier.at("a").inbound, largest);
}

TEST_F(Recording, CountsNetworksByTheirCanonicalIdentifier) {
    TrafficAccountingEvent lower = event(marchTenth, "a", 1, 0);
    lower.connection =
        connection("example.com", TrafficNetworkScope::local, "0e4c1a52-3a0b-4c55-9f3e-2d8c1b7a6f10");
    TrafficAccountingEvent notUuid = event(marchTenth + 60, "a", 1, 0);
    notUuid.connection = connection("example.com", TrafficNetworkScope::internet, "home");
    TrafficAccountingEvent none = event(marchTenth + 120, "a", 1, 0);
    ASSERT_TRUE(record({lower, notUuid, none}));

    const auto snapshot = daemon->snapshot();
    ASSERT_EQ(snapshot.entries.size(), 3u);
    EXPECT_EQ(snapshot.entries[0].networkID, "0E4C1A52-3A0B-4C55-9F3E-2D8C1B7A6F10");
    EXPECT_EQ(snapshot.entries[0].networkScope, TrafficNetworkScope::local);
    EXPECT_EQ(snapshot.entries[1].networkID, std::nullopt);
    EXPECT_EQ(snapshot.entries[1].networkScope, TrafficNetworkScope::internet);
    EXPECT_EQ(snapshot.entries[2].networkID, std::nullopt);
    EXPECT_EQ(snapshot.entries[2].networkScope, std::nullopt);
    // Detail records keep the network identifier as sent; an event without connection makes none.
    ASSERT_EQ(snapshot.detailRecords.size(), 2u);
    std::set<std::string> sent;
    for (const auto& r : snapshot.detailRecords) {
        sent.insert(r.connection.networkID.value());
    }
    EXPECT_EQ(sent, (std::set<std::string>{"0e4c1a52-3a0b-4c55-9f3e-2d8c1b7a6f10", "home"}));
    EXPECT_EQ(snapshot.liveEvents.size(), 3u);
}

TEST_F(Recording, KeepsServerNamesOnlyAsThePolicyAndTheClearingAllow) {
    auto named = [](double timestamp, std::optional<double> first, std::string host) {
        TrafficAccountingEvent e = event(timestamp, "a", 1, 0);
        e.connection = connection(std::move(host));
        e.firstTimestamp = first;
        return e;
    };
    // Normalised; a numeric address is no name and merges with the nameless records.
    ASSERT_TRUE(
        record({named(marchTenth, std::nullopt, "Example.COM."), named(marchTenth, std::nullopt, "10.0.0.1"),
                named(marchTenth + 1, std::nullopt, "")}));
    auto records = daemon->snapshot().detailRecords;
    ASSERT_EQ(records.size(), 2u);
    std::set<std::optional<std::string>> names;
    for (const auto& r : records) {
        names.insert(r.connection.hostname);
    }
    EXPECT_EQ(names, (std::set<std::optional<std::string>>{std::nullopt, "example.com"}));

    // After a clearing, connections that began at or before it stay nameless.
    ASSERT_TRUE(reset());
    ASSERT_TRUE(clearNames());
    const double cleared = daemon->snapshot().detailDocument.domainClearedAt.value();
    ASSERT_TRUE(record({named(cleared + 100, cleared - 100, "old.example.com"),
                        named(cleared + 100, cleared, "edge.example.com"),
                        named(cleared + 100, std::nullopt, "new.example.com")}));
    names.clear();
    for (const auto& r : daemon->snapshot().detailRecords) {
        names.insert(r.connection.hostname);
    }
    EXPECT_EQ(names, (std::set<std::optional<std::string>>{std::nullopt, "new.example.com"}));

    // A policy without server names: records have none.
    ASSERT_TRUE(publish({}, TrafficHistoryPolicy{false, 7, std::nullopt, std::nullopt}));
    ASSERT_TRUE(reset());
    ASSERT_TRUE(record({named(marchTenth + 500, std::nullopt, "kept.example.com")}));
    EXPECT_EQ(onlyRecord().connection.hostname, std::nullopt);
}

TEST_F(Recording, DetailRecordsKeepTheLatestActivityWhateverTheOrder) {
    TrafficAccountingEvent later = event(marchTenth + 50, "a", 1, 0);
    later.connection = connection("example.com");
    TrafficAccountingEvent earlier = later;
    earlier.timestamp = marchTenth + 10;
    ASSERT_TRUE(record({later, earlier}));
    const auto r = onlyRecord();
    EXPECT_EQ(r.inbound, 2);
    EXPECT_DOUBLE_EQ(r.lastActivity, marchTenth + 50);
}

TEST_F(Recording, LiveEventsLastSixtySeconds) {
    ASSERT_TRUE(record({event(marchTenth - 61, "old", 1, 0), event(marchTenth - 60, "edge", 1, 0)}));
    auto live = daemon->snapshot().liveEvents;
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].bundleIdentifier, "edge");
    // The old event still reached the ledger.
    EXPECT_EQ(daemon->snapshot().entries.size(), 2u);
    clock.advance(1);
    ASSERT_TRUE(record({event(marchTenth + 1, "new", 1, 0)}));
    live = daemon->snapshot().liveEvents;
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].bundleIdentifier, "new");
}

TEST_F(Recording, PrunesDetailsOnceAMinuteOrWhenThereAreTooMany) {
    // Older than the 7-day retention; the first batch after start prunes at once.
    TrafficAccountingEvent stale = event(marchTenth - 8 * 86'400, "a", 1, 0);
    stale.connection = connection("example.com");
    ASSERT_TRUE(record({stale}));
    EXPECT_TRUE(daemon->snapshot().detailRecords.empty());

    clock.advance(1);
    ASSERT_TRUE(record({stale}));
    EXPECT_EQ(daemon->snapshot().detailRecords.size(), 1u) << "no prune within the minute";

    // 20,001 records force a prune within the minute, keeping the 20,000 of latest activity.
    std::vector<TrafficAccountingEvent> many;
    for (int i = 0; i < 20'001; ++i) {
        TrafficAccountingEvent e = event(marchTenth - 3600 + i * 0.1, "a", 1, 0);
        e.connection = connection("example.com");
        e.connection->processID = static_cast<std::uint32_t>(i);
        many.push_back(e);
    }
    ASSERT_TRUE(record(many));
    const auto records = daemon->snapshot().detailRecords;
    EXPECT_EQ(records.size(), 20'000u);
    for (const auto& r : records) {
        EXPECT_NE(r.connection.processID, 0u) << "the earliest activity goes";
    }
}

// A peer that sends ever new identifiers grows the ledger only so far: a batch adds at most as many
// new keys as the extension's largest batch holds events, and the ledger holds at most so many keys.
// The events past a bound are still counted, under the unattributed identifier, and said once.
TEST_F(Recording, NewKeysPastTheBoundsAreCountedAsUnattributed) {
    CapturedLog log;
    std::int64_t sent = 0;
    const auto batchOfNewIdentifiers = [&](int first, int count) {
        std::vector<TrafficAccountingEvent> events;
        for (int i = first; i < first + count; ++i) {
            events.push_back(event(marchTenth, fmt::format("com.example.{}", i), 1, 2));
        }
        sent += count;
        return events;
    };
    constexpr int perBatch = static_cast<int>(TrafficLedgerDaemon::maximumNewKeysPerBatch);
    // The extension's largest batch of new identifiers, and one more event of a known one, fit.
    auto first = batchOfNewIdentifiers(0, perBatch);
    first.push_back(event(marchTenth, "com.example.0", 1, 2));
    ASSERT_TRUE(record(first));
    EXPECT_EQ(daemon->snapshot().entries.size(), static_cast<std::size_t>(perBatch));
    // Past the batch's bound: counted as unattributed, while known identifiers still count as theirs.
    auto second = batchOfNewIdentifiers(perBatch, perBatch + 10);
    second.push_back(event(marchTenth, "com.example.1", 1, 2));
    ASSERT_TRUE(record(second));
    // Batch after batch, until the ledger holds all the keys it takes.
    for (int start = 2 * perBatch + 10; daemon->snapshot().entries.size() < TrafficLedgerDaemon::maximumKeys;
         start += perBatch) {
        ASSERT_TRUE(record(batchOfNewIdentifiers(start, perBatch)));
    }
    ASSERT_TRUE(record(batchOfNewIdentifiers(1'000'000, 5)));
    log.stop();
    const auto lines = log.lines();

    const auto usage = this->usage(marchTenth, marchTenth);
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->totalsByIdentifier.at("com.example.0").inbound, 2);
    EXPECT_EQ(usage->totalsByIdentifier.at("com.example.1").inbound, 2);
    EXPECT_EQ(usage->totalsByIdentifier.count(fmt::format("com.example.{}", 2 * perBatch + 9)), 0u);
    EXPECT_EQ(usage->totalsByIdentifier.count("com.example.1000000"), 0u);
    // The unattributed key among them.
    EXPECT_EQ(usage->totalsByIdentifier.size(), TrafficLedgerDaemon::maximumKeys);
    // Every byte is counted: the ten past the batch's bound and the five past the ledger's among them.
    EXPECT_GE(usage->totalsByIdentifier.at(std::string(rules::systemUnattributed)).inbound, 15);
    std::int64_t inbound = 0;
    for (const auto& [identifier, totals] : usage->totalsByIdentifier) {
        inbound += totals.inbound;
    }
    EXPECT_EQ(inbound, sent + 2);
    // Each batch with events past a bound says so once: the second, the one that reached the ledger's
    // bound on its way, and the last.
    const auto said = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("under com.tovesmark.halvern.system-unattributed") != std::string::npos;
    });
    EXPECT_EQ(said, 3);
}

} // namespace
} // namespace halvern::testing
