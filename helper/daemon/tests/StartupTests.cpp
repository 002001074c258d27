/*
 * Checks how the traffic ledger daemon starts from the files in its container: the ledger, the
 * detail history and the published rules. Each test writes files through DaemonFixture, starts the
 * daemon, then inspects daemon->snapshot(), what readRules() serves, the files left on disk and
 * the error lines captured from the helper. Loading must merge or clamp what it can, set aside
 * under ".unreadable" what it cannot decode or must not open, and apply the policy in force to the
 * detail records. advance lets time pass on the fixture's clock, so that scheduled writes show up
 * on disk. The NewYear fixture starts one minute before a year boundary to test the cut of old
 * entries.
 */
#include "helper/daemon/HistoryJournal.h"
#include "helper/daemon/tests/DaemonFixture.h"
#include "tests/support/CapturedLog.h"

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace halvern::testing {
namespace {

class Startup : public DaemonFixture {
protected:

    // Built as raw text so tests can store values such as negative totals; entryText(60, "a", 5,
    // -3) gives {"minuteStart":60,"totals":{"inbound":5,"outbound":-3},"bundleIdentifier":"a"}.
    static std::string entryText(std::int64_t minute, const std::string& id, std::int64_t in,
                                 std::int64_t out) {
        return R"({"minuteStart":)" + std::to_string(minute) + R"(,"totals":{"inbound":)" +
               std::to_string(in) + R"(,"outbound":)" + std::to_string(out) + R"(},"bundleIdentifier":")" +
               id + "\"}";
    }
    // Commas go only between entries; version 2 with no entries gives
    // {"schemaVersion":2,"entries":[]}.
    static std::string ledgerText(std::int64_t version, const std::vector<std::string>& entries) {
        std::string text = R"({"schemaVersion":)" + std::to_string(version) + R"(,"entries":[)";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            text += (i ? "," : "") + entries[i];
        }
        return text + "]}";
    }
    static std::string detailsText(const TrafficHistoryPolicy& policy,
                                   const std::vector<TrafficDetailRecord>& records,
                                   std::int64_t version = 1) {
        // Encoded through json::encode rather than by hand, so the file is well-formed and only
        // the policy, records or version chosen by the test make it unusable.
        return json::encode(TrafficDetailDocument{version, policy, records, std::nullopt}).value();
    }
    static TrafficDetailRecord detailRecord(double lastActivity, std::uint32_t process) {
        auto context = connection("example.com");
        context.processID = process;
        // The minute start is lastActivity cut down to a whole minute: 125.0 gives 120.
        return TrafficDetailRecord{static_cast<std::int64_t>(lastActivity / 60) * 60,
                                   "a",
                                   std::nullopt,
                                   context,
                                   1,
                                   1,
                                   lastActivity};
    }

    // The helper's error lines.
    CapturedLog errors{CapturedLog::Keep::errors};
};

TEST_F(Startup, LoadsTheLedgerAddingDuplicateKeysAndCountingNegativeTotalsAsZero) {
    for (const std::int64_t version : {1, 2, 3}) {
        SCOPED_TRACE(version);
        // Two "a" entries share a minute and add up: inbound 5+7=12, outbound -3 counted as 0 plus
        // 4 gives 4. The "b" entry, one minute earlier, has both totals clamped to 0 and comes
        // first.
        writeFile(ledgerFile(),
                  ledgerText(version, {entryText(marchTenth, "a", 5, -3), entryText(marchTenth, "a", 7, 4),
                                       entryText(marchTenth - 60, "b", -1, -1)}));
        start();
        const auto entries = daemon->snapshot().entries;
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].totals, (TrafficByteTotals{0, 0}));
        EXPECT_EQ(entries[1].totals, (TrafficByteTotals{12, 4}));
        // Loading writes nothing.
        advance(5);
        // The file still lacks the merged total of 12, so the start did not rewrite it.
        EXPECT_EQ(readFile(ledgerFile()).value().find("\"inbound\":12"), std::string::npos);
    }
    EXPECT_TRUE(errors.lines().empty());
}

