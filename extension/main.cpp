// com.tovesmark.halvern.Proxy: the content-filter system extension. The process hands itself to the system,
// which runs the filter provider while the saved filter configuration enables it.
#include "extension/ExportedFunctions.h"
#include "extension/provider/AppProxyProvider.h"
#include "platform/codesign/RuntimeIntegrity.h"
#include "platform/dispatch/Queue.h"
#include "platform/netfilter/ExtensionHost.h"

#include <cstdlib>
#include <memory>

using namespace halvern;

namespace {

constexpr const char* extensionIdentifier = "com.tovesmark.halvern.Proxy";

// The provider reaches the helper only through the exported functions.
AppProxyProvider::Dependencies exportedFunctions() {
    AppProxyProvider::Dependencies dependencies;
    dependencies.readRules = [](bridge::RulesReply reply) {
        auto* pending = new bridge::RulesReply(std::move(reply));
        HalvernReadTrafficAccessRules(
            [](void* context, const uint8_t* document, size_t length) {
                const std::unique_ptr<bridge::RulesReply> replied(static_cast<bridge::RulesReply*>(context));
                if (document == nullptr) {
                    (*replied)(std::nullopt);
                } else {
                    (*replied)(std::vector<std::uint8_t>(document, document + length));
                }
            },
            pending);
    };
    dependencies.deliverEvents = [](std::vector<std::uint8_t> events, bridge::DeliveryReply reply) {
        auto* pending = new bridge::DeliveryReply(std::move(reply));
        HalvernDeliverTrafficLedgerEvents(
            events.data(), events.size(),
            [](void* context, bool ok, const HalvernTrafficBridgeError* error) {
                const std::unique_ptr<bridge::DeliveryReply> replied(
                    static_cast<bridge::DeliveryReply*>(context));
                std::optional<bridge::BridgeError> failure;
                if (error != nullptr) {
                    failure =
                        bridge::BridgeError{error->domain ? error->domain : "", error->code,
                                            error->localizedDescription ? error->localizedDescription : ""};
                }
                (*replied)(ok, std::move(failure));
            },
            pending);
    };
    return dependencies;
}

} // namespace

int main() {
    codesign::makeProcessNonDumpable(); // before anything else: no process of the same user may attach
    if (!netfilter::startSystemExtensionMode(extensionIdentifier,
                                             [] { return AppProxyProvider::create(exportedFunctions()); })) {
        return EXIT_FAILURE;
    }
    dispatch::dispatchMain();
}
