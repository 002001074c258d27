#include "tests/kernel-host/AttackMutants.h"

#include "platform/netfilter/kernel/ExecProgramRecord.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <linux/bpf.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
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

// The id (`idKey` in its fdinfo) of an object the host holds a descriptor of (a link, a map) whose name,
// `nameOf` the id under `valueKey` (a link's program, a map itself), is `name`; 0 when it holds none.
template <typename NameOf>
std::uint32_t heldObject(pid_t host, const std::string& idKey, const std::string& valueKey, NameOf nameOf,
                         const std::string& name) {
    std::error_code failed;
    const fs::path descriptors = "/proc/" + std::to_string(host) + "/fdinfo";
    for (const auto& entry : fs::directory_iterator(descriptors, failed)) {
        const auto id = fdinfoValue(entry.path(), idKey);
        if (id != 0 && nameOf(fdinfoValue(entry.path(), valueKey)) == name) {
            return id;
        }
    }
    return 0;
}

std::string mapName(std::uint32_t id) {
    bpf_attr attributes{};
    attributes.map_id = id;
    const int map = static_cast<int>(bpf(BPF_MAP_GET_FD_BY_ID, attributes));
    if (map < 0) {
        return {};
    }
    bpf_map_info info{};
    attributes = bpf_attr{};
    attributes.info.bpf_fd = static_cast<std::uint32_t>(map);
    attributes.info.info_len = sizeof info;
    attributes.info.info = reinterpret_cast<std::uint64_t>(&info);
    const bool read = bpf(BPF_OBJ_GET_INFO_BY_FD, attributes) == 0;
    ::close(map);
    return read ? std::string(info.name, strnlen(info.name, sizeof info.name)) : std::string();
}

// Detaches the link of the host's program named `name` (the kernel keeps its first 15 characters).
bool detachProgram(pid_t host, const std::string& name, std::string& error) {
    const auto link = heldObject(host, "link_id", "prog_id", programName, name.substr(0, 15));
    if (link == 0) {
        error = "the host (" + std::to_string(host) + ") holds no link of a program named " + name;
        return false;
    }
    bpf_attr attributes{};
    attributes.link_id = link;
    const int fd = static_cast<int>(bpf(BPF_LINK_GET_FD_BY_ID, attributes));
    if (fd < 0) {
        error = "cannot open the link of " + name + ": " + std::string(std::strerror(errno));
        return false;
    }
    attributes = bpf_attr{};
    attributes.link_detach.link_fd = static_cast<std::uint32_t>(fd);
    const bool detached = bpf(BPF_LINK_DETACH, attributes) == 0;
    error = detached ? "" : "cannot detach the link of " + name + ": " + std::string(std::strerror(errno));
    ::close(fd);
    return detached;
}

} // namespace

bool openEgressGate(pid_t host, std::string& error) {
    return detachProgram(host, "flow_gate", error);
}

ExecRecordsFollowingNames::ExecRecordsFollowingNames(pid_t host) {
    const auto id = heldObject(host, "map_id", "map_id", mapName, "exec_programs");
    bpf_attr attributes{};
    attributes.map_id = id;
    records = id != 0 ? static_cast<int>(bpf(BPF_MAP_GET_FD_BY_ID, attributes)) : -1;
    if (records < 0) {
        failure = "the host (" + std::to_string(host) + ") holds no map named exec_programs";
        return;
    }
    follower = std::thread([this] { follow(); });
}

ExecRecordsFollowingNames::~ExecRecordsFollowingNames() {
    stopping = true;
    if (follower.joinable()) {
        follower.join();
    }
    if (records >= 0) {
        ::close(records);
    }
}

void ExecRecordsFollowingNames::follow() {
    while (!stopping) {
        std::uint32_t key = 0;
        std::uint32_t next = 0;
        bool first = true;
        for (;;) {
            bpf_attr attributes{};
            attributes.map_fd = static_cast<std::uint32_t>(records);
            attributes.key = first ? 0 : reinterpret_cast<std::uint64_t>(&key);
            attributes.next_key = reinterpret_cast<std::uint64_t>(&next);
            if (bpf(BPF_MAP_GET_NEXT_KEY, attributes) != 0) {
                break;
            }
            first = false;
            key = next;
            exec_program record{};
            attributes = bpf_attr{};
            attributes.map_fd = static_cast<std::uint32_t>(records);
            attributes.key = reinterpret_cast<std::uint64_t>(&key);
            attributes.value = reinterpret_cast<std::uint64_t>(&record);
            struct stat named {};
            if (bpf(BPF_MAP_LOOKUP_ELEM, attributes) != 0 ||
                ::stat(("/proc/" + std::to_string(key) + "/exe").c_str(), &named) != 0 ||
                named.st_ino == record.inode) {
                continue;
            }
            record.inode = named.st_ino;
            record.device = (major(named.st_dev) << 20) | minor(named.st_dev);
            attributes.flags = BPF_EXIST;
            bpf(BPF_MAP_UPDATE_ELEM, attributes);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace halvern::testing::search
