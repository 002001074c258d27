#pragma once

#include "extension/identity/TokenBytes.h"
#include "extension/provider/ConnectionContext.h"
#include "extension/provider/TrafficAccountingTracker.h"
#include "platform/netfilter/Flow.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvern {

// A new flow as read before the provider's state is entered: what it tells of its connection, and when it
// came.
struct FlowArrival {
    ConnectionFacts facts;
    double uptime = 0;   // on the system's uptime clock
    double wallTime = 0; // seconds since 1970
};

// The verdicts of the audit tokens whose identity the provider has cached, each judged under the rule set in
// force, so that the threads bringing new flows of those processes decide them without waiting for the
// provider's state. A flow so decided waits here to be entered in the provider's tables by the next block on
// the state queue that needs it.
//
// The state queue publishes the verdicts and takes the waiting admissions. A new rule set forgets every
// verdict and takes every waiting admission in the state block that installs it, before its drop pass: a
// flow decided under the set before is then either in the tables that pass walks, or, coming after, finds no
// verdict here and is judged in the state under the new set. Deciding a flow and queueing its admission
// happen under one lock, so nothing falls between the two.
//
// Any thread may call decide(). The table is split by token into shards, each behind its own lock, so that
// the flows of different processes seldom wait for each other.
class KnownTokenVerdicts {
public:
    struct Verdict {
        IdentityRef identity;
        EvidenceRef evidence;
        bool blocked = false;
        // The evidence serves a flow of either token kind (a failed resolution's); otherwise only flows of
        // the kind it names.
        bool eitherTokenKind = false;
        double expires = 0; // on the system's uptime clock, as the cached identity's
    };
    // A flow decided here, to be entered in the tables as an admission in the state would enter it.
    struct Admission {
        netfilter::FlowRef flow;
        IdentityRef identity;
        EvidenceRef evidence;
        FlowArrival arrival;
    };
    struct Decision {
        bool blocked = false;
        // Enough admissions wait in the token's shard: the caller enters them (take) after its verdict, when
        // the state is free; it must wait for the state (`mustWait`) once too many wait.
        bool enterWaiting = false;
        bool mustWait = false;
    };

    // A shard's admissions are entered once this many wait and the state is free; once the larger number
    // wait, every flow that adds one waits to enter them, so that they cannot pile up while the state is busy.
    static constexpr std::size_t enterBatch = 32;
    static constexpr std::size_t waitingLimit = 1024;

    // The verdict of a flow whose token has a live verdict fitting its token kind; its admission then waits
    // here, taking the arrival. None otherwise, and the arrival is left as it was.
    std::optional<Decision> decide(const netfilter::FlowRef& flow, const TokenBytes& token,
                                   std::string_view tokenKind, FlowArrival& arrival);
    // A caller told to enter the token's shard's admissions found the state busy: a later flow tries again.
    void enterLater(const TokenBytes& token);
    // Whether admissions may wait in the token's shard: false means none that was queued before this call
    // (by a flow whose verdict the caller has seen) still waits.
    bool mayHoldAdmissions(const TokenBytes& token) const;

    // On the state queue.
    void publish(const TokenBytes& token, Verdict verdict);
    void forget(const TokenBytes& token);
    // The waiting admissions of the token's shard, in the order their flows were decided.
    std::vector<Admission> take(const TokenBytes& token);
    // Every waiting admission; with `forgetVerdicts`, every verdict goes too, in the same hold of each shard.
    std::vector<Admission> takeAll(bool forgetVerdicts);

private:
    static constexpr std::size_t shardCount = 16;
    struct alignas(64) Shard {
        std::mutex mutex;
        std::unordered_map<TokenBytes, Verdict, TokenBytesHash> verdicts; // behind mutex
        std::vector<Admission> waiting;                                   // behind mutex
        bool entering = false; // behind mutex: a caller was told to enter the waiting admissions
        std::atomic<std::size_t> waitingCount{0}; // written behind mutex, read without it
    };

    Shard& shardOf(const TokenBytes& token);
    const Shard& shardOf(const TokenBytes& token) const;
    static std::vector<Admission> takeWaiting(Shard& shard);

    std::array<Shard, shardCount> shards;
};

} // namespace halvern
