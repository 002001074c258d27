/*
 * Checks how the daemon takes publications of blocked identifiers and serves them back. Each
 * payload is checked for size, identifier count, identifier length and policy before anything is
 * stored. Stored identifiers are deduplicated and sorted under a fresh revision, and a poll naming
 * the served revision gets no document while that revision stands. A restart serves under a new
 * revision, and a published policy is handed to the detail history; if that rewrite fails, the
 * next publication runs it again.
 */
#include "helper/daemon/tests/DaemonFixture.h"

namespace halvern::testing {
namespace {

class Rules : public DaemonFixture {
protected:
    Rules() { start(); }

    // A thirty-day policy that keeps server names, shared so that comparisons use one value.
    static const TrafficHistoryPolicy& thirtyDays() {
        static const TrafficHistoryPolicy policy{true, 30, std::nullopt, std::nullopt};
        return policy;
    }
    // A publication padded with trailing spaces to exactly `size` bytes.
    static std::string paddedTo(std::string text, std::size_t size) {
        // Spaces after the JSON leave the decoded publication as it was, so only the byte count
        // changes.
        text.resize(size, ' ');
        return text;
    }
};

TEST_F(Rules, ChecksEveryPublicationBeforeStoringIt) {
    const auto policy = TrafficHistoryPolicy::defaultPolicy();
    const auto publication = [&](std::vector<std::string> ids) {
        return json::encode(TrafficRulePublication{std::move(ids), policy}).value();
    };
    struct Case {
        const char* name;
        std::string payload;
        bool accepted;
    };
    const std::string cyrillic = "\xD0\xB6"; // two bytes
    // Limits traced: identifier length counts bytes, so 1,022 'a' plus the two-byte letter is
    // 1,024 and 1,023 plus it is 1,025. The count of 4,096 is taken before duplicates are merged.
    // A retention of two days is refused, and a bare array is a list with no policy.
    const std::vector<Case> cases{
        {"exactly 262,144 bytes", paddedTo(publication({"a"}), 262'144), true},
        {"one byte more", paddedTo(publication({"a"}), 262'145), false},
        {"4,096 identifiers with duplicates", publication(std::vector<std::string>(4'096, "a")), true},
        {"4,097 identifiers", publication(std::vector<std::string>(4'097, "a")), false},
        {"1,024 bytes", publication({std::string(1'022, 'a') + cyrillic}), true},
        {"1,025 bytes", publication({std::string(1'023, 'a') + cyrillic}), false},
        {"an empty identifier", publication({"a", ""}), false},
        {"a policy of two days", json::encode(TrafficRulePublication{{"a"}, {true, 2, {}, {}}}).value(),
         false},
        {"a bare array", R"(["a","b"])", true},
        {"an empty array", "[]", true},
        {"a bare array of numbers", "[1]", false},
        {"neither", R"({"blockedIdentifiers":["a"]})", false},
        {"not JSON", "nonsense", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = readRules()->revision;
        EXPECT_EQ(publish(c.payload), c.accepted);
        // The revision moves exactly when a payload is accepted, so a refused one stores nothing.
        EXPECT_EQ(readRules()->revision != before, c.accepted);
    }
}

TEST_F(Rules, RefusesRulesTheExtensionWouldIgnoreForTheirSize) {
    ASSERT_TRUE(publish({"kept"}, TrafficHistoryPolicy::defaultPolicy()));
    const auto before = readRules();
    // Just within the publication's limit, but the served document is larger.
    std::vector<std::string> identifiers;
    // The estimate starts at 100 and adds each identifier's length plus 3 for its quotes and
    // comma, stopping near 262,000 bytes.
    std::size_t size = 100;
    for (int i = 0; size < 262'000; ++i) {
        identifiers.push_back(fmt::format("com.example.{:04}.{}", i, std::string(60, 'x')));
        size += identifiers.back().size() + 3;
    }
    auto payload =
        json::encode(TrafficRulePublication{identifiers, TrafficHistoryPolicy::defaultPolicy()}).value();
    ASSERT_LE(payload.size(), 262'144u);
    // Adds short identifiers until the served document, which carries a schema version, two
    // revisions and the policy besides the list, is over 262,144 bytes. The publication is rebuilt
    // each time, and the assertion after the loop confirms that it still fits on its own.
    while (json::encode(TrafficAccessRules{2, Uuid::random(), identifiers,
                                           TrafficHistoryPolicy::defaultPolicy(), Uuid::random().text()})
               ->size() <= 262'144) {
        identifiers.push_back(fmt::format("x{}", identifiers.size()));
        payload =
            json::encode(TrafficRulePublication{identifiers, TrafficHistoryPolicy::defaultPolicy()}).value();
    }
    ASSERT_LE(payload.size(), 262'144u);
    EXPECT_FALSE(publish(payload));
    // Both the served rules and the rules file keep the earlier revision.
    EXPECT_EQ(readRules(), before);
    EXPECT_EQ(json::decode<PublishedTrafficRules>(readFile(rulesFile()).value())->revision, before->revision);
}

TEST_F(Rules, StoresEachIdentifierOnceInOrderUnderANewRevision) {
    // Before any publication every read is empty, with the policy in force and a new revision.
    const auto first = readRules();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->schemaVersion, 2);
    EXPECT_TRUE(first->blockedIdentifiers.empty());
    EXPECT_EQ(first->historyPolicy, TrafficHistoryPolicy::defaultPolicy());
    // With nothing published, each read makes a new revision, so two reads never match.
    EXPECT_NE(readRules()->revision, first->revision);

    ASSERT_TRUE(publish({"com.b", "com.a", "com.b", "com.c"}, TrafficHistoryPolicy::defaultPolicy()));
    const auto published = readRules();
    // Duplicates go and the order is sorted: com.b, com.a, com.b, com.c become com.a, com.b,
    // com.c.
    EXPECT_EQ(published->blockedIdentifiers, (std::vector<std::string>{"com.a", "com.b", "com.c"}));
    EXPECT_EQ(readRules()->revision, published->revision);
    ASSERT_TRUE(publish({"com.b", "com.a", "com.c"}, TrafficHistoryPolicy::defaultPolicy()));
    // Publishing the same set again still moves the revision.
    EXPECT_NE(readRules()->revision, published->revision);
    EXPECT_EQ(readRules()->blockedIdentifiers, published->blockedIdentifiers);

    // The file holds the stored document, and a restart serves it unchanged, under a served revision of its
    // own.
    const auto stored = json::decode<PublishedTrafficRules>(readFile(rulesFile()).value());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->revision, readRules()->revision);
    const auto served = readRules();
    start();
    auto restarted = readRules();
    ASSERT_TRUE(restarted);
    EXPECT_NE(restarted->servedRevision, served->servedRevision);
    // Only the served revision differs after a restart; copying it over makes everything else
    // compare equal.
    restarted->servedRevision = served->servedRevision;
    EXPECT_EQ(restarted, served);
}

// The poll names the served revision it holds: while that is the one served, the answer carries no document.
// An unnamed poll, another revision, or a new publication gets the whole document; before any publication
// every answer is a document of its own.
TEST_F(Rules, APollNamingTheServedRevisionIsAnsweredWithoutTheDocumentWhileItStands) {
    const auto unpublished = readRulesUnless("").document;
    ASSERT_TRUE(unpublished && unpublished->servedRevision);
    // Before any publication, even the served revision just read is not answered as unchanged.
    EXPECT_FALSE(readRulesUnless(*unpublished->servedRevision).unchanged);

    ASSERT_TRUE(publish({"com.a"}, TrafficHistoryPolicy::defaultPolicy()));
    const auto first = readRulesUnless("").document;
    ASSERT_TRUE(first && first->servedRevision);
    const auto held = *first->servedRevision;
    struct Case {
        const char* name;
        std::string named;
        bool unchanged;
    };
    // Only the served revision matches. The publication's own revision, which the document also
    // carries, is a different value and gets the whole document.
    const std::vector<Case> cases{
        {"the revision served", held, true},
        {"none", "", false},
        {"another", Uuid::random().text(), false},
        {"the publication's own revision", first->revision.text(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = readRulesUnless(c.named);
        EXPECT_EQ(answer.unchanged, c.unchanged);
        EXPECT_EQ(answer.document, c.unchanged ? std::nullopt : first);
    }
    EXPECT_EQ(readRules(), first) << "a poll of the older form gets the whole document";

    ASSERT_TRUE(publish({"com.b"}, TrafficHistoryPolicy::defaultPolicy()));
    const auto changed = readRulesUnless(held);
    EXPECT_FALSE(changed.unchanged);
    ASSERT_TRUE(changed.document);
    EXPECT_EQ(changed.document->blockedIdentifiers, std::vector<std::string>{"com.b"});
    // The new served revision is the one that the next poll must name to be told unchanged.
    EXPECT_TRUE(readRulesUnless(changed.document->servedRevision.value()).unchanged);
}

// A restarted helper serves in a revision space of its own, even when its rules file holds the same
// publication, or another under the same revision: what a reader held before is never taken for what it
// serves now.
TEST_F(Rules, ARestartedHelperIsNeverTakenForUnchanged) {
    ASSERT_TRUE(publish({"com.a"}, TrafficHistoryPolicy::defaultPolicy()));
    const auto before = readRulesUnless("").document;
    ASSERT_TRUE(before && before->servedRevision);
    ASSERT_TRUE(readRulesUnless(*before->servedRevision).unchanged);

    start();
    const auto sameFile = readRulesUnless(*before->servedRevision);
    EXPECT_FALSE(sameFile.unchanged);
    ASSERT_TRUE(sameFile.document);
    EXPECT_EQ(sameFile.document->revision, before->revision);
    EXPECT_EQ(sameFile.document->blockedIdentifiers, before->blockedIdentifiers);

    // The daemon is stopped before the file is edited, so the next start loads the edit. The
    // revision is kept, to show that a matching revision in the file still brings a new served
    // one.
    daemon.reset();
    auto stored = json::decode<PublishedTrafficRules>(readFile(rulesFile()).value()).value();
    stored.blockedIdentifiers = {"com.restored"};
    writeFile(rulesFile(), json::encode(stored).value());
    start();
    // Neither the revision served before the first restart nor the one served after it counts as
    // unchanged.
    for (const auto& named : {*before->servedRevision, sameFile.document->servedRevision.value()}) {
        const auto answer = readRulesUnless(named);
        EXPECT_FALSE(answer.unchanged);
        ASSERT_TRUE(answer.document);
        EXPECT_EQ(answer.document->blockedIdentifiers, std::vector<std::string>{"com.restored"});
    }
}

TEST_F(Rules, ABareListKeepsThePolicyInForce) {
    ASSERT_TRUE(publish({"a"}, thirtyDays()));
    // A bare array carries no policy, so the thirty-day policy published before stays in force.
    ASSERT_TRUE(publish(R"(["b"])"));
    const auto rules = readRules();
    EXPECT_EQ(rules->blockedIdentifiers, std::vector<std::string>{"b"});
    EXPECT_EQ(rules->historyPolicy, thirtyDays());
}

TEST_F(Rules, ANewPolicyIsAnsweredOnlyOnceTheDetailHistoryFollowsIt) {
    TrafficAccountingEvent e = event(marchTenth, "a", 1, 0);
    e.connection = connection("example.com");
    ASSERT_TRUE(record({e}));

    clock.advance(10);
    // With false in the first field, this policy keeps no server names, as the names dropped below
    // show.
    ASSERT_TRUE(publish({}, TrafficHistoryPolicy{false, 30, std::nullopt, std::nullopt}));
    // Answered after the rewrite: the file already holds the new policy and no names.
    const auto written = json::decode<TrafficDetailDocument>(readFile(detailsFile()).value());
    ASSERT_TRUE(written);
    EXPECT_EQ(written->policy.retentionDays, 30);
    // The rewrite counts as a clearing at the publication's time, marchTenth + 10.
    EXPECT_EQ(written->domainClearedAt, marchTenth + 10);
    ASSERT_EQ(written->records.size(), 1u);
    EXPECT_EQ(written->records[0].connection.hostname, std::nullopt);
    const auto snapshot = daemon->snapshot();
    EXPECT_EQ(snapshot.detailRecords.at(0).connection.hostname, std::nullopt);
    EXPECT_FALSE(snapshot.hasPendingHistoryPolicy);
    EXPECT_EQ(details({"a"}, 0, 1e9)->policy.retentionDays, 30);
}

TEST_F(Rules, AFailedHandOverIsRunAgainByTheNextPublication) {
    // A non-empty folder where the details file goes makes the history rewrite fail.
    std::filesystem::create_directories(detailsFile() / "blocker");
    EXPECT_FALSE(publish({"a"}, thirtyDays()));
    // The rules are stored and served all the same; the history waits for the policy.
    EXPECT_EQ(readRules()->historyPolicy, thirtyDays());
    EXPECT_EQ(readRules()->blockedIdentifiers, std::vector<std::string>{"a"});
    EXPECT_TRUE(daemon->snapshot().hasPendingHistoryPolicy);
    // Detail queries answer with the old policy until the hand-over succeeds.
    EXPECT_EQ(details({}, 0, 1)->policy, TrafficHistoryPolicy::defaultPolicy());

    std::filesystem::remove_all(detailsFile());
    // A bare list carries the pending thirty-day policy along, and this time the rewrite succeeds.
    EXPECT_TRUE(publish(R"(["a"])"));
    EXPECT_EQ(json::decode<TrafficDetailDocument>(readFile(detailsFile()).value())->policy, thirtyDays());
    EXPECT_FALSE(daemon->snapshot().hasPendingHistoryPolicy);
}

TEST_F(Rules, ARulesFileThatCannotBeWrittenChangesNothing) {
    ASSERT_TRUE(publish({"before"}, TrafficHistoryPolicy::defaultPolicy()));
    const auto before = readRules();
    std::filesystem::remove(rulesFile());
    // Blocking the rules file makes the publication fail before anything changes.
    std::filesystem::create_directories(rulesFile() / "blocker");
    EXPECT_FALSE(publish({"after"}, thirtyDays()));
    EXPECT_EQ(readRules(), before);
    // The detail history keeps the default policy too, since the failed rules write hands nothing
    // over.
    EXPECT_EQ(daemon->snapshot().publishedHistoryPolicy, TrafficHistoryPolicy::defaultPolicy());
}

} // namespace
} // namespace halvern::testing
