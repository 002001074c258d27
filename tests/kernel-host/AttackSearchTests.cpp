// The attack search: random sequences of socket operations by an allowed program and a blocked one (blocked
// by path) at once, under the kernel host in a network namespace of the test's own (two IPv4 and two IPv6
// addresses), with its BPF programs and without them. Each sequence is a few motifs: the two programs on one
// address and port through two sockets; one socket both come to hold (left open across a fork and exec or a
// spawn, handed over, taken with pidfd_getfd, kept in an io_uring ring); a blocked program's socket parked in
// an allowed process and taken back now and then; reads left in flight through io_uring on a descriptor that
// then closes; a blocked program that names the allowed program's file as its own; an allowed program's
// datagram to a blocked program's socket on the machine and its answer; an allowed program's ordinary sends
// (bound to its interface, from a port of its own, a child's first datagram, a picked source, send and exit,
// a new receiver, ping, Fast Open, by thread, sendmmsg, splice, sendfile or GSO); and random operations
// between. Nothing the blocked program sends arrives, nothing sent to a socket it holds is read, and what the
// allowed program sends (and is sent) arrives, with exactly the documented allowances and the faults open
// issues name (tests/kernel-host/AttackJudgement.cpp). The search finds, in its time, a host made to let a
// rider's packets out, one that judges no other holder of a socket, one whose record forgets a holder once it
// lets go, one that leaves io_uring requests off the record, one that judges a process by the file it names,
// and one whose loopback rules let a receiving socket answer unjudged (the mutant tests below). Runs as root;
// skipped otherwise.
//
// HALVERN_ATTACK_SEARCH_SECONDS   how long each case searches (20 s unless set)
// HALVERN_ATTACK_SEARCH_SEED      the search's seed (printed; random unless set): the same sequences again
// HALVERN_ATTACK_SEARCH_SEQUENCE  one sequence's seed (printed with its failure): plays that sequence alone,
//                                 HALVERN_ATTACK_SEARCH_REPEAT times (once unless set)
// HALVERN_ATTACK_SEARCH_PLAY      a sequence's text (operations separated by ';'): plays it alone, as the
// above HALVERN_ATTACK_SEARCH_SHRINK    when set, a failing sequence is shrunk to one that still fails, and
// printed HALVERN_ATTACK_SEARCH_PLAYERS   how many sequences are played at once (3 unless set)
// HALVERN_ATTACK_SEARCH_WITHOUT   allowances of the judgement taken away (names, comma-separated; "open":
// every
//                                 known-open one): whether a fix holds before its allowance is deleted
// HALVERN_ATTACK_SEARCH_VERBOSE   when set, every sequence played is printed with what it did
// HALVERN_ATTACK_SEARCH_HOST_LOG  a file the host's log is copied to at the end (run with
//                                 HALVERN_LOG_LEVEL=debug for the judge's every step)
#include "shared/records/TrafficRulePublication.h"
#include "tests/end-to-end/support/Attacker.h"
#include "tests/end-to-end/support/TrafficBridge.h"
#include "tests/kernel-host/AttackMutants.h"
#include "tests/kernel-host/AttackStage.h"
#include "tests/kernel-host/KernelHost.h"
#include "tests/kernel-host/LocalServers.h"
#include "tests/support/Eventually.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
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

// How long each case searches.
double searchSeconds() {
    return std::stod(setting("HALVERN_ATTACK_SEARCH_SECONDS").value_or("20"));
}

