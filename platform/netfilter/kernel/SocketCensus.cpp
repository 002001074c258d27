#include "platform/netfilter/kernel/SocketCensus.h"

#include "platform/netfilter/kernel/SocketHolderRecord.h"

#if HALVERN_FLOW_SENDERS
#include "SocketCensus.skel.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#endif

#include <cerrno>
#include <cstring>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace halvern::netfilter::kernel {

#if HALVERN_FLOW_SENDERS

std::unique_ptr<SocketCensus> SocketCensus::attach(std::string& error) {
    std::unique_ptr<SocketCensus> census(new SocketCensus);
    census->program = socket_census_bpf__open_and_load();
    if (census->program == nullptr) {
        error = std::string("cannot load the socket-census program: ") + std::strerror(errno);
        return nullptr;
    }
    census->link = ::bpf_program__attach_iter(census->program->progs.socket_holders, nullptr);
    if (census->link == nullptr) {
        error = std::string("cannot attach the socket-census program: ") + std::strerror(errno);
        return nullptr;
    }
    return census;
}

SocketCensus::~SocketCensus() {
    if (link != nullptr) {
        ::bpf_link__destroy(link);
    }
    if (program != nullptr) {
        socket_census_bpf__destroy(program);
    }
}

bool SocketCensus::pass(const std::function<void(std::uint64_t, const SocketHolder&)>& found) const {
    const int iterator = ::bpf_iter_create(::bpf_link__fd(link));
    if (iterator < 0) {
        return false;
    }
    alignas(socket_holder_record) char buffer[64 * sizeof(socket_holder_record) * 16];
    std::size_t kept = 0; // bytes of a record cut short by the last read
    bool whole = true;
    for (;;) {
        const ssize_t length = ::read(iterator, buffer + kept, sizeof buffer - kept);
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length <= 0) {
            whole = length == 0 && kept == 0;
            break;
        }
        const std::size_t available = kept + static_cast<std::size_t>(length);
        std::size_t offset = 0;
        for (; offset + sizeof(socket_holder_record) <= available; offset += sizeof(socket_holder_record)) {
            socket_holder_record record{};
            std::memcpy(&record, buffer + offset, sizeof record);
            SocketHolder holder;
            holder.pid = static_cast<pid_t>(record.tgid);
            holder.task = static_cast<pid_t>(record.tid);
            holder.descriptor = static_cast<int>(record.descriptor);
            if (record.exeInode != 0) {
                holder.program = {::makedev(record.exeDevice >> 20, record.exeDevice & 0xfffff),
                                  record.exeInode};
            }
            found(record.socket, holder);
        }
        kept = available - offset;
        std::memmove(buffer, buffer + offset, kept);
    }
    ::close(iterator);
    return whole;
}

#else

std::unique_ptr<SocketCensus> SocketCensus::attach(std::string& error) {
    error = "built without the BPF programs (clang, bpftool and libbpf-dev were missing)";
    return nullptr;
}

SocketCensus::~SocketCensus() = default;

bool SocketCensus::pass(const std::function<void(std::uint64_t, const SocketHolder&)>&) const {
    return false;
}

#endif

} // namespace halvern::netfilter::kernel
