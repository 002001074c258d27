#include "platform/netfilter/kernel/SocketDelivery.h"

#include "platform/netfilter/kernel/ExecPrograms.h"
#include "platform/netfilter/kernel/CgroupRoot.h"
#include "platform/netfilter/kernel/FlowSenders.h"
#include "platform/netfilter/kernel/SocketDeliveryRecord.h"

#if HALVERN_FLOW_SENDERS
#include "SocketDelivery.skel.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace halvern::netfilter::kernel {

#if HALVERN_FLOW_SENDERS

std::unique_ptr<SocketDelivery> SocketDelivery::attach(std::uint64_t networkNamespaceCookie, int boundFlows,
                                                       std::string& error, const ExecPrograms* execs) {
    std::unique_ptr<SocketDelivery> delivery(new SocketDelivery);
    delivery->programs = socket_delivery_bpf__open();
    if (delivery->programs == nullptr) {
        error = std::string("cannot open the delivery programs: ") + std::strerror(errno);
        return nullptr;
    }
    delivery->programs->rodata->hostNetns = networkNamespaceCookie;
    delivery->programs->rodata->hostUserNamespace = hostUserNamespace();
    if (!shareExecPrograms(execs, delivery->programs->maps.exec_programs)) {
        error = std::string("cannot share the table of execs: ") + std::strerror(errno);
        return nullptr;
    }
    if (boundFlows >= 0 && ::bpf_map__reuse_fd(delivery->programs->maps.flow_sockets, boundFlows) != 0) {
        error =
            std::string("cannot share the bound flows with the delivery programs: ") + std::strerror(errno);
        return nullptr;
    }
    // A kernel without the tracepoint of socket reads (before 6.3) has no readers seen as they read.
    auto& programs = delivery->programs->progs;
    if (::libbpf_find_vmlinux_btf_id("sock_recv_length", BPF_TRACE_RAW_TP) < 0) {
        ::bpf_program__set_autoload(programs.socket_read, false);
    }
    if (socket_delivery_bpf__load(delivery->programs) != 0) {
        error = std::string("cannot load the delivery programs: ") + std::strerror(errno);
        return nullptr;
    }
    const int root = openCgroupRoot();
    if (root < 0) {
        error = "no cgroup v2 hierarchy";
        return nullptr;
    }
    std::size_t next = 0;
    for (bpf_program* program : {programs.delivery_gate, programs.socket_closed}) {
        delivery->links[next] = ::bpf_program__attach_cgroup(program, root);
        if (delivery->links[next++] == nullptr) {
            error =
                std::string("cannot attach ") + ::bpf_program__name(program) + ": " + std::strerror(errno);
            ::close(root);
            return nullptr;
        }
    }
    ::close(root);
    for (bpf_program* program :
         {programs.descriptors_taken, programs.program_changed, programs.socket_read}) {
        if (!::bpf_program__autoload(program)) {
            continue;
        }
        delivery->links[next] = ::bpf_program__attach(program);
        if (delivery->links[next++] == nullptr) {
            error =
                std::string("cannot attach ") + ::bpf_program__name(program) + ": " + std::strerror(errno);
            return nullptr;
        }
    }
    // The lookup of the host's own namespace.
    const int space = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    delivery->links[next] = space >= 0 ? ::bpf_program__attach_netns(programs.steer, space) : nullptr;
    if (space >= 0) {
        ::close(space);
    }
    delivery->steering = ::bpf_program__attach_iter(programs.steered, nullptr);
    if (delivery->links[next] == nullptr || delivery->steering == nullptr) {
        error = std::string("cannot attach the steering of flows: ") + std::strerror(errno);
        return nullptr;
    }
    auto& maps = delivery->programs->maps;
    delivery->clearanceMap = ::bpf_map__fd(maps.clearances);
    delivery->changeMap = ::bpf_map__fd(maps.holder_changes);
    delivery->steeredMap = ::bpf_map__fd(maps.steered_sockets);
    delivery->wantedMap = ::bpf_map__fd(maps.steering_wanted);
    delivery->notices =
        ::ring_buffer__new(::bpf_map__fd(maps.notices), &SocketDelivery::notice, delivery.get(), nullptr);
    if (delivery->notices == nullptr) {
        error = std::string("cannot read the delivery notices: ") + std::strerror(errno);
        return nullptr;
    }
    return delivery;
}

SocketDelivery::~SocketDelivery() {
    if (notices != nullptr) {
        ::ring_buffer__free(notices);
    }
    if (steering != nullptr) {
        ::bpf_link__destroy(steering);
    }
    for (bpf_link* link : links) {
        if (link != nullptr) {
            ::bpf_link__destroy(link);
        }
    }
    if (programs != nullptr) {
        socket_delivery_bpf__destroy(programs);
    }
}

std::uint64_t SocketDelivery::changeNumber() {
    return std::atomic_ref<__u64>(programs->bss->changeNumber).load();
}

