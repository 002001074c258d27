#include "extension/identity/tests/RunningProgram.h"
#include "extension/provider/tests/ProviderFixture.h"
#include "platform/codesign/SignatureBlock.h"
#include "platform/defaults/Defaults.h"
#include "platform/paths/Paths.h"
#include "tests/support/Signing.h"

#include <chrono>
#include <sqlite3.h>
#include <thread>

namespace halvern::testing {
namespace {

using Kind = netfilter::NewFlowVerdict::Kind;
using netfilter::VerdictChange;

// Another connection's exclusive hold on a database, until released.
class DatabaseHold {
public:
    explicit DatabaseHold(const std::filesystem::path& file) {
        held = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
               sqlite3_exec(handle, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~DatabaseHold() { release(); }
    DatabaseHold(const DatabaseHold&) = delete;
    DatabaseHold& operator=(const DatabaseHold&) = delete;

    bool isHeld() const { return held; }
    void release() {
        if (handle != nullptr) {
            sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close_v2(handle);
            handle = nullptr;
        }
    }

private:
    sqlite3* handle = nullptr;
    bool held = false;
};

// A provider on the real clock: a lookup held up for 2 seconds times out, and its flows are then decided as
// unidentified, which lets a blocked application through. So whatever holds up the lookup of a blocked
// application shows as an allow verdict.
class ProviderStallTests : public ::testing::Test {
protected:
    ~ProviderStallTests() override {
        if (host) {
            host->stopFilter(netfilter::StopReason::userInitiated);
        }
    }

    // Starts a provider that blocks `blocked`, with the extension's own identity resolver when no fake one
    // is given; returns once the rules are in force.
    void start(const std::vector<std::string>& blocked, bool realLookups) {
        helper.publish(blocked);
        auto dependencies = helper.dependencies(resolver);
        if (realLookups) {
            dependencies.lookUpIdentity = {};
        }
        provider = AppProxyProvider::create(std::move(dependencies));
        host = netfilter::FilterHost::create([p = provider] { return p; });
        host->startFilter();
        const RuleIdentifierSet expected(blocked.begin(), blocked.end());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (provider->snapshot().liveBlockedIdentifiers != expected &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(provider->snapshot().liveBlockedIdentifiers, expected);
    }

    // Whether each flow was resumed with a drop verdict, by the flow's identifier.
    std::map<std::string, bool> resumedDropping(std::size_t flows) {
        std::map<std::string, bool> dropped;
        for (const auto& change : waitForChanges(*host, flows)) {
            EXPECT_EQ(change.kind, VerdictChange::Kind::resume);
            dropped[change.flow.text()] = change.drop;
        }
        return dropped;
    }

    TemporaryRoot root;
    TestSigning signing{root};
    FakeHelper helper;
    FakeResolver resolver;
    std::shared_ptr<AppProxyProvider> provider;
    std::shared_ptr<netfilter::FilterHost> host;
};

TEST_F(ProviderStallTests, AHugeExecutableHoldsUpNoVerdict) {
    start({"com.example.blocked"}, true);
    // A 6 GB copy of a small program that takes no room on disk, and the blocked application.
    RunningProgram huge(sparseAdHocCopy(sleepingProgram(), root.path() / "opt/huge", "com.example.huge",
                                        std::uint64_t{6} << 30));
    RunningProgram blocked(signing.signedCopy(sleepingProgram(), root.path() / "opt/blocked",
                                              {TestKey::development, "com.example.blocked", projectTeam}));
    const auto hugeFlow = makeFlow(huge.token(), huge.token());
    const auto blockedFlow = makeFlow(blocked.token(), blocked.token());
    EXPECT_EQ(host->newFlow(hugeFlow).kind, Kind::pause);
    EXPECT_EQ(host->newFlow(blockedFlow).kind, Kind::pause);

    EXPECT_EQ(resumedDropping(2), (std::map<std::string, bool>{{hugeFlow->identifier.text(), false},
                                                               {blockedFlow->identifier.text(), true}}));
}

TEST_F(ProviderStallTests, AnotherProcessHoldingTheGroupDatabaseHoldsUpNoVerdict) {
    start({"com.example.blocked"}, false);
    const auto suite = defaults::Defaults::suite(paths::applicationGroupIdentifier);
    ASSERT_TRUE(suite && suite->set(defaults::Value(true), "com.example.present"));
    DatabaseHold hold(suite->databaseFile());
    ASSERT_TRUE(hold.isHeld());
    suite->setBusyTimeout(10);
    ASSERT_FALSE(suite->set(defaults::Value(false), "com.example.present")) << "the hold keeps writers out";

    // A lookup that changes the observed-owner registry, whose write cannot happen now.
    TrafficSourceIdentity owned = appIdentity("com.example.helper");
    owned.owner = ApplicationOwner{"com.example.app", "/Applications/Example.app"};
    owned.ownershipProvenance = OwnershipDecisionProvenance::verifiedContainment;
    const auto first = auditToken(900);
    resolver.answer(first, owned);
    const auto firstFlow = makeFlow(first, first);
    EXPECT_EQ(host->newFlow(firstFlow).kind, Kind::pause);
    EXPECT_EQ(resumedDropping(1), (std::map<std::string, bool>{{firstFlow->identifier.text(), false}}));

    // The blocked application comes right after, while that write waits.
    const auto blocked = auditToken(901);
    resolver.answer(blocked, appIdentity("com.example.blocked"));
    const auto blockedFlow = makeFlow(blocked, blocked);
    EXPECT_EQ(host->newFlow(blockedFlow).kind, Kind::pause);
    EXPECT_EQ(resumedDropping(1), (std::map<std::string, bool>{{blockedFlow->identifier.text(), true}}));

    provider->waitUntilIdle();
    EXPECT_TRUE(provider->ownerRegistryChangePending()) << "the write was given up for now";
    EXPECT_TRUE(provider->observedOwners().observations.contains("com.example.helper"));

    // Once the database is free again, the change is stored.
    hold.release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::optional<ObservedOwnerRegistry> stored;
    while (!(stored = ObservedOwnerRegistry::readShared()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->observations.at("com.example.helper").owner, owned.owner);
    EXPECT_FALSE(provider->ownerRegistryChangePending());
}

} // namespace
} // namespace halvern::testing