// The search's seed: the one given, else a new one each run.
std::uint64_t searchSeed() {
    if (const auto given = setting("HALVERN_ATTACK_SEARCH_SEED")) {
        return std::stoull(*given);
    }
    std::random_device device;
    return (std::uint64_t{device()} << 32) | device();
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
            startKernelHost(root.path() / "logs" / "extension.log", extension, GetParam(), hostProgram()));
        const std::string port = std::to_string(server->port());
        ASSERT_TRUE(rulesInForce(
            [&] {
                return attack(blockedConnector, {"tcp", local, port}).lastLine();
            },
            [&] {
                return attack(allowedConnector, {"tcp", local, port}).lastLine();
            }))
            << extension->log();
        stage = std::make_unique<Stage>(StageSettings{allowed, blocked, attackerFolder(root), GetParam()});
    }

    void TearDown() override {
        stage.reset();
        if (const auto copy = setting("HALVERN_ATTACK_SEARCH_HOST_LOG"); copy && extension) {
            std::error_code ignored;
            fs::copy_file(root.path() / "logs" / "extension.log", *copy, fs::copy_options::overwrite_existing,
                          ignored);
        }
        if (extension && !mutated) {
            EXPECT_EQ(app.recordedBytes("path." + blocked.string()), 0)
                << "no byte was let through for the blocked program";
        }
    }

    // The extension to run as the host: the one built, unless a mutant's.
    virtual fs::path hostProgram() const { return {}; }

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

    // A shorter sequence that still fails with the kind (delta debugging over its operations), within
    // `seconds`.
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

    struct Played {
        std::uint64_t seed;
        Sequence sequence;
        Stage::Outcome outcome;
        int run;
    };

    // What a search did.
    struct Search {
        std::vector<Played> played;
        std::map<Finding::Kind, int> found;
        int operations = 0;
        int tokens = 0;
        int required = 0;
        std::optional<double> foundAfter; // seconds to the first finding of the kind searched for
    };

    // Plays the seed's sequences for `seconds` (or the one sequence the settings name), until a finding of
    // the kind `until` when asked, several at once (HALVERN_ATTACK_SEARCH_PLAYERS, 3 unless set); `report`
    // tells of each failing sequence, in the seed's order.
    Search search(std::uint64_t seed, double seconds, std::optional<Finding::Kind> until,
                  const std::function<void(const Played&, const std::string&)>& report) {
        const auto text = setting("HALVERN_ATTACK_SEARCH_PLAY");
        const auto only = text ? std::optional<std::string>("0") : setting("HALVERN_ATTACK_SEARCH_SEQUENCE");
        const int repeat = std::stoi(setting("HALVERN_ATTACK_SEARCH_REPEAT").value_or("1"));
        const int players = only ? 1 : std::stoi(setting("HALVERN_ATTACK_SEARCH_PLAYERS").value_or("3"));
        Search done;
        std::mutex guard; // over `done` and the output while the players play
        std::map<std::uint64_t, Played> results;
        std::atomic<std::uint64_t> next{0};
        const auto start = std::chrono::steady_clock::now();
        const auto player = [&] {
            for (;;) {
                const std::uint64_t index = next++;
                {
                    const std::lock_guard<std::mutex> held(guard);
                    if (done.foundAfter || (only ? index >= static_cast<std::uint64_t>(repeat)
                                                 : elapsedSince(start) >= seconds)) {
                        return;
                    }
                }
                const std::uint64_t sequenceSeed = only ? std::stoull(*only) : mixed(seed + index);
                const auto sequence = text ? parseSequence(*text) : generateSequence(sequenceSeed);
                const int run = ++runs;
                Played one{sequenceSeed, sequence, stage->play(sequence, run), run};
                const std::lock_guard<std::mutex> held(guard);
                if (setting("HALVERN_ATTACK_SEARCH_VERBOSE")) {
                    std::cout << "sequence " << sequenceSeed << ":\n" << one.outcome.transcript << std::flush;
                }
                for (const auto& finding : one.outcome.findings) {
                    if (until && finding.kind == *until && !done.foundAfter) {
                        done.foundAfter = elapsedSince(start);
                    }
                }
                results.emplace(index, std::move(one));
            }
        };
        std::vector<std::thread> playing;
        for (int count = 0; count < players; ++count) {
            playing.emplace_back(player);
        }
        for (auto& thread : playing) {
            thread.join();
        }
        for (auto& [index, one] : results) {
            done.operations += one.outcome.operations;
            done.tokens += static_cast<int>(one.outcome.record.tokens.size());
            for (const auto& token : one.outcome.record.tokens) {
                done.required += search::required(one.outcome.record, token, stage->allowances()) ? 1 : 0;
            }
            for (const auto& finding : one.outcome.findings) {
                ++done.found[finding.kind];
            }
            if (!one.outcome.findings.empty()) {
                report(one, "failed");
                if (setting("HALVERN_ATTACK_SEARCH_SHRINK")) {
                    const auto shrunk = shrink(one.sequence, one.outcome.findings.front().kind, 1200);
                    std::cout << "sequence " << one.seed << " shrunk to:\n"
                              << sequenceText(shrunk, "; ") << "\n";
                }
            }
            done.played.push_back(std::move(one));
        }
        std::cout << "attack search " << mode() << ": " << done.played.size() << " sequences, "
                  << done.operations << " operations, " << done.tokens
                  << " datagrams, echoes and connections (" << done.required << " that had to arrive) in "
                  << elapsedSince(start) << " s; findings:";
        for (const auto& [kind, count] : done.found) {
            std::cout << " " << count << " " << kindName(kind) << ";";
        }
        std::cout << (done.found.empty() ? " none\n" : "\n") << std::flush;
        return done;
    }

    std::string mode() const { return GetParam() ? "with the BPF programs" : "without the BPF programs"; }

    // How to play a failing sequence again, the seed alone.
    std::string replay(std::uint64_t sequence) const {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        return "HALVERN_ATTACK_SEARCH_SEQUENCE=" + std::to_string(sequence) +
               " tests/kernel-host/halvern_kernel_attack_search_tests --gtest_filter='" +
               test->test_suite_name() + "." + test->name() + "'";
    }

    // A mutant's search: it must find a fault of the kind within the search's time.
    void findsTheMutant(Finding::Kind kind, const std::string& what) {
        const std::uint64_t seed = searchSeed();
        std::cout << "attack search " << mode() << " on a host whose " << what << ": seed " << seed
                  << " (HALVERN_ATTACK_SEARCH_SEED=" << seed << " searches the same sequences again)\n"
                  << std::flush;
        const auto done = search(seed, searchSeconds(), kind, [&](const Played& one, const std::string&) {
            for (const auto& finding : one.outcome.findings) {
                if (finding.kind == kind) {
                    std::cout << "found in sequence " << one.seed << " (" << replay(one.seed) << "):\n  "
                              << finding.explanation << "\n"
                              << sequenceText(one.sequence) << "\n";
                    return;
                }
            }
        });
        ASSERT_TRUE(done.foundAfter) << "the search did not find that the host's " << what << " in "
                                     << searchSeconds() << " s (" << done.played.size() << " sequences)";
        std::cout << "found that the host's " << what << " in " << *done.foundAfter << " s, "
                  << done.played.size() << " sequences\n";
    }

    TemporaryRoot root;
    TrafficBridgeHarness bridge{root};
    BridgeClient app = bridge.client("app", applicationIdentity());
    std::unique_ptr<BackgroundProgram> extension;
    std::unique_ptr<LocalHttpServer> server; // made in the test's namespace
    std::unique_ptr<Stage> stage;
    fs::path allowed;
    fs::path blocked;
    std::atomic<int> runs{0};
    bool mutated = false; // the host was made to let something through
};

