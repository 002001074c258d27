#pragma once

#include "tests/support/TemporaryRoot.h"

#include <filesystem>
#include <initializer_list>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Attacks on the firewall's programs, run as an unprivileged user while the programs run as the test's user
// (root in CI): a program or a function in a forked child that drops to `nobody` before it does anything.
namespace halvern::testing {

inline constexpr uid_t nobodyUser = 65534;
inline constexpr gid_t nobodyGroup = 65534;

// Whether this process may run attackers as nobody (it must be root); tests skip the attacks otherwise.
bool canRunAsNobody();

// Lets every user through the folder (mode 0755), as an attacker must be to reach the runtime folder or run
// the programs copied for it. The folder must exist.
void openToEveryone(const std::filesystem::path& folder);

// Gets a temporary root ready for attackers: the root and its folder "programs" (made here, returned) open to
// every user, and the development key trusted for each of the teams, so that programs signed with it for
// them can be copied into that folder.
std::filesystem::path prepareAttackPrograms(const std::filesystem::path& root,
                                            std::initializer_list<const char*> teams);

// Gives the folder and everything in it to nobody.
void giveToNobody(const std::filesystem::path& folder);

// <root>/attacker, owned by nobody: what the attacker makes and keeps.
std::filesystem::path attackerFolder(const TemporaryRoot& root);

// Who a forked function runs as: nobody; nobody in the test user's group as well, as the desktop user is a
// member of the group that may read the application group's files; or the test's own user standing in for a
// privileged peer.
// A user no account names and no other test's programs run as: one whose many holds and flows reach no other
// test's.
inline constexpr uid_t loneUser = 65533;

enum class RunAs { nobody, nobodyInTheGroup, testUser, loneUser };

// One attacker process. Its standard output and error come back as lines; its standard input takes commands.
class Attacker {
public:
    // The body of a forked attacker: it reads commands from `input` and writes lines to `output`, and returns
    // its exit status. The test process has threads, so the body may make only async-signal-safe calls
    // (system calls: no allocation, no locks); whatever it needs is made before the fork.
    using Body = std::function<int(int input, int output)>;

    // Runs the program as `who` (nobody unless asked) with only this environment: HALVERN_ROOT and HOME as
    // the test's, a plain PATH, sanitizer options that suit a process that may not trace itself, and
    // `environment` on top.
    static std::unique_ptr<Attacker> program(const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments,
                                             const std::map<std::string, std::string>& environment = {},
                                             RunAs who = RunAs::nobody);
    // Runs the body in a forked child as `who`.
    static std::unique_ptr<Attacker> function(Body body, RunAs who = RunAs::nobody);

    // Kills the process if it still runs.
    ~Attacker();
    Attacker(const Attacker&) = delete;
    Attacker& operator=(const Attacker&) = delete;

    pid_t pid() const { return child; }
    void send(const std::string& line);
    void closeInput();
    // The next line it prints, without its end; nothing at the end of its output or after `seconds` of
    // silence.
    std::optional<std::string> nextLine(double seconds = 20);
    // The next line that starts with `prefix`, the lines before it passed over; nothing as for nextLine.
    std::optional<std::string> lineStartingWith(const std::string& prefix, double seconds = 20);
    // Closes its input, reads what it prints until it ends, and waits for it: its exit status (128 + the
    // signal that ended it); nothing when it is still running after `seconds` (it is then killed).
    std::optional<int> finish(double seconds = 30);
    // Everything it has printed so far, for failure messages.
    const std::string& transcript() const { return everything; }

private:
    Attacker() = default;
    static std::unique_ptr<Attacker> start(const std::function<void()>& inChild, RunAs who);

    pid_t child = -1;
    int input = -1;
    int output = -1;
    std::string pending;
    std::string everything;
    std::optional<int> status;
};

// Runs an attacker to its end (it is killed after `seconds`): its exit status (-1 when killed) and output.
struct AttackOutcome {
    int exitStatus = -1;
    std::string output;

    // The last line the program printed, without its line end.
    std::string lastLine() const;
};
AttackOutcome attack(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment = {}, double seconds = 30,
                     RunAs who = RunAs::nobody);
AttackOutcome attack(Attacker::Body body, RunAs who = RunAs::nobody, double seconds = 30);

// Async-signal-safe output for attacker bodies: the text, then the number (if any), then a line end.
void say(int output, const char* text, long long number);
void say(int output, const char* text);

} // namespace halvern::testing
