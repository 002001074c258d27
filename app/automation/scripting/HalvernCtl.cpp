// halvern-ctl: drives the running Halvern application's automation from the command line, over its
// service on the session bus (which starts the application when it is not running). One subcommand per
// script command and desktop action. Exit status 0 on success; otherwise the error's sentence goes to
// standard error and the status is 1 (the application refused), 2 (wrong use) or 3 (no answer). It speaks for
// the program that started it, which it holds from its first instruction (RequesterPin.h).

#include "app/automation/scripting/ScriptingBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QStringList>

#include <cstdio>
#include <map>
#include <string>

namespace {

using namespace halvern;

// Long enough for the user to answer the application's question whether this program may control it, after
// the questions about the calls of the same program that came before it.
constexpr int callTimeoutMilliseconds = (scripting::maximumWaitingCalls + 1) * scripting::answerSeconds * 1000;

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
    std::fprintf(stream, "Usage: halvern-ctl SUBCOMMAND [ARGUMENT]\n\n"
                         "Drives the automation of the running Halvern application (started when needed).\n"
                         "The first call of a program asks the user whether it may control Halvern.\n\n");
    for (const auto& [name, subcommand] : subcommands) {
        std::fprintf(stream, "  %-25s %-11s %s\n", name.c_str(), subcommand.arguments, subcommand.help);
    }
    std::fprintf(stream, "\nExit status: 0 done; 1 Halvern refused (the reason on standard error); 2 wrong use;\n"
                         "3 no answer from Halvern.\n");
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

int usage(const char* problem) {
    std::fprintf(stderr, "halvern-ctl: %s\n\n", problem);
    printHelp(stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    scripting::registerTypes();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty()) {
        return usage("a subcommand is needed");
    }
    if (arguments.front() == "--help" || arguments.front() == "-h" || arguments.front() == "help") {
        printHelp(stdout);
        return 0;
    }
    auto found = subcommands.find(arguments.front());
    if (found == subcommands.end()) {
        return usage(("unknown subcommand " + arguments.front()).c_str());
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

    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "halvern-ctl: no session bus: %s\n", utf8(bus.lastError().message()).c_str());
        return 3;
    }
    auto call = QDBusMessage::createMethodCall(scripting::serviceName, scripting::objectPath, scripting::interfaceName,
                                               subcommand.method);
    call.setArguments(values);
    auto reply = bus.call(call, QDBus::Block, callTimeoutMilliseconds);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        const bool fromHalvern = reply.errorName().startsWith(QLatin1String(scripting::errorPrefix));
        std::fprintf(stderr, "%s\n", utf8(reply.errorMessage()).c_str());
        return fromHalvern ? 1 : 3;
    }
    if (reply.type() != QDBusMessage::ReplyMessage) {
        std::fprintf(stderr, "halvern-ctl: no answer from Halvern\n");
        return 3;
    }
    const auto results = reply.arguments();
    if (results.isEmpty()) {
        return 0;
    }
    const auto& result = results.constFirst();
    if (result.metaType() == QMetaType::fromType<QString>()) {
        std::printf("%s\n", utf8(result.toString()).c_str());
    } else if (result.metaType() == QMetaType::fromType<QStringList>()) {
        for (const auto& line : result.toStringList()) {
            std::printf("%s\n", utf8(line).c_str());
        }
    } else if (result.canConvert<QDBusArgument>()) {
        for (const auto& entity : qdbus_cast<QList<scripting::ProfileEntity>>(result.value<QDBusArgument>())) {
            std::printf("%s\t%s\n", utf8(entity.id).c_str(), utf8(entity.name).c_str());
        }
    }
    return 0;
}