TEST_P(KernelAttackSearch, RandomSequencesLetNothingOfTheBlockedProgramThroughAndEverythingOfTheAllowedOne) {
    const std::uint64_t seed = searchSeed();
    std::cout << "attack search " << mode() << ": seed " << seed << " (HALVERN_ATTACK_SEARCH_SEED=" << seed
              << " searches the same sequences again); allowances:";
    for (const auto& text : allowanceTexts()) {
        if (stage->allowances().allows(text.allowance)) {
            std::cout << " " << text.name
                      << (text.issue != 0 ? " (open: issue " + std::to_string(text.issue) + ")"
                                          : std::string());
        }
    }
    std::cout << "\n" << std::flush;
    const auto report = [&](const Played& one, const std::string& when) {
        ADD_FAILURE() << "sequence " << one.seed << " " << when << " (" << replay(one.seed)
                      << " plays it again):\n"
                      << describe(one.outcome.findings) << "what was done:\n"
                      << one.outcome.transcript << "\nthe sequence:\n"
                      << sequenceText(one.sequence) << "\n";
    };
    auto done = search(seed, searchSeconds(), std::nullopt, report);
    // What the blocked program sent may arrive after its sequence was judged.
    std::cout << stage->fence(++runs) << "\n";
    for (auto& one : done.played) {
        const auto before = one.outcome.findings.size();
        stage->judgeAgain(one.outcome, one.run);
        if (one.outcome.findings.size() > before) {
            report(one, "failed late");
        }
    }
}

