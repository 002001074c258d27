#include "platform/netfilter/kernel/RefusalMemory.h"

namespace halvern::netfilter::kernel {

void RefusalMemory::remember(const FlowKey& key, std::uint64_t cookie, double now) {
    // A full memory is emptied of what has expired by the next pass, not at every refusal of a flood: until then
    // a refused flow's retransmissions are judged again, and refused again.
    if (refusals.size() < capacity || refusals.contains(key)) {
        refusals[key] = Refusal{now + memory, cookie};
    }
}

bool RefusalMemory::refusesSocket(const FlowKey& key, std::uint64_t cookie, double now) const {
    const auto found = refusals.find(key);
    return found != refusals.end() && found->second.cookie == cookie && found->second.until > now;
}

void RefusalMemory::expire(double now) {
    std::erase_if(refusals, [now](const auto& item) { return item.second.until <= now; });
}

} // namespace halvern::netfilter::kernel
