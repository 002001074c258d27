/*
 * Prepares and checks the kernel-host tests that run two signed copies of one program, one allowed
 * and one blocked. signedCopy and signPair sign copies under the test's root. startWithHolders
 * needs root and a private network namespace. It starts the HTTP server, signs the pair and two
 * flow-attacker connectors, starts the bridge and publishes the block rule before starting the
 * kernel host, then waits until the connectors show the rules in force. countLines and
 * roundsUntilQuiet read an attacker's output to judge when it has gone silent.
 */
#include "tests/kernel-host/ProgramPairHost.h"

#include "shared/records/TrafficRulePublication.h"
#include "tests/kernel-host/KernelHost.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

namespace halvern::testing {

std::filesystem::path ProgramPairHost::signedCopy(const std::string& program, const std::string& name,
                                                  const char* identifier) {
    const auto programs = prepareAttackPrograms(root.path(), {projectTeam, team});
    return bridge.signing().signedCopy(builtProgram("tests/kernel-host/" + program), programs / name,
                                       TestIdentity{TestKey::development, identifier, team});
}

void ProgramPairHost::signPair(const std::string& program) {
    allowed = signedCopy(program, "allowed", allowedIdentifier);
    blocked = signedCopy(program, "blocked", blockedIdentifier);
}

void ProgramPairHost::startWithHolders(const std::string& program, bool withPrograms) {
    if (!canRunAsNobody() || !enterPrivateNetworkNamespace()) {
        GTEST_SKIP() << "needs root, to make a network namespace and to run programs as nobody";
    }
    server = std::make_unique<LocalHttpServer>(1000);
    signPair(program);
    const auto allowedConnector = signedCopy("halvern-flow-attacker", "allowed-connector", allowedIdentifier);
    const auto blockedConnector = signedCopy("halvern-flow-attacker", "blocked-connector", blockedIdentifier);
    bridge.start();
    // A reply other than YES stops the set-up here, before the kernel host is started.
    ASSERT_TRUE(publishBlocked({blockedIdentifier}));
    startKernelHost(root.path() / "logs" / "extension.log", extension, withPrograms);
    // The rules are in force once the blocked program is refused and the allowed one is not.
    ASSERT_TRUE(rulesInForce(
        [&] {
            return attack(blockedConnector, {"tcp", "127.0.0.1", port()}).lastLine();
        },
        [&] {
            return attack(allowedConnector, {"tcp", "127.0.0.1", port()}).lastLine();
        }))
        << extension->log();
}

bool ProgramPairHost::publishBlocked(const std::vector<std::string>& identifiers) {
    const auto text =
        json::encode(TrafficRulePublication{identifiers, TrafficHistoryPolicy::defaultPolicy()});
    return app.reply(BridgeService::rules, "publishBlockedRules:withReply:", {*text}) == "YES";
}

void ProgramPairHost::expectNothingLetThrough() {
    // Without a started extension, as when the set-up was skipped, there is nothing to check.
    if (extension) {
        EXPECT_EQ(app.recordedBytes(blockedIdentifier), 0)
            << "no byte was let through for the blocked program";
    }
}

int countLines(Attacker& program, const std::string& prefix, double quiet) {
    int count = 0;
    // The loop ends only when no line comes within quiet seconds, so the lines read so far are
    // used up.
    while (const auto line = program.nextLine(quiet)) {
        // Matching at position 0 counts only lines that begin with prefix: "got 3" counts for
        // "got", "forgot" does not.
        count += line->rfind(prefix, 0) == 0;
    }
    return count;
}

bool roundsUntilQuiet(Attacker& program, const std::string& prefix, double quiet,
                      const std::function<void()>& round, double patience) {
    int quietRounds = 0;
    return eventually(
        [&] {
            round();
            // A round with lines resets the streak: silent, noisy, silent, silent give 1, 0, 1, 2,
            // so the fourth round succeeds.
            quietRounds = countLines(program, prefix, quiet) == 0 ? quietRounds + 1 : 0;
            return quietRounds >= 2;
        },
        patience);
}

} // namespace halvern::testing
