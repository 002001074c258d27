#pragma once

#include "tests/support/BusDaemon.h"

#include <optional>
#include <string>
#include <vector>

struct sd_bus;

namespace halvern::testing {

// systemd's manager and polkit's authority as python-dbusmock templates (platform/launch/tests/mocks) on a
// bus of the test's own that plays the system bus, with their control calls. polkit's policy for the app's
// action starts as auth_admin_keep, with a user who authenticates when asked. Failures throw
// std::runtime_error.
class ServiceManagerMocks {
public:
    ServiceManagerMocks();
    ~ServiceManagerMocks();
    ServiceManagerMocks(const ServiceManagerMocks&) = delete;
    ServiceManagerMocks& operator=(const ServiceManagerMocks&) = delete;

    // A unit systemd knows: its file state ("enabled", "disabled", …), active state, and how a start ends
    // ("done", "failed").
    void addUnit(const std::string& name, const std::string& fileState, const std::string& activeState,
                 const std::string& startResult = "done");
    // polkit's policy for the action ("yes", "no", "auth_admin_keep") and what the user does in its dialog.
    void setPolicy(const std::string& action, const std::string& policy);
    void userAnswers(bool authenticates);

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
