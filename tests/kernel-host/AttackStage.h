#pragma once

#include "tests/end-to-end/support/Attacker.h"
#include "tests/kernel-host/AttackJudgement.h"
#include "tests/kernel-host/AttackSequence.h"
#include "tests/kernel-host/AttackServers.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Where the attack search's sequences are played: in the test's network namespace, against the test's
// servers, by actor processes (tests/kernel-host/attacker/SocketActorMain.cpp) run as nobody, each told what
// to do over a Unix socket.
namespace halvern::testing::search {

struct StageSettings {
    std::filesystem::path allowed; // the actor, as the allowed program
    std::filesystem::path blocked; // as the blocked one
    std::filesystem::path folder;  // nobody's, for the control socket
    bool senderPrograms = true;
};

// Sequences may be played at once, each on a thread of its own.
class Stage {
public:
    explicit Stage(StageSettings settings);
    ~Stage();
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    struct Outcome {
        SequenceRecord record;
        std::vector<Finding> findings;
        std::string transcript; // each operation and its answer
        int operations = 0;     // those carried out
    };
    // Plays the sequence (as run number `run`, which names its tokens and places its ports), waits for what
    // must arrive, ends every process it started and judges what happened.
    Outcome play(const Sequence& sequence, int run);

    // Takes in what reached the test's servers from the run since it was judged, and judges it again: what
    // the blocked program sent may arrive late.
    void judgeAgain(Outcome& outcome, int run) const;

    // Waits until a fresh allowed process's datagrams arrive, behind whatever still waited in the host's
    // queues; what it did.
    std::string fence(int run);

    // The allowances the judgement makes.
    const Allowances& allowances() const { return judged; }

private:
    struct PortUse {
        int protocol = 0;
        int port = 0;
        int run = 0;
        std::string socket;
        double first = 0;
        double last = 0;
    };
    struct Greeting {
        int channel = -1;
        pid_t pid = 0;
        double at = 0;
    };

    // A new actor's connection once it said hello (or, started by an exec, that it resumed): its channel and
    // pid.
    std::optional<std::pair<int, pid_t>> accepted(const std::string& name);
    void markSharedPorts(SequenceRecord& record, int run) const;

    struct Spawner;
    // The spawner of the user's actors, started anew should it have ended; under `spawning`.
    Spawner* spawnerFor(RunAs who);

    StageSettings settings;
    Allowances judged;
    std::mutex spawning;                              // one request to a spawner at a time
    std::map<int, std::unique_ptr<Spawner>> spawners; // by the user their actors run as; under `spawning`
    Servers server;
    int control = -1;
    std::string controlPath;
    mutable std::mutex lock;
    std::vector<PortUse> portUses;           // under `lock`, every use of the search (a few a sequence)
    std::map<std::string, Greeting> greeted; // under `lock`: connections of actors another play waits for

    friend class Play;
};

} // namespace halvern::testing::search
