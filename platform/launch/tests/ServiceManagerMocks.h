#pragma once

#include "platform/launch/ServiceUnits.h"
#include "tests/support/BusDaemon.h"

#include <optional>
#include <string>
#include <vector>

struct sd_bus;

namespace halvern::testing {

// systemd's manager and polkit's authority as python-dbusmock templates (platform/launch/tests/mocks) on a
// bus of the test's own that plays the system bus, with their control calls, and a stand-in for pkexec that asks
// that polkit. polkit's policies for the set-up action and the emergency exit's start as the installation's
// (auth_admin), with an agent and a user who authenticates when asked. Failures throw std::runtime_error.
class ServiceManagerMocks {
public:
    ServiceManagerMocks();
    ~ServiceManagerMocks();
    ServiceManagerMocks(const ServiceManagerMocks&) = delete;
    ServiceManagerMocks& operator=(const ServiceManagerMocks&) = delete;

    // A unit systemd knows: its file state ("enabled", "disabled", …), active state, how a start ends ("done",
    // "failed"), and the file it is loaded from (by default the installation's).
    void addUnit(const std::string& name, const std::string& fileState, const std::string& activeState,
                 const std::string& startResult = "done", const std::string& file = {});
    // Every unit of the installation in one state.
    void addInstallationUnits(const std::string& fileState, const std::string& activeState);
    // polkit's policy for the action ("yes", "no", "auth_admin", "auth_admin_keep"), whether an authentication
    // agent is there, and what the user does in its dialog.
    void setPolicy(const std::string& action, const std::string& policy);
    void setAgent(bool present);
    void userAnswers(bool authenticates);

    // The set-up program of this build, run as root by the stand-in for pkexec.
    static launch::Elevation elevation();
    // The emergency exit's root program of this build, likewise.
    static launch::Elevation filterShutdownElevation();

    // The manager's calls, in order ("EnableUnitFiles a b", "Reload", "StartUnit a", …).
    std::vector<std::string> managerCalls();
    // polkit's checks, in order ("<action> <interactive> <subject kind>").
    std::vector<std::string> polkitChecks();
    unsigned dialogs();

    // Takes both mocks off the bus.
    void stop();

private:
    void call(const char* destination, const char* path, const char* method, const char* types, ...);
    std::vector<std::string> strings(const char* destination, const char* path, const char* method);
    bool hasOwner(const char* name);

    BusDaemon bus;
    sd_bus* control = nullptr;
    std::optional<ChildProcess> polkit;
    std::optional<ChildProcess> systemd;
};

} // namespace halvern::testing
