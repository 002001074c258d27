/*
 * Runs socket operations through one io_uring ring. open() sets it up on first use and maps its
 * submission queue, completion queue and entry array. It also registers a table of capacity file
 * slots, all empty, which add() fills one socket at a time. push() writes and submits one entry
 * tagged with nextTag, and collect() moves every finished result into finished, keyed by tag.
 * submit() waits for its own tag on registered slots, while queueReceive() and queueAccept() work
 * on plain descriptors and return the tag for a later completion() call.
 */
#include "tests/kernel-host/attacker/SocketRing.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace halvern::testing {
namespace {

// IORING_ACCEPT_DONTWAIT (Linux 6.10; older headers lack it, older kernels refuse it with EINVAL).
constexpr std::uint16_t acceptDontWait = 1U << 1;

// The io_uring_params offsets count bytes from the start of a mapping, so the base is stepped as
// char before it is cast to T.
template <typename T>
T* at(void* base, unsigned offset) {
    return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}

} // namespace

// Unmaps the completion ring only when it is a mapping of its own; with a single shared mapping it
// equals submissionRing and is unmapped once, below.
SocketRing::~SocketRing() {
    if (entries != nullptr) {
        ::munmap(entries, entriesSize);
    }
    if (completionRing != nullptr && completionRing != submissionRing) {
        ::munmap(completionRing, completionSize);
    }
    if (submissionRing != nullptr) {
        ::munmap(submissionRing, submissionSize);
    }
    if (ring >= 0) {
        ::close(ring);
    }
}

// Returns at once once a ring descriptor exists, so add() and the queue methods can call it every
// time.
bool SocketRing::open() {
    if (ring >= 0) {
        return true;
    }
    io_uring_params parameters{};
    ring = static_cast<int>(::syscall(__NR_io_uring_setup, 8, &parameters));
    if (ring < 0) {
        return false;
    }
    ::fcntl(ring, F_SETFD, FD_CLOEXEC); // the ring's mapping does not survive an exec
    submissionSize = parameters.sq_off.array + parameters.sq_entries * sizeof(unsigned);
    completionSize = parameters.cq_off.cqes + parameters.cq_entries * sizeof(io_uring_cqe);
    // With one shared mapping both sizes become the larger one, for example 100 and 300 bytes both
    // become 300.
    if ((parameters.features & IORING_FEAT_SINGLE_MMAP) != 0) {
        submissionSize = completionSize = std::max(submissionSize, completionSize);
    }
    submissionRing = ::mmap(nullptr, submissionSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring,
                            IORING_OFF_SQ_RING);
    if (submissionRing == MAP_FAILED) {
        submissionRing = nullptr;
        return false;
    }
    completionRing = (parameters.features & IORING_FEAT_SINGLE_MMAP) != 0
                         ? submissionRing
                         : ::mmap(nullptr, completionSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                                  ring, IORING_OFF_CQ_RING);
    entriesSize = parameters.sq_entries * sizeof(io_uring_sqe);
    entries = ::mmap(nullptr, entriesSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring,
                     IORING_OFF_SQES);
    // Failed mappings are set back to nullptr so the destructor does not pass MAP_FAILED to
    // munmap.
    if (completionRing == MAP_FAILED || entries == MAP_FAILED) {
        completionRing = completionRing == MAP_FAILED ? nullptr : completionRing;
        entries = entries == MAP_FAILED ? nullptr : entries;
        return false;
    }
    // The fields keep offsets rather than pointers; the masks are read once here and used by every
    // later push() and collect().
    submissionTail = parameters.sq_off.tail;
    submissionMask = *at<unsigned>(submissionRing, parameters.sq_off.ring_mask);
    submissionArray = parameters.sq_off.array;
    completionHead = parameters.cq_off.head;
    completionTail = parameters.cq_off.tail;
    completionMask = *at<unsigned>(completionRing, parameters.cq_off.ring_mask);
    completionEntries = parameters.cq_off.cqes;
    // A sparse table of registered files, filled one socket at a time.
    int empty[capacity];
    std::fill(std::begin(empty), std::end(empty), -1);
    // Every slot starts as -1, so indices 0 to capacity-1 exist before any socket is placed in
    // them.
    return ::syscall(__NR_io_uring_register, ring, IORING_REGISTER_FILES, empty, capacity) == 0;
}

// Returns the slot index or a negative errno. registered grows only after a successful update, so
// slots fill in order from 0, and -ENOSPC comes once all capacity slots are used.
int SocketRing::add(int socket) {
    if (!open()) {
        return -errno;
    }
    if (registered >= capacity) {
        return -ENOSPC;
    }
    io_uring_files_update update{};
    update.offset = registered;
    update.fds = reinterpret_cast<std::uint64_t>(&socket);
    if (::syscall(__NR_io_uring_register, ring, IORING_REGISTER_FILES_UPDATE, &update, 1) != 1) {
        return -errno;
    }
    return static_cast<int>(registered++);
}

