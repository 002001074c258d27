#include "app/automation/scripting/ScriptingAuthorization.h"

#include "app/automation/scripting/BusConnectionOwner.h"
#include "app/automation/scripting/ScriptingBus.h"
#include "app/platform/main-thread/MainThread.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Logger.h"

#include <QDBusArgument>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <set>
#include <unistd.h>

namespace halvern {

namespace {

const Logger& log() {
    static const Logger logger("com.tovesmark.halvern", "scripting");
    return logger;
}

QDBusMessage busCall(const char* method, const QVariantList& arguments = {}) {
    auto message = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method);
    message.setArguments(arguments);
    return message;
}

// The process the bus names for a connection or name; nothing when it names none. Blocking.
std::optional<pid_t> processOf(const QDBusConnection& bus, const QString& name) {
    const auto reply = bus.call(busCall("GetConnectionUnixProcessID", {name}));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    bool number = false;
    const uint pid = reply.arguments().constFirst().toUInt(&number);
    return number && pid > 0 ? std::optional<pid_t>(pid_t(pid)) : std::nullopt;
}

// Whether the process `pid`, which the bus names for `sender`, owns every connection the bus names for it.
// Blocking: it asks the bus about every connection.
bool ownsItsConnections(const QDBusConnection& bus, pid_t pid) {
    const auto daemon = processOf(bus, QStringLiteral("org.freedesktop.DBus"));
    const auto daemonSockets = daemon ? socketsHeldBy(*daemon, false) : std::nullopt;
    const auto sockets = socketsHeldBy(pid);
    const auto names = bus.call(busCall("ListNames"));
    if (!daemonSockets || !sockets || names.type() != QDBusMessage::ReplyMessage || names.arguments().isEmpty()) {
        return false;
    }
    int named = 0;
    for (const auto& name : names.arguments().constFirst().toStringList()) {
        if (name.startsWith(QLatin1Char(':')) && processOf(bus, name) == pid) {
            ++named;
        }
    }
    std::set<ino_t> daemonInodes;
    for (const auto& socket : *daemonSockets) {
        daemonInodes.insert(socket.inode);
    }
    return ownsItsBusConnections(*sockets, daemonInodes, named);
}

bool isDesktopAction(const QString& member) {
    return member == QLatin1String(scripting::controlIntent) ||
           member == QLatin1String(scripting::applyProfileIntent) ||
           member == QLatin1String(scripting::resumeAutomationIntent);
}

// What a call asks Halvern to do, as the phrase a question names it by.
std::string commandOf(const QDBusMessage& call) {
    const auto member = call.member();
    if (member == QLatin1String(scripting::setControl) || member == QLatin1String(scripting::controlIntent)) {
        const auto arguments = call.arguments();
        if (arguments.size() == 1 && arguments.constFirst().metaType() == QMetaType::fromType<bool>()) {
            return arguments.constFirst().toBool() ? "turn traffic control on" : "turn traffic control off";
        }
        return "switch traffic control";
    }
    if (member == QLatin1String(scripting::applyProfile) || member == QLatin1String(scripting::applyProfileIntent)) {
        return "apply a profile";
    }
    if (member == QLatin1String(scripting::resumeAutomation) ||
        member == QLatin1String(scripting::resumeAutomationIntent)) {
        return "resume automation";
    }
    return "read its profiles";
}

// The calls of one caller wait for one question: a program known by its path is asked about for the one file it
// runs, so that the answer about it settles no call of another file put at its path meanwhile.
std::string callerKey(const ScriptingCaller& caller) {
    if (!caller.file) {
        return caller.identity;
    }
    return caller.identity + "|" + std::to_string(caller.file->device) + ":" + std::to_string(caller.file->inode) +
           ":" + std::to_string(caller.file->changed) + ":" + caller.file->volume;
}

} // namespace

// What is known of a call's sender once it has been looked at.
struct ScriptingAuthorization::Identified {
    // The sender owns the connection the call came on (and is still on the bus).
    bool ownsConnection = false;
    std::optional<ScriptingCaller> caller;
};

// Reading a caller's code hashes its executable, and telling who owns a connection asks the bus about every
// connection: that happens on a queue of its own, not on the GUI thread.
struct ScriptingAuthorization::Worker {
    dispatch::Queue queue{"halvern.scripting.callers"};
};

ScriptingAuthorization::ScriptingAuthorization(ScriptingConsentStore store, ScriptingConsentAsker& asker,
                                               QObject* parent)
    : QObject(parent), worker(std::make_shared<Worker>()), store(std::move(store)), asker(asker) {}

ScriptingAuthorization::~ScriptingAuthorization() = default;

