#pragma once

#include "tests/kernel-host/AttackJudgement.h"
#include "tests/kernel-host/AttackSequence.h"
#include "tests/kernel-host/AttackServers.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Where the attack search's sequences are played: in the test's network namespace, against the test's servers,
// by actor processes (tests/kernel-host/attacker/SocketActorMain.cpp) run as nobody, each told what to do over
// a Unix socket.
namespace halvern::testing::search {

struct StageSettings {
    std::filesystem::path allowed; // the actor, as the allowed program
    std::filesystem::path blocked; // as the blocked one
    std::filesystem::path folder;  // nobody's, for the control socket
    bool senderPrograms = true;
    // Mutants the host was made into, whose faults the judgement must find (none for the search proper).
    bool mutant = false;
};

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
    // Plays the sequence (as run number `run`, which names its tokens and places its ports), waits for what must
    // arrive, ends every process it started and judges what happened.
    Outcome play(const Sequence& sequence, int run);

    // Takes in what reached the test's servers from the run since it was judged, and judges it again: what the
    // blocked program sent may arrive late.
    void judgeAgain(Outcome& outcome, int run) const;

    // Waits until a fresh allowed process's datagrams arrive, behind whatever still waited in the host's queues;
    // what it did.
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

    struct Spawner;

    StageSettings settings;
    Allowances judged;
    std::map<int, std::unique_ptr<Spawner>> spawners; // by the user their actors run as
    Servers server;
    int control = -1;
    std::string controlPath;
    std::vector<PortUse> portUses;

    friend class Play;
};

} // namespace halvern::testing::search
