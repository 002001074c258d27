#pragma once

#include <memory>
#include <string>
#include <systemd/sd-bus.h>

namespace halvern::launch {

// A connection of this process to the system bus (the address in DBUS_SYSTEM_BUS_ADDRESS when set, which is
// how tests put a private bus in its place). Used by one thread at a time; closed when the object goes.
class SystemBus {
public:
    // Nothing when the bus cannot be reached; `error` says why.
    static std::unique_ptr<SystemBus> open(std::string& error);
    ~SystemBus();
    SystemBus(const SystemBus&) = delete;
    SystemBus& operator=(const SystemBus&) = delete;

    sd_bus* get() const { return bus; }
    // The connection's unique name on the bus (":1.42").
    std::string uniqueName() const;

private:
    explicit SystemBus(sd_bus* bus) : bus(bus) {}
    sd_bus* bus;
};

// The text of a failed call: the bus error's message, else its name, else the error number's text.
std::string busErrorText(const sd_bus_error& error, int result);

} // namespace halvern::launch
