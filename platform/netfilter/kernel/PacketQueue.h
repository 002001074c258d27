#pragma once

#include "platform/netfilter/kernel/FlowTuple.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct nfq_handle;
struct nfq_q_handle;
struct nfgenmsg;
struct nfq_data;

namespace halvern::netfilter::kernel {

// The first packet of a new flow, waiting in the kernel for its verdict.
struct QueuedPacket {
    std::uint32_t id = 0;
    FlowKey key;                    // from the packet: its local and remote ends, and which way it goes
    std::optional<std::uint32_t> uid; // the owning socket's user, as the kernel gives it
    std::uint32_t mark = 0;           // the packet's mark: the host's field and other tools' bits
    std::uint32_t interface = 0;      // the index of the interface it leaves (outbound) or came (inbound) by
};

// The verdicts a flow queue carries out on its waiting packets; each false when the kernel did not take it
// (the packet is then let through by no one: it waits until the queue goes).
class PacketVerdicts {
public:
    virtual ~PacketVerdicts() = default;
    virtual bool accept(std::uint32_t id) = 0;
    virtual bool drop(std::uint32_t id) = 0;
    // Sends the packet round again marked as refused (the host's field of its mark set, every other bit kept);
    // the host's rules reject it at once (a TCP reset or an ICMP error), so that the application learns without
    // waiting for its time-outs.
    virtual bool refuse(std::uint32_t id, std::uint32_t mark) = 0;
};

// The reader of one flow queue (libnetfilter_queue). Packets wait in the kernel until they get a verdict,
// up to `capacity` of them; beyond that the kernel drops new ones. Used by one thread.
class PacketQueue : public PacketVerdicts {
public:
    static constexpr std::uint32_t capacity = 4096;

    // Binds the queue; nothing (with the reason) when it cannot, for instance when another reader holds it.
    static std::unique_ptr<PacketQueue> open(std::uint16_t number, std::string& error);
    ~PacketQueue() override;
    PacketQueue(const PacketQueue&) = delete;
    PacketQueue& operator=(const PacketQueue&) = delete;

    int fd() const;
    // Reads what is waiting, at most `limit` messages, without blocking and hands each readable packet to the
    // handler. A packet that does not parse is dropped here and counted.
    void receive(const std::function<void(const QueuedPacket&)>& handler, int limit = 256);

    bool accept(std::uint32_t id) override;
    bool drop(std::uint32_t id) override;
    bool refuse(std::uint32_t id, std::uint32_t mark) override;

    std::uint64_t malformedCount() const { return malformed; }
    std::uint16_t number() const { return queueNumber; }

private:
    PacketQueue() = default;
    static int callback(nfq_q_handle* queue, nfgenmsg* message, nfq_data* data, void* context);

    std::uint16_t queueNumber = 0;
    nfq_handle* handle = nullptr;
    nfq_q_handle* queue = nullptr;
    const std::function<void(const QueuedPacket&)>* currentHandler = nullptr; // during receive()
    std::uint64_t malformed = 0;
    // What one read takes: the queue's own, rather than each thread's, whose every thread would carry it.
    std::unique_ptr<char[]> buffer;
};

} // namespace halvern::netfilter::kernel
