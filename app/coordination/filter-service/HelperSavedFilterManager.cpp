/*
 * Saves an installation's filter configuration through the traffic helper instead of writing it
 * directly, and picks which filter manager the app uses. A save encodes the manager's current
 * values as JSON and sends them as one data argument to the helper's rules service. The reply
 * becomes either no error or a localized PreferencesError. The completion is called straight from
 * the helper's reply, so callers that need the GUI thread rebind it, as NetworkFilterService does
 * with MainThread::bind.
 */
#include "app/coordination/filter-service/HelperSavedFilterManager.h"

#include "app/localization/L10n.h"
#include "shared/bridge/TrafficBridgeCall.h"

namespace halvern {

void HelperSavedFilterManager::saveToPreferences(netfilter::PreferencesCompletion completion) {
    const auto document = json::encode(netfilter::savedConfigurationOf(values()));
    // If encoding fails, nothing is sent and the completion runs at once, on the caller's thread.
    if (!document) {
        completion(netfilter::PreferencesError{L10n::text("The filter configuration could not be saved.")});
        return;
    }
    trafficbridge::callHelper(
        trafficbridge::Service::rules, trafficbridge::selectors::saveFilterConfiguration,
        {xpc::Value::data(xpc::Data(document->begin(), document->end()))}, filterConfigurationSaveTimeout,
        [completion = std::move(completion)](trafficbridge::CallOutcome outcome) {
            // Any outcome that holds no value is reported as the helper not answering.
            const auto* value = std::get_if<xpc::Value>(&outcome);
            if (value == nullptr) {
                completion(netfilter::PreferencesError{
                    L10n::text("The traffic helper did not answer, so the filter configuration was not saved: "
                               "Halvern’s services may not be running.")});
                return;
            }
            // Only a boolean true counts as saved: false, a non-boolean reply and a missing
            // boolean all fail.
            if (!value->asBoolean().value_or(false)) {
                completion(netfilter::PreferencesError{
                    L10n::text("The traffic helper could not save the filter configuration; its log says why "
                               "(journalctl -u com.tovesmark.halvern.trafficbridge.service).")});
                return;
            }
            completion(std::nullopt);
        });
}

std::shared_ptr<netfilter::FilterManager> appFilterManager() {
#if HALVERN_INSTALLED
    // A function-local static, so one manager is built on first call and every caller shares it.
    static const auto manager = std::make_shared<HelperSavedFilterManager>();
    return manager;
#else
    return netfilter::FilterManager::shared();
#endif
}

} // namespace halvern
