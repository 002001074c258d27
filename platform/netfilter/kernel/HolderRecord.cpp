/*
 * Adds holders to a socket's record, one entry for each program and user.
 */
#include "platform/netfilter/kernel/HolderRecord.h"

#include <algorithm>

namespace halvern::netfilter::kernel {

bool HolderRecord::add(const RecordedHolder& holder) {
    const auto same = std::find_if(holders.begin(), holders.end(), [&holder](const RecordedHolder& recorded) {
        return recorded.program == holder.program && recorded.uid == holder.uid;
    });
    // A program and user already recorded keeps only its newest pid and start time; the version
    // stays, so nothing is judged again.
    if (same != holders.end()) {
        same->pid = holder.pid;
        same->startTime = holder.startTime;
        return false;
    }
    holders.push_back(holder);
    ++version;
    return true;
}

} // namespace halvern::netfilter::kernel
