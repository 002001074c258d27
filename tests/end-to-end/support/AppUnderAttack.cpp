#include "tests/end-to-end/support/AppUnderAttack.h"

#include "app/automation/scripting/ScriptingConsent.h"
#include "platform/defaults/Defaults.h"
#include "platform/paths/Paths.h"
#include "tests/end-to-end/support/Programs.h"
#include "tests/support/Eventually.h"
#include "tests/support/Signing.h"

#include <fcntl.h>
#include <unistd.h>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* filterEnabledKey = "halvern.filterEnabled";
constexpr const char* setupStartedKey = "halvern.networkControlSetupStarted";

fs::path copyForEveryone(const fs::path& program, const fs::path& destination) {
    fs::copy_file(program, destination, fs::copy_options::overwrite_existing);
    fs::permissions(destination, fs::perms(0755));
    return destination;
}

} // namespace

void AppUnderAttack::SetUp() {
    if (!canRunAsNobody()) {
        GTEST_SKIP() << "the attacks run as nobody, which needs a test running as root";
    }
    openToEveryone(root.path());
    // The build's key signs halvern-ctl for the project's team.
    const auto trust = paths::trustFolder() / "developer" / projectTeam;
    fs::create_directories(trust);
    fs::copy_file(developmentPublicKeyFile(), trust / "development.pub");
    tools = root.path() / "tools";
    fs::create_directories(tools);
    openToEveryone(tools);
    halvern = copyForEveryone(builtProgram("app/Halvern"), tools / "Halvern");
    ctl = copyForEveryone(builtProgram("app/automation/scripting/halvern-ctl"), tools / "halvern-ctl");
    approved = copyForEveryone(builtProgram("tests/end-to-end/halvern-scripting-attacker"), tools / "approved");
    refused = copyForEveryone(builtProgram("tests/end-to-end/halvern-scripting-attacker"), tools / "refused");

    // The user's standard defaults, as the app kept them before this run.
    defaults::Defaults standard(paths::preferencesFolder() / "com.tovesmark.halvern.sqlite", false);
    ASSERT_TRUE(standard.set(true, setupStartedKey));
    ASSERT_TRUE(standard.set(true, filterEnabledKey));
    ASSERT_NO_FATAL_FAILURE(allowProgram(approved));
    giveToNobody(paths::homeFolder());

    runtime = root.path() / "user-runtime";
    fs::create_directories(runtime);
    ASSERT_EQ(::chown(runtime.c_str(), nobodyUser, nobodyGroup), 0);
    fs::permissions(runtime, fs::perms::owner_all);

    const auto socket = runtime / "bus";
    bus = Attacker::program("/usr/bin/dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1",
                                                     "--address=unix:path=" + socket.string()});
    const auto address = bus->nextLine(30);
    ASSERT_TRUE(address && address->rfind("unix:path=", 0) == 0) << bus->transcript();
    busAddress = *address;
}

std::map<std::string, std::string> AppUnderAttack::userEnvironment() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", busAddress}, {"XDG_RUNTIME_DIR", runtime.string()}};
}

void AppUnderAttack::startApp(const std::map<std::string, std::string>& environment,
                              const std::vector<std::string>& arguments) {
    auto variables = userEnvironment();
    variables["QT_QPA_PLATFORM"] = "offscreen";
    for (const auto& [name, value] : environment) {
        variables[name] = value;
    }
    app = Attacker::program(halvern, arguments, variables);
    // The allowed program's own call: answered once the app serves its automation.
    ASSERT_TRUE(eventually(
        [&] {
            auto check = Attacker::program(approved, {"run", ctl.string(), "list-profiles"}, userEnvironment());
            const auto line = check->lineStartingWith("exit ", 60);
            return line && line->ends_with(" 0");
        },
        120))
        << app->transcript();
}

void AppUnderAttack::allowProgram(const fs::path& program) {
    const int opened = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0) << program;
    const auto file = ProgramFile::of(opened);
    ::close(opened);
    ASSERT_TRUE(file) << program;
    ScriptingConsentStore consent(
        std::make_shared<defaults::Defaults>(paths::preferencesFolder() / "com.tovesmark.halvern.sqlite", false));
    ASSERT_TRUE(consent.remember({ScriptingCaller::pathIdentity(program), program.filename().string(), program,
                                  false, *file},
                                 true));
}

bool AppUnderAttack::appPrints(const std::string& text) {
    while (const auto line = app->nextLine(30)) {
        if (line->find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool AppUnderAttack::storedControlIsOn() const {
    return defaults::Defaults(paths::preferencesFolder() / "com.tovesmark.halvern.sqlite", false)
        .boolean(filterEnabledKey)
        .value_or(false);
}

} // namespace halvern::testing
