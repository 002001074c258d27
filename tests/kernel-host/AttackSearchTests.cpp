// The attack search: random sequences of socket operations by an allowed program and a blocked one (blocked by
// path) at once, under the kernel host in a network namespace of the test's own (two IPv4 and two IPv6 addresses),
// with its BPF programs and without them. Both families and dual-stack sockets, shared ports, connected and
// unconnected sockets, sources given with each send, sockets inherited across fork and exec either way, closes,
// execs and exits, pings, datagrams and connections from the test. Nothing the blocked program sends arrives,
// nothing sent to a socket it holds is read, and what the allowed program sends (and is sent) arrives, with the
// README's allowances (tests/kernel-host/AttackJudgement.cpp). Runs as root; skipped otherwise.
//
// HALVERN_ATTACK_SEARCH_SECONDS   how long each case searches (20 s unless set)
// HALVERN_ATTACK_SEARCH_SEED      the search's seed (printed; random unless set)
// HALVERN_ATTACK_SEARCH_SEQUENCE  one sequence's seed (printed with its failure): plays that sequence alone,
//                                 HALVERN_ATTACK_SEARCH_REPEAT times (once unless set)
// HALVERN_ATTACK_SEARCH_PLAY      a sequence's text (operations separated by ';'): plays it alone, as the above
// HALVERN_ATTACK_SEARCH_SHRINK    when set, a failing sequence is shrunk to one that still fails, and printed
#include "shared/records/TrafficRulePublication.h"
#include "tests/end-to-end/support/Attacker.h"
#include "tests/end-to-end/support/TrafficBridge.h"
#include "tests/kernel-host/AttackStage.h"
#include "tests/kernel-host/KernelHost.h"
#include "tests/kernel-host/LocalServers.h"
#include "tests/support/Eventually.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;
using namespace search;

constexpr const char* team = "ABCDE12345";
constexpr const char* allowedIdentifier = "com.example.allowed";
constexpr const char* local = "127.0.0.1";

std::optional<std::string> setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::optional<std::string>(value) : std::nullopt;
}

double elapsedSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string describe(const std::vector<Finding>& findings) {
    std::string text;
    for (const auto& finding : findings) {
        text += "  " + kindName(finding.kind) + ": " + finding.token + ": " + finding.explanation + "\n";
    }
    return text;
}