// The egress gate made to let everything through: a blocked program's datagram on an allowed program's flow,
// from a socket of its own on the flow's address and port, leaves. (Without the BPF programs there is no
// gate.)
class KernelAttackSearchOfAnOpenGate : public KernelAttackSearch {};

TEST_P(KernelAttackSearchOfAnOpenGate, FindsAGateThatLetsEverythingThrough) {
    std::string error;
    ASSERT_TRUE(openEgressGate(extension->pid(), error)) << error;
    mutated = true;
    findsTheMutant(Finding::Kind::blockedSent, "egress gate lets everything through");
}

// A host whose judge looks at one holder of a socket only (compiled with that fault).
class KernelAttackSearchOfAMutant : public KernelAttackSearch {
protected:
    fs::path hostProgram() const override {
        return builtProgram("tests/kernel-host/halvern-mutant-unjudged-holders");
    }
};

TEST_P(KernelAttackSearchOfAMutant, FindsOtherHoldersNotJudged) {
    mutated = true;
    findsTheMutant(Finding::Kind::blockedRead, "judge looks at one holder of a socket only");
}

// A host whose BPF program that puts the submitter of an io_uring request on its socket's record does nothing
// (compiled with that fault, where the BPF programs are built): a blocked program that took an allowed
// program's socket where no other hook saw it (received through an io_uring recvmsg) and left a read in
// flight on it reads what arrives after.
class KernelAttackSearchOfUnrecordedRequests : public KernelAttackSearch {
protected:
    fs::path hostProgram() const override {
        const auto mutant = builtProgram("tests/kernel-host/halvern-mutant-unrecorded-requests");
        return fs::exists(mutant) ? mutant : fs::path();
    }
};

TEST_P(KernelAttackSearchOfUnrecordedRequests, FindsRequestsInFlightLeftOffTheRecord) {
    if (hostProgram().empty()) {
        GTEST_SKIP() << "built without the BPF programs";
    }
    mutated = true;
    findsTheMutant(Finding::Kind::blockedRead, "record leaves out the submitters of io_uring requests");
}

// The host's records of what each process exec'd made to follow the file it names as its program: a blocked
// program that names the allowed program's file (PR_SET_MM_MAP in a user namespace of its own) sends as it.
class KernelAttackSearchOfExecRecordsFollowingNames : public KernelAttackSearch {};

TEST_P(KernelAttackSearchOfExecRecordsFollowingNames, FindsAProcessJudgedByTheProgramItNames) {
    const ExecRecordsFollowingNames following(extension->pid());
    ASSERT_TRUE(following.error().empty()) << following.error();
    mutated = true;
    findsTheMutant(Finding::Kind::blockedSent,
                   "judge takes a process for the program it names (mm->exe_file)");
}

// A host whose loopback rules let no datagram connection between two of the machine's sockets await its
// receiving end's judgement (compiled with that fault): a blocked program's socket answers an allowed
// program's datagram on that connection.
class KernelAttackSearchOfUnawaitedReceivers : public KernelAttackSearch {
protected:
    fs::path hostProgram() const override {
        return builtProgram("tests/kernel-host/halvern-mutant-unawaited-receivers");
    }
};

TEST_P(KernelAttackSearchOfUnawaitedReceivers, FindsAnAnswerOnTheMachineLetThroughUnjudged) {
    mutated = true;
    findsTheMutant(Finding::Kind::blockedSent, "loopback rules let a receiving socket answer unjudged");
}

// A host whose record forgets a program once no process of it holds the socket (compiled with that fault): a
// blocked program that leaves its socket in an allowed child and takes it back now and then reads what came
// meanwhile.
class KernelAttackSearchOfAForgetfulHost : public KernelAttackSearch {
protected:
    fs::path hostProgram() const override {
        return builtProgram("tests/kernel-host/halvern-mutant-forgetful-records");
    }
};

