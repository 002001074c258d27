#include "extension/provider/KnownTokenVerdicts.h"

#include <cstring>

namespace halvern {

// By the process identifier and its generation (words 5 and 7 of a token), which differ between the
// processes that run at once.
KnownTokenVerdicts::Shard& KnownTokenVerdicts::shardOf(const TokenBytes& token) const {
    std::uint32_t pid = 0;
    std::uint32_t generation = 0;
    if (token.size() == 32) {
        std::memcpy(&pid, token.data() + 20, 4);
        std::memcpy(&generation, token.data() + 28, 4);
    }
    return shards[(pid ^ (generation * 0x9E3779B9U)) % shardCount];
}

std::optional<KnownTokenVerdicts::Entry> KnownTokenVerdicts::find(const TokenBytes& token) const {
    Shard& shard = shardOf(token);
    const std::lock_guard lock(shard.mutex);
    const auto found = shard.entries.find(token);
    if (found == shard.entries.end()) {
        return std::nullopt;
    }
    return found->second;
}

void KnownTokenVerdicts::publish(const TokenBytes& token, Entry entry) {
    Shard& shard = shardOf(token);
    const std::lock_guard lock(shard.mutex);
    shard.entries.insert_or_assign(token, std::move(entry));
}

void KnownTokenVerdicts::forget(const TokenBytes& token) {
    Shard& shard = shardOf(token);
    const std::lock_guard lock(shard.mutex);
    shard.entries.erase(token);
}

} // namespace halvern