std::uint64_t SocketDelivery::lastChange(std::uint64_t cookie) {
    holder_change change{};
    const std::uint64_t lost = std::atomic_ref<__u64>(programs->bss->lostChange).load();
    return std::max<std::uint64_t>(
        ::bpf_map_lookup_elem(changeMap, &cookie, &change) == 0 ? change.number : 0, lost);
}

bool SocketDelivery::clear(std::uint64_t cookie, std::uint64_t epoch,
                           std::span<const files::FileIdentity> programs) {
    socket_clearance clearance{};
    clearance.epoch = epoch;
    clearance.programs = static_cast<__u32>(programs.size());
    for (std::size_t index = 0; index < std::min<std::size_t>(programs.size(), CLEARANCE_PROGRAMS); ++index) {
        // The kernel's device number is major << 20 | minor.
        clearance.program[index].inode = programs[index].inode;
        clearance.program[index].device =
            static_cast<__u32>(::major(programs[index].device) << 20 | ::minor(programs[index].device));
    }
    return cookie != 0 && ::bpf_map_update_elem(clearanceMap, &cookie, &clearance, BPF_ANY) == 0;
}

void SocketDelivery::forget(std::uint64_t cookie) {
    // The last change to its holders stays until it closes: its next flow is judged by a census taken after.
    ::bpf_map_delete_elem(clearanceMap, &cookie);
    ::bpf_map_delete_elem(steeredMap, &cookie);
}

bool SocketDelivery::steer(std::uint64_t cookie) {
    const __u8 wanted = 1;
    std::uint64_t found = 0;
    if (::bpf_map_lookup_elem(steeredMap, &cookie, &found) == 0) {
        return true;
    }
    if (::bpf_map_update_elem(wantedMap, &cookie, &wanted, BPF_ANY) != 0) {
        return false;
    }
    // One pass over the namespace's UDP sockets puts it in the map, if it is still there.
    const int iterator = ::bpf_iter_create(::bpf_link__fd(steering));
    if (iterator >= 0) {
        char buffer[256];
        while (::read(iterator, buffer, sizeof buffer) > 0) {
        }
        ::close(iterator);
    }
    ::bpf_map_delete_elem(wantedMap, &cookie);
    return ::bpf_map_lookup_elem(steeredMap, &cookie, &found) == 0;
}

int SocketDelivery::noticeFd() const {
    return ::ring_buffer__epoll_fd(notices);
}

int SocketDelivery::notice(void* context, void* data, std::size_t size) {
    const auto* self = static_cast<SocketDelivery*>(context);
    __u32 kind = 0;
    if (self->noticeHandler == nullptr || size < sizeof kind) {
        return 0;
    }
    std::memcpy(&kind, data, sizeof kind);
    if (kind == notice_holders_changed && size >= sizeof(holders_changed_notice)) {
        holders_changed_notice notice{};
        std::memcpy(&notice, data, sizeof notice);
        self->noticeHandler->holdersChanged(notice.cookie, static_cast<pid_t>(notice.tgid));
    } else if (kind == notice_rider && size >= sizeof(rider_notice)) {
        rider_notice notice{};
        std::memcpy(&notice, data, sizeof notice);
        self->noticeHandler->rider(flowOf(notice.flow), notice.cookie, notice.uid);
    } else if (kind == notice_unchecked && size >= sizeof(unchecked_notice)) {
        unchecked_notice notice{};
        std::memcpy(&notice, data, sizeof notice);
        self->noticeHandler->unchecked(static_cast<pid_t>(notice.tgid));
    }
    return 0;
}

void SocketDelivery::takeNotices(const NoticeHandler& handler) {
    noticeHandler = &handler;
    ::ring_buffer__consume(notices);
    noticeHandler = nullptr;
}

std::uint64_t SocketDelivery::lostNotices() const {
    return std::atomic_ref<__u64>(programs->bss->lostNotices).load();
}

#else

std::unique_ptr<SocketDelivery> SocketDelivery::attach(std::uint64_t, int, std::string& error, const ExecPrograms*) {
    error = "built without the BPF programs (clang, bpftool and libbpf-dev were missing)";
    return nullptr;
}

SocketDelivery::~SocketDelivery() = default;

std::uint64_t SocketDelivery::changeNumber() {
    return 0;
}

std::uint64_t SocketDelivery::lastChange(std::uint64_t) {
    return 0;
}

bool SocketDelivery::clear(std::uint64_t, std::uint64_t, std::span<const files::FileIdentity>) {
    return false;
}

void SocketDelivery::forget(std::uint64_t) {}

bool SocketDelivery::steer(std::uint64_t) {
    return false;
}

int SocketDelivery::noticeFd() const {
    return -1;
}

int SocketDelivery::notice(void*, void*, std::size_t) {
    return 0;
}

void SocketDelivery::takeNotices(const NoticeHandler&) {}

std::uint64_t SocketDelivery::lostNotices() const {
    return 0;
}

#endif

} // namespace halvern::netfilter::kernel
