/*
 * Builds the scripting service from the consent store, the two dialogs and a controller getter
 * that yields the controller only while it is started. Authorization and the service are declared
 * after the dialogs, so the dialogs exist when they are bound.
 */
#include "app/automation/scripting/AutomationScripting.h"

#include "app/automation/controller/AutomationController.h"

namespace halvern {

AutomationScripting::AutomationScripting(std::shared_ptr<defaults::Defaults> standard, AutomationController& controller,
                                         QDBusConnection bus)
    : authorization(ScriptingConsentStore(standard), consentDialog),
      service(std::move(bus), authorization, standard,
              [&controller] { return controller.isStarted() ? &controller : nullptr; }) {
    service.setProfileChooser(&profileDialog);
}

} // namespace halvern
