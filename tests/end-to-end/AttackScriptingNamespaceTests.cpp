// Attacks on the app's scripting consent from a mount namespace of the attacker's own, where any user may
// bind-mount a file over any path: a program the user never allowed runs through the path of the one it allowed.
// The app takes a caller for the file it runs, as the app's own view of the files shows it.
#include "tests/end-to-end/support/AppUnderAttack.h"

namespace halvern::testing {
namespace {

const std::string python = "/usr/bin/python3.11";

// Asks the app, over its own bus connection, to switch traffic control off, while halvern-ctl (its first
// argument), which it started, asks the same; prints what each got.
const std::string switchOff = R"(
import dbus, subprocess, sys
tool = subprocess.Popen([sys.argv[1], 'set-control', 'false'])
try:
    dbus.SessionBus().call_blocking('com.tovesmark.halvern', '/com/tovesmark/halvern/Automation',
                                    'com.tovesmark.halvern.Automation1', 'SetControl', 'b', (False,), timeout=300)
    print('SetControl obeyed', flush=True)
except dbus.exceptions.DBusException as error:
    print('SetControl refused', error.get_dbus_name(), flush=True)
print('halvern-ctl exit', tool.wait(), flush=True)
)";

TEST_F(AppUnderAttack, PythonMountedOverTheAllowedProgramsPathIsPython) {
    ASSERT_NO_FATAL_FAILURE(startApp());
    auto attacker = Attacker::program(refused, {"covering", python, approved.string(), "-c", switchOff, ctl.string()},
                                      userEnvironment());
    // Python runs whatever it is given, so each command is a question of its own, which nobody answers here.
    EXPECT_TRUE(appPrints("asking whether path:" + python + " may control Halvern"))
        << app->transcript();
    EXPECT_TRUE(storedControlIsOn()) << "obeyed as the allowed program";
    const auto direct = attacker->lineStartingWith("SetControl ", 200);
    ASSERT_TRUE(direct) << attacker->transcript();
    EXPECT_EQ(*direct, "SetControl refused com.tovesmark.halvern.Error.NotHandled") << attacker->transcript();
    EXPECT_EQ(attacker->lineStartingWith("halvern-ctl exit ", 200).value_or("(nothing)"), "halvern-ctl exit 1")
        << attacker->transcript();
    EXPECT_TRUE(storedControlIsOn());
}

} // namespace
} // namespace halvern::testing
