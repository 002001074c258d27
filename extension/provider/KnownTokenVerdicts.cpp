/*
 * Each call picks a shard from the token's process words and works under that shard's mutex; only
 * mayHoldAdmissions reads without the mutex, through the atomic count. decide matches a live
 * verdict and queues the admission in one hold. take and takeAll swap the queue out and clear the
 * entering flag; enterLater clears that flag alone, so that a later flow may be told to enter.
 */
#include "extension/provider/KnownTokenVerdicts.h"

#include <cstring>

namespace halvern {
namespace {

// By the process identifier and its generation (words 5 and 7 of a token, which an identity key begins
// with), which differ between the processes that run at once.
std::size_t shardIndex(const TokenBytes& token, std::size_t count) {
    std::uint32_t pid = 0;
    std::uint32_t generation = 0;
    // A token shorter than 32 bytes keeps both words at zero and lands in shard 0.
    if (token.size() >= 32) {
        std::memcpy(&pid, token.data() + 20, 4);
        std::memcpy(&generation, token.data() + 28, 4);
    }
    return (pid ^ (generation * 0x9E3779B9U)) % count;
}

} // namespace

KnownTokenVerdicts::Shard& KnownTokenVerdicts::shardOf(const TokenBytes& token) {
    return shards[shardIndex(token, shardCount)];
}

const KnownTokenVerdicts::Shard& KnownTokenVerdicts::shardOf(const TokenBytes& token) const {
    return shards[shardIndex(token, shardCount)];
}

std::optional<KnownTokenVerdicts::Decision> KnownTokenVerdicts::decide(const netfilter::FlowRef& flow,
                                                                       const TokenBytes& token,
                                                                       std::string_view tokenKind,
                                                                       FlowArrival& arrival) {
    Shard& shard = shardOf(token);
    const std::lock_guard lock(shard.mutex);
    const auto found = shard.verdicts.find(token);
    if (found == shard.verdicts.end()) {
        return std::nullopt;
    }
    const Verdict& verdict = found->second;
    // An arrival at or after expiry, or one with a NaN time, finds no verdict. A kind-specific
    // verdict serves only flows of its own kind.
    if (!(arrival.uptime < verdict.expires) ||
        !(verdict.eitherTokenKind || verdict.evidence->tokenKind == tokenKind)) {
        return std::nullopt;
    }
    shard.waiting.push_back(Admission{flow, verdict.identity, verdict.evidence, std::move(arrival)});
    // Stored with release under the mutex, so mayHoldAdmissions can read it without locking.
    shard.waitingCount.store(shard.waiting.size(), std::memory_order_release);
    Decision decision{verdict.blocked, false, false};
    // Below the limit, only one caller is told to enter while the flag is set; at the limit, every
    // caller is told. With 32 waiting and none entering, the caller enters without waiting; at
    // 1024, mustWait is true as well.
    if (shard.waiting.size() >= waitingLimit || (shard.waiting.size() >= enterBatch && !shard.entering)) {
        shard.entering = true;
        decision.enterWaiting = true;
        decision.mustWait = shard.waiting.size() >= waitingLimit;
    }
    return decision;
}

void KnownTokenVerdicts::enterLater(const TokenBytes& token) {
    Shard& shard = shardOf(token);
    const std::lock_guard lock(shard.mutex);
    shard.entering = false;
}

bool KnownTokenVerdicts::mayHoldAdmissions(const TokenBytes& token) const {
    return shardOf(token).waitingCount.load(std::memory_order_acquire) > 0;
}

void KnownTokenVerdicts::publish(const TokenBytes& token, Verdict verdict) {
    Shard& shard = shardOf(token);
    const std::lock_guard lock(shard.mutex);
    shard.verdicts.insert_or_assign(token, std::move(verdict));
}

void KnownTokenVerdicts::forget(const TokenBytes& token) {
    Shard& shard = shardOf(token);
    const std::lock_guard lock(shard.mutex);
    shard.verdicts.erase(token);
}

// Behind the shard's lock.
std::vector<KnownTokenVerdicts::Admission> KnownTokenVerdicts::takeWaiting(Shard& shard) {
    std::vector<Admission> taken;
    // The flag is cleared even when nothing waits, so a caller told to enter that finds the queue
    // empty does not hold off later callers.
    shard.entering = false;
    if (shard.waiting.empty()) {
        return taken;
    }
    taken.swap(shard.waiting);
    shard.waiting.reserve(enterBatch);
    shard.waitingCount.store(0, std::memory_order_release);
    return taken;
}

std::vector<KnownTokenVerdicts::Admission> KnownTokenVerdicts::take(const TokenBytes& token) {
    Shard& shard = shardOf(token);
    const std::lock_guard lock(shard.mutex);
    return takeWaiting(shard);
}

std::vector<KnownTokenVerdicts::Admission> KnownTokenVerdicts::takeAll(bool forgetVerdicts) {
    std::vector<Admission> all;
    for (Shard& shard : shards) {
        const std::lock_guard lock(shard.mutex);
        // Verdicts are dropped in the same hold as the admissions are taken, so no flow of this
        // shard is decided under an old verdict after its queue is taken.
        if (forgetVerdicts) {
            shard.verdicts.clear();
        }
        auto taken = takeWaiting(shard);
        all.insert(all.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    }
    return all;
}

} // namespace halvern
