/*
 * Reads each network interface's received and sent byte totals from a sysfs-style class/net
 * folder, and also offers an in-memory source for tests. read walks the folder's entries and keeps
 * only those that isPhysicalEthernet accepts. For each one it parses statistics/rx_bytes and
 * statistics/tx_bytes with readNumber. An interface whose counters cannot both be parsed is left
 * out rather than reported as zero. Directory errors end the walk quietly, so a missing folder
 * gives an empty map. The fake source keeps its map behind a mutex, so its set, remove, add and
 * read may run on different threads.
 */
#include "app/platform/interface-counters/InterfaceCounters.h"

#include <charconv>
#include <fstream>
#include <optional>
#include <system_error>

namespace halvern::app {
namespace {

namespace fs = std::filesystem;

// A small sysfs attribute: one decimal number and a line break.
std::optional<std::uint64_t> readNumber(const fs::path& file) {
    // At most 31 bytes are read. from_chars stops at the line break, so "42\n" gives 42. A missing
    // file, an empty file or "garbage\n" leaves `end` at `buffer` or sets an error, and gives
    // nullopt.
    std::ifstream stream(file);
    char buffer[32] = {};
    stream.read(buffer, sizeof buffer - 1);
    const auto length = static_cast<std::size_t>(stream.gcount());
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(buffer, buffer + length, value);
    if (error != std::errc() || end == buffer) {
        return std::nullopt;
    }
    return value;
}

bool isPhysicalEthernet(const fs::path& interface) {
    std::error_code error;
    // An unreadable `type` gives nullopt, which never equals 1, so such an interface is rejected.
    // Loopback (772) and other link types are rejected the same way.
    if (!fs::exists(interface / "device", error) || readNumber(interface / "type") != 1u) {
        return false;
    }
    // Resolves the class/net link to the interface's real folder. For example,
    // .../devices/virtual/net/br0 is rejected below, while a folder under a pci path passes.
    const auto real = fs::canonical(interface, error);
    if (error) {
        return false;
    }
    // Looks for a "devices" component followed directly by "virtual", checking each pair of
    // neighbouring components.
    for (auto part = real.begin(); part != real.end(); ++part) {
        if (*part == "devices" && std::next(part) != real.end() && *std::next(part) == "virtual") {
            return false;
        }
    }
    return true;
}

} // namespace

SysfsInterfaceCounters::SysfsInterfaceCounters(fs::path classNet) : classNet(std::move(classNet)) {}

std::map<std::string, InterfaceCounters> SysfsInterfaceCounters::read() {
    std::map<std::string, InterfaceCounters> result;
    std::error_code error;
    // The error_code overloads make a failing open or step set `error` and end the loop instead of
    // throwing.
    for (fs::directory_iterator entry(classNet, error), end; !error && entry != end; entry.increment(error)) {
        const auto& interface = entry->path();
        if (!isPhysicalEthernet(interface)) {
            continue;
        }
        const auto received = readNumber(interface / "statistics" / "rx_bytes");
        const auto sent = readNumber(interface / "statistics" / "tx_bytes");
        if (received && sent) {
            // The key is the entry's name in class/net, not the name of the resolved device
            // folder.
            result[interface.filename().string()] = {*received, *sent};
        }
    }
    return result;
}

void FakeInterfaceCounters::set(const std::string& name, InterfaceCounters value) {
    std::lock_guard guard(lock);
    counters[name] = value;
}

void FakeInterfaceCounters::remove(const std::string& name) {
    std::lock_guard guard(lock);
    counters.erase(name);
}

void FakeInterfaceCounters::add(const std::string& name, std::uint64_t inbound, std::uint64_t outbound) {
    std::lock_guard guard(lock);
    // operator[] creates a zeroed entry for a new name, so the first add stores exactly the given
    // amounts.
    auto& entry = counters[name];
    entry.inbound += inbound;
    entry.outbound += outbound;
}

std::map<std::string, InterfaceCounters> FakeInterfaceCounters::read() {
    std::lock_guard guard(lock);
    // Returns a copy taken under the lock, so callers never see a map that is being changed.
    return counters;
}

} // namespace halvern::app
