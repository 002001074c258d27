#pragma once

#include "platform/netfilter/kernel/HolderRecord.h"

#include <cstddef>
#include <optional>
#include <span>

struct record_holder;

namespace halvern::netfilter::kernel {

// A holder as the kernel's programs write it (SocketRecord.h).
RecordedHolder recordedHolderOf(const record_holder& holder);

// A socket's record as the kernel keeps it, from its bytes (as socket diagnostics hand them over); nothing when
// they are not a record.
std::optional<HolderRecord> holderRecordOf(std::span<const std::byte> bytes);

} // namespace halvern::netfilter::kernel
