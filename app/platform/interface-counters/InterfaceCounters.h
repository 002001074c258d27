#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace halvern::app {

// The received and sent byte counters of one network interface as the system keeps them: 64-bit,
// so they do not wrap in any realistic lifetime; a reading below the previous one means the
// counters were reset.
struct InterfaceCounters {
    std::uint64_t inbound = 0;
    std::uint64_t outbound = 0;

    friend bool operator==(const InterfaceCounters&, const InterfaceCounters&) = default;
};

// Where the byte counters of the machine's physical Ethernet and Wi-Fi interfaces come from.
class InterfaceCounterSource {
public:
    virtual ~InterfaceCounterSource() = default;
    // The counters by interface name; empty when nothing can be read. Never fails.
    virtual std::map<std::string, InterfaceCounters> read() = 0;
};

// The counters of /sys/class/net: an interface counts when it is backed by a device (it has
// `device`), is of the Ethernet type (`type` 1, which Wi-Fi shares) and does not live under
// devices/virtual (bridges, tunnels, veth and the like).
class SysfsInterfaceCounters final : public InterfaceCounterSource {
public:
    explicit SysfsInterfaceCounters(std::filesystem::path classNet = "/sys/class/net");
    std::map<std::string, InterfaceCounters> read() override;

private:
    const std::filesystem::path classNet;
};

// A counter source that tests set by hand.
class FakeInterfaceCounters final : public InterfaceCounterSource {
public:
    void set(const std::string& name, InterfaceCounters counters);
    void remove(const std::string& name);
    // Adds to an interface's counters (made at zero when new).
    void add(const std::string& name, std::uint64_t inbound, std::uint64_t outbound);
    std::map<std::string, InterfaceCounters> read() override;

private:
    std::mutex lock;
    std::map<std::string, InterfaceCounters> counters; // behind lock
};

} // namespace halvern::app
