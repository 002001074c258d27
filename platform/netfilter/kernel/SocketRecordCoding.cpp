/*
 * Turns a socket record's bytes, as the kernel's programs write them, into the host's
 * HolderRecord. holderRecordOf rejects a buffer whose size is not exactly that of socket_record,
 * copies it, and converts each written holder through recordedHolderOf. A holder with inode 0 gets
 * no program, since its program could not be told.
 */
#include "platform/netfilter/kernel/SocketRecordCoding.h"

#include "platform/netfilter/kernel/SocketRecord.h"

#include <algorithm>
#include <cstring>
#include <sys/sysmacros.h>

namespace halvern::netfilter::kernel {

RecordedHolder recordedHolderOf(const record_holder& holder) {
    RecordedHolder recorded;
    if (holder.inode != 0) {
        // The kernel's encoding of a device is major << 20 | minor.
        recorded.program = files::FileIdentity{::makedev(holder.device >> 20, holder.device & 0xfffff), holder.inode};
    }
    recorded.uid = holder.uid;
    recorded.pid = static_cast<pid_t>(holder.tgid);
    recorded.startTime = holder.startTime;
    return recorded;
}

std::optional<HolderRecord> holderRecordOf(std::span<const std::byte> bytes) {
    socket_record kept{};
    if (bytes.size() != sizeof kept) {
        return std::nullopt;
    }
    std::memcpy(&kept, bytes.data(), sizeof kept);
    HolderRecord record;
    record.version = kept.version;
    record.unnamed = kept.overflowed != 0;
    // A count above SOCKET_RECORD_HOLDERS is clamped, so the loop never reads past the holder
    // array; overflowed marks any programs beyond it.
    for (std::uint32_t index = 0; index < std::min<std::uint32_t>(kept.count, SOCKET_RECORD_HOLDERS); ++index) {
        record.holders.push_back(recordedHolderOf(kept.holder[index]));
    }
    return record;
}

} // namespace halvern::netfilter::kernel
