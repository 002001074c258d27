/*
 * Talks to systemd's manager over one system-bus connection per object. Unit state is read as
 * string properties of the object path that LoadUnit returns. Enabling calls EnableUnitFiles and
 * then Reload. Starting queues a job with StartUnit, then pumps the connection until the
 * JobRemoved signal for that job arrives or the deadline passes. The local BusError and Message
 * holders release sd-bus errors and messages on every return path.
 */
#include "platform/launch/SystemdManager.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <systemd/sd-bus.h>

namespace halvern::launch {
namespace {

constexpr const char* destination = "org.freedesktop.systemd1";
constexpr const char* managerPath = "/org/freedesktop/systemd1";
constexpr const char* managerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* unitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* serviceInterface = "org.freedesktop.systemd1.Service";

// A reload reads every unit file again: on a busy machine it takes longer than the bus's default 25 s.
constexpr std::uint64_t reloadTimeout = 90'000'000;
// systemd's own default for a service to start or stop, with room to spare.
constexpr auto jobTimeout = std::chrono::seconds(120);

// Frees what a failed call filled in; freeing one that is still SD_BUS_ERROR_NULL does nothing.
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { ::sd_bus_error_free(&error); }
};

// Drops the reference to a call or reply when the scope ends, so early returns leak nothing; unref
// of a null message is allowed.
struct Message {
    sd_bus_message* message = nullptr;
    ~Message() { ::sd_bus_message_unref(message); }
};

std::optional<std::string> stringProperty(sd_bus* bus, const std::string& path, const char* interface,
                                          const char* name, std::string& error) {
    BusError failure;
    char* value = nullptr;
    // sd-bus allocates the returned string with malloc, so it is copied into text and then freed.
    const int result =
        ::sd_bus_get_property_string(bus, destination, path.c_str(), interface, name, &failure.error, &value);
    if (result < 0) {
        error = busErrorText(failure.error, result);
        return std::nullopt;
    }
    std::string text = value;
    std::free(value);
    return text;
}

// The unit's object, loaded when systemd has not yet loaded it.
std::optional<std::string> unitPath(sd_bus* bus, const std::string& unit, std::string& error) {
    BusError failure;
    Message reply;
    int result = ::sd_bus_call_method(bus, destination, managerPath, managerInterface, "LoadUnit", &failure.error,
                                      &reply.message, "s", unit.c_str());
    const char* path = nullptr;
    if (result >= 0) {
        result = ::sd_bus_message_read(reply.message, "o", &path);
    }
    // If the call succeeded but the reply could not be read, failure is still empty and the error
    // text falls back to the errno.
    if (result < 0) {
        error = busErrorText(failure.error, result);
        return std::nullopt;
    }
    // path points into the reply's buffer, so it is copied before reply is released at the end of
    // the scope.
    return std::string(path);
}

// JobRemoved carries the job's id, object path, unit and result; the result is stored under the
// job's path in the map that startUnit passed as ended, and a message that cannot be read is
// ignored.
int onJobRemoved(sd_bus_message* message, void* ended, sd_bus_error*) {
    std::uint32_t id = 0;
    const char* job = nullptr;
    const char* unit = nullptr;
    const char* result = nullptr;
    if (::sd_bus_message_read(message, "uoss", &id, &job, &unit, &result) >= 0) {
        (*static_cast<std::map<std::string, std::string>*>(ended))[job] = result;
    }
    return 0;
}

} // namespace

std::unique_ptr<SystemdManager> SystemdManager::connect(std::string& error) {
    auto bus = SystemBus::open(error);
    // Each manager opens and owns its own connection.
    return bus ? std::unique_ptr<SystemdManager>(new SystemdManager(std::move(bus))) : nullptr;
}

std::optional<UnitState> SystemdManager::unitState(const std::string& unit, std::string& error) {
    const auto path = unitPath(bus->get(), unit, error);
    if (!path) {
        return std::nullopt;
    }
    UnitState state;
    // The four properties are read in this order; the first that fails ends the read with its
    // error, and no partial state is returned.
    for (auto [name, value] : {std::pair{"LoadState", &state.loadState}, std::pair{"ActiveState", &state.activeState},
                               std::pair{"UnitFileState", &state.unitFileState},
                               std::pair{"FragmentPath", &state.fragmentPath}}) {
        auto text = stringProperty(bus->get(), *path, unitInterface, name, error);
        if (!text) {
            return std::nullopt;
        }
        *value = std::move(*text);
    }
    return state;
}

