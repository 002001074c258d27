// The panel's constructor, apart from the rest of the page, so that programs that show the page over
// other services link without the coordinator.
#include "app/coordination/coordinator/FirewallCoordinator.h"
#include "app/inspector/page/ApplicationTrafficInspector.h"

namespace halvern {

ApplicationTrafficInspector::ApplicationTrafficInspector(HalvernLanguageSettings& languageSettings,
                                                         FirewallCoordinator& firewall, TrafficBridgeClient& client,
                                                         MonitoredApplication application, bool isPrivateMode,
                                                         std::function<void()> onBack, QWidget* parent)
    : ApplicationTrafficInspector(languageSettings, inspectorServices(firewall, client), std::move(application),
                                  isPrivateMode, std::move(onBack), parent) {
    connect(&firewall, &FirewallCoordinator::periodChanged, this, &ApplicationTrafficInspector::periodDidChange);
}

} // namespace halvern
