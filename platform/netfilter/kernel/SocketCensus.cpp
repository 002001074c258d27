/*
 * Loads the BPF socket census into the kernel and reads what it lists. attach() opens the
 * programs, writes the host's namespace values into their read-only data, and has them share maps
 * with the exec table and, when given, the socket delivery. It then loads them and attaches the
 * two iterators: descriptor tables first, then tasks' registered rings. Each pass() bumps the pass
 * number the programs keep per-user shares by, then reads both iterators' records into
 * SocketHolder values. Without the BPF build, attach() always fails and pass() always returns
 * false.
 */
#include "platform/netfilter/kernel/SocketCensus.h"

#include "platform/netfilter/kernel/ExecPrograms.h"
#include "platform/netfilter/kernel/SocketDelivery.h"
#include "platform/netfilter/kernel/SocketHolderRecord.h"

#if HALVERN_FLOW_SENDERS
#include "SocketCensus.skel.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#endif

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace halvern::netfilter::kernel {

#if HALVERN_FLOW_SENDERS

std::unique_ptr<SocketCensus> SocketCensus::attach(std::uint64_t networkNamespaceCookie, std::string& error,
                                                   const ExecPrograms* execs, const SocketDelivery* delivery) {
    // Every early return below drops the census, and its destructor frees whatever had been made
    // so far.
    std::unique_ptr<SocketCensus> census(new SocketCensus);
    census->program = socket_census_bpf__open();
    if (census->program == nullptr) {
        error = std::string("cannot open the socket-census programs: ") + std::strerror(errno);
        return nullptr;
    }
    // Read-only data must be set between open and load, since it is fixed once the programs are
    // loaded.
    census->program->rodata->hostNetns = networkNamespaceCookie;
    census->program->rodata->hostUserNamespace = hostUserNamespace();
    if (!shareExecPrograms(execs, census->program->maps.exec_programs)) {
        error = std::string("cannot share the table of execs: ") + std::strerror(errno);
        return nullptr;
    }
    // Maps are reused before load, so the programs write the holders they find into the delivery's
    // own records rather than into maps of their own.
    if (delivery != nullptr &&
        (::bpf_map__reuse_fd(census->program->maps.holder_arrivals, delivery->arrivalMap()) != 0 ||
         ::bpf_map__reuse_fd(census->program->maps.arrival_shares, delivery->arrivalShareMap()) != 0 ||
         ::bpf_map__reuse_fd(census->program->maps.socket_records, delivery->recordMap()) != 0)) {
        error = std::string("cannot share the sockets' records: ") + std::strerror(errno);
        return nullptr;
    }
    if (socket_census_bpf__load(census->program) != 0) {
        error = std::string("cannot load the socket-census programs: ") + std::strerror(errno);
        return nullptr;
    }
    census->files = ::bpf_program__attach_iter(census->program->progs.socket_holders, nullptr);
    // The task iterator is attached only after the file iterator has been, so one null check
    // covers a failure of either.
    census->tasks = census->files ? ::bpf_program__attach_iter(census->program->progs.ring_holders, nullptr) : nullptr;
    if (census->tasks == nullptr) {
        error = std::string("cannot attach the socket-census programs: ") + std::strerror(errno);
        return nullptr;
    }
    return census;
}

SocketCensus::~SocketCensus() {
    // Links are destroyed before the programs they are attached to.
    for (bpf_link* link : {tasks, files}) {
        if (link != nullptr) {
            ::bpf_link__destroy(link);
        }
    }
    if (program != nullptr) {
        socket_census_bpf__destroy(program);
    }
}

namespace {

// Reads one iterator's records to its end; false when it did not end whole.
bool readRecords(bpf_link* link, const std::function<void(std::uint64_t, const SocketHolder&)>& found) {
    const int iterator = ::bpf_iter_create(::bpf_link__fd(link));
    if (iterator < 0) {
        return false;
    }
    // Room for many records per read; a read may end partway through a record.
    alignas(socket_holder_record) char buffer[64 * sizeof(socket_holder_record) * 16];
    std::size_t kept = 0; // bytes of a record cut short by the last read
    bool whole = true;
    for (;;) {
        const ssize_t length = ::read(iterator, buffer + kept, sizeof buffer - kept);
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length <= 0) {
            // The read counts as whole only if the iterator ended cleanly with no partial record
            // left over; an error, or trailing bytes that never made a full record, make the pass
            // fail.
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
            // Holds through a ring, a registered ring or a message in flight have no descriptor of
            // the holder's own, so they are handed on as -1.
            holder.descriptor = record.via == held_by_descriptor ? record.descriptor : -1;
            holder.user = record.uid;
            if (record.exeInode != 0) {
                // The record carries the kernel's internal device number, which is split here into
                // major and minor numbers for makedev.
                holder.program = {::makedev(record.exeDevice >> 20, record.exeDevice & 0xfffff),
                                  record.exeInode};
            }
            // A holders_unlisted record is handed on with inode 0, meaning the holder's user has
            // holds that are not all listed.
            found(record.via == holders_unlisted ? 0 : record.socket, holder);
        }
        // Bytes left of a record cut short are moved to the start of the buffer, and the next read
        // appends after them to complete it.
        kept = available - offset;
        std::memmove(buffer, buffer + offset, kept);
    }
    ::close(iterator);
    return whole;
}

} // namespace

// Both iterators run under one pass number, so a user's share counts its holds from descriptors
// and from registered rings together; the task iterator is not read when the file iterator failed.
bool SocketCensus::pass(const std::function<void(std::uint64_t, const SocketHolder&)>& found) {
    // Each user's share counts the holds of this pass alone.
    ++program->bss->censusPass;
    return readRecords(files, found) && readRecords(tasks, found);
}

#else

std::unique_ptr<SocketCensus> SocketCensus::attach(std::uint64_t, std::string& error, const ExecPrograms*,
                                                   const SocketDelivery*) {
    error = "built without the BPF programs (clang, bpftool and libbpf-dev were missing)";
    return nullptr;
}

SocketCensus::~SocketCensus() = default;

bool SocketCensus::pass(const std::function<void(std::uint64_t, const SocketHolder&)>&) {
    return false;
}

#endif

} // namespace halvern::netfilter::kernel