TEST_F(Startup, SetsAsideFilesThatDoNotDecodeAndSaysSo) {
    // In order: not JSON, cut after 40 characters, no schemaVersion, an entry without totals, and
    // an entry whose networkScope is "far"; each must be rejected whole.
    const std::vector<std::string> damaged{
        "not json",
        ledgerText(2, {entryText(marchTenth, "a", 1, 1)}).substr(0, 40),
        R"({"entries":[]})",
        R"({"schemaVersion":2,"entries":[{"minuteStart":60,"bundleIdentifier":"a"}]})",
        R"({"schemaVersion":2,"entries":[{"minuteStart":60,"totals":{"inbound":1,"outbound":1},"bundleIdentifier":"a","networkScope":"far"}]})",
    };
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        errors.clear();
        // Cleared each round so the set-aside file compared below is this round's and not a
        // leftover.
        std::filesystem::remove(ledgerFile().string() + ".unreadable");
        writeFile(ledgerFile(), text);
        start();
        EXPECT_TRUE(daemon->snapshot().entries.empty());
        EXPECT_FALSE(std::filesystem::exists(ledgerFile()));
        EXPECT_EQ(readFile(ledgerFile().string() + ".unreadable"), text);
        EXPECT_EQ(errors.lines().size(), 1u);
    }

    // A details file with a policy that is not valid is set aside too; the default takes over.
    errors.clear();
    // A policy keeping 2 days is expected to be refused, which sends the whole details file aside.
    writeFile(detailsFile(), detailsText(TrafficHistoryPolicy{true, 2, std::nullopt, std::nullopt},
                                         {detailRecord(marchTenth, 1)}));
    start();
    const auto snapshot = daemon->snapshot();
    EXPECT_TRUE(snapshot.detailRecords.empty());
    EXPECT_EQ(snapshot.detailDocument, TrafficDetailDocument::defaultDocument());
    EXPECT_TRUE(std::filesystem::exists(detailsFile().string() + ".unreadable"));
    EXPECT_EQ(errors.lines().size(), 1u);
}

