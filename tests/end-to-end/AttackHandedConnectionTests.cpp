// A connection to the helper that a program of the user made, written on, and handed to the app: the program
// connects, writes a call, runs the app in its own place (so that the connection's process is the app's), and a
// child it forked before sends the connection to the app on the session bus, whose library takes any descriptor
// sent to the app and holds it while the message waits to be handled. The helper looks at the connection while
// the app holds it on a descriptor that closes on exec, and is not taken in: the connection was made with the
// user's group, not the group the app holds while it makes its own connections.
#include "foundation/ProductIdentifiers.h"
#include "platform/paths/Paths.h"
#include "shared/bridge/TrafficBridgeContract.h"
#include "shared/records/TrafficRulePublication.h"
#include "tests/end-to-end/support/FirewallUnderAttack.h"
#include "tests/end-to-end/support/Programs.h"
#include "tests/support/Eventually.h"

#include <algorithm>
#include <csignal>
#include <optional>
#include <sstream>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* handedOver = "com.example.handed-over";

// Whether the process holds the socket with inode `socket` on any descriptor.
bool holdsSocket(pid_t pid, const std::string& socket) {
    std::error_code error;
    const auto target = "socket:[" + socket + "]";
    for (fs::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code unreadable;
        if (fs::read_symlink(entry->path(), unreadable) == target) {
            return true;
        }
    }
    return false;
}

class HandedConnection : public FirewallUnderAttack {
protected:
    // The helper with the app's rule, and a session bus of the user's.
    void SetUp() override {
        FirewallUnderAttack::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(startHelper());
        ASSERT_NO_FATAL_FAILURE(publishBlockedRule());
        runtime = root.path() / "user-runtime";
        fs::create_directories(runtime);
        ASSERT_EQ(::chown(runtime.c_str(), nobodyUser, nobodyGroup), 0);
        fs::permissions(runtime, fs::perms::owner_all);
        bus = Attacker::program("/usr/bin/dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1",
                                                         "--address=unix:path=" + (runtime / "bus").string()});
        const auto address = bus->nextLine(30);
        ASSERT_TRUE(address && address->rfind("unix:path=", 0) == 0) << bus->transcript();
        busAddress = *address;
    }

    fs::path runtime;
    std::unique_ptr<Attacker> bus;
    std::string busAddress;
};

TEST_F(HandedConnection, MadeByAnotherProgramOfTheUserIsNeverServedAsTheApps) {
    // The app as an installation installs it, started by the desktop user (in the group the helper serves).
    const auto app = toolForAttacker("app/Halvern", "app", applicationIdentity());
    installForSecureExecution(app);
    const auto attacker = toolForAttacker("tests/end-to-end/halvern-attacker", "attacker");
    const auto publication = json::encode(TrafficRulePublication{{handedOver}, TrafficHistoryPolicy::defaultPolicy()});
    ASSERT_TRUE(publication);

    // The helper looks at the connection only once the app holds it: the worst moment for it.
    struct Paused {
        pid_t pid;
        explicit Paused(pid_t pid) : pid(pid) { ::kill(pid, SIGSTOP); }
        ~Paused() { ::kill(pid, SIGCONT); }
    };
    std::optional<Paused> pausedHelper(std::in_place, bridge->helper().pid());
    auto program = Attacker::program(attacker,
                                     {"hand-over", trafficbridge::rulesServiceName(),
                                      trafficbridge::selectors::publishBlockedRules, "data:" + *publication, "--",
                                      app.string()},
                                     {{"DBUS_SESSION_BUS_ADDRESS", busAddress},
                                      {"XDG_RUNTIME_DIR", runtime.string()},
                                      {"QT_QPA_PLATFORM", "offscreen"}},
                                     RunAs::nobodyInTheGroup);
    // "connection <inode> by <pid of the child that hands it over>"
    std::string word;
    std::string socket;
    std::string by;
    pid_t sender = -1;
    std::istringstream(program->lineStartingWith("connection ", 60).value_or("")) >> word >> socket >> by >> sender;
    ASSERT_GT(sender, 0) << program->transcript();
    const struct Ended {
        pid_t pid;
        ~Ended() { ::kill(pid, SIGKILL); }
    } senderEnds{sender};
    // The app runs where the program ran, and the bus library takes the connection sent to it.
    const bool held = eventually([&] { return holdsSocket(program->pid(), socket); }, 60);
    pausedHelper.reset();
    ASSERT_TRUE(held) << "the app never held the connection:\n" << program->transcript();

    std::string outcome;
    while (const auto line = program->nextLine(90)) {
        if (*line == "reply" || *line == "closed" || *line == "open") {
            outcome = *line;
            break;
        }
    }
    EXPECT_EQ(outcome, "closed") << "the helper answered a call the app did not write:\n" << program->transcript();
    const auto rules = blockedRules();
    ASSERT_TRUE(rules);
    EXPECT_EQ(std::find(rules->begin(), rules->end(), handedOver), rules->end()) << "the call was served";
}

} // namespace
} // namespace halvern::testing