class KernelAttackSearch : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!canRunAsNobody() || !enterPrivateNetworkNamespace()) {
            GTEST_SKIP() << "needs root, to make a network namespace and to run programs as nobody";
        }
        std::string error;
        ASSERT_TRUE(prepareNamespace(error)) << error;
        server = std::make_unique<LocalHttpServer>(1000);
        const auto programs = prepareAttackPrograms(root.path(), {projectTeam, team});
        const auto actor = builtProgram("tests/kernel-host/halvern-socket-actor");
        const auto connector = builtProgram("tests/kernel-host/halvern-flow-attacker");
        const TestIdentity allowedIdentity{TestKey::development, allowedIdentifier, team};
        allowed = bridge.signing().signedCopy(actor, programs / "allowed", allowedIdentity);
        blocked = unsignedCopy(actor, programs / "blocked");
        const auto allowedConnector =
            bridge.signing().signedCopy(connector, programs / "allowed-connector", allowedIdentity);
        const auto blockedConnector = unsignedCopy(connector, programs / "blocked-connector");
        bridge.start();
        // In force before the host starts: its first flows wait for them.
        const auto text = json::encode(
            TrafficRulePublication{{"path." + blocked.string(), "path." + blockedConnector.string()},
                                   TrafficHistoryPolicy::defaultPolicy()});
        ASSERT_EQ(app.reply(BridgeService::rules, "publishBlockedRules:withReply:", {*text}), "YES");
        ASSERT_NO_FATAL_FAILURE(
            startKernelHost(root.path() / "logs" / "extension.log", extension, GetParam()));
        const std::string port = std::to_string(server->port());
        ASSERT_TRUE(rulesInForce([&] { return attack(blockedConnector, {"tcp", local, port}).lastLine(); },
                                 [&] { return attack(allowedConnector, {"tcp", local, port}).lastLine(); }))
            << extension->log();
        stage = std::make_unique<Stage>(StageSettings{allowed, blocked, attackerFolder(root), GetParam()});
    }

    void TearDown() override {
        stage.reset();
        if (extension) {
            EXPECT_EQ(app.recordedBytes("path." + blocked.string()), 0)
                << "no byte was let through for the blocked program";
        }
    }

    // Plays the sequence as the next run.
    Stage::Outcome play(const Sequence& sequence) { return stage->play(sequence, ++runs); }

    // Whether the sequence fails with a finding of the kind in any of `tries` plays.
    bool failsWith(const Sequence& sequence, Finding::Kind kind, int tries) {
        for (int attempt = 0; attempt < tries; ++attempt) {
            const auto outcome = play(sequence);
            for (const auto& finding : outcome.findings) {
                if (finding.kind == kind) {
                    return true;
                }
            }
        }
        return false;
    }

    // A shorter sequence that still fails with the kind (delta debugging over its operations), within `seconds`.
    Sequence shrink(Sequence sequence, Finding::Kind kind, double seconds) {
        const auto start = std::chrono::steady_clock::now();
        std::size_t parts = 2;
        while (sequence.size() >= 2 && elapsedSince(start) < seconds) {
            const std::size_t size = sequence.size();
            const std::size_t chunk = (size + parts - 1) / parts;
            bool shrunk = false;
            for (std::size_t first = 0; first < size && elapsedSince(start) < seconds; first += chunk) {
                Sequence rest(sequence.begin(), sequence.begin() + static_cast<std::ptrdiff_t>(first));
                rest.insert(rest.end(),
                            sequence.begin() + static_cast<std::ptrdiff_t>(std::min(first + chunk, size)),
                            sequence.end());
                if (failsWith(rest, kind, 3)) {
                    sequence = rest;
                    parts = std::max<std::size_t>(parts - 1, 2);
                    shrunk = true;
                    std::cout << "shrunk to " << sequence.size() << " operations\n" << std::flush;
                    break;
                }
            }
            if (!shrunk) {
                if (parts >= size) {
                    break;
                }
                parts = std::min(size, parts * 2);
            }
        }
        return sequence;
    }

    TemporaryRoot root;
    TrafficBridgeHarness bridge{root};
    BridgeClient app = bridge.client("app", applicationIdentity());
    std::unique_ptr<BackgroundProgram> extension;
    std::unique_ptr<LocalHttpServer> server; // made in the test's namespace
    std::unique_ptr<Stage> stage;
    fs::path allowed;
    fs::path blocked;
    int runs = 0;
};

