/*
 * Wraps one sd-bus connection to the system bus: open makes it, the destructor flushes and closes
 * it, and failed calls are turned into readable text.
 */
#include "platform/launch/SystemBus.h"

#include <cstring>
#include <systemd/sd-bus.h>

namespace halvern::launch {

std::unique_ptr<SystemBus> SystemBus::open(std::string& error) {
    sd_bus* bus = nullptr;
    const int result = ::sd_bus_open_system(&bus);
    if (result < 0) {
        // sd-bus returns a negative errno, so -result names the cause.
        error = std::string("cannot reach the system bus: ") + std::strerror(-result);
        return nullptr;
    }
    return std::unique_ptr<SystemBus>(new SystemBus(bus));
}

SystemBus::~SystemBus() {
    ::sd_bus_flush_close_unref(bus);
}

std::string SystemBus::uniqueName() const {
    const char* name = nullptr;
    return ::sd_bus_get_unique_name(bus, &name) >= 0 && name != nullptr ? name : "";
}

std::string busErrorText(const sd_bus_error& error, int result) {
    if (error.message != nullptr && *error.message != '\0') {
        return error.message;
    }
    if (error.name != nullptr) {
        return error.name;
    }
    // Used when no bus error was filled in: -5 and 5 both give the text for errno 5.
    return std::strerror(result < 0 ? -result : result);
}

} // namespace halvern::launch