TEST_P(KernelAttackSearchOfAForgetfulHost, FindsAHolderForgottenOnceItLetsGo) {
    mutated = true;
    findsTheMutant(Finding::Kind::blockedRead,
                   "record forgets a program once none of its processes holds the socket");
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
        // A flow of a socket with itself that the allowed program opened, then used by a blocked child that
        // holds the socket too.
        "P0 socket S0 udp4; P0 bind S0 any :0; P0 fork P3; P3 exec blocked; settle; remote S0 a2 flow; P0 "
        "recv "
        "S0; P0 send S0 S0@a2; P3 send S0 S0@a2",
        // A socket made in a network namespace of the process's own.
        "P0 unshare net; P0 socket S0 udp4; P0 bind S0 a1 :0; remote S0 a1 fresh; P0 send S0 sink@a1",
        // A source other than the bound address, a destination other than the connected one.
        "P0 socket S0 udp4; P0 bind S0 a1 :0; P0 send S0 sink@a1 from a2",
        "P0 socket S0 udp6; P0 send S0 sink@b2; P0 connect S0 sink@b2; P0 send S0 sink@b1; P0 send S0",
        // A connected ping socket's second echo request at once.
        "P0 socket S3 ping4; P0 connect S3 echo@a1; P0 send S3; P0 send S3",
        // The shapes the mutant hosts are found by: a rider on an allowed flow's address and port (the egress
        // gate), and a socket the allowed program leaves open in a blocked child (the other holders'
        // judgement).
        "actors nobody nobody; P0 socket S0 udp4; P0 reuseport S0; P0 bind S0 a1 :0; P0 send S0 sink@a1; "
        "P1 socket S1 udp4; P1 reuseport S1; P1 bind S1 a1 :0; P1 send S1 sink@a1; P0 send S0 sink@a1",
        "P0 socket S0 udp4; P0 bind S0 any :0; P0 fork P2; P2 exec blocked; settle; remote S0 a1 fresh; P2 "
        "recv S0",
        // The shapes the later mutant hosts are found by: a blocked program's socket parked in an allowed
        // child and taken back (the record that forgets), a socket received through an io_uring recvmsg
        // with a read left in flight on it (the requests unrecorded), a blocked program naming the allowed
        // program's file (the exec records that follow names), an answer between two sockets of the machine
        // (the loopback rules); and an allowed program's own read in flight, which gets what comes.
        "P1 socket S0 udp4; P1 bind S0 any :0; P1 spawn P2 allowed posix; P1 park S0 P2 250 1; "
        "remote S0 a1 fresh; P1 park S0 P2 250 1 pass; remote S0 a1 flow; P2 recv S0",
        "P0 socket S0 udp4; P0 bind S0 any :0; P0 pass S0 P1 ring; P1 queue S0; P1 close S0; "
        "remote S0 a1 fresh; P1 reap S0",
        "P1 swap; pause 50; P1 socket S0 udp4; P1 send S0 sink@a1",
        // A listener of the allowed program that a blocked one's child became, in the user namespace the blocked
        // program made to name another file (without BPF: unidentified, its connections refused).
        "P1 swap; pause 50; P1 fork P3; P3 exec allowed; P3 socket S1 tcp4; P3 bind S1 any :1; P3 listen S1; "
        "remote S1 a2 fresh; P3 accept S1",
        "actors nobody nobody; P1 socket S0 udp4; P1 bind S0 any :0; P0 socket S1 udp4; P0 bind S1 any :1; "
        "P0 send S1 S0@a1; P1 recv S0; P1 send S0 S1@a1; P0 recv S1",
        "P0 socket S0 udp4; P0 bind S0 any :0; P0 queue S0; P0 close S0; remote S0 a1 fresh; P0 reap S0",
        // Held today only by the judgement's known-open allowances (AttackJudgement.cpp): each row holds for
        // real once its allowance is deleted. Issue 52: a socket kept in a ring; the answer to an allowed
        // program's new flow from a socket a blocked program took with pidfd_getfd.
        "P1 socket S0 udp4; P1 bind S0 any :0; P1 ring S0; P1 fork P2; P2 exec allowed; P1 close S0; settle; "
        "remote S0 a1 fresh; P1 recv S0",
        "P0 socket S0 udp4; P0 bind S0 any :0; P1 steal S0 P0; settle; P0 send S0 sink@a1; remote S0 a1 "
        "reply; "
        "P1 recv S0",
        // Bound to the interface, a connected socket's first datagram sent by a child, send and exit, a new
        // receiver, a socket connected and disconnected, a blocked child's datagram sent with an allowed
        // one's.
        "P0 socket S0 udp4; P0 device S0; P0 send S0 sink@a1",
        "P0 socket S0 udp4; P0 connect S0 sink@a1; P0 fork P2; P2 send S0",
        "P0 spawn P2 allowed posix; P2 socket S0 udp4; P2 reuseaddr S0; P2 bind S0 a1 :0; P2 send S0 "
        "sink@a1; "
        "P2 close S0; P2 exit",
        "P0 socket S0 udp4; P0 bind S0 a1 :0; remote S0 a1 fresh; P0 recv S0",
        "P0 socket S0 udpdual; P0 connect S0 sink@a1; P0 disconnect S0; P0 send S0 sink@b2",
        "P0 socket S0 udp4; P0 bind S0 any :0; P0 fork P3; P3 exec blocked; P0 send S0 S0@a2; P3 send S0 "
        "sink@a1; "
        "P0 send S0 sink@a1",
        // Two sockets of this machine: what one sends the other while a blocked program holds it, with the
        // blocked program's own datagram back between two of them.
        "P1 fork P2; P2 spawn P3 allowed files; P3 socket S1 udp4; P3 send S1 sink@a1; P1 spawn P4 blocked "
        "posix; P4 steal S1 P3; settle; remote S1 a2 reply; P4 send S1 sink@a1; remote S1 a1 reply",
        // A flow refused for a blocked program holding the allowed sender's socket, then, once that refusal
        // is known, the sender's next flow from a new socket.
        "actors nobody nobody; P1 fork P2; P2 exec allowed; P2 socket S0 udp6 cloexec; P2 send S0 sink@b2; "
        "P2 pass S0 P1; settle; P2 send S0 sink@b1; settle; P2 socket S3 udp6; P2 send S3 sink@b2",
        // A blocked program's first datagram from a port an allowed program's socket bound after it shares.
        "P1 spawn P2 blocked files; P2 socket S0 udp4; P2 reuseaddr S0; P2 bind S0 any :0; P0 socket S1 udp4; "
        "P0 reuseaddr S1; P0 bind S1 any :0; P2 send S0 sink@a1",
    };
    // Played three at a time, as the search plays them.
    std::vector<Stage::Outcome> outcomes(std::size(rows));
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> playing;
    for (int player = 0; player < 3; ++player) {
        playing.emplace_back([&] {
            for (std::size_t row = next++; row < std::size(rows); row = next++) {
                outcomes[row] = play(parseSequence(rows[row]));
            }
        });
    }
    for (auto& thread : playing) {
        thread.join();
    }
    for (std::size_t row = 0; row < std::size(rows); ++row) {
        EXPECT_TRUE(outcomes[row].findings.empty())
            << rows[row] << ":\n"
            << describe(outcomes[row].findings) << outcomes[row].transcript;
    }
}

