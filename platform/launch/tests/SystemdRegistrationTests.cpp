// The registration of an installed system against systemd's manager and polkit's authority, both mocks on a
// private bus that plays the system bus.
#include "platform/launch/ServiceRegistration.h"
#include "tests/support/BusDaemon.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <future>
#include <systemd/sd-bus.h>

namespace halvern::launch {
namespace {

const std::string propertyList = "com.tovesmark.halvern.trafficbridge.plist";
const std::string service = "com.tovesmark.halvern.trafficbridge.service";
const std::string socketUnit = "com.tovesmark.halvern.trafficbridge.socket";

// A call of a mock's control interface, on a connection of the test's own.
class MockControl {
public:
    MockControl() {
        if (::sd_bus_open_system(&bus) < 0) {
            throw std::runtime_error("cannot reach the private bus");
        }
    }
    ~MockControl() { ::sd_bus_flush_close_unref(bus); }

    bool hasOwner(const char* name) {
        sd_bus_message* reply = nullptr;
        int owned = 0;
        const bool asked = ::sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                                                name) >= 0 &&
                           ::sd_bus_message_read(reply, "b", &owned) >= 0;
        ::sd_bus_message_unref(reply);
        return asked && owned;
    }

    template <typename... Arguments>
    void call(const char* destination, const char* path, const char* method, const char* types,
              Arguments... arguments) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int result = ::sd_bus_call_method(bus, destination, path, "org.freedesktop.DBus.Mock", method, &error,
                                                nullptr, types, arguments...);
        const std::string message = error.message ? error.message : "";
        ::sd_bus_error_free(&error);
        if (result < 0) {
            throw std::runtime_error(std::string("mock call ") + method + " failed: " + message);
        }
    }

    std::vector<std::string> strings(const char* destination, const char* path, const char* method) {
        sd_bus_message* reply = nullptr;
        char** values = nullptr;
        std::vector<std::string> result;
        if (::sd_bus_call_method(bus, destination, path, "org.freedesktop.DBus.Mock", method, nullptr, &reply, "") >= 0 &&
            ::sd_bus_message_read_strv(reply, &values) >= 0) {
            for (char** value = values; value && *value; ++value) {
                result.emplace_back(*value);
                std::free(*value);
            }
            std::free(values);
        }
        ::sd_bus_message_unref(reply);
        return result;
    }

    unsigned dialogs() {
        sd_bus_message* reply = nullptr;
        std::uint32_t count = 0;
        ::sd_bus_call_method(bus, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                             "org.freedesktop.DBus.Mock", "Dialogs", nullptr, &reply, "");
        if (reply) {
            ::sd_bus_message_read(reply, "u", &count);
        }
        ::sd_bus_message_unref(reply);
        return count;
    }

private:
    sd_bus* bus = nullptr;
};

std::string mockTemplate(const char* name) {
    return std::string(HALVERN_LAUNCH_MOCKS) + "/" + name;
}

class SystemdRegistrationTests : public ::testing::Test {
protected:
    void SetUp() override {
        polkit.emplace(testing::startDBusMock(mockTemplate("polkit_authority.py")));
        systemd.emplace(testing::startDBusMock(mockTemplate("systemd_manager.py")));
        ASSERT_TRUE(testing::eventually([&] {
            return control.hasOwner("org.freedesktop.PolicyKit1") && control.hasOwner("org.freedesktop.systemd1");
        }));
        setPolicy("auth_admin_keep");
    }

    void addUnit(const std::string& name, const char* fileState, const char* activeState,
                 const char* startResult = "done") {
        control.call("org.freedesktop.systemd1", "/org/freedesktop/systemd1", "AddUnit", "ssss", name.c_str(),
                     fileState, activeState, startResult);
    }
    void addHelper(const char* fileState, const char* activeState, const char* startResult = "done") {
        addUnit(socketUnit, fileState, activeState);
        addUnit(service, fileState, activeState, startResult);
    }
    void setPolicy(const char* policy) {
        control.call("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority", "SetPolicy", "ss",
                     manageServicesAction, policy);
    }
    void userAnswers(bool authenticates) {
        control.call("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority", "SetUserAnswer", "b",
                     authenticates ? 1 : 0);
    }
    std::vector<std::string> managerCalls() {
        return control.strings("org.freedesktop.systemd1", "/org/freedesktop/systemd1", "Calls");
    }
    std::vector<std::string> polkitChecks() {
        return control.strings("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority", "Checks");
    }

    UnitsOutcome registerWith(Approval approval) {
        std::promise<UnitsOutcome> outcome;
        registration.registerService({}, approval, [&](UnitsOutcome result) { outcome.set_value(result); });
        return outcome.get_future().get();
    }

    testing::BusDaemon bus;
    MockControl control;
    std::optional<testing::ChildProcess> polkit;
    std::optional<testing::ChildProcess> systemd;
    ServiceUnits units{"test.service-manager"};
    SystemdRegistration registration{propertyList, units};
};

