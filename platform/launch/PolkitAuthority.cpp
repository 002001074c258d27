/*
 * Sends one CheckAuthorization call to polkit's authority over the system bus, with this
 * connection's unique bus name as the subject, and maps the reply's authorized and challenge flags
 * to an Authorization. An interactive check gets a long timeout and a cancellation id, which
 * withdraws the pending check when the call times out. Each step runs only while result is
 * non-negative, and every bus object is released on every path.
 */
#include "platform/launch/PolkitAuthority.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace halvern::launch {
namespace {

// Bit 0 of CheckAuthorization's flags lets polkit ask the user through an agent.
constexpr std::uint32_t allowUserInteractionFlag = 1;
// Someone has to read the dialog and type a password.
constexpr std::uint64_t interactiveTimeout = 600'000'000;

// Names a check so that an unanswered dialog can be taken down again.
std::string newCancellationId() {
    // Atomic, so concurrent checks in one process get distinct ids; joined with the process id,
    // the ids differ across processes too.
    static std::atomic<unsigned> next{0};
    return "halvern-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

} // namespace

std::optional<Authorization> checkAuthorization(SystemBus& bus, const std::string& action, bool allowUserInteraction,
                                                std::string& error) {
    const auto subject = bus.uniqueName();
    // Only an interactive check gets an id, since only it can wait on a person long enough to need
    // cancelling.
    const auto cancellation = allowUserInteraction ? newCancellationId() : std::string();
    sd_bus_error failure = SD_BUS_ERROR_NULL;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    int result = ::sd_bus_message_new_method_call(bus.get(), &call, "org.freedesktop.PolicyKit1",
                                                  "/org/freedesktop/PolicyKit1/Authority",
                                                  "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    if (result >= 0) {
        // Subject (kind, details), action, details, flags, cancellation id.
        result = ::sd_bus_message_append(call, "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s", subject.c_str(),
                                         action.c_str(), 0, allowUserInteraction ? allowUserInteractionFlag : 0u,
                                         cancellation.c_str());
    }
    if (result >= 0) {
        // A timeout of 0 makes sd-bus use its default, which suffices for a check that asks no
        // one.
        result = ::sd_bus_call(bus.get(), call, allowUserInteraction ? interactiveTimeout : 0, &failure, &reply);
        // The dialog may still be up after the wait; cancelling with the same id asks polkit to
        // take it down. Its outcome is ignored, and result stays -ETIMEDOUT, so the caller gets an
        // error.
        if (result == -ETIMEDOUT && allowUserInteraction) {
            ::sd_bus_call_method(bus.get(), "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                 "org.freedesktop.PolicyKit1.Authority", "CancelCheckAuthorization", nullptr, nullptr,
                                 "s", cancellation.c_str());
        }
    }
    int authorized = 0;
    int challenge = 0;
    if (result >= 0) {
        // The reply is one struct (authorized, challenge, details); only the two booleans are
        // read.
        result = ::sd_bus_message_enter_container(reply, 'r', "bba{ss}");
    }
    if (result >= 0) {
        result = ::sd_bus_message_read(reply, "bb", &authorized, &challenge);
    }
    std::optional<Authorization> answer;
    if (result < 0) {
        error = busErrorText(failure, result);
    } else if (authorized) {
        answer = Authorization::authorized;
    } else {
        // Not authorized with challenge set means authentication could still grant the action.
        answer = challenge ? Authorization::needsAuthentication : Authorization::refused;
    }
    ::sd_bus_error_free(&failure);
    ::sd_bus_message_unref(call);
    ::sd_bus_message_unref(reply);
    return answer;
}

} // namespace halvern::launch
