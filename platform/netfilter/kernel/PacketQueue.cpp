#include "platform/netfilter/kernel/PacketQueue.h"

#include "platform/netfilter/kernel/KernelRules.h"
#include "platform/netfilter/kernel/PacketHeaders.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <sys/socket.h>

namespace halvern::netfilter::kernel {
namespace {

// Enough of each packet for its IP and transport headers, IPv6 extension headers included.
constexpr std::uint32_t copiedBytes = 256;
// Bytes one read takes at most: a message, however long. Only what a read fills is ever touched.
constexpr std::size_t bufferSize = 65536;

} // namespace

std::unique_ptr<PacketQueue> PacketQueue::open(std::uint16_t number, std::string& error) {
    std::unique_ptr<PacketQueue> reader(new PacketQueue);
    reader->queueNumber = number;
    reader->buffer = std::make_unique_for_overwrite<char[]>(bufferSize);
    reader->handle = ::nfq_open();
    if (reader->handle == nullptr) {
        error = std::string("cannot open the netfilter queue socket: ") + std::strerror(errno);
        return nullptr;
    }
    reader->queue = ::nfq_create_queue(reader->handle, number, &PacketQueue::callback, reader.get());
    if (reader->queue == nullptr) {
        error = std::string("cannot bind the flow queue (is another filter running?): ") + std::strerror(errno);
        return nullptr;
    }
    if (::nfq_set_mode(reader->queue, NFQNL_COPY_PACKET, copiedBytes) < 0 ||
        ::nfq_set_queue_maxlen(reader->queue, capacity) < 0 ||
        // A datagram the kernel would cut into segments (UDP generic segmentation) comes whole, as it was sent:
        // cut up by the queue, its segments share one connection entry not yet confirmed, and one of them was
        // lost as they went on.
        ::nfq_set_queue_flags(reader->queue, NFQA_CFG_F_UID_GID | NFQA_CFG_F_GSO,
                              NFQA_CFG_F_UID_GID | NFQA_CFG_F_GSO) < 0) {
        error = std::string("cannot configure the flow queue: ") + std::strerror(errno);
        return nullptr;
    }
    const int fd = ::nfq_fd(reader->handle);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // A burst larger than the socket buffer must not stop the reader: lost messages are packets that the
    // kernel keeps waiting, and they are dropped when the queue is full.
    const int one = 1;
    ::setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);
    const int buffer = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    return reader;
}

PacketQueue::~PacketQueue() {
    if (queue != nullptr) {
        ::nfq_destroy_queue(queue);
    }
    if (handle != nullptr) {
        ::nfq_close(handle);
    }
}

int PacketQueue::fd() const {
    return ::nfq_fd(handle);
}

int PacketQueue::callback(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* context) {
    auto* self = static_cast<PacketQueue*>(context);
    const nfqnl_msg_packet_hdr* header = ::nfq_get_msg_packet_hdr(data);
    if (header == nullptr) {
        ++self->malformed;
        return 0;
    }
    const std::uint32_t id = ntohl(header->packet_id);
    if (self->currentHandler == nullptr) {
        // Read while the queue is being destroyed: the filter is stopping, and its traffic passes.
        self->accept(id);
        return 0;
    }
    unsigned char* bytes = nullptr;
    const int length = ::nfq_get_payload(data, &bytes);
    const auto parsed = length > 0 ? parsePacketHeaders({bytes, static_cast<std::size_t>(length)})
                                   : std::nullopt;
    if (!parsed || (header->hook != NF_INET_LOCAL_OUT && header->hook != NF_INET_LOCAL_IN)) {
        ++self->malformed;
        self->drop(id);
        return 0;
    }
    QueuedPacket packet;
    packet.id = id;
    packet.key.inbound = header->hook == NF_INET_LOCAL_IN;
    FlowTuple& tuple = packet.key.tuple;
    tuple.protocol = parsed->protocol;
    if (packet.key.inbound) {
        tuple.local = parsed->destination;
        tuple.localPort = parsed->destinationPort;
        tuple.remote = parsed->source;
        tuple.remotePort = parsed->sourcePort;
    } else {
        tuple.local = parsed->source;
        tuple.localPort = parsed->sourcePort;
        tuple.remote = parsed->destination;
        tuple.remotePort = parsed->destinationPort;
    }
    std::uint32_t uid = 0;
    if (::nfq_get_uid(data, &uid) > 0) {
        packet.uid = uid;
    }
    packet.mark = ::nfq_get_nfmark(data);
    packet.interface = packet.key.inbound ? ::nfq_get_indev(data) : ::nfq_get_outdev(data);
    (*self->currentHandler)(packet);
    return 0;
}

void PacketQueue::receive(const std::function<void(const QueuedPacket&)>& handler, int limit) {
    currentHandler = &handler;
    for (int round = 0; round < limit; ++round) {
        const ssize_t length = ::recv(fd(), buffer.get(), bufferSize, MSG_DONTWAIT);
        if (length <= 0) {
            break;
        }
        ::nfq_handle_packet(handle, buffer.get(), static_cast<int>(length));
    }
    currentHandler = nullptr;
}

bool PacketQueue::accept(std::uint32_t id) {
    return ::nfq_set_verdict(queue, id, NF_ACCEPT, 0, nullptr) >= 0;
}

bool PacketQueue::drop(std::uint32_t id) {
    return ::nfq_set_verdict(queue, id, NF_DROP, 0, nullptr) >= 0;
}

bool PacketQueue::refuse(std::uint32_t id, std::uint32_t mark) {
    return ::nfq_set_verdict2(queue, id, NF_REPEAT, withHostMark(mark, refusedPacketMark), 0, nullptr) >= 0;
}

} // namespace halvern::netfilter::kernel