TEST_F(SystemdRegistrationTests, StatusIsEnabledOnlyForAnEnabledRunningService) {
    EXPECT_EQ(registration.status(), ServiceStatus::notFound);
    const struct {
        const char* fileState;
        const char* activeState;
        ServiceStatus status;
    } cases[] = {
        {"disabled", "inactive", ServiceStatus::notRegistered},
        {"enabled", "failed", ServiceStatus::notRegistered},
        {"enabled", "inactive", ServiceStatus::notRegistered},
        {"masked", "inactive", ServiceStatus::notRegistered},
        {"enabled", "activating", ServiceStatus::enabled},
        {"enabled", "active", ServiceStatus::enabled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fileState) + " " + c.activeState);
        addUnit(service, c.fileState, c.activeState);
        EXPECT_EQ(registration.status(), c.status);
    }
}

TEST_F(SystemdRegistrationTests, RegisteringAsksPolkitForTheAppsOwnActionThenEnablesAndStartsTheUnits) {
    addHelper("disabled", "inactive");
    const auto outcome = registerWith(Approval::askUser);
    EXPECT_TRUE(outcome.succeeded()) << outcome.error;
    EXPECT_EQ(polkitChecks(), std::vector<std::string>{"com.tovesmark.halvern.manage-services true system-bus-name"});
    EXPECT_EQ(control.dialogs(), 1u);
    EXPECT_EQ(managerCalls(), (std::vector<std::string>{"EnableUnitFiles " + socketUnit + " " + service, "Reload",
                                                        "StartUnit " + service}));
    EXPECT_EQ(registration.status(), ServiceStatus::enabled);
}

TEST_F(SystemdRegistrationTests, ARefusedApprovalLeavesSystemdAlone) {
    addHelper("disabled", "inactive");
    for (const auto& [policy, dialogs] : {std::pair{"auth_admin_keep", 1u}, std::pair{"no", 1u}}) {
        SCOPED_TRACE(policy);
        setPolicy(policy);
        userAnswers(false);
        const auto outcome = registerWith(Approval::askUser);
        EXPECT_EQ(outcome.kind, UnitsOutcome::Kind::refused);
        EXPECT_EQ(control.dialogs(), dialogs);
    }
    EXPECT_TRUE(managerCalls().empty());
    EXPECT_EQ(registration.status(), ServiceStatus::notRegistered);
}

TEST_F(SystemdRegistrationTests, WithoutAskingTheUserWorkWaitsForAnApprovalGivenElsewhere) {
    addHelper("disabled", "inactive");
    addUnit("com.tovesmark.halvern.Proxy.service", "disabled", "inactive");
    EXPECT_EQ(registerWith(Approval::ifGranted).kind, UnitsOutcome::Kind::needsApproval);
    EXPECT_EQ(control.dialogs(), 0u);
    EXPECT_TRUE(managerCalls().empty());

    std::promise<UnitsOutcome> waited;
    units.whenApproved([&] {
        units.enableAndStart({"com.tovesmark.halvern.Proxy.service"}, "com.tovesmark.halvern.Proxy.service",
                             Approval::ifGranted, [&](UnitsOutcome outcome) { waited.set_value(outcome); });
    });
    EXPECT_TRUE(registerWith(Approval::askUser).succeeded());
    EXPECT_TRUE(waited.get_future().get().succeeded());
    // One dialog answered both.
    EXPECT_EQ(control.dialogs(), 1u);
    EXPECT_EQ(managerCalls().back(), "StartUnit com.tovesmark.halvern.Proxy.service");
}

TEST_F(SystemdRegistrationTests, AUnitThatFailsToStartFailsTheRegistration) {
    addHelper("disabled", "inactive", "failed");
    const auto outcome = registerWith(Approval::askUser);
    EXPECT_EQ(outcome.kind, UnitsOutcome::Kind::failed);
    EXPECT_EQ(outcome.error, service + ": failed (exit-code)");
    EXPECT_EQ(registration.status(), ServiceStatus::notRegistered);
}

TEST_F(SystemdRegistrationTests, UnregisteringStopsTheServiceAndItsSocketThenDisablesThem) {
    addHelper("enabled", "active");
    std::promise<UnitsOutcome> outcome;
    registration.unregister(Approval::askUser, [&](UnitsOutcome result) { outcome.set_value(result); });
    EXPECT_TRUE(outcome.get_future().get().succeeded());
    EXPECT_EQ(managerCalls(), (std::vector<std::string>{"StopUnit " + service, "StopUnit " + socketUnit,
                                                        "DisableUnitFiles " + socketUnit + " " + service, "Reload"}));
    EXPECT_EQ(registration.status(), ServiceStatus::notRegistered);
}

TEST_F(SystemdRegistrationTests, WithoutSystemdOrPolkitNothingIsRegistered) {
    systemd.reset();
    polkit.reset();
    ASSERT_TRUE(testing::eventually([&] { return !control.hasOwner("org.freedesktop.systemd1"); }));
    EXPECT_EQ(registration.status(), ServiceStatus::notFound);
    EXPECT_EQ(registerWith(Approval::askUser).kind, UnitsOutcome::Kind::failed);
}

} // namespace
} // namespace halvern::launch
