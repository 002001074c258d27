/*
 * Counts the connections each user holds, all under one mutex. admit raises the user's count and
 * hands out an Admission, and the Admission's destructor calls leave, so the count falls back when
 * the admission is destroyed.
 */
#include "platform/xpc/ConnectionQuota.h"

namespace halvern::xpc::detail {

ConnectionQuota& ConnectionQuota::shared() {
    // Never destroyed: admissions may be given back while the process exits.
    static auto* quota = new ConnectionQuota();
    return *quota;
}

std::unique_ptr<ConnectionQuota::Admission> ConnectionQuota::admit(uid_t user) {
    std::lock_guard lock(mutex);
    auto& count = connections[user];
    // A 65th admit for a user holding 64 returns null and leaves the count at 64. For a new user,
    // operator[] has just made a zero entry, which is raised at once.
    if (count >= connectionsPerUser) {
        return nullptr;
    }
    ++count;
    return std::make_unique<Admission>(user);
}

int ConnectionQuota::held(uid_t user) const {
    std::lock_guard lock(mutex);
    const auto found = connections.find(user);
    return found == connections.end() ? 0 : found->second;
}

void ConnectionQuota::leave(uid_t user) {
    std::lock_guard lock(mutex);
    const auto found = connections.find(user);
    // Erasing at zero keeps only users who hold a connection in the map. held answers 0 for
    // everyone else through its end() branch.
    if (found != connections.end() && --found->second <= 0) {
        connections.erase(found);
    }
}

ConnectionQuota::Admission::~Admission() {
    ConnectionQuota::shared().leave(user);
}

} // namespace halvern::xpc::detail