TEST_F(Startup, AppliesTheStoredDetailPolicyAtLoad) {
    // Not recording names: cleared at start-up, names gone. Kept 30 days; older records go.
    std::vector<TrafficDetailRecord> records{detailRecord(marchTenth - 31 * 86'400, 1),
                                             detailRecord(marchTenth - 29 * 86'400, 2)};
    writeFile(detailsFile(),
              detailsText(TrafficHistoryPolicy{false, 30, std::nullopt, std::nullopt}, records, 5));
    start();
    const auto snapshot = daemon->snapshot();
    ASSERT_EQ(snapshot.detailRecords.size(), 1u);
    EXPECT_EQ(snapshot.detailRecords[0].connection.processID, 2u);
    EXPECT_EQ(snapshot.detailRecords[0].connection.hostname, std::nullopt);
    EXPECT_EQ(snapshot.detailDocument.domainClearedAt, marchTenth);
    EXPECT_EQ(snapshot.detailDocument.schemaVersion, 5);
    // No rules file: the detail document's policy is the one in force.
    EXPECT_EQ(snapshot.publishedHistoryPolicy, (TrafficHistoryPolicy{false, 30, std::nullopt, std::nullopt}));
    EXPECT_EQ(readRules()->historyPolicy, snapshot.publishedHistoryPolicy);
}

TEST_F(Startup, KeepsTheTwentyThousandLatestDetailRecords) {
    std::vector<TrafficDetailRecord> records;
    // 20,001 records whose lastActivity rises with i, so process 0 is the oldest; its absence
    // shows the cut drops the oldest record and not an arbitrary one.
    for (std::uint32_t i = 0; i <= 20'000; ++i) {
        records.push_back(detailRecord(marchTenth - 20'001 + i, i));
    }
    writeFile(detailsFile(), detailsText(TrafficHistoryPolicy::defaultPolicy(), records));
    start();
    const auto kept = daemon->snapshot().detailRecords;
    EXPECT_EQ(kept.size(), 20'000u);
    EXPECT_TRUE(
        std::none_of(kept.begin(), kept.end(), [](const auto& r) { return r.connection.processID == 0u; }));
}

TEST_F(Startup, BringsTheDetailHistoryUnderThePublishedPolicy) {
    writeFile(detailsFile(),
              detailsText(TrafficHistoryPolicy::defaultPolicy(), {detailRecord(marchTenth - 5 * 86'400, 1)}));
    // The published 30-day policy differs from the default that the details file holds, so it is
    // adopted, the 5-day-old record stays, and a write is scheduled; after advance(2) the file on
    // disk holds the new policy and the ledger file has been written as well.
    const TrafficHistoryPolicy thirtyDays{true, 30, std::nullopt, std::nullopt};
    writeFile(rulesFile(), json::encode(PublishedTrafficRules{Uuid::random(), {"x"}, thirtyDays}).value());
    start();
    auto snapshot = daemon->snapshot();
    EXPECT_EQ(snapshot.detailDocument.policy, thirtyDays);
    EXPECT_EQ(snapshot.detailRecords.size(), 1u);
    EXPECT_TRUE(snapshot.persistScheduled);
    advance(2);
    EXPECT_EQ(json::decode<TrafficDetailDocument>(readFile(detailsFile()).value())->policy, thirtyDays);
    EXPECT_TRUE(std::filesystem::exists(ledgerFile()));
}

TEST_F(Startup, EqualPoliciesWriteNothing) {
    // The published policy equals the details default, so nothing is scheduled and no ledger file
    // appears even after advance(5).
    writeFile(rulesFile(),
              json::encode(PublishedTrafficRules{Uuid::random(), {}, TrafficHistoryPolicy::defaultPolicy()})
                  .value());
    start();
    EXPECT_FALSE(daemon->snapshot().persistScheduled);
    advance(5);
    EXPECT_FALSE(std::filesystem::exists(ledgerFile()));
}

TEST_F(Startup, RulesFilesThatCannotBeUsed) {
    // Undecodable: kept as the stored bytes, served as no rules, and reported.
    writeFile(rulesFile(), "{broken");
    start();
    auto rules = readRules();
    ASSERT_TRUE(rules);
    EXPECT_TRUE(rules->blockedIdentifiers.empty());
    // Two reads of the served rules give different revisions while the file stays undecodable.
    EXPECT_NE(readRules()->revision, rules->revision);
    EXPECT_EQ(errors.lines().size(), 1u);
    EXPECT_EQ(daemon->snapshot().publishedRuleData, "{broken");

    // A stored policy that is not valid is not adopted: the detail history keeps its own 30 days,
    // and a record of 20 days ago stays.
    const TrafficHistoryPolicy thirtyDays{true, 30, std::nullopt, std::nullopt};
    writeFile(detailsFile(), detailsText(thirtyDays, {detailRecord(marchTenth - 20 * 86'400, 1)}));
    const auto revision = Uuid::random();
    // The 14-day policy stored here is expected to be refused. Under it the 20-day-old record
    // would go, so its survival and the unscheduled write show the details file's 30 days stay in
    // force.
    writeFile(rulesFile(),
              json::encode(PublishedTrafficRules{
                               revision, {"x"}, TrafficHistoryPolicy{true, 14, std::nullopt, std::nullopt}})
                  .value());
    start();
    const auto snapshot = daemon->snapshot();
    EXPECT_EQ(snapshot.publishedHistoryPolicy, thirtyDays);
    EXPECT_EQ(snapshot.detailDocument.policy, thirtyDays);
    EXPECT_EQ(snapshot.detailRecords.size(), 1u);
    EXPECT_FALSE(snapshot.persistScheduled) << "nothing to bring under another policy";
    // The extension is served the policy in force, with the stored identifiers and revision.
    rules = readRules();
    ASSERT_TRUE(rules);
    EXPECT_EQ(rules->historyPolicy, thirtyDays);
    EXPECT_EQ(rules->blockedIdentifiers, std::vector<std::string>{"x"});
    EXPECT_EQ(rules->revision, revision);
}

TEST_F(Startup, RefusesWhatIsNotARegularFileInItsFilesPlace) {
    // A FIFO would hold the start for ever; a link may lead anywhere (to /dev/zero, which never
    // ends, or to a file of someone else's making), so none is followed.
    ASSERT_EQ(::mkfifo(ledgerFile().c_str(), 0600), 0);
    writeFile(container() / "other-details.json",
              detailsText(TrafficHistoryPolicy{true, 30, std::nullopt, std::nullopt},
                          {detailRecord(marchTenth, 1)}));
    std::filesystem::create_symlink(container() / "other-details.json", detailsFile());
    writeFile(
        container() / "other-rules.json",
        json::encode(PublishedTrafficRules{Uuid::random(), {"x"}, TrafficHistoryPolicy::defaultPolicy()})
            .value());
    std::filesystem::create_symlink(container() / "other-rules.json", rulesFile());

    // The daemon is created on a detached thread behind a promise, so a start blocked on opening
    // the FIFO cannot hang the test past 30 seconds.
    std::promise<std::shared_ptr<TrafficLedgerDaemon>> started;
    auto created = started.get_future();
    std::thread([&, promise = std::move(started)]() mutable {
        promise.set_value(TrafficLedgerDaemon::create(ledgerFile()));
    }).detach();
    if (created.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Release the start held on the FIFO before failing.
        ::close(::open(ledgerFile().c_str(), O_WRONLY | O_NONBLOCK));
        created.wait();
        FAIL() << "the start waited on a FIFO";
    }
    daemon = created.get();
    ASSERT_TRUE(daemon);
    const auto snapshot = daemon->snapshot();
    EXPECT_TRUE(snapshot.entries.empty());
    EXPECT_EQ(snapshot.detailDocument, TrafficDetailDocument::defaultDocument());
    EXPECT_FALSE(snapshot.publishedRuleData);
    EXPECT_TRUE(readRules()->blockedIdentifiers.empty());
    // Set aside as any unusable file is, and reported.
    EXPECT_TRUE(std::filesystem::is_fifo(ledgerFile().string() + ".unreadable"));
    EXPECT_TRUE(std::filesystem::is_symlink(detailsFile().string() + ".unreadable"));
    EXPECT_EQ(errors.lines().size(), 5u) << "three files that cannot be read, two set aside";
}

TEST_F(Startup, RemovesWhatInterruptedWritesLeftAndKeepsEveryFilePrivate) {
    // Each name is a dot, a history file's name and a random suffix, one of them a journal's; each
    // holds cut-off JSON.
    const std::vector<std::filesystem::path> leftovers{container() / ".traffic-ledger-v1.json.a1B2c3",
                                                       container() / ".traffic-details-v1.json.Zz09yY",
                                                       container() / ".traffic-access-rules-v1.json.qwerty",
                                                       container() / ".traffic-ledger-v1.json.journal.Ab12Cd"};
    for (const auto& file : leftovers) {
        writeFile(file, "{\"schemaVersion\":2,\"entries\":[");
    }
    writeFile(detailsFile(),
              detailsText(TrafficHistoryPolicy::defaultPolicy(), {detailRecord(marchTenth, 1)}));
    // Widened before start so the check below shows the start narrows the details file back to
    // 0600.
    ASSERT_EQ(::chmod(detailsFile().c_str(), 0644), 0);
    start();
    for (const auto& file : leftovers) {
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
    }
    // Keeps the permission bits, setuid and sticky bits included; a failed stat gives 0, so a
    // missing file fails the 0600 check.
    auto modeOf = [](const std::filesystem::path& file) {
        struct stat status {};
        return ::stat(file.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
    };
    EXPECT_EQ(modeOf(detailsFile()), 0600u) << "the server names are readable by root only";

    ASSERT_TRUE(publish({"a"}, TrafficHistoryPolicy::defaultPolicy()));
    ASSERT_TRUE(record({event(marchTenth, "a", 1, 0)}));
    advance(2);
    // After a publish, a recorded event and advance(2), all five files, both journals included,
    // must be 0600.
    for (const auto& file :
         {ledgerFile(), detailsFile(), rulesFile(), journal::of(ledgerFile()), journal::of(detailsFile())}) {
        EXPECT_EQ(modeOf(file), 0600u) << file;
    }
}

// The year's cut, in UTC, around New Year 2025.
constexpr double newYear2025 = 1'735'689'600.0;

class NewYear : public DaemonFixture {
protected:
    // The clock starts 60 seconds before New Year 2025.
    NewYear() : DaemonFixture(newYear2025 - 60) {}
};

TEST_F(NewYear, KeepsTheLastThirtyOneDaysOfTheOldYearAndDropsTheRest) {
    const auto day = 86'400.0;
    // Events 60 days, 20 days and 30 seconds before the new year.
    std::vector<TrafficAccountingEvent> events{event(newYear2025 - 60 * day, "november", 1, 0),
                                               event(newYear2025 - 20 * day, "december", 1, 0),
                                               event(newYear2025 - 30, "eve", 1, 0)};
    start();
    ASSERT_TRUE(record(events));
    EXPECT_EQ(daemon->snapshot().entries.size(), 3u) << "still the old year";

    // The first batch of the new year cuts all but the last 31 days.
    clock.advance(120);
    ASSERT_TRUE(record({event(newYear2025 + 60, "new", 1, 0)}));
    std::set<std::string> kept;
    for (const auto& entry : daemon->snapshot().entries) {
        kept.insert(entry.bundleIdentifier);
    }
    EXPECT_EQ(kept, (std::set<std::string>{"december", "eve", "new"}));
    const auto lastHour = usage(newYear2025 - 1800, newYear2025 + 1800);
    EXPECT_EQ(lastHour->totalsByIdentifier.count("eve"), 1u);

    // Once the old year lies more than 31 days back, its entries go.
    clock.advance(40 * day);
    ASSERT_TRUE(record({event(newYear2025 + 40 * day, "february", 1, 0)}));
    kept.clear();
    for (const auto& entry : daemon->snapshot().entries) {
        kept.insert(entry.bundleIdentifier);
    }
    EXPECT_EQ(kept, (std::set<std::string>{"new", "february"}));
}

} // namespace
} // namespace halvern::testing
