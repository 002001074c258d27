/*
 * Forks a child that drops to an unprivileged user (or stays as the test's user) and then runs
 * either a program with a small, fixed environment or a function body. The child's standard input
 * is a pipe the test writes to, and its standard output and error go to a pipe the test reads line
 * by line. start does the fork and the change of user for both kinds of child. nextLine keeps
 * partial reads in `pending` and all output in `everything`. finish closes the input, drains the
 * output and reaps the child, and the destructor kills and reaps any child finish did not reap.
 * The free helpers set owners and modes so the child's user can reach the test's folders, and say
 * reports a line without allocating.
 */
#include "tests/end-to-end/support/Attacker.h"

#include "platform/paths/Paths.h"
#include "tests/support/Signing.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What an attacker program sees of the environment, and nothing of the test's.
std::vector<std::string> attackerEnvironment(const std::map<std::string, std::string>& extra) {
    // A map lets a later assignment replace an earlier one, so the test's locations override these
    // two defaults and `extra` overrides everything; it also sorts the entries by name.
    std::map<std::string, std::string> variables{
        {"PATH", "/usr/bin:/bin"},
        // A program that makes itself non-dumpable cannot be traced by the leak checker of its own user.
        {"ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0"},
    };
    // The test's own locations, so that the attacker lives under the test's root.
    for (const auto& [name, value] : paths::currentLocations()->variables()) {
        variables[name] = value;
        if (name == "HALVERN_ROOT") {
            // With HALVERN_ROOT=/tmp/r, for example, HOME becomes /tmp/r/home, so the child's home
            // lies under the test's root too.
            variables["HOME"] = value + "/home";
        }
    }
    for (const auto& [name, value] : extra) {
        variables[name] = value;
    }
    // Each entry takes the NAME=value form that execve expects in envp.
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// Builds the null-terminated pointer array that execve needs for argv or envp. The pointers point
// into the strings' own buffers, so they stay valid only while `words` lives unchanged; this is
// why the parameter is not const.
std::vector<char*> pointersTo(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (auto& word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Turns a waitpid status into a shell-style number: the exit code for a normal exit, otherwise 128
// plus the signal. A SIGKILL (9), for example, gives 137.
int statusOf(int waitStatus) {
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

} // namespace

// Only a process whose effective user is root may call setgroups, setgid and setuid for another
// user, as start does.
bool canRunAsNobody() {
    return ::geteuid() == 0;
}

// Throws when chmod fails, for example when the folder does not exist.
void openToEveryone(const fs::path& folder) {
    if (::chmod(folder.c_str(), 0755) != 0) {
        throw std::runtime_error("cannot open " + folder.string() + " to every user");
    }
}

// The root is opened first, since other users must pass through it to reach `programs`.
// Overwriting the key copy lets the same root be prepared more than once.
fs::path prepareAttackPrograms(const fs::path& root, std::initializer_list<const char*> teams) {
    openToEveryone(root);
    for (const char* team : teams) {
        const auto folder = paths::trustFolder() / "developer" / team;
        fs::create_directories(folder);
        fs::copy_file(developmentPublicKeyFile(), folder / "development.pub", fs::copy_options::overwrite_existing);
    }
    const auto programs = root / "programs";
    fs::create_directories(programs);
    openToEveryone(programs);
    return programs;
}

// The results of chown and lchown are not checked. lchown changes a symbolic link itself rather
// than its target.
void giveToNobody(const fs::path& folder) {
    ::chown(folder.c_str(), nobodyUser, nobodyGroup);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        ::lchown(entry.path().c_str(), nobodyUser, nobodyGroup);
    }
}

// Unlike giveToNobody, this throws when either the owner or the mode cannot be set.
fs::path attackerFolder(const TemporaryRoot& root) {
    const auto folder = root.path() / "attacker";
    fs::create_directories(folder);
    if (::chown(folder.c_str(), nobodyUser, nobodyGroup) != 0 || ::chmod(folder.c_str(), 0755) != 0) {
        throw std::runtime_error("cannot give " + folder.string() + " to nobody");
    }
    return folder;
}

// Trailing line ends are stripped first, so "a\nb\n\n" yields "b" rather than an empty line. Text
// without a line end is returned whole, and empty output gives an empty string.
std::string AttackOutcome::lastLine() const {
    auto text = std::string_view(output);
    while (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    const auto line = text.rfind('\n');
    return std::string(line == std::string_view::npos ? text : text.substr(line + 1));
}

// Both pipes are close-on-exec. dup2 clears that flag on the standard descriptors it makes, so
// only those three survive an exec. The parent's pid and effective group are read before the fork
// because the child uses them afterwards.
std::unique_ptr<Attacker> Attacker::start(const std::function<void()>& inChild, RunAs who) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make an attacker's pipes");
    }
    const pid_t parent = ::getpid();
    const gid_t group = ::getegid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("cannot fork an attacker");
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        ::dup2(fromChild[1], STDERR_FILENO);
        ::close_range(3, ~0U, 0); // nothing of the test's: no sockets, no files
        if (who != RunAs::testUser) {
            // setgroups must come before setgid and setuid, since after setuid the process can no
            // longer change its groups. A count of 0 drops all supplementary groups, and a count
            // of 1 keeps only the test's effective group. Every id is read back afterwards, and
            // exit status 125 marks a failed change.
            const int groups = who == RunAs::nobodyInTheGroup ? 1 : 0;
            const uid_t user = who == RunAs::loneUser ? loneUser : nobodyUser;
            const gid_t userGroup = who == RunAs::loneUser ? loneUser : nobodyGroup;
            if (::setgroups(groups, &group) != 0 || ::setgid(userGroup) != 0 || ::setuid(user) != 0 ||
                ::getuid() != user || ::geteuid() != user || ::getegid() != userGroup) {
                ::_exit(125);
            }
            // Changing the user made the process non-dumpable; an ordinary process of the user is not.
            ::prctl(PR_SET_DUMPABLE, 1);
        }
        // Set after the change of user, which clears it; the attacker ends with the test.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died between the fork and the prctl call, the death signal would never
        // come. A parent pid different from the one captured before the fork shows this, and the
        // child ends at once.
        if (::getppid() != parent) {
            ::_exit(125);
        }
        // inChild normally never returns, because execve replaces the process or the body calls
        // _exit. Status 126 therefore means execve failed.
        inChild();
        ::_exit(126);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // The constructor is private, which is why a plain new is used here instead of make_unique.
    std::unique_ptr<Attacker> attacker(new Attacker);
    attacker->child = pid;
    attacker->input = toChild[1];
    attacker->output = fromChild[0];
    return attacker;
}

// Everything the child needs is built here, before the fork, so the child itself allocates
// nothing. The lambda's references stay valid because start runs it only in the child, before this
// function returns.
std::unique_ptr<Attacker> Attacker::program(const fs::path& program,
                                            const std::vector<std::string>& arguments,
                                            const std::map<std::string, std::string>& environment,
                                            RunAs who) {
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    auto environmentWords = attackerEnvironment(environment);
    const auto argv = pointersTo(words);
    const auto envp = pointersTo(environmentWords);
    const std::string path = program.string();
    return start([&] { ::execve(path.c_str(), argv.data(), envp.data()); }, who);
}

// The body's return value becomes the child's exit status through _exit.
std::unique_ptr<Attacker> Attacker::function(Body body, RunAs who) {
    return start([&] { ::_exit(body(STDIN_FILENO, STDOUT_FILENO)); }, who);
}

// A child with no status yet has not been reaped by finish. It is killed and waited for so that no
// zombie or stray process outlives the test.
Attacker::~Attacker() {
    if (!status && child > 0) {
        ::kill(child, SIGKILL);
        int waitStatus = 0;
        ::waitpid(child, &waitStatus, 0);
    }
    closeInput();
    if (output >= 0) {
        ::close(output);
    }
}

// Appends the line end and writes until the whole text is out. An interrupted write is retried.
// Any other failure, or input already closed, drops the rest without reporting it.
void Attacker::send(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t written = 0;
    while (input >= 0 && written < text.size()) {
        const auto count = ::write(input, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        written += static_cast<std::size_t>(count);
    }
}

// Setting the descriptor to -1 makes later calls, and the destructor, do nothing. Closing it gives
// the child end-of-file on its standard input.
void Attacker::closeInput() {
    if (input >= 0) {
        ::close(input);
        input = -1;
    }
}

// A complete line already in `pending` is returned without waiting. Otherwise this polls for the
// time left and appends each read to both buffers. Timeout, a poll error, end-of-file and a read
// error all return nothing. A last line without a line end stays in `pending` and only shows in
// the transcript.
std::optional<std::string> Attacker::nextLine(double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (const auto end = pending.find('\n'); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        // The time left is cut to whole milliseconds, so 0.4 ms left counts as 0 and ends the
        // wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd ready{output, POLLIN, 0};
        if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) {
            return std::nullopt;
        }
        char buffer[4096];
        const auto count = ::read(output, buffer, sizeof buffer);
        if (count <= 0) {
            return std::nullopt;
        }
        pending.append(buffer, static_cast<std::size_t>(count));
        everything.append(buffer, static_cast<std::size_t>(count));
    }
}

// Each nextLine call gets only what is left of the shared deadline. rfind(prefix, 0) == 0 is a
// starts-with test.
std::optional<std::string> Attacker::lineStartingWith(const std::string& prefix, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
        const auto line = nextLine(std::chrono::duration<double>(deadline - Clock::now()).count());
        if (!line) {
            return std::nullopt;
        }
        if (line->rfind(prefix, 0) == 0) {
            return line;
        }
    }
    return std::nullopt;
}

