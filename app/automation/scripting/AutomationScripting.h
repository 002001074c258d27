#pragma once

#include "app/automation/scripting/AutomationScriptingService.h"
#include "app/automation/scripting/ScriptingConsentDialog.h"
#include "app/automation/scripting/ScriptingProfileDialog.h"

#include <QDBusConnection>

#include <memory>

namespace halvern {
namespace defaults {
class Defaults;
}

// Scripting as the application runs it: the automation service on the session bus, asking the user in
// windows whether a program may control Halvern and which profile an action should apply. GUI thread.
class AutomationScripting {
public:
    // `standard`: the app's standard defaults, where the consent answers and the stored configuration are;
    // `controller`: the automation controller, which the commands reach while it is started.
    AutomationScripting(std::shared_ptr<defaults::Defaults> standard, AutomationController& controller,
                        QDBusConnection bus = QDBusConnection::sessionBus());

    // False when the service cannot be offered (no session bus, or another instance holds the name).
    bool start() { return service.start(); }

private:
    ScriptingConsentDialog consentDialog;
    ScriptingProfileDialog profileDialog;
    ScriptingAuthorization authorization;
    AutomationScriptingService service;
};

} // namespace halvern
