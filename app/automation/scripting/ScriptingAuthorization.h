#pragma once

#include "app/automation/scripting/ScriptingConsent.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace halvern {

// Decides whether the sender of a call on the bus may control Halvern. The sender must run as this
// process's user; its code identity (from its process, which the bus names) must be one the user
// allowed, and a caller the user has not answered for yet is asked about once, however many calls it
// sends meanwhile. GUI thread.
class ScriptingAuthorization : public QObject {
    Q_OBJECT
public:
    ScriptingAuthorization(ScriptingConsentStore store, ScriptingConsentAsker& asker, QObject* parent = nullptr);
    ~ScriptingAuthorization() override;

    // `decision` runs exactly once, on the GUI thread (unless this object goes first): true when the
    // call may go ahead.
    void authorize(const QDBusMessage& call, const QDBusConnection& bus, std::function<void(bool)> decision);

private:
    void identify(const QDBusConnection& bus, const QString& sender, uint processID,
                  std::function<void(bool)> decision);
    void decide(const std::optional<ScriptingCaller>& caller, std::function<void(bool)> decision);

    struct Worker;
    std::shared_ptr<Worker> worker;
    ScriptingConsentStore store;
    ScriptingConsentAsker& asker;
    // GUI thread: the calls of each caller whose question is open, by identity.
    std::map<std::string, std::vector<std::function<void(bool)>>> waiting;
};

} // namespace halvern
