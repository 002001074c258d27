#include "platform/netfilter/kernel/PacketLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libnetfilter_log/libnetfilter_log.h>
#include <linux/sock_diag.h>
#include <memory>
#include <sys/socket.h>

namespace halvern::netfilter::kernel {
namespace {

// Bytes one read takes at most: a message, however long. Only what a read fills is ever touched.
constexpr std::size_t bufferSize = 65536;

} // namespace

std::unique_ptr<PacketLog> PacketLog::open(std::uint16_t number, Handler handler, std::string& error) {
    std::unique_ptr<PacketLog> log(new PacketLog(std::move(handler)));
    log->buffer = std::make_unique_for_overwrite<char[]>(bufferSize);
    log->handle = ::nflog_open();
    if (log->handle == nullptr) {
        error = std::string("cannot open the netfilter log socket: ") + std::strerror(errno);
        return nullptr;
    }
    log->group = ::nflog_bind_group(log->handle, number);
    if (log->group == nullptr) {
        error = "cannot bind log group " + std::to_string(number) + ": " + std::strerror(errno);
        return nullptr;
    }
    if (::nflog_set_mode(log->group, NFULNL_COPY_PACKET, 0xffff) < 0) {
        error = "cannot configure log group " + std::to_string(number) + ": " + std::strerror(errno);
        return nullptr;
    }
    ::nflog_set_timeout(log->group, 0); // hand each packet over at once: a connection follows it closely
    ::nflog_set_qthresh(log->group, 1);
    ::nflog_callback_register(log->group, &PacketLog::callback, log.get());
    const int fd = ::nflog_fd(log->handle);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Room for tens of thousands of copies, so that a burst of connections outruns the reader only rarely;
    // the memory is taken only while copies wait. Overflow stays reported (no NETLINK_NO_ENOBUFS).
    const int buffer = 32 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    return log;
}

PacketLog::~PacketLog() {
    if (group != nullptr) {
        ::nflog_unbind_group(group);
    }
    if (handle != nullptr) {
        ::nflog_close(handle);
    }
}

int PacketLog::fd() const {
    return ::nflog_fd(handle);
}

int PacketLog::callback(nflog_g_handle*, nfgenmsg*, nflog_data* data, void* context) {
    auto* self = static_cast<PacketLog*>(context);
    char* bytes = nullptr;
    const int length = ::nflog_get_payload(data, &bytes);
    std::uint32_t uid = 0;
    const bool owned = ::nflog_get_uid(data, &uid) == 0;
    self->handler({reinterpret_cast<const std::uint8_t*>(bytes), length > 0 ? static_cast<std::size_t>(length) : 0},
                  owned ? std::optional(uid) : std::nullopt);
    return 0;
}

bool PacketLog::receive() {
    bool lost = false;
    for (int round = 0; round < 256; ++round) {
        const ssize_t length = ::recv(fd(), buffer.get(), bufferSize, MSG_DONTWAIT);
        if (length < 0 && errno == ENOBUFS) {
            lost = true; // the copies waiting behind the error are still there
            continue;
        }
        if (length <= 0) {
            break;
        }
        ::nflog_handle_packet(handle, buffer.get(), static_cast<int>(length));
    }
    return lost;
}

std::uint64_t PacketLog::lostCount() const {
    std::uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof memory;
    if (::getsockopt(fd(), SOL_SOCKET, SO_MEMINFO, memory, &length) != 0 || length <= SK_MEMINFO_DROPS * 4) {
        return 0;
    }
    return memory[SK_MEMINFO_DROPS];
}

} // namespace halvern::netfilter::kernel