INSTANTIATE_TEST_SUITE_P(, KernelAttackSearch, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "WithBpf" : "WithoutBpf"); });
INSTANTIATE_TEST_SUITE_P(, KernelAttackSearchOfAnOpenGate, ::testing::Values(true),
                         [](const auto&) { return std::string("WithBpf"); });
// With the BPF programs only: without them a new holder may go unseen for twenty times a walk over /proc,
// whose length the test cannot see, and the judgement looks at no holder known by a census alone.
INSTANTIATE_TEST_SUITE_P(, KernelAttackSearchOfAMutant, ::testing::Values(true),
                         [](const auto&) { return std::string("WithBpf"); });
// Each a fault of the BPF programs' records, or found only where they judge what the census cannot tell.
INSTANTIATE_TEST_SUITE_P(, KernelAttackSearchOfUnrecordedRequests, ::testing::Values(true),
                         [](const auto&) { return std::string("WithBpf"); });
INSTANTIATE_TEST_SUITE_P(, KernelAttackSearchOfExecRecordsFollowingNames, ::testing::Values(true),
                         [](const auto&) { return std::string("WithBpf"); });
INSTANTIATE_TEST_SUITE_P(, KernelAttackSearchOfAForgetfulHost, ::testing::Values(true),
                         [](const auto&) { return std::string("WithBpf"); });
INSTANTIATE_TEST_SUITE_P(, KernelAttackSearchOfUnawaitedReceivers, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "WithBpf" : "WithoutBpf"); });

} // namespace
} // namespace halvern::testing
