/*
 * Tracks the record a flow's socket was judged with: take stores its version and programs and
 * lists the other holders to judge, comeSince lists what a later record adds, rejudged adopts that
 * record, and judgedBy, awaiting and settle track the verdicts still owed.
 */
#include "platform/netfilter/kernel/JudgedHolders.h"

#include <algorithm>

namespace halvern::netfilter::kernel {

std::vector<std::optional<RecordedHolder>> JudgedHolders::take(const HolderRecord& record,
                                                               const std::optional<SenderProcess>& sender,
                                                               const std::optional<RecordedHolder>& recorded) {
    version = record.version;
    programs = record.holders;
    std::vector<std::optional<RecordedHolder>> others;
    for (const RecordedHolder& holder : record.holders) {
        // With a sender, the flow's own holder matches its executable's device and inode and its
        // real user; without one, it must equal the recorded holder whole, pid and start time
        // included.
        const bool itsOwn = sender ? holder.program == files::FileIdentity{sender->exeDevice, sender->exeInode} &&
                                         holder.uid == sender->uid
                                   : recorded && holder == *recorded;
        if (!itsOwn) {
            others.emplace_back(holder);
        }
    }
    // One nullopt entry stands for the holders the record cannot name.
    if (record.unnamed) {
        others.emplace_back(std::nullopt);
    }
    return others;
}

std::vector<std::optional<RecordedHolder>> JudgedHolders::comeSince(const HolderRecord& record) const {
    std::vector<std::optional<RecordedHolder>> added;
    for (const RecordedHolder& holder : record.holders) {
        // Matched by program and user only, so a newer process of a program already judged is not
        // listed again.
        if (std::none_of(programs.begin(), programs.end(), [&holder](const RecordedHolder& judged) {
                return judged.program == holder.program && judged.uid == holder.uid;
            })) {
            added.emplace_back(holder);
        }
    }
    if (record.unnamed) {
        added.emplace_back(std::nullopt);
    }
    return added;
}

void JudgedHolders::rejudged(const HolderRecord& record) {
    programs = record.holders;
    version = record.version;
}

void JudgedHolders::judgedBy(std::shared_ptr<const SocketFlow> flow, bool pending) {
    if (pending) {
        awaiting(flow->identifier);
    }
    flows.push_back(std::move(flow));
}

bool JudgedHolders::settle(const Uuid& flow) {
    // Removes every entry for this flow, so a duplicate await is settled at once.
    std::erase(undecided, flow);
    return undecided.empty();
}

} // namespace halvern::netfilter::kernel