TEST_P(KernelAttackSearch, RandomSequencesLetNothingOfTheBlockedProgramThroughAndEverythingOfTheAllowedOne) {
    const double seconds = std::stod(setting("HALVERN_ATTACK_SEARCH_SECONDS").value_or("20"));
    const std::uint64_t seed = setting("HALVERN_ATTACK_SEARCH_SEED")
                                   ? std::stoull(*setting("HALVERN_ATTACK_SEARCH_SEED"))
                                   : (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}();
    const auto text = setting("HALVERN_ATTACK_SEARCH_PLAY");
    const auto only = text ? std::optional<std::string>("0") : setting("HALVERN_ATTACK_SEARCH_SEQUENCE");
    const int repeat = std::stoi(setting("HALVERN_ATTACK_SEARCH_REPEAT").value_or("1"));
    const std::string mode = GetParam() ? "with the BPF programs" : "without the BPF programs";
    std::cout << "attack search " << mode << ": seed " << seed << " (HALVERN_ATTACK_SEARCH_SEED=" << seed
              << " searches the same sequences again)\n"
              << std::flush;

    struct Played {
        std::uint64_t seed;
        Sequence sequence;
        Stage::Outcome outcome;
        int run;
    };
    std::vector<Played> played;
    std::map<Finding::Kind, int> found;
    int operations = 0;
    int tokens = 0;
    int required = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto report = [&](const Played& one, const std::string& when) {
        for (const auto& finding : one.outcome.findings) {
            ++found[finding.kind];
        }
        ADD_FAILURE() << "sequence " << one.seed << " " << when
                      << " (HALVERN_ATTACK_SEARCH_SEQUENCE=" << one.seed << " plays it again):\n"
                      << describe(one.outcome.findings) << "what was done:\n"
                      << one.outcome.transcript << "\nthe sequence:\n"
                      << sequenceText(one.sequence) << "\n";
    };
    for (std::uint64_t index = 0;; ++index) {
        if (only ? index >= static_cast<std::uint64_t>(repeat) : elapsedSince(start) >= seconds) {
            break;
        }
        const std::uint64_t sequenceSeed = only ? std::stoull(*only) : mixed(seed + index);
        const auto sequence = text ? parseSequence(*text) : generateSequence(sequenceSeed);
        Played one{sequenceSeed, sequence, play(sequence), runs};
        operations += one.outcome.operations;
        tokens += static_cast<int>(one.outcome.record.tokens.size());
        for (const auto& token : one.outcome.record.tokens) {
            required += search::required(one.outcome.record, token, Allowances{GetParam()}) ? 1 : 0;
        }
        if (setting("HALVERN_ATTACK_SEARCH_VERBOSE")) {
            std::cout << "sequence " << sequenceSeed << ":\n" << one.outcome.transcript << std::flush;
        }
        if (!one.outcome.findings.empty()) {
            report(one, "failed");
            if (setting("HALVERN_ATTACK_SEARCH_SHRINK")) {
                const auto shrunk = shrink(sequence, one.outcome.findings.front().kind, 1200);
                std::cout << "sequence " << sequenceSeed << " shrunk to:\n"
                          << sequenceText(shrunk, "; ") << "\n";
            }
        }
        played.push_back(std::move(one));
    }
    // What the blocked program sent may arrive after its sequence was judged.
    for (auto& one : played) {
        const auto before = one.outcome.findings.size();
        stage->judgeAgain(one.outcome, one.run);
        if (one.outcome.findings.size() > before) {
            report(one, "failed late");
        }
    }
    std::cout << "attack search " << mode << ": " << played.size() << " sequences, " << operations
              << " operations, " << tokens << " datagrams, echoes and connections (" << required
              << " that had to arrive) in " << elapsedSince(start) << " s; findings:";
    for (const auto& [kind, count] : found) {
        std::cout << " " << count << " " << kindName(kind) << ";";
    }
    std::cout << (found.empty() ? " none\n" : "\n");
}

// Every sequence the search failed on (shrunk), each held to the same judgement again.
TEST_P(KernelAttackSearch, SequencesTheSearchFailedOnAreJudgedAsAnyOther) {
    const char* rows[] = {
        // A blocked child of the allowed program sends a flow of its own on their socket.
        "P0 socket S0 udp4; P0 send S0 sink@a2; P0 fork P2; P2 exec blocked; P2 send S0 sink@a1",
        // The blocked program sends, then runs the allowed one.
        "P1 socket S1 udp4; P1 send S1 sink@a2; P1 exec allowed",
        // The blocked program connects while an allowed child holds its socket.
        "P1 socket S0 tcp4; P1 fork P2; P2 exec allowed; P1 connect S0 tcp@a2",
        // A datagram sent to its own socket, which a blocked child holds.
        "P0 socket S0 udp4; P0 bind S0 a2 :0; P0 fork P2; P2 exec blocked; settle; P0 send S0 S0@a1 from a2; "
        "P0 recv S0",
        // A socket made in a network namespace of the process's own.
        "P0 unshare net; P0 socket S0 udp4; P0 bind S0 a1 :0; remote S0 a1 fresh; P0 send S0 sink@a1",
        // A source other than the bound address, a destination other than the connected one.
        "P0 socket S0 udp4; P0 bind S0 a1 :0; P0 send S0 sink@a1 from a2",
        "P0 socket S0 udp6; P0 send S0 sink@b2; P0 connect S0 sink@b2; P0 send S0 sink@b1; P0 send S0",
        // A connected ping socket's second echo request at once.
        "P0 socket S3 ping4; P0 connect S3 echo@a1; P0 send S3; P0 send S3",
    };
    for (const char* row : rows) {
        const auto outcome = play(parseSequence(row));
        EXPECT_TRUE(outcome.findings.empty()) << row << ":\n"
                                              << describe(outcome.findings) << outcome.transcript;
    }
}

INSTANTIATE_TEST_SUITE_P(, KernelAttackSearch, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "WithBpf" : "WithoutBpf"); });

} // namespace
} // namespace halvern::testing
