#include "platform/netfilter/kernel/SocketHolders.h"

#include "platform/netfilter/kernel/ProcessIndex.h"
#include "platform/netfilter/kernel/SocketDelivery.h"

#include <algorithm>

namespace halvern::netfilter::kernel {

std::optional<HolderRecord> KernelSocketHolders::recordOf(const SocketFacts& socket) {
    if (auto record = gate.recordOf(socket.cookie)) {
#ifdef HALVERN_MUTANT_FORGETFUL_RECORDS // a test build's fault for the attack search to find
                                        // (tests/kernel-host): a program leaves the record once no process of
                                        // it holds the socket
        if (const auto listed = processes.holdersOf(socket.inode)) {
            std::erase_if(record->holders, [&](const RecordedHolder& holder) {
                return std::none_of(listed->begin(), listed->end(), [&](const SocketHolder& seen) {
                    return seen.program == holder.program && seen.user == holder.uid;
                });
            });
        }
#endif
        return record;
    }
    // Made before the kernel's programs were, and held by no process the census at their start found, or its
    // copy found its user's share full: its holders cannot be told.
    HolderRecord unknown;
    unknown.unnamed = true;
    return unknown;
}

std::optional<pid_t> KernelSocketHolders::ownerOf(std::uint64_t inode) {
    return processes.ownerOf(inode);
}

HolderRecord CensusSocketHolders::addListed(std::uint64_t inode, const std::vector<SocketHolder>& holders) {
    if (records.size() >= capacity && !records.contains(inode)) {
        // Sockets no census lists any more have closed (or are held out of sight: then they start anew).
        std::erase_if(records, [this](const auto& entry) {
            const auto listed = processes.listedHoldersOf(entry.first);
            return listed && listed->empty();
        });
    }
    HolderRecord& record = records[inode];
    bool unnamed = false;
    for (const SocketHolder& holder : holders) {
        if (holder.pid == 0) {
            unnamed = true; // a holder this census could not name, whatever later ones find
            continue;
        }
        // A census names a holder by its live process: it is judged by that process, running that program.
        record.add(RecordedHolder{holder.program, holder.user, holder.pid, 0});
    }
    HolderRecord answer = record;
    answer.unnamed = unnamed;
    return answer;
}

std::optional<HolderRecord> CensusSocketHolders::recordOf(const SocketFacts& socket) {
    const auto holders = processes.holdersOf(socket.inode);
    if (!holders) {
        return std::nullopt;
    }
    return addListed(socket.inode, *holders);
}

bool CensusSocketHolders::grownPast(std::uint64_t inode, std::uint64_t version) {
    const auto holders = processes.listedHoldersOf(inode);
    return holders && addListed(inode, *holders).version > version;
}

std::optional<pid_t> CensusSocketHolders::ownerOf(std::uint64_t inode) {
    return processes.ownerOf(inode);
}

} // namespace halvern::netfilter::kernel
