/*
 * Loads a small BPF program that, as each socket is created, stores the creating process's id
 * under the socket's cookie, then attaches it to the cgroup v2 root and answers lookups by reading
 * that map from user space. `attach` must succeed before `creatorOf` can return anything, since
 * `mapFd` stays -1 until then. The destructor destroys the link before the program. When built
 * without the BPF program, `attach` always fails with a reason and every lookup returns nothing.
 */
#include "platform/netfilter/kernel/SocketCreators.h"

#if HALVERN_SOCKET_CREATORS
#include "SocketCreators.skel.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#endif

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace halvern::netfilter::kernel {

#if HALVERN_SOCKET_CREATORS

namespace {

// The cgroup v2 hierarchy: at /sys/fs/cgroup/unified on a hybrid system, else at /sys/fs/cgroup.
int openCgroupRoot() {
    for (const char* path : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
        const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // A directory counts only if it holds cgroup.procs; otherwise it is closed and the next
        // path is tried.
        if (::faccessat(fd, "cgroup.procs", F_OK, 0) == 0) {
            return fd;
        }
        ::close(fd);
    }
    return -1;
}

int quietLibbpf(enum libbpf_print_level, const char*, va_list) {
    return 0;
}

} // namespace

std::unique_ptr<SocketCreators> SocketCreators::attach(std::string& error) {
    ::libbpf_set_print(quietLibbpf);
    std::unique_ptr<SocketCreators> creators(new SocketCreators);
    creators->program = socket_creators_bpf__open_and_load();
    if (creators->program == nullptr) {
        error = std::string("cannot load the socket-creator program: ") + std::strerror(errno);
        // Returning here drops `creators`, so its destructor frees whatever was already loaded.
        return nullptr;
    }
    const int root = openCgroupRoot();
    if (root < 0) {
        error = "no cgroup v2 hierarchy";
        return nullptr;
    }
    creators->link = ::bpf_program__attach_cgroup(creators->program->progs.record_creator, root);
    // errno is saved before `close`, which could overwrite it.
    const int attachError = errno;
    ::close(root);
    if (creators->link == nullptr) {
        error = std::string("cannot attach the socket-creator program: ") + std::strerror(attachError);
        return nullptr;
    }
    creators->mapFd = ::bpf_map__fd(creators->program->maps.socket_creators);
    return creators;
}

SocketCreators::~SocketCreators() {
    if (link != nullptr) {
        ::bpf_link__destroy(link);
    }
    if (program != nullptr) {
        socket_creators_bpf__destroy(program);
    }
}

std::optional<pid_t> SocketCreators::creatorOf(std::uint64_t cookie) const {
    std::uint32_t pid = 0;
    // An unknown cookie, a cookie of 0, or a stored pid of 0 all give nothing.
    if (mapFd < 0 || cookie == 0 || ::bpf_map_lookup_elem(mapFd, &cookie, &pid) != 0 || pid == 0) {
        return std::nullopt;
    }
    return static_cast<pid_t>(pid);
}

#else

std::unique_ptr<SocketCreators> SocketCreators::attach(std::string& error) {
    error = "built without the BPF program (clang, bpftool and libbpf-dev were missing)";
    return nullptr;
}

SocketCreators::~SocketCreators() = default;

std::optional<pid_t> SocketCreators::creatorOf(std::uint64_t) const {
    return std::nullopt;
}

#endif

} // namespace halvern::netfilter::kernel
