/*
 * Loads the kernel's delivery programs, attaches them in the host's network namespace, and gives
 * the host their maps and notice ring buffer. attach() opens the skeleton and sets its read-only
 * constants. It then shares the exec table and the bound-flow map, drops programs whose
 * tracepoints the kernel lacks, and loads. Next it attaches the cgroup programs at the root, the
 * tracing programs, and the sk_lookup program with its iterator, then takes the map descriptors.
 * clear, forget, steer and recordOf read or write those maps by socket cookie, and takeNotices
 * drains the ring buffer through notice() into a handler set only for that call. Without
 * HALVERN_FLOW_SENDERS every method is a stub that fails or returns nothing.
 */
#include "platform/netfilter/kernel/SocketDelivery.h"

#include "platform/netfilter/kernel/ExecPrograms.h"
#include "platform/netfilter/kernel/CgroupRoot.h"
#include "platform/netfilter/kernel/FlowSenders.h"
#include "platform/netfilter/kernel/SocketDeliveryRecord.h"
#include "platform/netfilter/kernel/SocketRecord.h"
#include "platform/netfilter/kernel/SocketRecordCoding.h"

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
    // The constructor is private, so make_unique cannot reach it. Every early return below
    // destroys this partly built object, and the destructor releases whatever was opened or
    // attached so far.
    std::unique_ptr<SocketDelivery> delivery(new SocketDelivery);
    delivery->programs = socket_delivery_bpf__open();
    if (delivery->programs == nullptr) {
        error = std::string("cannot open the delivery programs: ") + std::strerror(errno);
        return nullptr;
    }
    // Read-only constants must be written between open and load, since libbpf freezes them at
    // load.
    delivery->programs->rodata->hostNetns = networkNamespaceCookie;
    delivery->programs->rodata->hostUserNamespace = hostUserNamespace();
    if (!shareExecPrograms(execs, delivery->programs->maps.exec_programs)) {
        error = std::string("cannot share the table of execs: ") + std::strerror(errno);
        return nullptr;
    }
    // With -1 no map is reused, and libbpf creates a fresh, empty flow_sockets map for the
    // programs.
    if (boundFlows >= 0 && ::bpf_map__reuse_fd(delivery->programs->maps.flow_sockets, boundFlows) != 0) {
        error =
            std::string("cannot share the bound flows with the delivery programs: ") + std::strerror(errno);
        return nullptr;
    }
    // A kernel without the tracepoint of socket reads (before 6.3) has no readers seen as they read, and one
    // without that of io_uring's submissions no requests seen as they are submitted.
    auto& programs = delivery->programs->progs;
    if (::libbpf_find_vmlinux_btf_id("sock_recv_length", BPF_TRACE_RAW_TP) < 0) {
        ::bpf_program__set_autoload(programs.socket_read, false);
    }
    if (::libbpf_find_vmlinux_btf_id("io_uring_submit_req", BPF_TRACE_RAW_TP) < 0) {
        ::bpf_program__set_autoload(programs.request_submitted, false);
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
    // Links are stored in order, and next counts the slots used: three cgroup links, up to four
    // tracing links and the netns link, eight at most of the nine.
    for (bpf_program* program : {programs.delivery_gate, programs.socket_made, programs.socket_closed}) {
        delivery->links[next] = ::bpf_program__attach_cgroup(program, root);
        // The post-increment leaves a failed slot null, which the destructor skips; root is closed
        // on this path and after the loop alike.
        if (delivery->links[next++] == nullptr) {
            error =
                std::string("cannot attach ") + ::bpf_program__name(program) + ": " + std::strerror(errno);
            ::close(root);
            return nullptr;
        }
    }
    ::close(root);
    for (bpf_program* program : {programs.descriptors_taken, programs.program_changed, programs.socket_read,
                                 programs.request_submitted}) {
        // Programs whose autoload was turned off above were never loaded, so they are skipped
        // without using a slot.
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
    // If the namespace file cannot be opened the slot stays null, and the check below reports the
    // failure.
    delivery->links[next] = space >= 0 ? ::bpf_program__attach_netns(programs.steer, space) : nullptr;
    if (space >= 0) {
        ::close(space);
    }
    // The iterator is attached with no options, so each pass created from it by steer() walks the
    // namespace's sockets.
    delivery->steering = ::bpf_program__attach_iter(programs.steered, nullptr);
    if (delivery->links[next] == nullptr || delivery->steering == nullptr) {
        error = std::string("cannot attach the steering of flows: ") + std::strerror(errno);
        return nullptr;
    }
    auto& maps = delivery->programs->maps;
    delivery->clearanceMap = ::bpf_map__fd(maps.clearances);
    delivery->arrivals = ::bpf_map__fd(maps.holder_arrivals);
    delivery->copies = ::bpf_map__fd(maps.record_copies);
    delivery->steeredMap = ::bpf_map__fd(maps.steered_sockets);
    delivery->wantedMap = ::bpf_map__fd(maps.steering_wanted);
    // The callback's context is the object itself, which stays at the same address while the
    // unique_ptr owns it.
    delivery->notices =
        ::ring_buffer__new(::bpf_map__fd(maps.notices), &SocketDelivery::notice, delivery.get(), nullptr);
    if (delivery->notices == nullptr) {
        error = std::string("cannot read the delivery notices: ") + std::strerror(errno);
        return nullptr;
    }
    return delivery;
}

// The ring buffer and links go before the skeleton, whose destruction closes the programs and maps
// they refer to.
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

// Cookie 0 is refused without touching the map. For example, clear(42, 7) stores version 7 under
// key 42, and deliveries go on while the record stays at version 7.
bool SocketDelivery::clear(std::uint64_t cookie, std::uint64_t version) {
    const socket_clearance clearance{version};
    return cookie != 0 && ::bpf_map_update_elem(clearanceMap, &cookie, &clearance, BPF_ANY) == 0;
}

std::optional<HolderRecord> SocketDelivery::recordOf(std::uint64_t cookie) {
    std::optional<HolderRecord> record;
    socket_record copy{};
    // The record copy is optional: a missing entry leaves record empty unless arrivals exist.
    if (cookie != 0 && ::bpf_map_lookup_elem(copies, &cookie, &copy) == 0) {
        record = holderRecordOf(std::as_bytes(std::span(&copy, 1)));
    }
    holder_arrival arrival{};
    if (cookie != 0 && ::bpf_map_lookup_elem(arrivals, &cookie, &arrival) == 0) {
        // What came since the record was last delivered to or read is added as the kernel will add it then.
        if (!record) {
            // Arrivals without a copy start from an empty record.
            record = HolderRecord{};
        }
        // count can exceed the slots kept, so only the first ARRIVAL_HOLDERS holders are read.
        for (std::uint32_t index = 0; index < std::min<std::uint32_t>(arrival.count, ARRIVAL_HOLDERS); ++index) {
            record->add(recordedHolderOf(arrival.holder[index]));
        }
    }
    return record;
}

int SocketDelivery::recordMap() const {
    return ::bpf_map__fd(programs->maps.socket_records);
}

int SocketDelivery::arrivalMap() const {
    return arrivals;
}

int SocketDelivery::arrivalShareMap() const {
    return ::bpf_map__fd(programs->maps.arrival_shares);
}

// Both deletions ignore failure, such as an absent key, and the socket's record map is not
// touched.
void SocketDelivery::forget(std::uint64_t cookie) {
    ::bpf_map_delete_elem(clearanceMap, &cookie);
    ::bpf_map_delete_elem(steeredMap, &cookie);
}

bool SocketDelivery::steer(std::uint64_t cookie) {
    const __u8 wanted = 1;
    std::uint64_t found = 0;
    // A socket already in the steered map needs no pass of the iterator.
    if (::bpf_map_lookup_elem(steeredMap, &cookie, &found) == 0) {
        return true;
    }
    // The wanted entry is the mark the iterator looks for while it walks the sockets.
    if (::bpf_map_update_elem(wantedMap, &cookie, &wanted, BPF_ANY) != 0) {
        return false;
    }
    // One pass over the namespace's UDP sockets puts it in the map, if it is still there.
    const int iterator = ::bpf_iter_create(::bpf_link__fd(steering));
    if (iterator >= 0) {
        char buffer[256];
        // The output is discarded; reading to the end only drives the iterator's work.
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
    // The fields are copied out with memcpy, so the ring buffer's data needs no particular
    // alignment.
    const auto* self = static_cast<SocketDelivery*>(context);
    __u32 kind = 0;
    // Notices consumed without a handler, or too short to hold a kind, are dropped.
    if (self->noticeHandler == nullptr || size < sizeof kind) {
        return 0;
    }
    std::memcpy(&kind, data, sizeof kind);
    // A record shorter than its kind's struct, or of an unknown kind, is skipped.
    if (kind == notice_holders_changed && size >= sizeof(holders_changed_notice)) {
        holders_changed_notice notice{};
        std::memcpy(&notice, data, sizeof notice);
        self->noticeHandler->holdersChanged(notice.cookie, notice.version, flowOf(notice.flow), notice.state);
    } else if (kind == notice_rider && size >= sizeof(rider_notice)) {
        rider_notice notice{};
        std::memcpy(&notice, data, sizeof notice);
        self->noticeHandler->rider(flowOf(notice.flow), notice.cookie, notice.uid);
    }
    // Returning 0 lets ring_buffer__consume go on to the next record; a nonzero value would stop
    // it.
    return 0;
}

void SocketDelivery::takeNotices(const NoticeHandler& handler) {
    // The handler pointer lives only for this call, so the handler must outlive it.
    noticeHandler = &handler;
    ::ring_buffer__consume(notices);
    noticeHandler = nullptr;
}

std::uint64_t SocketDelivery::lostNotices() const {
    // The BPF programs count into the mapped bss while this reads it, hence the atomic load.
    return std::atomic_ref<__u64>(programs->bss->lostNotices).load();
}

std::uint64_t SocketDelivery::lostArrivals() const {
    return std::atomic_ref<__u64>(programs->bss->lostArrivals).load();
}

#else

// Every method in this build is a stub: attach fails with this reason, descriptors are -1, and
// lookups and counts are empty or zero.
std::unique_ptr<SocketDelivery> SocketDelivery::attach(std::uint64_t, int, std::string& error, const ExecPrograms*) {
    error = "built without the BPF programs (clang, bpftool and libbpf-dev were missing)";
    return nullptr;
}

SocketDelivery::~SocketDelivery() = default;

bool SocketDelivery::clear(std::uint64_t, std::uint64_t) {
    return false;
}

std::optional<HolderRecord> SocketDelivery::recordOf(std::uint64_t) {
    return std::nullopt;
}

int SocketDelivery::recordMap() const {
    return -1;
}

int SocketDelivery::arrivalMap() const {
    return -1;
}

int SocketDelivery::arrivalShareMap() const {
    return -1;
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

std::uint64_t SocketDelivery::lostArrivals() const {
    return 0;
}

#endif

} // namespace halvern::netfilter::kernel
