#pragma once

#include "app/coordination/filter-service/FilterShutdown.h"
#include "platform/netfilter/FilterManager.h"
#include "platform/netfilter/SystemExtensionRequest.h"
#include "platform/netfilter/TransparentProxyManager.h"
#include "platform/dispatch/Queue.h"
#include "platform/defaults/Defaults.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace halvern {

// Puts the content-filter extension into service and keeps the saved filter configuration as the app
// wants it: asks for the extension's activation, retires the old transparent-proxy configuration, and
// loads, fills and saves the filter configuration one save at a time. GUI thread: every member is read and
// written there; replies of the platform come back to it as queued calls.
class NetworkFilterService : public QObject {
    Q_OBJECT
public:
    static constexpr const char* extensionIdentifier = "com.tovesmark.halvern.Proxy";
    static constexpr const char* configurationDescription = "Halvern Traffic Control";
    static constexpr const char* legacyProxyDescription = "Halvern Traffic Control";

    class State {
    public:
        enum class Kind { inactive, activating, awaitingUserApproval, active, failed };

        static State inactive() { return State(Kind::inactive); }
        static State activating() { return State(Kind::activating); }
        static State awaitingUserApproval() { return State(Kind::awaitingUserApproval); }
        static State active() { return State(Kind::active); }
        static State failed(std::string reason) { return State(Kind::failed, std::move(reason)); }

        Kind kind() const { return stateKind; }
        // Why, for a failure.
        const std::string& reason() const { return failure; }
        // In the current interface language, looked up anew at each call.
        std::string statusText() const;

        friend bool operator==(const State&, const State&) = default;

    private:
        explicit State(Kind kind, std::string reason = {}) : stateKind(kind), failure(std::move(reason)) {}
        Kind stateKind;
        std::string failure;
    };

    // What the service works through; the platform's own by default.
    struct Platform {
        std::shared_ptr<netfilter::SystemExtensionManager> extensions;
        std::shared_ptr<netfilter::FilterManager> filterManager;
        // Loads the saved transparent-proxy configurations.
        std::function<void(netfilter::TransparentProxyManager::LoadCompletion)> loadTransparentProxies;

        static Platform system();
    };

    explicit NetworkFilterService(Platform platform = Platform::system(), QObject* parent = nullptr);
    ~NetworkFilterService() override;

    // Saves the filter configuration with this vendor configuration (after activating the extension when
    // this run has not yet done so). The configuration is always saved enabled: traffic control acts only
    // through the published rules, so `filterEnabled` changes nothing here.
    void apply(bool filterEnabled, json::Value providerConfiguration = json::Value::object());

    const State& state() const { return currentState; }
    // Called after every change of state.
    std::function<void()> onStateChange;

    // The recovery of a development build's launch with --disable-network-filter (an installation's runs as root,
    // shutDownFilterWithApproval): with the outcome of loading `manager`, turns the app's own filter configuration
    // off and, once that is saved, stores traffic control as off in `standardDefaults` and empties the shared
    // block list (advancing its revision) in `groupSuite`. Completes with turnedOff when all of that was done,
    // notSetUp (nothing changed) when there was no configuration of the app's to turn off, failed (nothing
    // changed) when the configuration could not be loaded or saved, and turnedOffPartly, saying what could not be
    // stored, otherwise. GUI thread; it completes there.
    using RecoveryCompletion = FilterShutdownCompletion;
    static void disableForRecovery(std::optional<netfilter::PreferencesError> loadError,
                                   std::shared_ptr<netfilter::FilterManager> manager, RecoveryCompletion completion,
                                   std::shared_ptr<defaults::Defaults> standardDefaults = nullptr,
                                   std::shared_ptr<defaults::Defaults> groupSuite = nullptr);

private:
    class ActivationDelegate;

    void retireLegacyProxy(std::vector<std::shared_ptr<netfilter::TransparentProxyManager>> managers);
    void reconcile();
    void activateExtension();
    void configureFilter();
    void finishConfiguring(std::optional<netfilter::PreferencesError> error);
    void setState(State state);

    // The delegate's events, on the GUI thread.
    void activationNeedsUserApproval();
    void activationFinished(netfilter::SystemExtensionRequestResult result);
    void activationFailed(const std::string& description);

    Platform platform;
    dispatch::Queue activationQueue{"com.tovesmark.halvern.extension-activation"};
    std::shared_ptr<ActivationDelegate> delegate;
    std::shared_ptr<netfilter::SystemExtensionRequest> activationRequest;
    json::Value desiredProviderConfiguration = json::Value::object();
    bool isRetiringLegacyProxy = false;
    bool isConfiguringFilter = false;
    bool hasPendingFilterConfiguration = false;
    bool isExtensionReady = false;
    State currentState = State::inactive();
};

} // namespace halvern
