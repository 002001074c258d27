// Attacks on the app's scripting consent by a program of its own user, which the user never allowed: it has
// halvern-ctl, which speaks for the program that started it, or its own bus connection, speak for the program
// the user allowed. Each switches traffic control off unless it is refused.
#include "app/automation/scripting/ScriptingCaller.h"
#include "platform/paths/Paths.h"
#include "tests/end-to-end/support/AppUnderAttack.h"
#include "tests/end-to-end/support/Programs.h"
#include "tests/support/Eventually.h"

#include <csignal>
#include <unistd.h>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

// The pid in an attacker's line ("stopped 4242"); -1 without one.
pid_t pidIn(const std::optional<std::string>& line) {
    return line && line->find(' ') != std::string::npos ? pid_t(std::stol(line->substr(line->rfind(' ') + 1))) : -1;
}

TEST_F(AppUnderAttack, HalvernCtlHandedToASubreaperSpeaksForNoOne) {
    ASSERT_NO_FATAL_FAILURE(startApp());
    // The allowed program makes itself a child subreaper (as the user's service manager is) and runs the other
    // program, which starts halvern-ctl and ends before the tool speaks: the allowed program inherits it.
    auto subreaper = Attacker::program(
        approved, {"subreaper", refused.string(), "leave", ctl.string(), "set-control", "false"}, userEnvironment());
    const pid_t tool = pidIn(subreaper->lineStartingWith("stopped "));
    ASSERT_GT(tool, 0) << subreaper->transcript();
    ASSERT_TRUE(subreaper->lineStartingWith("exit ")) << "the program that started the tool ended";
    ::kill(tool, SIGCONT);
    const auto ended = subreaper->lineStartingWith("exit " + std::to_string(tool) + " ", 150);
    ASSERT_TRUE(ended) << subreaper->transcript();
    EXPECT_EQ(*ended, "exit " + std::to_string(tool) + " 1") << subreaper->transcript();
    EXPECT_NE(subreaper->transcript().find("This program is not allowed to control Halvern."), std::string::npos)
        << subreaper->transcript();
    EXPECT_TRUE(storedControlIsOn());

    // The allowed program itself is obeyed.
    auto own = Attacker::program(approved, {"run", ctl.string(), "set-control", "false"}, userEnvironment());
    const auto done = own->lineStartingWith("exit ", 60);
    ASSERT_TRUE(done) << own->transcript();
    EXPECT_TRUE(done->ends_with(" 0")) << own->transcript();
    EXPECT_FALSE(storedControlIsOn());
}

TEST_F(AppUnderAttack, AParentThatBecomesTheAllowedProgramAfterStartingHalvernCtlIsNotItsRequester) {
    ASSERT_NO_FATAL_FAILURE(startApp());
    // The other program starts halvern-ctl, then runs the allowed program in its own place.
    auto parent =
        Attacker::program(refused, {"become", approved.string(), ctl.string(), "set-control", "false"},
                          userEnvironment());
    const pid_t tool = pidIn(parent->lineStartingWith("stopped "));
    ASSERT_GT(tool, 0) << parent->transcript();
    const auto running = "/proc/" + std::to_string(parent->pid()) + "/exe";
    ASSERT_TRUE(eventually([&] { return fs::read_symlink(running) == approved; })) << parent->transcript();
    ::kill(tool, SIGCONT);
    const auto ended = parent->lineStartingWith("exit " + std::to_string(tool) + " ", 150);
    ASSERT_TRUE(ended) << parent->transcript();
    EXPECT_EQ(*ended, "exit " + std::to_string(tool) + " 1") << parent->transcript();
    EXPECT_TRUE(storedControlIsOn());
}

TEST_F(AppUnderAttack, ABusConnectionKeptThroughAnExecSpeaksForNoOne) {
    ASSERT_NO_FATAL_FAILURE(startApp());
    // The other program opens its own connection, runs the allowed program in its own place keeping the
    // connection, and a child it forked before calls on it.
    auto parent = Attacker::program(refused, {"exec-connection", approved.string()}, userEnvironment());
    const auto answer = parent->nextLine(90);
    EXPECT_EQ(answer.value_or("(nothing)"), "error com.tovesmark.halvern.Error.NotHandled")
        << "the app obeyed a call on a connection the allowed program never made:\n"
        << parent->transcript();
    EXPECT_TRUE(storedControlIsOn());
}

TEST_F(AppUnderAttack, AnAllowedProgramReplacedAtItsPathIsAskedAboutAgain) {
    // A program the user allowed, in a folder of the user's own.
    const auto folder = paths::homeFolder() / "bin";
    fs::create_directories(folder);
    const auto tool = folder / "mytool";
    fs::copy_file(builtProgram("tests/end-to-end/halvern-scripting-attacker"), tool);
    fs::permissions(tool, fs::perms(0755));
    giveToNobody(paths::homeFolder());
    // Allowed as it is now: its owner set, as a change of it (a new change time) is another file's.
    ASSERT_NO_FATAL_FAILURE(allowProgram(tool));
    giveToNobody(paths::preferencesFolder());
    ASSERT_NO_FATAL_FAILURE(startApp());
    auto allowed = Attacker::program(tool, {"run", ctl.string(), "list-profiles"}, userEnvironment());
    const auto obeyed = allowed->lineStartingWith("exit ", 60);
    ASSERT_TRUE(obeyed && obeyed->ends_with(" 0")) << allowed->transcript();

    // Then bash lies at its path, whose commands are whatever it is told: each time a question of its own, which
    // nobody answers here.
    const struct {
        const char* what;
        std::string replacement; // a shell command run as the user, the path as $0
    } cases[] = {
        {"the file rewritten in place", R"(cp /bin/bash "$0")"},
        {"another file moved to its path", R"(cp /bin/bash "$0.new" && mv -f "$0.new" "$0")"},
    };
    for (const auto& test : cases) {
        const auto replaced = attack("/bin/sh", {"-c", test.replacement, tool.string()});
        ASSERT_EQ(replaced.exitStatus, 0) << test.what << ": " << replaced.output;
        auto attacker = Attacker::program(tool, {"-c", ctl.string() + " set-control false; exit $?"},
                                          userEnvironment());
        EXPECT_TRUE(appPrints("asking whether " + ScriptingCaller::pathIdentity(tool) +
                                              " may control Halvern"))
            << test.what << ": " << app->transcript();
        EXPECT_TRUE(storedControlIsOn()) << test.what << ": obeyed as the allowed program";
    }
}

} // namespace
} // namespace halvern::testing
