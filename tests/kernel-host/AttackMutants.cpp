#include "tests/kernel-host/AttackMutants.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <linux/bpf.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace halvern::testing::search {
namespace {

namespace fs = std::filesystem;

long bpf(int command, bpf_attr& attributes) {
    return ::syscall(SYS_bpf, command, &attributes, sizeof attributes);
}

// The value of a "name:\tvalue" line of a descriptor's fdinfo, 0 when it has none.
std::uint32_t fdinfoValue(const fs::path& file, const std::string& name) {
    std::ifstream lines(file);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            return static_cast<std::uint32_t>(std::strtoul(line.c_str() + name.size() + 1, nullptr, 10));
        }
    }
    return 0;
}

std::string programName(std::uint32_t id) {
    bpf_attr attributes{};
    attributes.prog_id = id;
    const int program = static_cast<int>(bpf(BPF_PROG_GET_FD_BY_ID, attributes));
    if (program < 0) {
        return {};
    }
    bpf_prog_info info{};
    attributes = bpf_attr{};
    attributes.info.bpf_fd = static_cast<std::uint32_t>(program);
    attributes.info.info_len = sizeof info;
    attributes.info.info = reinterpret_cast<std::uint64_t>(&info);
    const bool read = bpf(BPF_OBJ_GET_INFO_BY_FD, attributes) == 0;
    ::close(program);
    return read ? std::string(info.name, strnlen(info.name, sizeof info.name)) : std::string();
}

} // namespace

bool openEgressGate(pid_t host, std::string& error) {
    std::error_code failed;
    const fs::path descriptors = "/proc/" + std::to_string(host) + "/fdinfo";
    for (const auto& entry : fs::directory_iterator(descriptors, failed)) {
        const auto link = fdinfoValue(entry.path(), "link_id");
        if (link == 0 || programName(fdinfoValue(entry.path(), "prog_id")) != "flow_gate") {
            continue;
        }
        bpf_attr attributes{};
        attributes.link_id = link;
        const int fd = static_cast<int>(bpf(BPF_LINK_GET_FD_BY_ID, attributes));
        if (fd < 0) {
            error = "cannot open the gate's link: " + std::string(std::strerror(errno));
            return false;
        }
        attributes = bpf_attr{};
        attributes.link_detach.link_fd = static_cast<std::uint32_t>(fd);
        const bool detached = bpf(BPF_LINK_DETACH, attributes) == 0;
        error = detached ? "" : "cannot detach the gate's link: " + std::string(std::strerror(errno));
        ::close(fd);
        return detached;
    }
    error = "the host (" + std::to_string(host) + ") holds no link of a program named flow_gate";
    return false;
}

} // namespace halvern::testing::search