ManagerResult SystemdManager::enableUnitFiles(const std::vector<std::string>& units) {
    std::vector<char*> names;
    for (const auto& unit : units) {
        // The pointers stay valid while units lives; the trailing null ends the array that
        // append_strv reads.
        names.push_back(const_cast<char*>(unit.c_str()));
    }
    names.push_back(nullptr);
    BusError failure;
    Message call;
    Message reply;
    int result = ::sd_bus_message_new_method_call(bus->get(), &call.message, destination, managerPath,
                                                  managerInterface, "EnableUnitFiles");
    if (result >= 0) {
        result = ::sd_bus_message_append_strv(call.message, names.data());
    }
    if (result >= 0) {
        // Persistent (not only until the next boot); it replaces no file that is in the way.
        result = ::sd_bus_message_append(call.message, "bb", 0, 0);
    }
    if (result >= 0) {
        result = ::sd_bus_call(bus->get(), call.message, 0, &failure.error, &reply.message);
    }
    if (result >= 0) {
        // Whether the files had install information, then the changes made: read past.
        result = ::sd_bus_message_skip(reply.message, "ba(sss)");
    }
    if (result < 0) {
        return ManagerResult::failure(busErrorText(failure.error, result));
    }
    // Returns the reload's result, so a failed reload is reported as failure even though the files
    // were enabled.
    return reload();
}

ManagerResult SystemdManager::reload() {
    BusError failure;
    Message call;
    Message reply;
    int result = ::sd_bus_message_new_method_call(bus->get(), &call.message, destination, managerPath,
                                                  managerInterface, "Reload");
    if (result >= 0) {
        // reloadTimeout is in microseconds: 90 seconds.
        result = ::sd_bus_call(bus->get(), call.message, reloadTimeout, &failure.error, &reply.message);
    }
    if (result < 0) {
        return ManagerResult::failure(busErrorText(failure.error, result));
    }
    return ManagerResult::success();
}

ManagerResult SystemdManager::startUnit(const std::string& unit) {
    std::map<std::string, std::string> ended; // job → result, as JobRemoved reports them
    sd_bus_slot* slot = nullptr;
    // The match is added before StartUnit so that a JobRemoved arriving while the reply is still
    // on its way is queued and handled by the loop below, not lost.
    int result = ::sd_bus_match_signal(bus->get(), &slot, destination, managerPath, managerInterface, "JobRemoved",
                                       onJobRemoved, &ended);
    if (result < 0) {
        return ManagerResult::failure(busErrorText({}, result));
    }
    // Unreferencing the slot removes the match on every return, before ended goes out of scope.
    const std::unique_ptr<sd_bus_slot, sd_bus_slot* (*)(sd_bus_slot*)> match(slot, ::sd_bus_slot_unref);
    {
        // systemd sends its job signals only while some client subscribes; the subscription ends with
        // this connection.
        BusError ignored;
        ::sd_bus_call_method(bus->get(), destination, managerPath, managerInterface, "Subscribe", &ignored.error,
                             nullptr, "");
    }
    BusError failure;
    Message reply;
    result = ::sd_bus_call_method(bus->get(), destination, managerPath, managerInterface, "StartUnit",
                                  &failure.error, &reply.message, "ss", unit.c_str(), "replace");
    const char* job = nullptr;
    if (result >= 0) {
        result = ::sd_bus_message_read(reply.message, "o", &job);
    }
    if (result < 0) {
        return ManagerResult::failure(busErrorText(failure.error, result));
    }
    const std::string jobPath = job;
    const auto deadline = std::chrono::steady_clock::now() + jobTimeout;
    // Signals for other jobs also land in ended; only this job's path ends the loop.
    while (!ended.contains(jobPath)) {
        result = ::sd_bus_process(bus->get(), nullptr);
        if (result < 0) {
            return ManagerResult::failure(busErrorText({}, result));
        }
        // A positive result means a message was handled, so the loop checks again before it waits.
        if (result > 0) {
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return ManagerResult::failure(unit + " did not finish starting in time");
        }
        // Waits no longer than the deadline allows: with 30 of the 120 seconds gone, at most
        // 90'000'000 microseconds.
        const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
        result = ::sd_bus_wait(bus->get(), static_cast<std::uint64_t>(remaining));
        if (result < 0) {
            return ManagerResult::failure(busErrorText({}, result));
        }
    }
    // contains held above, so this reads the stored result and inserts nothing.
    const auto& jobResult = ended[jobPath];
    if (jobResult == "done") {
        return ManagerResult::success();
    }
    std::string why = unit + ": " + jobResult;
    std::string ignored;
    // Lookup errors are ignored; when the service's own Result explains the failure it is added,
    // giving for example "foo.service: failed (exit-code)".
    if (const auto path = unitPath(bus->get(), unit, ignored)) {
        if (const auto own = stringProperty(bus->get(), *path, serviceInterface, "Result", ignored);
            own && *own != "success") {
            why += " (" + *own + ")";
        }
    }
    return ManagerResult::failure(why);
}

} // namespace halvern::launch
