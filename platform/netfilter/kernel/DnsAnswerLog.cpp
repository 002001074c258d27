/*
 * Connects a PacketLog's copied packets to DNS bookkeeping. Each packet is parsed to its IP and
 * transport headers and turned into a tuple seen from this machine. Queries are remembered in
 * DnsQueries, and answers are matched against them there. A matched answer's addresses go to the
 * name cache under the user returned for the query. Two counters keep the numbers of matched
 * answers and of packets set aside.
 */
#include "platform/netfilter/kernel/DnsAnswerLog.h"

#include "platform/dispatch/Clock.h"
#include "platform/netfilter/kernel/PacketHeaders.h"

#include <netinet/in.h>

namespace halvern::netfilter::kernel {

std::unique_ptr<DnsAnswerLog> DnsAnswerLog::open(std::uint16_t number, DnsNameCache& cache, std::string& error) {
    // The reader is built on the heap first, so the raw pointer the log's callback captures stays
    // valid when the unique_ptr is returned; the log is the reader's member, so it never outlives
    // the reader.
    auto reader = std::make_unique<DnsAnswerLog>(cache);
    DnsAnswerLog* raw = reader.get();
    reader->log = PacketLog::open(
        number,
        [raw](std::span<const std::uint8_t> packet, std::optional<std::uint32_t> user) {
            raw->take(packet, user, dispatch::uptimeNow());
        },
        error);
    // PacketLog::open has filled `error`; the half-built reader is discarded.
    if (!reader->log) {
        return nullptr;
    }
    return reader;
}

void DnsAnswerLog::take(std::span<const std::uint8_t> packet, std::optional<std::uint32_t> user, double now) {
    const auto headers = parsePacketHeaders(packet);
    // Packets that do not parse, and any protocol other than UDP or TCP, are counted as ignored.
    if (!headers || (headers->protocol != IPPROTO_UDP && headers->protocol != IPPROTO_TCP)) {
        ++ignored;
        return;
    }
    const bool overTcp = headers->protocol == IPPROTO_TCP;
    FlowTuple tuple;
    tuple.protocol = headers->protocol;
    // Destination port 53 marks a query, even when the source port is also 53.
    if (headers->destinationPort == 53) {
        // A query leaving: this machine is its source.
        tuple.local = headers->source;
        tuple.localPort = headers->sourcePort;
        tuple.remote = headers->destination;
        tuple.remotePort = headers->destinationPort;
        if (const auto question = parseDnsQuestion(headers->payload, overTcp)) {
            queries.asked(tuple, question->id, question->name, user.value_or(DnsNameCache::unknownUser), now);
        }
        return;
    }
    // For an answer the machine is the destination, so the tuple is turned back to the query's
    // orientation and the two match. E.g. a query from A:40000 to B:53 and its answer from B:53 to
    // A:40000 both give local A:40000 and remote B:53.
    tuple.local = headers->destination;
    tuple.localPort = headers->destinationPort;
    tuple.remote = headers->source;
    tuple.remotePort = headers->sourcePort;
    // A packet whose source port is not 53 is not parsed at all and ends up counted as ignored.
    const auto answer = headers->sourcePort == 53 ? parseDnsAnswer(headers->payload, overTcp) : std::nullopt;
    // The answer counts only if DnsQueries holds a query matching this tuple, id and name.
    const auto asker = answer ? queries.answered(tuple, answer->id, answer->name, now) : std::nullopt;
    if (!asker) {
        ++ignored;
        return;
    }
    ++answers;
    // The addresses are recorded under the user returned for the matching query.
    cache.record(*asker, *answer);
}

} // namespace halvern::netfilter::kernel
