#pragma once

#include "app/automation/scripting/ScriptingBus.h"
#include "app/automation/scripting/ScriptingConsent.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace halvern {

// Decides whether the sender of a call on the bus may control Halvern. The sender must run as this process's
// user, and own the connection the call came on (see BusConnectionOwner.h). Its code identity (from its
// process, which the bus names; for halvern-ctl, the program that started it) must be one the user allowed; a
// caller the user has not answered for yet is asked about once, however many calls it sends meanwhile. A shell
// or a script's interpreter is never allowed as a program: each of its commands is asked about on its own, and
// so is each desktop action of a caller the user has not allowed (or that Halvern cannot tell). A caller has at
// most a few calls waiting for an answer; more are refused at once. GUI thread.
class ScriptingAuthorization : public QObject {
    Q_OBJECT
public:
    // Calls of one caller (or of callers Halvern cannot tell) that may wait for the user at once.
    static constexpr std::size_t maximumWaitingCalls = scripting::maximumWaitingCalls;
    // Calls whose sender is being identified at once.
    static constexpr int maximumIdentifications = 64;

    ScriptingAuthorization(ScriptingConsentStore store, ScriptingConsentAsker& asker, QObject* parent = nullptr);
    ~ScriptingAuthorization() override;

    // `decision` runs exactly once, on the GUI thread (unless this object goes first): true when the
    // call may go ahead.
    void authorize(const QDBusMessage& call, const QDBusConnection& bus, std::function<void(bool)> decision);

private:
    struct Identified;
    struct Waiting;
    void identify(const QDBusConnection& bus, const QString& sender, uint processID, const QDBusMessage& call,
                  std::function<void(bool)> decision);
    void decide(const Identified& identified, const QDBusMessage& call, std::function<void(bool)> decision);
    void ask(ScriptingQuestion question, std::function<void(bool)> decision);
    void askNext(const std::string& key);

    struct Worker;
    std::shared_ptr<Worker> worker;
    ScriptingConsentStore store;
    ScriptingConsentAsker& asker;
    // GUI thread: the calls waiting for the user, by question (a program's, or one command's of a caller);
    // the first of each is being asked about.
    std::map<std::string, std::deque<std::pair<ScriptingQuestion, std::function<void(bool)>>>> waiting;
    int identifying = 0; // GUI thread
};

} // namespace halvern
