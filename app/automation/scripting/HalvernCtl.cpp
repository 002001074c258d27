// halvern-ctl: drives the running Halvern application's automation from the command line, over its
// service on the session bus (which starts the application when it is not running). One subcommand per
// script command and desktop action. Exit status 0 on success; otherwise the error's sentence goes to
// standard error and the status is 1 (the application refused), 2 (wrong use) or 3 (no answer within its
// time-out, whatever the bus or its parent do meanwhile). An answer that came within the time-out is written
// whole, unless its reader leaves it unread past the time-out by ten seconds more (status 3 then). It speaks
// for the program that started it, which it holds from its first instruction (RequesterPin.h). --help and
// --version answer without the bus.

#include "app/automation/scripting/ScriptingBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace {

using namespace halvern;

// Long enough for the user to answer the application's question whether this program may control it, after
// the questions about the calls of the same program that came before it.
constexpr int longestTimeoutSeconds = (scripting::maximumWaitingCalls + 1) * scripting::answerSeconds;

// How often the tool looks whether its bus connection still stands: QtDBus (6.4) leaves a call waiting for good,
// its own time-out no longer counted, once the bus goes away meanwhile.
constexpr int connectionCheckMilliseconds = 250;

struct Subcommand {
    const char* method;
    const char* arguments;
    const char* help;
};

const std::map<std::string, Subcommand> subcommands = {
    {"set-control", {scripting::setControl, "true|false", "Turn traffic control on or off (pauses automation)."}},
    {"apply-profile", {scripting::applyProfile, "PROFILE", "Apply a profile named by its UUID or its unique name."}},
    {"resume-automation", {scripting::resumeAutomation, "", "Resume automatic profile selection."}},
    {"list-profiles", {scripting::listProfiles, "", "List the profiles: UUID · name, one a line."}},
    {"control-intent", {scripting::controlIntent, "true|false", "The action \"Set Halvern Traffic Control\"."}},
    {"apply-profile-intent",
     {scripting::applyProfileIntent, "[UUID]", "The action \"Apply Halvern Profile\" (without UUID Halvern asks)."}},
    {"resume-automation-intent", {scripting::resumeAutomationIntent, "", "The action \"Resume Halvern Automation\"."}},
    {"profile-entities", {scripting::profileEntities, "[UUID...]", "The profiles with these UUIDs: UUID, a tab, name."}},
    {"suggested-profiles", {scripting::suggestedProfiles, "", "Every profile an action can be given: UUID, a tab, name."}},
};

void printHelp(std::FILE* stream) {
    std::fprintf(stream, "Usage: halvern-ctl SUBCOMMAND [ARGUMENT]\n"
                         "       halvern-ctl --help | --version\n\n"
                         "Drives the automation of the running Halvern application (started when needed).\n"
                         "The first call of a program asks the user whether it may control Halvern.\n\n");
    for (const auto& [name, subcommand] : subcommands) {
        std::fprintf(stream, "  %-25s %-11s %s\n", name.c_str(), subcommand.arguments, subcommand.help);
    }
    std::fprintf(stream, "\n  %-37s %s\n  %-37s %s\n", "--help", "Show this help.", "--version",
                 "Show the version of halvern-ctl.");
    std::fprintf(stream, "\nExit status: 0 done; 1 Halvern refused (the reason on standard error); 2 wrong use;\n"
                         "3 no answer from Halvern within %d seconds.\n",
                 longestTimeoutSeconds);
}

// "true"/"false" (or "on"/"off") travel as a Boolean; any other word as text, which Halvern refuses
// with its own sentence.
QVariant switchArgument(const std::string& word) {
    if (word == "true" || word == "on") {
        return true;
    }
    if (word == "false" || word == "off") {
        return false;
    }
    return QString::fromStdString(word);
}

std::string utf8(const QString& text) {
    return text.toStdString();
}

// A byte as \xNN.
std::string hexEscape(unsigned char byte) {
    static constexpr char digits[] = "0123456789abcdef";
    return {'\\', 'x', digits[byte >> 4], digits[byte & 0xf]};
}

