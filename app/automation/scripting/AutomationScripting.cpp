#include "app/automation/scripting/AutomationScripting.h"

namespace halvern {

AutomationScripting::AutomationScripting(std::shared_ptr<defaults::Defaults> standard, QDBusConnection bus)
    : authorization(ScriptingConsentStore(standard), consentDialog), service(std::move(bus), authorization, standard) {
    service.setProfileChooser(&profileDialog);
}

} // namespace halvern
