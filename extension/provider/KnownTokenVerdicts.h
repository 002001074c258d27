#pragma once

#include "extension/identity/TokenBytes.h"
#include "extension/provider/TrafficAccountingTracker.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace halvern {

// The verdicts of the audit tokens whose identity the provider's cache holds, for the threads that bring new
// flows to read without entering the provider's state: a flow of such a token is judged at once. Each entry
// is what the cache holds for the token, judged under one version of the rule set; the provider's state
// queue writes the entries and removes each one with the cache's. Any thread may call; the table is split
// into shards, each behind its own lock, so that the flows of different processes seldom wait for each other.
class KnownTokenVerdicts {
public:
    struct Entry {
        IdentityRef identity;
        EvidenceRef evidence;
        bool isUnidentified = false; // the evidence then serves a flow of either token kind
        std::uint64_t rulesVersion = 0;
        bool blocked = false;
        double expires = 0; // on the system's uptime clock, as the cache's entry
    };

    std::optional<Entry> find(const TokenBytes& token) const;
    void publish(const TokenBytes& token, Entry entry);
    void forget(const TokenBytes& token);

private:
    static constexpr std::size_t shardCount = 16;
    struct alignas(64) Shard {
        mutable std::mutex mutex;
        std::unordered_map<TokenBytes, Entry, TokenBytesHash> entries; // behind mutex
    };

    Shard& shardOf(const TokenBytes& token) const;

    mutable std::array<Shard, shardCount> shards;
};

} // namespace halvern
