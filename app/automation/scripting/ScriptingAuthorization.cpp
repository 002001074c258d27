#include "app/automation/scripting/ScriptingAuthorization.h"

#include "app/platform/main-thread/MainThread.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Logger.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <unistd.h>

namespace halvern {

namespace {

const Logger& log() {
    static const Logger logger("com.tovesmark.halvern", "scripting");
    return logger;
}

} // namespace

// Reading a caller's code hashes its executable: that happens on a queue of its own, not on the GUI
// thread.
struct ScriptingAuthorization::Worker {
    dispatch::Queue queue{"halvern.scripting.callers"};
};

ScriptingAuthorization::ScriptingAuthorization(ScriptingConsentStore store, ScriptingConsentAsker& asker,
                                               QObject* parent)
    : QObject(parent), worker(std::make_shared<Worker>()), store(std::move(store)), asker(asker) {}

ScriptingAuthorization::~ScriptingAuthorization() = default;

void ScriptingAuthorization::authorize(const QDBusMessage& call, const QDBusConnection& bus,
                                       std::function<void(bool)> decision) {
    const auto sender = call.service();
    auto request = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionCredentials");
    request << sender;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(request), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, bus, sender, decision = std::move(decision)](QDBusPendingCallWatcher* finished) mutable {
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
                identify(bus, sender, process, std::move(decision));
            });
}

void ScriptingAuthorization::identify(const QDBusConnection& bus, const QString& sender, uint processID,
                                      std::function<void(bool)> decision) {
    auto deliver = app::MainThread::bind(this, [this, decision = std::move(decision)](
                                                   const std::optional<ScriptingCaller>& caller) mutable {
        decide(caller, std::move(decision));
    });
    worker->queue.async([bus, sender, processID, deliver]() mutable {
        auto caller = ScriptingCaller::ofProcess(pid_t(processID));
        // While the sender's connection is up its process has not ended, so the process read is the
        // sender and not a later one that reuses its number.
        auto* daemon = bus.interface();
        if (caller && !(daemon && daemon->isServiceRegistered(sender).value())) {
            caller.reset();
        }
        deliver(caller);
    });
}

void ScriptingAuthorization::decide(const std::optional<ScriptingCaller>& caller, std::function<void(bool)> decision) {
    if (!caller) {
        decision(false);
        return;
    }
    if (auto answer = store.answer(caller->identity)) {
        decision(*answer);
        return;
    }
    auto& calls = waiting[caller->identity];
    calls.push_back(std::move(decision));
    if (calls.size() > 1) {
        return;
    }
    log().log("asking whether {} may control Halvern", caller->identity);
    asker.ask(*caller, app::MainThread::bind(this, [this, identity = caller->identity](std::optional<bool> answer) {
        if (answer) {
            store.remember(identity, *answer);
        }
        auto calls = std::move(waiting[identity]);
        waiting.erase(identity);
        for (auto& call : calls) {
            call(answer.value_or(false));
        }
    }));
}

} // namespace halvern