// How many bytes the UTF-8 character at the start of `text` takes; 0 when they are no valid UTF-8.
std::size_t utf8Length(std::string_view text) {
    const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    const auto lead = byte(0);
    std::size_t length = 0;
    // The bounds of the second byte, narrower after some leads: no overlong forms, no surrogates, nothing
    // above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t index = 2; index < length; ++index) {
        if (byte(index) < 0x80 || byte(index) > 0xbf) {
            return 0;
        }
    }
    return length;
}

// A word the caller gave, fit to be shown on a terminal: its control characters (C0, DEL and C1) and any
// bytes that are no UTF-8 written as \xNN and its backslashes doubled, so that the terminal shows them and
// never acts on them.
std::string printable(std::string_view word) {
    std::string shown;
    for (std::size_t at = 0; at < word.size();) {
        const auto lead = static_cast<unsigned char>(word[at]);
        const auto length = utf8Length(word.substr(at));
        const bool control = (length == 1 && (lead < 0x20 || lead == 0x7f)) ||
                             (length == 2 && lead == 0xc2 && static_cast<unsigned char>(word[at + 1]) < 0xa0);
        if (length == 0) {
            shown += hexEscape(lead);
            ++at;
        } else if (control) {
            for (std::size_t index = 0; index < length; ++index) {
                shown += hexEscape(static_cast<unsigned char>(word[at + index]));
            }
            at += length;
        } else if (lead == '\\') {
            shown += "\\\\";
            ++at;
        } else {
            shown.append(word.substr(at, length));
            at += length;
        }
    }
    return shown;
}

int usage(const char* problem) {
    std::fprintf(stderr, "halvern-ctl: %s\n\n", problem);
    printHelp(stderr);
    return 2;
}

#ifndef HALVERN_INSTALLED
// The time-out's seconds as given; nothing unless a whole number from 1 to the longest.
std::optional<int> timeoutSeconds(const std::string& word) {
    int seconds = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), seconds);
    if (error != std::errc() || end != word.data() + word.size() || seconds < 1 || seconds > longestTimeoutSeconds) {
        return std::nullopt;
    }
    return seconds;
}
#endif

// The one end of the run, whichever comes first: the answer, or the time-out. The time-out ends the process
// from a thread of its own, so that nothing the main thread waits for (connecting to the bus, QtDBus, a parent
// that does not read the output) holds it longer.
namespace outcome {

constexpr int running = -1;
constexpr int noAnswer = 3;
// How long an answer already being written when the time-out falls due may still take: writing it takes no
// time unless the reader does not read, which must not hold the tool for good.
constexpr int writingGraceSeconds = 10;
// The exit status once settled. Static: the time-out's thread may outlive any frame.
std::atomic<int> status{running};

void write(int descriptor, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const auto count = ::write(descriptor, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return;
        }
        done += std::size_t(count);
    }
}

void sleepUntil(timespec deadline) {
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void endAfter(int seconds) {
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    std::thread([deadline] {
        sleepUntil(deadline);
        int settled = running;
        if (status.compare_exchange_strong(settled, noAnswer)) {
            static constexpr char message[] = "halvern-ctl: no answer from Halvern\n";
            [[maybe_unused]] const auto written = ::write(STDERR_FILENO, message, sizeof message - 1);
            ::_exit(noAnswer);
        }
        // The answer is being written, and its writer ends the process once it is: only a reader that does
        // not take it keeps it from ending, and then it ends, its answer not given whole.
        sleepUntil({deadline.tv_sec + writingGraceSeconds, deadline.tv_nsec});
        ::_exit(noAnswer);
    }).detach();
}

// Writes the answer's text and ends the process with `code`; before the time-out only, which ends it otherwise.
[[noreturn]] void finish(int code, const std::string& output, const std::string& error) {
    int settled = running;
    if (!status.compare_exchange_strong(settled, code)) {
        for (;;) {
            ::pause();
        }
    }
    write(STDOUT_FILENO, output);
    write(STDERR_FILENO, error);
    ::_exit(code);
}

} // namespace outcome

// What the reply says: the exit status and the text for standard output and error.
struct Answer {
    int code = 0;
    std::string output;
    std::string error;
};

