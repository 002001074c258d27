#pragma once

#include "platform/netfilter/kernel/DnsNameCache.h"
#include "platform/netfilter/kernel/DnsQueries.h"
#include "platform/netfilter/kernel/PacketLog.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace halvern::netfilter::kernel {

// The reader of the log group that the host's rules copy DNS queries (to port 53) and answers (from port 53)
// to. Each query is remembered with the user whose socket sent it; each answer to a remembered query goes into
// the name cache for that user; anything else (an answer nobody asked for included) is counted and ignored.
// Used by one thread.
class DnsAnswerLog {
public:
    static std::unique_ptr<DnsAnswerLog> open(std::uint16_t group, DnsNameCache& cache, std::string& error);

    int fd() const { return log->fd(); }
    // Reads what is waiting without blocking.
    void receive() { log->receive(); }
    // A copied packet, as it left or arrived (starting with its IP header), with the user owning the socket it
    // left from.
    void take(std::span<const std::uint8_t> packet, std::optional<std::uint32_t> user, double now);

    std::uint64_t answerCount() const { return answers; }
    std::uint64_t ignoredCount() const { return ignored; }

    explicit DnsAnswerLog(DnsNameCache& cache) : cache(cache) {}

private:
    DnsNameCache& cache;
    DnsQueries queries;
    std::unique_ptr<PacketLog> log;
    std::uint64_t answers = 0;
    std::uint64_t ignored = 0;
};

} // namespace halvern::netfilter::kernel
