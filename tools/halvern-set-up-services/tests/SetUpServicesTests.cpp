// The set-up program against systemd's manager mocked on a private bus that plays the system bus.
#include "platform/launch/InstallationUnits.h"
#include "platform/launch/tests/ServiceManagerMocks.h"
#include "tests/support/LineProcess.h"

#include <gtest/gtest.h>

namespace halvern::launch {
namespace {

// The three units the mocks are given. When a case starts several, the expected calls list them in
// this order: socket, helper, filter.
const std::string socketUnit = "com.tovesmark.halvern.trafficbridge.socket";
const std::string helperUnit = "com.tovesmark.halvern.trafficbridge.service";
const std::string filterUnit = "com.tovesmark.halvern.Proxy.service";

// Lines holds stdout and stderr merged (2>&1), one entry per line in the order read, so the last
// entry is the last thing printed on either stream.
struct Run {
    int status = -1;
    std::vector<std::string> lines;
};

// The program as an administrator runs it, with everything it writes.
Run runSetUp(const std::vector<std::string>& arguments = {}) {
    // With exec the program replaces the shell, so the status finish() returns is the program's
    // own.
    std::string command = "exec " + testing::ServiceManagerMocks::elevation().program.string();
    for (const auto& argument : arguments) {
        // Each argument is single-quoted so the shell passes it as one word, including the empty
        // string in RefusesEveryArgument.
        command += " '" + argument + "'";
    }
    testing::LineProcess program("/bin/sh", {"-c", command + " 2>&1"});
    Run run;
    while (auto line = program.nextLine()) {
        run.lines.push_back(*line);
    }
    run.status = program.finish();
    return run;
}

// What one mocked unit reports: its unit-file state, its active state, and the result its
// StartUnit job ends with.
struct UnitSetting {
    std::string fileState;
    std::string activeState;
    std::string startResult;
    std::string file; // empty: the installation's
};

// Defaults to a start job ending "done" and the installation's file, so most cases give only the
// two states. unit("enabled", "inactive", "failed") makes a stopped unit whose start fails.
UnitSetting unit(std::string fileState, std::string activeState, std::string startResult = "done",
                 std::string file = {}) {
    return {std::move(fileState), std::move(activeState), std::move(startResult), std::move(file)};
}

// The calls the mocks record are compared exactly, so an empty list means nothing was enabled,
// reloaded, started or stopped. In the masked and foreign-file cases even the stopped socket and
// helper expect no StartUnit: one unit the program cannot use stops it before it acts on any. A
// single EnableUnitFiles names every unit to enable, followed by one Reload.
TEST(SetUpServices, EnablesAndStartsOnlyWhatIsMissingAndNeverStopsAnything) {
    const auto running = unit("enabled", "active");
    const auto stopped = unit("enabled", "inactive");
    const auto disabled = unit("disabled", "inactive");
    const struct {
        const char* name;
        UnitSetting socket, helper, filter;
        int status;
        std::vector<std::string> calls;
        std::string lastLine;
    } cases[] = {
        {"installed and running", running, running, running, 0, {}, "Halvern's units are enabled and running"},
        {"installed and stopped", stopped, stopped, stopped, 0,
         {"StartUnit " + socketUnit, "StartUnit " + helperUnit, "StartUnit " + filterUnit}, ""},
        {"never enabled", disabled, disabled, disabled, 0,
         {"EnableUnitFiles " + socketUnit + " " + helperUnit + " " + filterUnit, "Reload", "StartUnit " + socketUnit,
          "StartUnit " + helperUnit, "StartUnit " + filterUnit},
         ""},
        {"the helper failed, the rest runs", running, unit("enabled", "failed"), running, 0, {"StartUnit " + helperUnit}, ""},
        {"running but not enabled", running, running, unit("disabled", "active"), 0,
         {"EnableUnitFiles " + filterUnit, "Reload"}, ""},
        {"the filter fails to start", running, running, unit("enabled", "inactive", "failed"), 1,
         {"StartUnit " + filterUnit}, filterUnit + ": failed (exit-code)"},
        {"masked by an administrator", stopped, stopped, unit("masked", "inactive"), 1, {}, filterUnit + ": masked"},
        {"loaded from a file of someone else's", stopped, unit("enabled", "inactive", "done", "/etc/systemd/system/x"),
         stopped, 1, {}, helperUnit + ": not Halvern's own unit (/etc/systemd/system/x)"},
    };
    // Fresh mocks for each case keep recorded calls and unit states from leaking into the next
    // case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ServiceManagerMocks mocks;
        for (const auto& [name, setting] : {std::pair{socketUnit, c.socket}, std::pair{helperUnit, c.helper},
                                            std::pair{filterUnit, c.filter}}) {
            mocks.addUnit(name, setting.fileState, setting.activeState, setting.startResult, setting.file);
        }
        const auto run = runSetUp();
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(mocks.managerCalls(), c.calls);
        // The last line is checked only where a case names one. On failure it is the sentence the
        // program wrote for the unit at fault.
        if (!c.lastLine.empty()) {
            ASSERT_FALSE(run.lines.empty());
            EXPECT_EQ(run.lines.back(), c.lastLine);
        }
    }
}

// Approving the program approves Halvern's units and nothing else: whatever it is told, it acts on its own
// units or not at all.
TEST(SetUpServices, RefusesEveryArgument) {
    // With every installation unit disabled and inactive, a run with no arguments would make
    // calls. Each argument list, even one naming Halvern's own filter unit or an empty string,
    // must instead end with status 2.
    testing::ServiceManagerMocks mocks;
    mocks.addInstallationUnits("disabled", "inactive");
    mocks.addUnit("ssh.service", "disabled", "inactive");
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"ssh.service"}, {"--unit=ssh.service"}, {filterUnit}, {"--", "ssh.service"}, {""}}) {
        SCOPED_TRACE(arguments.front());
        const auto run = runSetUp(arguments);
        EXPECT_EQ(run.status, 2);
        // The same mocks serve every iteration, so calls would pile up. The list stays empty only
        // if no run made any call.
        EXPECT_TRUE(mocks.managerCalls().empty());
    }
}

} // namespace
} // namespace halvern::launch