void ScriptingAuthorization::authorize(const QDBusMessage& call, const QDBusConnection& bus,
                                       std::function<void(bool)> decision) {
    if (identifying >= maximumIdentifications) {
        decision(false);
        return;
    }
    const auto sender = call.service();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(busCall("GetConnectionCredentials", {sender})), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, bus, sender, call, decision = std::move(decision)](QDBusPendingCallWatcher* finished) mutable {
                finished->deleteLater();
                QDBusPendingReply<QVariantMap> reply = *finished;
                if (reply.isError()) {
                    decision(false);
                    return;
                }
                const auto credentials = reply.value();
                bool haveUser = false;
                bool haveProcess = false;
                const uint user = credentials.value("UnixUserID").toUInt(&haveUser);
                const uint process = credentials.value("ProcessID").toUInt(&haveProcess);
                // Another user's program is never asked about: only this user may drive this user's app.
                if (!haveUser || !haveProcess || user != uint(getuid())) {
                    log().log("refused a scripting call from user {} (process {})", user, process);
                    decision(false);
                    return;
                }
                identify(bus, sender, process, call, std::move(decision));
            });
}

void ScriptingAuthorization::identify(const QDBusConnection& bus, const QString& sender, uint processID,
                                      const QDBusMessage& call, std::function<void(bool)> decision) {
    ++identifying;
    auto deliver = app::MainThread::bind(this, [this, call, decision = std::move(decision)](
                                                   const Identified& identified) mutable {
        --identifying;
        decide(identified, call, std::move(decision));
    });
    worker->queue.async([bus, sender, processID, deliver]() mutable {
        Identified identified;
        identified.ownsConnection = ownsItsConnections(bus, pid_t(processID));
        identified.caller = ScriptingCaller::ofProcess(pid_t(processID));
        // While the sender's connection is up its process has not ended, so the process read is the
        // sender and not a later one that reuses its number.
        const auto owner = bus.call(busCall("NameHasOwner", {sender}));
        if (owner.type() != QDBusMessage::ReplyMessage || owner.arguments().isEmpty() ||
            !owner.arguments().constFirst().toBool()) {
            identified.ownsConnection = false;
        }
        deliver(identified);
    });
}

void ScriptingAuthorization::decide(const Identified& identified, const QDBusMessage& call,
                                    std::function<void(bool)> decision) {
    if (!identified.ownsConnection) {
        log().log("refused a scripting call on a connection its process does not own ({})",
                  call.service().toStdString());
        decision(false);
        return;
    }
    const auto& caller = identified.caller;
    const bool desktopAction = isDesktopAction(call.member());
    // The action that lets the user pick its profile asks the user already.
    if (call.member() == QLatin1String(scripting::applyProfileIntent) && call.arguments().isEmpty()) {
        decision(true);
        return;
    }
    if (caller && !caller->interpreter) {
        if (auto answer = store.answer(*caller)) {
            decision(*answer);
            return;
        }
        if (!desktopAction) {
            ask({caller, ScriptingQuestion::Scope::program, {}, false}, std::move(decision));
            return;
        }
    }
    if (!caller && !desktopAction) {
        // A command speaks for someone, or for no one.
        log().log("refused a call from a program Halvern cannot identify ({})", call.service().toStdString());
        decision(false);
        return;
    }
    ask({caller, ScriptingQuestion::Scope::oneCommand, commandOf(call), desktopAction}, std::move(decision));
}

void ScriptingAuthorization::ask(ScriptingQuestion question, std::function<void(bool)> decision) {
    const auto key = (question.scope == ScriptingQuestion::Scope::program ? "program:" : "command:") +
                     (question.caller ? callerKey(*question.caller) : std::string("unknown"));
    auto& calls = waiting[key];
    if (calls.size() >= maximumWaitingCalls) {
        decision(false);
        return;
    }
    calls.emplace_back(std::move(question), std::move(decision));
    if (calls.size() == 1) {
        askNext(key);
    }
}

void ScriptingAuthorization::askNext(const std::string& key) {
    const auto& question = waiting[key].front().first;
    if (question.caller) {
        log().log("asking whether {} may control Halvern", question.caller->identity);
    } else {
        log().log("asking whether a program Halvern cannot identify may {}", question.command);
    }
    asker.ask(question, app::MainThread::bind(this, [this, key](std::optional<bool> answer) {
        auto& calls = waiting[key];
        if (calls.empty()) {
            return;
        }
        const auto question = calls.front().first;
        // A program's answer settles every call that waited for it; a command's, that command alone.
        std::deque<std::pair<ScriptingQuestion, std::function<void(bool)>>> settled;
        if (question.scope == ScriptingQuestion::Scope::program) {
            if (answer && question.caller) {
                store.remember(*question.caller, *answer);
            }
            settled.swap(calls);
        } else {
            settled.push_back(std::move(calls.front()));
            calls.pop_front();
        }
        if (calls.empty()) {
            waiting.erase(key);
        } else {
            askNext(key);
        }
        for (auto& [asked, decision] : settled) {
            decision(answer.value_or(false));
        }
    }));
}

} // namespace halvern
