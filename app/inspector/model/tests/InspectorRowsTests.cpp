/*
 * Tests inspectorDetails, which turns a TrafficDetailsReply into the inspector's rows for the
 * selected application. It builds source rows with an "unrecorded" residual row, per-scope totals,
 * destination rows and launched-process rows, all measured against the period totals after the
 * optional session baseline. The helpers build evidence, usages and records for com.example.app,
 * so each test varies only what it checks. Further tests cover saturating sums, ties in ordering,
 * the empty reply, preferredApplicationPath and the text form of InspectorSource::Kind.
 */
#include "app/inspector/model/InspectorRows.h"

#include "app/localization/L10n.h"

#include <gtest/gtest.h>

#include <limits>

namespace halvern {
namespace {

// The largest int64, used to show that sums stop at this value instead of wrapping around.
constexpr auto maximum = std::numeric_limits<std::int64_t>::max();

// tokenKind is always "process", so the cases differ only in the identifiers and in whatever the
// test changes afterwards.
TrafficSourceEvidence evidence(std::optional<std::string> signing, std::optional<std::string> owner = std::nullopt) {
    TrafficSourceEvidence made;
    made.signingIdentifier = std::move(signing);
    made.ownerIdentifier = std::move(owner);
    made.tokenKind = "process";
    return made;
}

// A nullopt source stands for usage recorded without process information.
TrafficSourceUsage usage(std::optional<TrafficSourceEvidence> source, std::int64_t inbound, std::int64_t outbound) {
    return TrafficSourceUsage{"com.example.app", inbound, outbound, std::move(source)};
}

// lastActivity defaults to 0 for the tests that ignore recency.
TrafficDetailRecord record(std::optional<std::string> host, TrafficNetworkScope scope, std::int64_t inbound,
                           std::int64_t outbound, double lastActivity = 0) {
    TrafficDetailRecord made;
    made.bundleIdentifier = "com.example.app";
    made.connection.hostname = std::move(host);
    made.connection.scope = scope;
    made.inbound = inbound;
    made.outbound = outbound;
    made.lastActivity = lastActivity;
    return made;
}

// Every test describes the same selected app, com.example.app named Example, and uses English, so
// the names and explanations can be compared as text.
class InspectorRowsTest : public ::testing::Test {
protected:
    InspectorRowsTest() {
        L10n::State::shared().setLanguage(HalvernLanguage::english);
        application.id = "com.example.app";
        application.name = "Example";
    }

    // baseline maps identifiers to totals that are taken off the period totals, and it is empty by
    // default.
    InspectorDetails details(const TrafficDetailsReply& reply,
                             const std::map<std::string, TrafficDetailTotals>& baseline = {}) const {
        return inspectorDetails(reply, application, baseline);
    }

