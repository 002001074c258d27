#pragma once

#include "platform/netfilter/Flow.h"
#include "platform/netfilter/kernel/FlowSenders.h"
#include "platform/netfilter/kernel/HolderRecord.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace halvern::netfilter::kernel {

// The programs on a flow's socket's record (an inbound flow's, a datagram flow's) judged with the flow: the record
// as judged, the flows the programs other than the flow's own were judged by, and the verdicts still to come. Each
// program is judged once, by its program and user; the flow goes on only once every verdict it waits for has come.
struct JudgedHolders {
    std::uint64_t inode = 0;   // the socket's, as its source named it
    bool recorded = false;     // the socket's record was judged
    std::uint64_t version = 0; // of the record judged
    std::vector<RecordedHolder> programs; // on the record judged
    std::vector<std::shared_ptr<const SocketFlow>> flows; // the other programs were judged by
    std::vector<Uuid> undecided; // the flows whose verdicts a paused flow still waits for

    // Takes `record` as the one judged: the programs on it to be judged beside the flow's own (`sender` when the
    // kernel named the process that sent, else the program `recorded`), and one that cannot be named where the
    // record may hold more than it names.
    std::vector<std::optional<RecordedHolder>> take(const HolderRecord& record,
                                                    const std::optional<SenderProcess>& sender,
                                                    const std::optional<RecordedHolder>& recorded);
    // The programs on a later record not judged yet (and one that cannot be named, where it may hold more).
    std::vector<std::optional<RecordedHolder>> comeSince(const HolderRecord& record) const;
    // The later record is judged now.
    void rejudged(const HolderRecord& record);
    // A program was judged by `flow`, whose verdict is still to come when it is `pending`.
    void judgedBy(std::shared_ptr<const SocketFlow> flow, bool pending);
    // The flow waits for the verdict of `flow` too.
    void awaiting(const Uuid& flow) { undecided.push_back(flow); }
    // The verdict of `flow` (an allow) has come: whether it was the last one waited for.
    bool settle(const Uuid& flow);
    bool settled() const { return undecided.empty(); }
};

} // namespace halvern::netfilter::kernel