// Closing the input first lets a child that reads commands see end-of-file and end. Draining stops
// at end-of-file or at the deadline. The child is then polled every 5 ms without blocking, and a
// wait error other than EINTR is stored as status -1. A status once stored is returned at once by
// later calls.
std::optional<int> Attacker::finish(double seconds) {
    closeInput();
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (nextLine(std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count()))) {
    }
    while (!status) {
        int waitStatus = 0;
        const pid_t done = ::waitpid(child, &waitStatus, WNOHANG);
        if (done == child) {
            status = statusOf(waitStatus);
        } else if (done < 0 && errno != EINTR) {
            status = -1;
        } else if (Clock::now() >= deadline) {
            return std::nullopt; // the destructor kills it
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return status;
}

// A child still running at the deadline gives -1. The object's destructor then kills it when
// `attacker` goes out of scope.
AttackOutcome attack(const fs::path& program, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment, double seconds, RunAs who) {
    auto attacker = Attacker::program(program, arguments, environment, who);
    AttackOutcome outcome;
    outcome.exitStatus = attacker->finish(seconds).value_or(-1);
    outcome.output = attacker->transcript();
    return outcome;
}

AttackOutcome attack(Attacker::Body body, RunAs who, double seconds) {
    auto attacker = Attacker::function(std::move(body), who);
    AttackOutcome outcome;
    outcome.exitStatus = attacker->finish(seconds).value_or(-1);
    outcome.output = attacker->transcript();
    return outcome;
}

// At most 200 characters of text are copied, which leaves room in the 256-byte buffer for a sign,
// up to 20 digits and the line end. The negation is done in unsigned arithmetic so the most
// negative value does not overflow. The digits are produced from the lowest one up and copied back
// in reverse: -42 gives the digits "24" and then "-42". The whole line goes out in a single write.
void say(int output, const char* text, long long number) {
    char line[256];
    std::size_t length = 0;
    while (text[length] != '\0' && length < 200) {
        line[length] = text[length];
        ++length;
    }
    char digits[24];
    std::size_t count = 0;
    unsigned long long magnitude =
        number < 0 ? 0ULL - static_cast<unsigned long long>(number) : static_cast<unsigned long long>(number);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    if (number < 0) {
        line[length++] = '-';
    }
    while (count > 0) {
        line[length++] = digits[--count];
    }
    line[length++] = '\n';
    [[maybe_unused]] const auto written = ::write(output, line, length);
}

// Up to 250 characters, plus the line end, fit the 256-byte buffer.
void say(int output, const char* text) {
    char line[256];
    std::size_t length = 0;
    while (text[length] != '\0' && length < 250) {
        line[length] = text[length];
        ++length;
    }
    line[length++] = '\n';
    [[maybe_unused]] const auto written = ::write(output, line, length);
}

} // namespace halvern::testing
