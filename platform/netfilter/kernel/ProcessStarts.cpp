#include "platform/netfilter/kernel/ProcessStarts.h"

#include <arpa/inet.h>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace halvern::netfilter::kernel {
namespace {

// Where an event's kind and an exec's process lie in a connector message.
constexpr std::size_t eventOffset = NLMSG_HDRLEN + sizeof(cn_msg);
constexpr std::size_t kindOffset = eventOffset + offsetof(proc_event, what);
constexpr std::size_t processOffset = eventOffset + offsetof(proc_event, event_data.exec.process_tgid);

// A socket of the process events connector in the first network namespace, listening; -1 when refused.
int listeningSocket() {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
    if (fd < 0) {
        return -1;
    }
    // Only exec notices wake the reader: forks, exits and the rest are dropped by the kernel. The filter reads
    // words in network order.
    std::array<sock_filter, 4> code{{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(kindOffset)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXEC), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffff),
        BPF_STMT(BPF_RET | BPF_K, 0),
    }};
    const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // The request: a netlink header, a connector header and the operation.
    std::array<std::uint8_t, NLMSG_HDRLEN + sizeof(cn_msg) + sizeof(proc_cn_mcast_op)> request{};
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(request.size());
    header.nlmsg_type = NLMSG_DONE;
    cn_msg message{};
    message.id = {CN_IDX_PROC, CN_VAL_PROC};
    message.len = sizeof(proc_cn_mcast_op);
    const proc_cn_mcast_op operation = PROC_CN_MCAST_LISTEN;
    std::memcpy(request.data(), &header, sizeof header);
    std::memcpy(request.data() + NLMSG_HDRLEN, &message, sizeof message);
    std::memcpy(request.data() + NLMSG_HDRLEN + sizeof message, &operation, sizeof operation);
    if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The inode the kernel gives the first network namespace.
constexpr std::uint64_t firstNamespaceInode = 0xEFFFFFF9;

bool isFirstNamespace(int space) {
    struct stat status {};
    return ::fstat(space, &status) == 0 && static_cast<std::uint64_t>(status.st_ino) == firstNamespaceInode;
}

// The first network namespace, opened: through the first process, else through this process's nearest ancestor
// that runs in it (a host in a namespace of its own was started from there); -1 when none can be opened.
int openFirstNamespace() {
    pid_t pid = ::getpid();
    for (int depth = 0; depth < 16 && pid > 1; ++depth) {
        const std::string folder = "/proc/" + std::to_string(pid);
        const int space = ::open((folder + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (space >= 0 && isFirstNamespace(space)) {
            return space;
        }
        if (space >= 0) {
            ::close(space);
        }
        std::ifstream stat(folder + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto nameEnd = text.rfind(')');
        pid_t parent = 0;
        char state = 0;
        if (nameEnd == std::string::npos || std::sscanf(text.c_str() + nameEnd + 1, " %c %d", &state, &parent) != 2) {
            break;
        }
        pid = parent;
    }
    return ::open("/proc/1/ns/net", O_RDONLY | O_CLOEXEC);
}

} // namespace

std::unique_ptr<ProcessStarts> ProcessStarts::open() {
    // The connector sends in the first namespace only. A host in another one makes its socket there, on a thread
    // of its own that enters it for that alone: the socket stays there when the thread ends.
    int fd = -1;
    const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own >= 0 && isFirstNamespace(own)) {
        fd = listeningSocket();
    } else {
        std::thread([&fd] {
            const int first = openFirstNamespace();
            if (first >= 0 && ::setns(first, CLONE_NEWNET) == 0) {
                fd = listeningSocket();
            }
            if (first >= 0) {
                ::close(first);
            }
        }).join();
    }
    if (own >= 0) {
        ::close(own);
    }
    return fd < 0 ? nullptr : std::unique_ptr<ProcessStarts>(new ProcessStarts(fd));
}

ProcessStarts::~ProcessStarts() {
    ::close(socket);
}

void ProcessStarts::receive(const std::function<void(pid_t)>& started, int limit) {
    std::array<std::uint8_t, 256> buffer{};
    for (int count = 0; count < limit; ++count) {
        const ssize_t length = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (length < 0) {
            return; // none left, or notices were lost (the reader fell behind): those processes are read late
        }
        if (static_cast<std::size_t>(length) < processOffset + sizeof(pid_t)) {
            continue;
        }
        std::uint32_t kind = 0;
        pid_t process = 0;
        std::memcpy(&kind, buffer.data() + kindOffset, sizeof kind);
        std::memcpy(&process, buffer.data() + processOffset, sizeof process);
        if (kind == proc_event::PROC_EVENT_EXEC && process > 0) {
            started(process);
        }
    }
}

} // namespace halvern::netfilter::kernel
