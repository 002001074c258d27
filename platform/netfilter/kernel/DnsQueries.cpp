/*
 * Keeps the DNS questions still awaiting answers, keyed by the query's flow tuple and transaction
 * id, beside a deque of each asking and its time in the order asked. Every call first trims that
 * deque from its front by age and by size. `asked` files or overwrites a question, and `answered`
 * hands back and removes one whose name matches.
 */
#include "platform/netfilter/kernel/DnsQueries.h"

namespace halvern::netfilter::kernel {

std::size_t DnsQueries::KeyHash::operator()(const Key& key) const noexcept {
    // The tuple is hashed as an outbound flow's, and the id is multiplied out before the xor, so
    // queries differing only in id spread apart.
    return FlowKeyHash{}(FlowKey{key.tuple, false}) ^ (static_cast<std::size_t>(key.id) * 0x9e3779b97f4a7c15ULL);
}

void DnsQueries::forgetExpired(double now) {
    // Example: asked at 10 with a lifetime of 30 expires at 40. The size test counts repeated
    // askings too, so capacity bounds the deque, not only the map.
    while (!order.empty() && (order.front().second + lifetime <= now || order.size() > capacity)) {
        const auto found = questions.find(order.front().first);
        // A question asked again since is younger than this entry of the order.
        if (found != questions.end() && found->second.asked == order.front().second) {
            questions.erase(found);
        }
        order.pop_front();
    }
}

void DnsQueries::asked(const FlowTuple& tuple, std::uint16_t id, const std::string& name, std::uint32_t user,
                       double now) {
    forgetExpired(now);
    const Key key{tuple, id};
    // Asking again overwrites name, user and time; the older deque entry then no longer matches
    // and is just popped.
    questions[key] = Question{name, user, now};
    order.emplace_back(key, now);
    // Trimming again after the push keeps the deque within capacity.
    forgetExpired(now);
}

std::optional<std::uint32_t> DnsQueries::answered(const FlowTuple& tuple, std::uint16_t id, const std::string& name,
                                                  double now) {
    forgetExpired(now);
    const auto found = questions.find(Key{tuple, id});
    // A name that does not match leaves the question, so the real answer can still claim it.
    if (found == questions.end() || found->second.name != name) {
        return std::nullopt;
    }
    const std::uint32_t user = found->second.user;
    // Its deque entry stays until trimmed, when the lookup finds nothing and only pops it.
    questions.erase(found);
    return user;
}

} // namespace halvern::netfilter::kernel
