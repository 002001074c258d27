/*
 * Checks the daemon's reset and server-name clearing through the shared daemon fixture. A reset
 * empties the ledger, live events and detail records in memory and deletes the ledger and details
 * files, while the rules, the history policy and the last clearing time stay. A clearing drops
 * names and merges records that then match. Failed file operations are provoked by putting a
 * non-empty folder where a file belongs.
 */
#include "helper/daemon/tests/DaemonFixture.h"
#include "tests/support/CapturedLog.h"

namespace halvern::testing {
namespace {

class Reset : public DaemonFixture {
protected:
    Reset() { start(); }

    // Records one event that carries a server name, so both a ledger entry and a detail record
    // exist afterwards.
    void recordNamedTraffic() {
        TrafficAccountingEvent e = event(marchTenth, "a", 1, 0);
        e.connection = connection("example.com");
        ASSERT_TRUE(record({e}));
    }
};

TEST_F(Reset, ForgetsAllTrafficInMemoryAndOnDisk) {
    EXPECT_TRUE(reset()) << "no files is no failure";
    ASSERT_TRUE(publish({"blocked"}, TrafficHistoryPolicy{true, 30, std::nullopt, std::nullopt}));
    ASSERT_TRUE(clearNames());
    recordNamedTraffic();
    // The ledger file exists only once the clock has moved on, as the next assertion requires.
    advance(2);
    ASSERT_TRUE(std::filesystem::exists(ledgerFile()));
    const auto before = daemon->snapshot();

    ASSERT_TRUE(reset());
    EXPECT_FALSE(std::filesystem::exists(ledgerFile()));
    EXPECT_FALSE(std::filesystem::exists(detailsFile()));
    const auto after = daemon->snapshot();
    EXPECT_TRUE(after.entries.empty() && after.liveEvents.empty() && after.detailRecords.empty());
    // Reset reaches traffic alone: the policy and the clearing time set before it come through
    // unchanged.
    EXPECT_EQ(after.detailDocument.policy, before.detailDocument.policy);
    EXPECT_EQ(after.detailDocument.domainClearedAt, before.detailDocument.domainClearedAt);
    EXPECT_TRUE(usage(0, 1e10)->totalsByIdentifier.empty());
    EXPECT_TRUE(details({"a"}, 0, 1e9)->records.empty());
    EXPECT_EQ(readRules()->blockedIdentifiers, std::vector<std::string>{"blocked"});

    // Nothing is written until traffic comes again; a restart finds no history.
    advance(5);
    EXPECT_FALSE(std::filesystem::exists(ledgerFile()));
    start();
    EXPECT_TRUE(daemon->snapshot().entries.empty());
}

TEST_F(Reset, SaysNoWhileEitherFileRemains) {
    CapturedLog errors(CapturedLog::Keep::errors);
    for (const auto& stuck : {ledgerFile(), detailsFile()}) {
        SCOPED_TRACE(stuck.filename().string());
        errors.clear();
        recordNamedTraffic();
        // A folder in the file's place cannot be removed like a file.
        std::filesystem::create_directories(stuck / "blocker");
        // The failing file must yield a false result with exactly one logged error, while memory
        // is still emptied.
        EXPECT_FALSE(reset());
        EXPECT_EQ(errors.lines().size(), 1u);
        EXPECT_TRUE(daemon->snapshot().entries.empty()) << "memory is empty whatever the files do";
        // Removing the folder lets the next round start with files that can be removed.
        std::filesystem::remove_all(stuck);
    }
}

TEST_F(Reset, ClearingServerNamesKeepsTheBytes) {
    EXPECT_TRUE(clearNames()) << "nothing to clear";
    EXPECT_EQ(json::decode<TrafficDetailDocument>(readFile(detailsFile()).value())->domainClearedAt,
              marchTenth);

    TrafficAccountingEvent one = event(marchTenth, "a", 5, 1);
    one.connection = connection("one.example.com");
    // The connection begins after the first clearing at marchTenth, so its name is kept until the
    // second clearing below.
    one.firstTimestamp = marchTenth + 1;
    TrafficAccountingEvent two = one;
    two.connection->hostname = "two.example.com";
    two.inbound = 7;
    ASSERT_TRUE(record({one, two}));
    ASSERT_EQ(daemon->snapshot().detailRecords.size(), 2u);

    clock.advance(30);
    ASSERT_TRUE(clearNames());
    const auto snapshot = daemon->snapshot();
    // The two connections differ only by name: without names they are one record.
    ASSERT_EQ(snapshot.detailRecords.size(), 1u);
    // 5 + 7 inbound bytes from the two records, now one.
    EXPECT_EQ(snapshot.detailRecords[0].inbound, 12);
    EXPECT_EQ(snapshot.detailRecords[0].connection.hostname, std::nullopt);
    EXPECT_EQ(snapshot.detailDocument.domainClearedAt, marchTenth + 30);
    const auto written = json::decode<TrafficDetailDocument>(readFile(detailsFile()).value());
    ASSERT_EQ(written->records.size(), 1u);
    EXPECT_EQ(written->records[0].connection.hostname, std::nullopt);
    EXPECT_EQ(written->domainClearedAt, marchTenth + 30);

    // A clearing that cannot be written changes nothing.
    std::filesystem::remove(detailsFile());
    std::filesystem::create_directories(detailsFile() / "blocker");
    clock.advance(30);
    // The failed write leaves domainClearedAt at the earlier clearing rather than marchTenth + 60.
    EXPECT_FALSE(clearNames());
    EXPECT_EQ(daemon->snapshot().detailDocument.domainClearedAt, marchTenth + 30);
}

} // namespace
} // namespace halvern::testing