Answer answerOf(const QDBusMessage& reply) {
    if (reply.type() == QDBusMessage::ErrorMessage) {
        const bool fromHalvern = reply.errorName().startsWith(QLatin1String(scripting::errorPrefix));
        return {fromHalvern ? 1 : 3, {}, utf8(reply.errorMessage()) + "\n"};
    }
    if (reply.type() != QDBusMessage::ReplyMessage) {
        return {3, {}, "halvern-ctl: no answer from Halvern\n"};
    }
    Answer answer;
    const auto results = reply.arguments();
    if (results.isEmpty()) {
        return answer;
    }
    const auto& result = results.constFirst();
    if (result.metaType() == QMetaType::fromType<QString>()) {
        answer.output = utf8(result.toString()) + "\n";
    } else if (result.metaType() == QMetaType::fromType<QStringList>()) {
        for (const auto& line : result.toStringList()) {
            answer.output += utf8(line) + "\n";
        }
    } else if (result.canConvert<QDBusArgument>()) {
        for (const auto& entity : qdbus_cast<QList<scripting::ProfileEntity>>(result.value<QDBusArgument>())) {
            answer.output += utf8(entity.id) + "\t" + utf8(entity.name) + "\n";
        }
    }
    return answer;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    scripting::registerTypes();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    int seconds = longestTimeoutSeconds;
#ifndef HALVERN_INSTALLED
    // The tests of a development build wait for no answer in seconds rather than minutes.
    if (const char* given = std::getenv("HALVERN_CTL_TIMEOUT"); given != nullptr) {
        const auto shorter = timeoutSeconds(given);
        if (!shorter) {
            return usage(("HALVERN_CTL_TIMEOUT takes a number of seconds from 1 to " +
                          std::to_string(longestTimeoutSeconds))
                             .c_str());
        }
        seconds = *shorter;
    }
#endif
    if (arguments.empty()) {
        return usage("a subcommand is needed");
    }
    if (arguments.front() == "--help" || arguments.front() == "-h" || arguments.front() == "help") {
        printHelp(stdout);
        return 0;
    }
    if (arguments.front() == "--version") {
        std::printf("halvern-ctl %s (build %s)\n", HALVERN_SHORT_VERSION, HALVERN_BUILD_VERSION);
        return 0;
    }
    auto found = subcommands.find(arguments.front());
    if (found == subcommands.end()) {
        const bool option = arguments.front().starts_with('-');
        return usage(
            ((option ? "unknown option " : "unknown subcommand ") + printable(arguments.front())).c_str());
    }
    const std::string name = found->first;
    const Subcommand& subcommand = found->second;
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());

    QVariantList values;
    if (name == "set-control" || name == "control-intent") {
        if (rest.size() != 1) {
            return usage("give true or false");
        }
        values.append(switchArgument(rest.front()));
    } else if (name == "apply-profile" || name == "apply-profile-intent") {
        if (rest.size() != 1 && !(name == "apply-profile-intent" && rest.empty())) {
            return usage("give one profile");
        }
        for (const auto& profile : rest) {
            values.append(QString::fromStdString(profile));
        }
    } else if (name == "profile-entities") {
        QStringList identifiers;
        for (const auto& identifier : rest) {
            identifiers.append(QString::fromStdString(identifier));
        }
        values.append(identifiers);
    } else if (!rest.empty()) {
        return usage((name + " takes no argument").c_str());
    }

    outcome::endAfter(seconds);
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        outcome::finish(3, {}, "halvern-ctl: no session bus: " + utf8(bus.lastError().message()) + "\n");
    }
    auto call = QDBusMessage::createMethodCall(scripting::serviceName, scripting::objectPath, scripting::interfaceName,
                                               subcommand.method);
    call.setArguments(values);
    QDBusPendingCallWatcher watcher(bus.asyncCall(call, seconds * 1000));
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &application, &QCoreApplication::quit);
    QTimer connection;
    QObject::connect(&connection, &QTimer::timeout, &application, [&] {
        if (!bus.isConnected()) {
            outcome::finish(3, {}, "halvern-ctl: no answer from Halvern: the session bus went away\n");
        }
    });
    connection.start(connectionCheckMilliseconds);
    if (!watcher.isFinished()) {
        QCoreApplication::exec();
    }
    auto answer = answerOf(watcher.reply());
    // Said beside the listing, not in it: scripts read it a profile a line, and an empty one stays empty.
    if (name == "list-profiles" && answer.code == 0 && answer.output.empty()) {
        answer.error = "halvern-ctl: there are no profiles\n";
    }
    outcome::finish(answer.code, answer.output, answer.error);
}
