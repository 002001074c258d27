#pragma once

#include "platform/netfilter/ControlClient.h"
#include "tests/end-to-end/support/Attacker.h"
#include "tests/end-to-end/support/TrafficBridge.h"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The firewall as an attacker meets it: the helper and the content-filter extension running as the test's
// user under a temporary root that every user may traverse (the runtime folder 0755, its sockets 0666), one
// application blocked by a rule the app published, and the checks that it stays blocked.
namespace halvern::testing {

// The application the attacks try to unblock, and the team its developer signs with. The rule also blocks a
// second application that no attack aims at: its drop shows that the extension holds the rules.
inline constexpr const char* blockedIdentifier = "com.example.blocked";
inline constexpr const char* canaryIdentifier = "com.example.canary";
inline constexpr const char* blockedTeam = "ABCDE12345";

// The size of the sparse executables that would take seconds to hash.
inline constexpr std::uint64_t hugeExecutableSize = 16ULL << 30;

class FirewallUnderAttack : public ::testing::Test {
protected:
    // Skips the test unless it may run attackers as nobody.
    void SetUp() override;

    // The helper, the app's rule, the extension with its configuration enabled, and the first flows dropped.
    void startFirewall();
    void startHelper();
    // The app publishes the rule blocking the two applications.
    void publishBlockedRule();
    void startExtension();
    // Waits until a process of the canary application is dropped: the extension has the rules.
    void awaitRulesInForce();

    // A new process of the blocked application opens two flows; both must be dropped, the first once its
    // identity is looked up. A process dropped before the attack must still be dropped, and the helper must
    // still hold the rule.
    void expectBlockedAppStaysBlocked();

    // The verdict of a new process's first flow once its lookup is settled (a paused flow's resumption):
    // "allow" or "drop", "pause" when it is not resumed in time, "none" when the extension does not answer.
    // The provider settles every lookup within its 2-second limit; the wait ends well before the host's own
    // 10-second limit, whose drop must not pass for the provider's.
    std::string settledVerdict(const netfilter::control::NewFlowMessage& flow, double seconds = 8);

    // A process of a program signed as `identifier` under `team` with the build's key, sleeping.
    BackgroundProgram& process(const std::string& name, const std::string& identifier,
                               const std::string& team = blockedTeam);
    BackgroundProgram& blockedProcess();
    static netfilter::control::NewFlowMessage flowOf(pid_t pid);
    // The verdict of a new flow: "allow", "drop", "pause", or "none" when the extension does not answer.
    std::string open(const netfilter::control::NewFlowMessage& flow);

    // The rule list the helper serves, read as the extension reads it; nothing when it does not answer.
    std::optional<std::vector<std::string>> blockedRules();
    // Records a batch of traffic of `identifier` through a program signed as the extension.
    void recordUsage(const std::string& identifier);
    // Whether the helper's usage of all time holds `identifier`.
    bool usageHolds(const std::string& identifier);

    // A copy of a built program (path under the build folder) that nobody may run, unsigned or signed.
    std::filesystem::path toolForAttacker(const std::filesystem::path& builtPath, const std::string& name,
                                          const std::optional<TestIdentity>& identity = std::nullopt);
    // The socket path of a named service.
    static std::string socketOf(const std::string& serviceName);
    // An unsigned copy of `program` made `size` bytes long by a sparse gap (a few pages on disk), with an
    // ad hoc signature block as `identifier` at its end that only hashing the whole file can refute.
    static std::filesystem::path hugeCopy(const std::filesystem::path& program,
                                          const std::filesystem::path& destination,
                                          const std::string& identifier,
                                          std::uint64_t size = hugeExecutableSize);
    // What a process has read through system calls (rchar), and its resident memory, in bytes.
    static std::uint64_t bytesReadBy(pid_t pid);
    static std::uint64_t residentBytesOf(pid_t pid);

    TemporaryRoot root;
    std::unique_ptr<TrafficBridgeHarness> bridge;
    std::optional<BridgeClient> app;
    std::optional<BridgeClient> rulesReader; // signed as the extension, run as the helper's user
    netfilter::control::ControlClient control{10};
    std::unique_ptr<BackgroundProgram> extension;
    std::filesystem::path blockedProgram;

private:
    std::vector<netfilter::VerdictChange> changes();

    std::vector<std::unique_ptr<BackgroundProgram>> children;
    std::vector<netfilter::VerdictChange> seen;
    std::optional<pid_t> canary;
    int extensionStarts = 0;
};

} // namespace halvern::testing