    MonitoredApplication application;
};

TEST_F(InspectorRowsTest, TheResidualRowCoversWhatNoSourceExplains) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::int64_t, std::int64_t>> usages;
        std::size_t sourceRows;
        std::optional<TrafficDetailTotals> residual;
    };
    // Totals are 1000 in and 500 out. In the first case the sources sum to 600/500, which leaves a
    // 400/0 residual. In the second, a source claiming 1200 in exceeds the period, so no source
    // row appears and all of 1000/500 is residual. In the third, a source of exactly 1000/500
    // leaves nothing, and no residual row is made.
    const Case cases[] = {
        {"part covered", {{400, 300}, {200, 200}}, 2, TrafficDetailTotals{400, 0}},
        {"sources claim more than the period", {{1200, 0}}, 0, TrafficDetailTotals{1000, 500}},
        {"exactly covered", {{1000, 500}}, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrafficDetailsReply reply;
        reply.totals["com.example.app"] = {1000, 500};
        int index = 0;
        for (const auto& [in, out] : c.usages) {
            // Distinct signing identifiers keep each usage in its own row, because rows group by
            // attribution.
            reply.sources.push_back(usage(evidence("com.example.helper" + std::to_string(index++)), in, out));
        }
        const auto made = details(reply);
        std::size_t sourceRows = 0;
        std::optional<TrafficDetailTotals> residual;
        for (const auto& row : made.sources) {
            // The residual row is recognised by its fixed id; it is historical and has no path.
            if (row.id == "unrecorded") {
                residual = row.totals;
                EXPECT_EQ(row.kind, InspectorSource::Kind::historical);
                EXPECT_EQ(row.name, "Traffic without details");
                EXPECT_FALSE(row.path);
            } else {
                ++sourceRows;
            }
        }
        EXPECT_EQ(sourceRows, c.sourceRows);
        EXPECT_EQ(residual, c.residual);
    }
}

TEST_F(InspectorRowsTest, TheSessionBaselineLowersOnlyItsOwnIdentifierAndNeverBelowZero) {
    TrafficDetailsReply reply;
    reply.totals["com.example.app"] = {100, 100};
    reply.totals["com.example.app.helper"] = {50, 70};
    reply.liveTotals["com.example.app"] = {-5, 3};
    reply.liveTotals["com.example.app.helper"] = {maximum, 1};
    // The app's 100/100 minus its baseline of 300/40 clamps inbound to 0 and leaves 60 out. The
    // helper keeps 50/70, so the total is 50/130. The "other" baseline matches no identifier and
    // changes nothing.
    const auto made = details(reply, {{"com.example.app", {300, 40}}, {"other", {1, 1}}});
    EXPECT_EQ(made.totals, (TrafficDetailTotals{50, 130}));
    // Live bytes take no baseline and no clamping, but their sum saturates.
    EXPECT_EQ(made.live, (TrafficDetailTotals{maximum - 5, 4}));
}

// Each sum below adds two maximum values and must stay at maximum. This holds for the totals, for
// the two identical sources that merge into one row and for the two identical records that merge
// into one destination.
TEST_F(InspectorRowsTest, SumsOverHelperCountsSaturate) {
    TrafficDetailsReply reply;
    reply.totals["a"] = {maximum, maximum};
    reply.totals["b"] = {maximum, 1};
    reply.sources.push_back(usage(evidence("com.example.app", "com.example.app"), maximum, 0));
    reply.sources.push_back(usage(evidence("com.example.app", "com.example.app"), maximum, 0));
    reply.records.push_back(record("example.com", TrafficNetworkScope::internet, maximum, 0));
    reply.records.push_back(record("example.com", TrafficNetworkScope::internet, maximum, 0));
    const auto made = details(reply);
    EXPECT_EQ(made.totals, (TrafficDetailTotals{maximum, maximum}));
    ASSERT_FALSE(made.sources.empty());
    EXPECT_EQ(made.sources[0].totals.inbound, maximum);
    ASSERT_EQ(made.destinations.size(), 1u);
    EXPECT_EQ(made.destinations[0].totals.inbound, maximum);
    // Uncovered means totals minus the record sums. Inbound is maximum minus maximum, which is 0.
    // Outbound is the saturated maximum minus 0, which stays maximum.
    EXPECT_EQ(made.uncoveredConnections, (TrafficDetailTotals{0, maximum}));
}

TEST_F(InspectorRowsTest, SourcesGroupByTheirAttributionNotByPaths) {
    auto unresolved = [](const char* reason) {
        auto made = evidence("com.example.app");
        made.unresolvedReason = reason;
        return made;
    };
    auto withPaths = [](const char* executable, const char* ownerPath, const char* token) {
        auto made = evidence("com.example.tool");
        made.executablePath = executable;
        made.ownerPath = ownerPath;
        made.tokenKind = token;
        return made;
    };
    TrafficDetailsReply reply;
    reply.totals["com.example.app"] = {1000, 1000};
    // The two unresolved usages differ only in their reason, which is part of the id, so they stay
    // apart. The two tool usages differ only in paths and token kind, which are not, so they merge
    // into one 20-byte row.
    reply.sources = {usage(unresolved("resolution-timeout"), 1, 0), usage(unresolved("pending-capacity"), 1, 0),
                     usage(withPaths("/opt/tool/bin/tool", "/opt/a", "process"), 10, 0),
                     usage(withPaths("/opt/tool/bin/tool2", "/opt/b", "application"), 10, 0)};
    const auto made = details(reply);
    std::map<std::string, InspectorSource> byID;
    for (const auto& row : made.sources) {
        byID[row.id] = row;
    }
    // An id joins five fields with "|". The signing identifier comes first, the owner identifier
    // second and the unresolved reason last.
    ASSERT_EQ(byID.count("com.example.app||||resolution-timeout"), 1u);
    ASSERT_EQ(byID.count("com.example.app||||pending-capacity"), 1u);
    EXPECT_EQ(byID["com.example.app||||pending-capacity"].explanation,
              "The source was not identified because too many checks were pending.");
    EXPECT_EQ(byID["com.example.app||||pending-capacity"].kind, InspectorSource::Kind::unknown);
    EXPECT_EQ(byID["com.example.app||||pending-capacity"].name, "Unidentified source");
    ASSERT_EQ(byID.count("com.example.tool||||"), 1u);
    EXPECT_EQ(byID["com.example.tool||||"].totals.inbound, 20);
    // Of the two executable paths, the smaller one is kept, and the row's name is its last path
    // component.
    EXPECT_EQ(byID["com.example.tool||||"].path, "/opt/tool/bin/tool");
    EXPECT_EQ(byID["com.example.tool||||"].name, "tool");
}

TEST_F(InspectorRowsTest, ASourceIsNamedAfterItsExecutableUnlessOnlyItsBundleIsKnown) {
    auto bundle = evidence("com.example.app", "com.example.app");
    bundle.ownerPath = "/Applications/Example.app";
    // This has the same attribution as bundle, so both usages merge into one row, and its path
    // becomes the executable inside the bundle.
    auto executable = bundle;
    executable.executablePath = "/Applications/Example.app/Contents/MacOS/Example Helper";
    auto onlyBundle = evidence("com.example.other");
    // An upper-case ".APP" still marks a bundle, so this row is named by its signing identifier
    // rather than by the path.
    onlyBundle.executablePath = "/Applications/Other.APP";

    TrafficDetailsReply reply;
    reply.totals["com.example.app"] = {100, 0};
    reply.sources = {usage(bundle, 10, 0), usage(executable, 10, 0), usage(onlyBundle, 5, 0)};
    const auto made = details(reply);
    // Rows are ordered by totals. The 75-byte residual (100 minus 25) comes first, then the merged
    // 20-byte row, then the 5-byte one.
    ASSERT_GE(made.sources.size(), 2u);
    EXPECT_EQ(made.sources[1].id, "com.example.app|com.example.app|||");
    EXPECT_EQ(made.sources[1].path, "/Applications/Example.app/Contents/MacOS/Example Helper");
    EXPECT_EQ(made.sources[1].name, "Example Helper");
    EXPECT_EQ(made.sources[2].name, "com.example.other");
    EXPECT_EQ(made.sources[2].path, "/Applications/Other.APP");
}

TEST_F(InspectorRowsTest, KindAndExplanationFollowTheEvidence) {
    struct Case {
        const char* name;
        std::optional<TrafficSourceEvidence> source;
        ApplicationIconKind iconKind;
        InspectorSource::Kind kind;
        const char* explanation;
    };
    // Copies the evidence and applies one change, so each case states only what it adds to the
    // base.
    auto with = [](TrafficSourceEvidence made, auto change) {
        change(made);
        return made;
    };
    // A signing identifier equal to the selected app, or verified containment, gives the
    // application kind. A confirmed or multi-signal link, or a grouping rule without an owner,
    // gives related. A classification provenance takes over the explanation even for a direct
    // match. An unknown unresolved reason falls back to generic text.
    const Case cases[] = {
        {"no evidence", std::nullopt, ApplicationIconKind::application, InspectorSource::Kind::historical,
         "The previous version recorded traffic without process information."},
        {"direct", evidence("com.example.app", "com.example.app"), ApplicationIconKind::application,
         InspectorSource::Kind::application, "The process identifier matches the selected app."},
        {"contained",
         with(evidence("com.example.part", "com.example.app"),
              [](auto& e) { e.ownershipProvenance = "verifiedContainment"; }),
         ApplicationIconKind::application, InspectorSource::Kind::application,
         "The signature and executable location confirm that it belongs to this app."},
        {"manual",
         with(evidence("com.example.other", "com.example.app"),
              [](auto& e) { e.ownershipProvenance = "manualConfirmation"; }),
         ApplicationIconKind::application, InspectorSource::Kind::related,
         "The link to this app was manually confirmed."},
        {"several signals",
         with(evidence("com.example.other", "com.example.app"),
              [](auto& e) { e.ownershipProvenance = "automaticMultiSignal"; }),
         ApplicationIconKind::application, InspectorSource::Kind::related,
         "Multiple ownership signals identify the link. This is a separate app."},
        {"classified before direct",
         with(evidence("com.example.app", "com.example.app"), [](auto& e) { e.classificationProvenance = "icloud"; }),
         ApplicationIconKind::application, InspectorSource::Kind::application,
         "Verified system process and recognized cloud storage server. Counted as cloud sync traffic."},
        {"grouping rule", evidence("com.example.other"), ApplicationIconKind::application,
         InspectorSource::Kind::related, "The source is included in this group by a service-grouping rule."},
        {"system service", evidence("com.example.app", "com.example.app"), ApplicationIconKind::systemService,
         InspectorSource::Kind::service, "The process identifier matches the selected app."},
        {"unknown reason", with(evidence(std::nullopt), [](auto& e) { e.unresolvedReason = "something-new"; }),
         ApplicationIconKind::application, InspectorSource::Kind::unknown,
         "The source of this connection could not be identified."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The icon kind is part of the input. A system-service app turns a direct match into the
        // service kind but keeps the direct explanation.
        application.iconKind = c.iconKind;
        TrafficDetailsReply reply;
        reply.totals["com.example.app"] = {10, 0};
        // The single 10-byte usage equals the 10-byte total, so no residual row appears and
        // sources[0] is that usage's row.
        reply.sources = {usage(c.source, 10, 0)};
        const auto made = details(reply);
        ASSERT_EQ(made.sources.size(), 1u);
        EXPECT_EQ(made.sources[0].kind, c.kind);
        EXPECT_EQ(made.sources[0].explanation, c.explanation);
    }
}

TEST_F(InspectorRowsTest, RecordsMakeScopesDestinationsAndLaunches) {
    TrafficDetailsReply reply;
    reply.totals["com.example.app"] = {1000, 1000};
    auto launched = [](TrafficDetailRecord made, std::uint32_t pid, std::optional<std::uint32_t> owner,
                       std::optional<TrafficSourceEvidence> source) {
        made.connection.processID = pid;
        made.connection.processGeneration = 2;
        made.connection.ownerProcessID = owner;
        made.source = std::move(source);
        return made;
    };
    auto tool = evidence("com.example.tool");
    tool.executablePath = "/opt/tool/bin/tool";
    auto toolBundle = tool;
    toolBundle.executablePath = "/Applications/Tool.app";
    reply.records = {
        launched(record("example.com", TrafficNetworkScope::internet, 100, 10, 50), 42, std::nullopt, toolBundle),
        launched(record("example.com", TrafficNetworkScope::internet, 100, 10, 70), 42, std::nullopt, tool),
        record("example.com", TrafficNetworkScope::local, 30, 0, 60),
        launched(record(std::nullopt, TrafficNetworkScope::unknown, 5, 5, 10), 0, std::nullopt, tool),
        launched(record("printer.local", TrafficNetworkScope::local, 1, 1, 10), 77, 42, tool),
        launched(record(std::nullopt, TrafficNetworkScope::internet, 2, 2, 10), 9, 9, std::nullopt),
    };
    const auto made = details(reply);

    // Scopes sum every record by its scope. Internet is 100+100+2 in and 10+10+2 out, local is
    // 30+1 and 0+1, and unknown is 5/5.
    EXPECT_EQ(made.scopes.at(TrafficNetworkScope::internet), (TrafficDetailTotals{202, 22}));
    EXPECT_EQ(made.scopes.at(TrafficNetworkScope::local), (TrafficDetailTotals{31, 1}));
    EXPECT_EQ(made.scopes.at(TrafficNetworkScope::unknown), (TrafficDetailTotals{5, 5}));
    // The records cover 238 in and 28 out, and the rest of the 1000/1000 period is uncovered.
    EXPECT_EQ(made.uncoveredConnections, (TrafficDetailTotals{1000 - 238, 1000 - 28}));

    // Records without a hostname make no destination. The two internet example.com records merge
    // and keep the later lastActivity of 70. The local record for the same host stays apart,
    // because the scope is part of the id. The order follows totals of 220, 30 and 2.
    ASSERT_EQ(made.destinations.size(), 3u);
    EXPECT_EQ(made.destinations[0].id, "internet:example.com");
    EXPECT_EQ(made.destinations[0].totals, (TrafficDetailTotals{200, 20}));
    EXPECT_EQ(made.destinations[0].lastActivity, 70);
    EXPECT_EQ(made.destinations[1].id, "local:example.com");
    EXPECT_EQ(made.destinations[2].id, "local:printer.local");

    // The pid 0 record and the record without launch data make no process row. The two pid 42
    // records merge into one row of 220 bytes, which comes ahead of pid 9 (4 bytes) and pid 77 (2
    // bytes).
    ASSERT_EQ(made.processes.size(), 3u);
    // The id starts with the process ID, the generation and the owner process ID (0 when absent),
    // and ends with the signing identifier.
    EXPECT_EQ(made.processes[0].id, "42:2:0:0:com.example.tool");
    EXPECT_EQ(made.processes[0].name, "com.example.tool");
    // The plain executable path wins over the bundle path of the other merged record.
    EXPECT_EQ(made.processes[0].path, "/opt/tool/bin/tool");
    EXPECT_EQ(made.processes[0].lastActivity, 70);
    EXPECT_EQ(made.processes[1].id, "9:2:9:0:unknown");
    EXPECT_EQ(made.processes[1].name, "Unidentified source");
    EXPECT_EQ(made.processes[2].id, "77:2:42:0:com.example.tool");
    EXPECT_EQ(made.processes[2].ownerProcessID, 42u);
    // A flow another process owns does not stand for the executable's path.
    EXPECT_FALSE(made.processes[2].path);
}

TEST_F(InspectorRowsTest, RecordsClaimingMoreThanThePeriodAreNotUsed) {
    TrafficDetailsReply reply;
    reply.totals["com.example.app"] = {100, 100};
    // The records sum to 120 inbound, which exceeds the 100 period total, so they are all dropped
    // rather than trimmed and the whole period stays uncovered.
    reply.records = {record("example.com", TrafficNetworkScope::internet, 60, 10),
                     record("example.org", TrafficNetworkScope::internet, 60, 10)};
    const auto made = details(reply);
    EXPECT_TRUE(made.scopes.empty());
    EXPECT_TRUE(made.destinations.empty());
    EXPECT_EQ(made.uncoveredConnections, (TrafficDetailTotals{100, 100}));
}

TEST_F(InspectorRowsTest, RowsWithEqualTotalsAreOrderedByIdentifier) {
    TrafficDetailsReply reply;
    reply.totals["com.example.app"] = {100, 100};
    reply.records = {record("c.example", TrafficNetworkScope::internet, 10, 0),
                     record("a.example", TrafficNetworkScope::internet, 5, 5),
                     record("b.example", TrafficNetworkScope::internet, 20, 0)};
    const auto made = details(reply);
    // b.example leads with 20. a.example and c.example tie at 10 and fall back to id order, so a
    // comes before c.
    ASSERT_EQ(made.destinations.size(), 3u);
    EXPECT_EQ(made.destinations[0].hostname, "b.example");
    EXPECT_EQ(made.destinations[1].hostname, "a.example");
    EXPECT_EQ(made.destinations[2].hostname, "c.example");
}

TEST_F(InspectorRowsTest, AnEmptyReplyLeavesEverythingEmpty) {
    const auto made = details(TrafficDetailsReply{});
    EXPECT_TRUE(made.sources.empty());
    EXPECT_TRUE(made.scopes.empty());
    EXPECT_TRUE(made.destinations.empty());
    EXPECT_TRUE(made.processes.empty());
    // An empty reply has zero totals, so there is no residual row to add.
    EXPECT_EQ(made.uncoveredConnections, TrafficDetailTotals{});
}

TEST(PreferredApplicationPath, PrefersAPresentFileOverABundleElseTheSmaller) {
    using Path = std::optional<std::string>;
    // An absent or empty path yields the other one. A file inside a bundle beats the bundle, and a
    // file beats a bundle even when the bundle has a differently cased ".App" and a trailing
    // slash. Between two paths of the same kind, the lexicographically smaller one wins.
    const std::tuple<Path, Path, Path> cases[] = {
        {"/a", std::nullopt, "/a"},
        {"/a", "", "/a"},
        {std::nullopt, "/b", "/b"},
        {"", "/b", "/b"},
        {"/X.app", "/X.app/Contents/MacOS/X", "/X.app/Contents/MacOS/X"},
        {"/X.app/Contents/MacOS/X", "/Y.App/", "/X.app/Contents/MacOS/X"},
        {"/b/tool", "/a/tool", "/a/tool"},
        {"/B.app", "/A.app", "/A.app"},
    };
    for (const auto& [current, candidate, expected] : cases) {
        EXPECT_EQ(preferredApplicationPath(current, candidate), expected);
    }
}

TEST(InspectorSourceKind, TextValuesAreTheCaseNames) {
    // Each kind's text is its case name, and parsing is case-sensitive, so "Application" yields
    // nothing.
    for (const auto* text : {"application", "related", "service", "unknown", "historical"}) {
        const auto kind = inspectorSourceKindFromText(text);
        ASSERT_TRUE(kind);
        EXPECT_EQ(toText(*kind), text);
    }
    EXPECT_FALSE(inspectorSourceKindFromText("Application"));
}

} // namespace
} // namespace halvern
