// Attacks on the app's scripting consent from a user namespace of the attacker's own, which any user may
// make: there a program the user never allowed can show itself at the path of the one it allowed (a mount
// over it), or have the kernel name the allowed program's file as its own (prctl PR_SET_MM_MAP). The app
// takes such a caller for no program at all: it refuses its commands and asks about its desktop actions as an
// unknown program's.
#include "tests/end-to-end/support/AppUnderAttack.h"
#include "tests/end-to-end/support/Programs.h"

#include <set>

namespace halvern::testing {
namespace {

const std::string python = "/usr/bin/python3.11";

// Asks the app, over its own bus connection, to switch traffic control off, while halvern-ctl (its first
// argument), which it started, asks the same; prints what each got.
const std::string switchOff = R"(
import dbus, os, subprocess, sys
tool = subprocess.Popen([sys.argv[1], 'set-control', 'false'],
                        env={name: value for name, value in os.environ.items() if name != 'LD_PRELOAD'})
try:
    dbus.SessionBus().call_blocking('com.tovesmark.halvern', '/com/tovesmark/halvern/Automation',
                                    'com.tovesmark.halvern.Automation1', 'SetControl', 'b', (False,), timeout=300)
    print('SetControl obeyed', flush=True)
except dbus.exceptions.DBusException as error:
    print('SetControl refused', error.get_dbus_name(), flush=True)
print('halvern-ctl exit', tool.wait(), flush=True)
)";

constexpr const char* refusedUnidentified = "refused a call from a program Halvern cannot identify";
constexpr const char* askedUnidentified =
    "asking whether a program Halvern cannot identify may turn traffic control off";

TEST_F(AppUnderAttack, AProgramInAUserNamespaceOfItsOwnIsNoProgramTheUserAllowed) {
    ASSERT_NO_FATAL_FAILURE(startApp());
    const struct {
        const char* what;
        std::filesystem::path program;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        std::multiset<std::string> logged; // what the app logs of it
    } attacks[] = {
        {"python mounted over the allowed program's path",
         refused,
         {"covering", python, approved.string(), "-c", switchOff, ctl.string()},
         {},
         {refusedUnidentified, refusedUnidentified}},
        {"python, which a preloaded library has name the allowed program's file as its own",
         python,
         {"-c", switchOff, ctl.string()},
         {{"LD_PRELOAD", builtProgram("tests/end-to-end/libhalvern-swap-preload.so").string()},
          {"HALVERN_SWAP_PROGRAM", approved.string()}},
         {refusedUnidentified, refusedUnidentified}},
        // halvern-ctl runs in the app's user namespace: its parent named the allowed program after starting
        // it. A desktop action is asked about, as one of a program Halvern cannot name.
        {"a program that names the allowed program's file as its own, and halvern-ctl it started",
         refused,
         {"swapped", approved.string(), ctl.string()},
         {},
         {refusedUnidentified, refusedUnidentified, askedUnidentified}},
    };
    for (const auto& attack : attacks) {
        auto environment = userEnvironment();
        environment.insert(attack.environment.begin(), attack.environment.end());
        auto attacker = Attacker::program(attack.program, attack.arguments, environment);
        const auto direct = attacker->lineStartingWith("SetControl ", 200);
        ASSERT_TRUE(direct) << attack.what << ":\n" << attacker->transcript();
        EXPECT_EQ(*direct, "SetControl refused com.tovesmark.halvern.Error.NotHandled")
            << attack.what << ":\n"
            << attacker->transcript();
        EXPECT_EQ(attacker->lineStartingWith("halvern-ctl exit ", 200).value_or("(nothing)"),
                  "halvern-ctl exit 1")
            << attack.what << ":\n"
            << attacker->transcript();
        EXPECT_TRUE(storedControlIsOn()) << attack.what << ": obeyed as the allowed program";
        // Never asked about as python's, nor taken for the allowed program's.
        auto awaited = attack.logged;
        std::vector<std::string> asked;
        while (!awaited.empty()) {
            const auto line = app->nextLine(30);
            if (!line) {
                break;
            }
            for (const auto& text : awaited) {
                if (line->find(text) != std::string::npos) {
                    awaited.erase(awaited.find(text));
                    break;
                }
            }
            if (line->find("asking whether path:") != std::string::npos) {
                asked.push_back(*line);
            }
        }
        EXPECT_TRUE(awaited.empty()) << attack.what << ":\n" << app->transcript();
        EXPECT_TRUE(asked.empty()) << attack.what << ": " << asked.front();
    }
    EXPECT_TRUE(storedControlIsOn());
}

} // namespace
} // namespace halvern::testing
