#include "helper/daemon/FilterConfigurationKeeper.h"

#include "foundation/ProductIdentifiers.h"
#include "platform/log/Logger.h"
#include "platform/netfilter/FilterConfiguration.h"
#include "shared/bridge/TrafficBridgeContract.h"

namespace halvern {
namespace {

const Logger& helperLog() {
    static const Logger log{std::string(trafficbridge::logSubsystem), std::string(trafficbridge::logCategory)};
    return log;
}

} // namespace

void FilterConfigurationKeeper::save(std::string document, std::function<void(bool)> reply) {
    if (document.size() > largestDocument) {
        reply(false);
        return;
    }
    queue.async([document = std::move(document), reply = std::move(reply)] {
        const auto configuration = json::decode<netfilter::FilterConfiguration>(document);
        if (!configuration) {
            reply(false);
            return;
        }
        // The app only ever turns Halvern's filter on (set-up, and each start): turning it off is the emergency
        // exit's, which runs as root once an administrator approved it. Whoever speaks as the app cannot.
        if (!configuration->enablesProvider(std::string(identifiers::extension))) {
            helperLog().error("Halvern traffic helper refuses a filter configuration that does not turn its filter on");
            reply(false);
            return;
        }
        // Written from the decoded form, never as sent: the file holds a configuration and nothing else.
        std::string error;
        if (!netfilter::saveFilterConfiguration(*configuration, 0644, &error)) {
            helperLog().error("Halvern traffic helper could not save the filter configuration: {}", error);
            reply(false);
            return;
        }
        reply(true);
    });
}

} // namespace halvern