// Fills the entry and the array slot before the release store of the tail, so the kernel only sees
// a complete entry. It submits one entry with min_complete 0, so it does not wait. plain uses
// index as a real descriptor, otherwise as a registered slot.
bool SocketRing::push(std::uint8_t operation, int index, bool plain, msghdr* message, int flags,
                      sockaddr_storage* peer, socklen_t* length, std::uint64_t tag) {
    auto* tail = at<std::atomic<unsigned>>(submissionRing, submissionTail);
    const unsigned position = tail->load(std::memory_order_relaxed);
    auto& entry = static_cast<io_uring_sqe*>(entries)[position & submissionMask];
    std::memset(&entry, 0, sizeof entry);
    entry.opcode = operation;
    entry.flags = plain ? 0 : IOSQE_FIXED_FILE;
    entry.fd = index;
    entry.user_data = tag;
    // peer and length are written by the kernel when the accept finishes, so they must stay valid
    // until its completion is collected.
    if (operation == IORING_OP_ACCEPT) {
        entry.addr = reinterpret_cast<std::uint64_t>(peer);
        entry.addr2 = reinterpret_cast<std::uint64_t>(length);
        entry.accept_flags = SOCK_CLOEXEC;
        if (!plain) {
            entry.ioprio = acceptDontWait; // -EAGAIN rather than a wait when no connection is there
        }
    } else {
        entry.addr = reinterpret_cast<std::uint64_t>(message);
        entry.len = 1;
        entry.msg_flags = static_cast<std::uint32_t>(flags);
        if (plain) {
            entry.ioprio = IORING_RECVSEND_POLL_FIRST; // no read is tried before something has come
        }
    }
    at<unsigned>(submissionRing, submissionArray)[position & submissionMask] = position & submissionMask;
    tail->store(position + 1, std::memory_order_release);
    return ::syscall(__NR_io_uring_enter, ring, 1, 0, 0, nullptr, 0) >= 0;
}

// Drains every completion up to the tail loaded here and advances the head after each one, so the
// kernel can reuse that slot. Results wait in finished until a caller asks for their tag.
void SocketRing::collect() {
    auto* head = at<std::atomic<unsigned>>(completionRing, completionHead);
    const unsigned last =
        at<std::atomic<unsigned>>(completionRing, completionTail)->load(std::memory_order_acquire);
    for (unsigned next = head->load(std::memory_order_relaxed); next != last; ++next) {
        const auto& entry = at<io_uring_cqe>(completionRing, completionEntries)[next & completionMask];
        finished[entry.user_data] = entry.res;
        head->store(next + 1, std::memory_order_release);
    }
}

// Checks every 5 ms, including once at the limit. For example, 200 ms gives at most 41 checks, and
// 0 gives a single check with no sleep.
std::optional<int> SocketRing::completion(std::uint64_t tag, int milliseconds) {
    for (int waited = 0;; waited += 5) {
        collect();
        if (const auto found = finished.find(tag); found != finished.end()) {
            const int result = found->second;
            finished.erase(found);
            return result;
        }
        if (waited >= milliseconds) {
            return std::nullopt;
        }
        ::usleep(5000);
    }
}

// Waits on the ring for at least one completion, retrying on EINTR, until this tag's result
// arrives. Results for other tags stay in finished.
int SocketRing::submit(std::uint8_t operation, int index, msghdr& message, int flags, sockaddr_storage* peer,
                       socklen_t* length) {
    const std::uint64_t tag = nextTag++;
    if (!push(operation, index, false, &message, flags, peer, length, tag)) {
        return -errno;
    }
    for (;;) {
        if (const auto result = completion(tag, 0)) {
            return *result;
        }
        if (::syscall(__NR_io_uring_enter, ring, 0, 1, IORING_ENTER_GETEVENTS, nullptr, 0) < 0 &&
            errno != EINTR) {
            return -errno;
        }
    }
}

// Returns the non-negative tag or a negative errno. message and its buffers must outlive the
// receive, whose result comes from completion().
std::int64_t SocketRing::queueReceive(int fd, msghdr& message) {
    if (!open()) {
        return -errno;
    }
    const std::uint64_t tag = nextTag++;
    return push(IORING_OP_RECVMSG, fd, true, &message, 0, nullptr, nullptr, tag)
               ? static_cast<std::int64_t>(tag)
               : -errno;
}

std::int64_t SocketRing::queueAccept(int fd, sockaddr_storage& peer, socklen_t& length) {
    if (!open()) {
        return -errno;
    }
    const std::uint64_t tag = nextTag++;
    length = sizeof peer;
    return push(IORING_OP_ACCEPT, fd, true, nullptr, 0, &peer, &length, tag) ? static_cast<std::int64_t>(tag)
                                                                             : -errno;
}

// Does not call open(), unlike add(): a ring never opened gives -EBADF. Accepts on a registered
// slot ask for -EAGAIN instead of a wait.
int SocketRing::acceptConnection(int index, sockaddr_storage& peer, socklen_t& length) {
    if (ring < 0) {
        return -EBADF;
    }
    msghdr unused{};
    length = sizeof peer;
    return submit(IORING_OP_ACCEPT, index, unused, 0, &peer, &length);
}

// submit() takes a non-const msghdr; the copy lives until submit() returns, which is after the
// send has completed.
int SocketRing::sendMessage(int index, const msghdr& message, int flags) {
    msghdr copy = message;
    return ring < 0 ? -EBADF : submit(IORING_OP_SENDMSG, index, copy, flags);
}

int SocketRing::receiveMessage(int index, msghdr& message, int flags) {
    return ring < 0 ? -EBADF : submit(IORING_OP_RECVMSG, index, message, flags);
}

} // namespace halvern::testing
