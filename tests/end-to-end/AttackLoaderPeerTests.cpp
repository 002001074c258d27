// The helper's peers as a program of the user can start them: the team's signed tool run by the dynamic loader
// (`ld-linux-x86-64.so.2 TOOL …`), where the kernel knows only the loader as the process's program. The helper
// must not take it for the tool: it neither publishes rules nor resets the ledger for it.
#include "shared/bridge/TrafficBridgeContract.h"
#include "shared/records/TrafficRulePublication.h"
#include "platform/codesign/detail/DynamicLoaders.h"
#include "tests/end-to-end/support/FirewallUnderAttack.h"

namespace halvern::testing {
namespace {

namespace selectors = trafficbridge::selectors;

constexpr const char* recorded = "com.example.recorded";

TEST_F(FirewallUnderAttack, AToolOfTheTeamThatTheDynamicLoaderRunsDoesNotSpeakForIt) {
    ASSERT_NO_FATAL_FAILURE(startFirewall());
    ASSERT_NO_FATAL_FAILURE(recordUsage(recorded));
    // A program signed as the app that makes its calls itself, without checking who serves them.
    const auto tool = toolForAttacker("tests/end-to-end/halvern-attacker", "app-tool", applicationIdentity());
    const auto loader = codesign::detail::interpreterOf(tool);
    ASSERT_TRUE(loader);
    const auto rules = trafficbridge::rulesServiceName();
    const std::string ledger(trafficbridge::ledgerServiceName);
    // Run as itself by the helper's own user (of whom the helper asks no secure execution), it is answered.
    const auto own = attack(tool, {"call", ledger, selectors::usage, "real:0", "real:1e10"}, {}, 30, RunAs::testUser);
    ASSERT_EQ(own.exitStatus, 0) << own.output;

    const auto empty = *json::encode(TrafficRulePublication{{}, TrafficHistoryPolicy::defaultPolicy()});
    const std::vector<std::vector<std::string>> calls = {
        {"call", rules, selectors::publishBlockedRules, "data:" + empty},
        {"call", ledger, selectors::resetLedger},
    };
    for (const auto& call : calls) {
        std::vector<std::string> arguments{tool.string()};
        arguments.insert(arguments.end(), call.begin(), call.end());
        const auto outcome = attack(*loader, arguments, {}, 30, RunAs::testUser);
        EXPECT_EQ(outcome.exitStatus, 3) << "the helper answered the loader as " << call[2] << ":\n"
                                         << outcome.output;
    }
    EXPECT_TRUE(usageHolds(recorded)) << "the ledger was reset";
    expectBlockedAppStaysBlocked();
}

} // namespace
} // namespace halvern::testing
