/*
 * Puts the content-filter extension into service and keeps its saved configuration matching what
 * the app wants. apply stores the vendor configuration, then loads the transparent-proxy
 * configurations so that a leftover legacy one is disabled, stopped and saved. reconcile then
 * either submits an activation through Platform::extensions or, once activation has finished in
 * this run, loads the filter manager and saves only when its values differ from
 * wantedConfiguration. Platform replies are rebound with MainThread::bind so that every flag is
 * touched on the GUI thread, and each change of state goes through setState. disableForRecovery is
 * a separate static path that turns the app's configuration off and stores traffic control as off.
 */
#include "app/coordination/filter-service/NetworkFilterService.h"

#include "app/coordination/filter-service/HelperSavedFilterManager.h"
#include "app/coordination/filter-service/ServiceManagedExtensions.h"
#include "app/localization/L10n.h"
#include "app/platform/main-thread/MainThread.h"
#include "platform/log/Logger.h"
#include "platform/paths/Paths.h"
#include "shared/recovery/FilterTurnedOff.h"

#include <algorithm>

namespace halvern {
namespace {

// Built on first use and shared by every call.
const Logger& filterLog() {
    static const Logger log("com.tovesmark.halvern", "filter-configuration");
    return log;
}

// The configuration the app keeps saved: its own provider, sockets only, always enabled.
netfilter::FilterManagerValues wantedConfiguration(const json::Value& vendorConfiguration) {
    // Example: apply with vendor configuration {"rules": 1} yields values that name
    // extensionIdentifier, carry {"rules": 1} and are enabled. configureFilter compares the loaded
    // values with these through operator== to decide whether a save is needed.
    netfilter::FilterManagerValues values;
    values.providerConfiguration = netfilter::FilterProviderConfiguration{
        NetworkFilterService::extensionIdentifier, true, false, vendorConfiguration};
    values.localizedDescription = NetworkFilterService::configurationDescription;
    values.grade = "firewall";
    values.enabled = true;
    return values;
}

// A failure of the configuration's load or save, as set-up shows it: Try Again runs set-up again, which starts
// the services that keep the configuration when they do not run.
std::string withWhatToDo(const std::string& failure) {
    // The localized hint follows after one space, so the failure text should end its own sentence.
    return failure + " " + L10n::text("Choose Try Again to set Halvern up again.");
}

} // namespace

// The activation request's delegate: answers the replacement question on the activation queue and hands
// every other event to the service on the GUI thread, where a service that is gone hears nothing.
class NetworkFilterService::ActivationDelegate : public netfilter::SystemExtensionRequestDelegate {
public:
    // The three callbacks are built once here and are the delegate's only state. The raw `service`
    // they capture is reached only through MainThread::bind's binding to that object.
    explicit ActivationDelegate(NetworkFilterService* service)
        : approval(app::MainThread::bind(service, [service] { service->activationNeedsUserApproval(); })),
          finished(app::MainThread::bind(service, [service](netfilter::SystemExtensionRequestResult result) {
              service->activationFinished(result);
          })),
          failed(app::MainThread::bind(service,
                                       [service](const std::string& description) { service->activationFailed(description); })) {}

    netfilter::SystemExtensionReplacementAction actionForReplacingExtension(
        netfilter::SystemExtensionRequest&, const netfilter::SystemExtensionProperties&,
        const netfilter::SystemExtensionProperties&) override {
        // Any extension already installed is replaced, without comparing the two property sets.
        return netfilter::SystemExtensionReplacementAction::replace;
    }
    void requestNeedsUserApproval(netfilter::SystemExtensionRequest&) override { approval(); }
    void didFinishWithResult(netfilter::SystemExtensionRequest&, netfilter::SystemExtensionRequestResult result) override {
        finished(result);
    }
    void didFailWithError(netfilter::SystemExtensionRequest&, const netfilter::SystemExtensionError& error) override {
        // Only the error's localized description is passed on; it becomes the failed state's
        // reason.
        failed(error.localizedDescription);
    }

private:
    std::function<void()> approval;
    std::function<void(netfilter::SystemExtensionRequestResult)> finished;
    std::function<void(std::string)> failed;
};

// Each text is looked up through L10n on every call, and a failure's reason fills placeholder {0}.
std::string NetworkFilterService::State::statusText() const {
    switch (stateKind) {
    case Kind::failed:
        return L10n::text("Системный учёт недоступен: {0}", {failure});
    case Kind::inactive:
        return L10n::text("Учёт трафика ещё не установлен");
    case Kind::activating:
        return L10n::text("Подключаем системный учёт трафика…");
    case Kind::awaitingUserApproval:
        return L10n::text("Permission required from an administrator");
    case Kind::active:
        return L10n::text("Учёт и правила доступа активны");
    }
    // Reached only for a value outside the enumeration; it gives empty text.
    return {};
}

NetworkFilterService::Platform NetworkFilterService::Platform::system() {
#if HALVERN_INSTALLED
    // The extension is the package's systemd unit, beside the app in the program folder.
    std::error_code error;
    // If the link cannot be read, `error` is set and an empty folder is used instead.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    auto extensions = std::make_shared<ServiceManagedExtensions>(error ? std::filesystem::path() : program.parent_path());
#else
    // A development build uses the platform's shared extension manager.
    auto extensions = netfilter::SystemExtensionManager::shared();
#endif
    // Both builds take appFilterManager(), which itself picks the helper-saving manager for an
    // installation.
    return Platform{std::move(extensions), appFilterManager(),
                    &netfilter::TransparentProxyManager::loadAllFromPreferences};
}

// The delegate is held by shared_ptr, the form that activateExtension hands to setDelegate for
// each request.
NetworkFilterService::NetworkFilterService(Platform platform, QObject* parent)
    : QObject(parent), platform(std::move(platform)), delegate(std::make_shared<ActivationDelegate>(this)) {}

NetworkFilterService::~NetworkFilterService() = default;

void NetworkFilterService::apply(bool, json::Value providerConfiguration) {
    // A non-object vendor configuration (null, array, number) is replaced by an empty object, so
    // wantedConfiguration always carries an object.
    desiredProviderConfiguration = providerConfiguration.is_object() ? std::move(providerConfiguration)
                                                                     : json::Value::object();
    // The look that is running ends with a reconcile, which uses the configuration just stored.
    if (isRetiringLegacyProxy) {
        return;
    }
    // Set before the asynchronous load, so applies that arrive during it only update
    // desiredProviderConfiguration.
    isRetiringLegacyProxy = true;
    // The load's error is dropped, and retireLegacyProxy runs on the GUI thread with whatever list
    // came back.
    platform.loadTransparentProxies(app::MainThread::bind(
        this, [this](std::vector<std::shared_ptr<netfilter::TransparentProxyManager>> managers,
                     std::optional<netfilter::PreferencesError>) { retireLegacyProxy(std::move(managers)); }));
}

void NetworkFilterService::retireLegacyProxy(std::vector<std::shared_ptr<netfilter::TransparentProxyManager>> managers) {
    // A load error is not examined: no list is an empty list.
    const auto legacy = std::find_if(managers.begin(), managers.end(), [](const auto& manager) {
        // Matching is by description only, and find_if retires just the first match. The list
        // holds only transparent-proxy managers, so the filter's own configuration, which has the
        // same description text, is not among them.
        return manager->localizedDescription() == legacyProxyDescription;
    });
    if (legacy != managers.end()) {
        (*legacy)->setEnabled(false);
        (*legacy)->stopTunnel();
        // Its save error is not examined either: the filter comes next in any case.
        (*legacy)->saveToPreferences(
            app::MainThread::bind(this, [this](std::optional<netfilter::PreferencesError>) { reconcile(); }));
    } else {
        // With no legacy proxy, the reconcile happens right away inside the load's callback.
        reconcile();
    }
    // Cleared once the retire has started or reconcile has run; when a legacy save is pending, its
    // reconcile comes later from the save's callback.
    isRetiringLegacyProxy = false;
}

void NetworkFilterService::reconcile() {
    // isExtensionReady is set only by a completed activation and cleared by any load or save
    // failure, so after a failure the next apply activates again.
    if (isExtensionReady) {
        configureFilter();
    } else {
        activateExtension();
    }
}

void NetworkFilterService::activateExtension() {
    // A request is in flight; its completion configures the filter.
    if (activationRequest) {
        // activationFinished and activationFailed reset activationRequest, which lets the next
        // reconcile submit again.
        return;
    }
    setState(State::activating());
    // The request's events start on activationQueue, and the delegate moves them to the GUI
    // thread.
    activationRequest = netfilter::SystemExtensionRequest::activationRequest(extensionIdentifier, activationQueue);
    activationRequest->setDelegate(delegate);
    platform.extensions->submitRequest(activationRequest);
}

void NetworkFilterService::activationNeedsUserApproval() {
    setState(State::awaitingUserApproval());
}

void NetworkFilterService::activationFinished(netfilter::SystemExtensionRequestResult result) {
    activationRequest.reset();
    // A replacement that needs a reboot counts as a failure for this run: isExtensionReady stays
    // false, so the next apply submits a new request.
    if (result == netfilter::SystemExtensionRequestResult::willCompleteAfterReboot) {
        setState(State::failed(L10n::text("A restart is needed to replace the extension")));
        return;
    }
    isExtensionReady = true;
    configureFilter();
}

void NetworkFilterService::activationFailed(const std::string& description) {
    activationRequest.reset();
    setState(State::failed(description));
}

void NetworkFilterService::configureFilter() {
    // Only one load-and-save runs at a time. An apply that arrives meanwhile only marks a pending
    // run, and the end of the current run (the load failure branch or finishConfiguring) starts
    // exactly one more.
    if (isConfiguringFilter) {
        hasPendingFilterConfiguration = true;
        filterLog().log("A Halvern filter configuration save is already in progress");
        return;
    }
    isConfiguringFilter = true;
    filterLog().log("Refreshing Halvern filter configuration");
    // Copied into the callback so the manager stays alive while the load runs.
    const auto manager = platform.filterManager;
    manager->loadFromPreferences(
        app::MainThread::bind(this, [this, manager](std::optional<netfilter::PreferencesError> error) {
            // A load failure clears isExtensionReady just as a save failure does, so Try Again
            // goes through activation again.
            if (error) {
                isConfiguringFilter = false;
                isExtensionReady = false;
                filterLog().error("Could not load Halvern filter preferences: {}", error->localizedDescription);
                setState(State::failed(withWhatToDo(error->localizedDescription)));
                if (std::exchange(hasPendingFilterConfiguration, false)) {
                    configureFilter();
                }
                return;
            }
            // Built when the load completes rather than when it was asked for, so it uses the
            // newest vendor configuration.
            const auto wanted = wantedConfiguration(desiredProviderConfiguration);
            // The saved configuration is already the wanted one: saving it again would only make the
            // filter's host reread it.
            if (manager->values() == wanted) {
                finishConfiguring(std::nullopt);
                return;
            }
            manager->setValues(wanted);
            manager->saveToPreferences(app::MainThread::bind(
                this, [this](std::optional<netfilter::PreferencesError> error) { finishConfiguring(error); }));
        }));
}

void NetworkFilterService::finishConfiguring(std::optional<netfilter::PreferencesError> error) {
    isConfiguringFilter = false;
    if (error) {
        // The next try starts from the activation, which on an installation waits until the services that save
        // the configuration run (a set-up the user is approving meanwhile).
        isExtensionReady = false;
        filterLog().error("Could not save Halvern filter preferences: {}", error->localizedDescription);
        setState(State::failed(withWhatToDo(error->localizedDescription)));
    } else {
        filterLog().log("Halvern filter configuration is attached");
        setState(State::active());
    }
    // However many applies came meanwhile, one more load-and-save follows, with the latest configuration.
    if (std::exchange(hasPendingFilterConfiguration, false)) {
        configureFilter();
    }
}

void NetworkFilterService::setState(State state) {
    // Notifies on every call, even when the new state equals the old one.
    currentState = std::move(state);
    if (onStateChange) {
        onStateChange();
    }
}

void NetworkFilterService::disableForRecovery(std::optional<netfilter::PreferencesError> loadError,
                                              std::shared_ptr<netfilter::FilterManager> manager,
                                              RecoveryCompletion completion,
                                              std::shared_ptr<defaults::Defaults> standardDefaults,
                                              std::shared_ptr<defaults::Defaults> groupSuite) {
    using Kind = FilterShutdownOutcome::Kind;
    // Example: a load error "X" completes failed, with "X" as both reason and detail and no
    // administrator command; nothing is saved.
    if (loadError) {
        completion({Kind::failed, loadError->localizedDescription, {}, loadError->localizedDescription});
        return;
    }
    auto values = manager->values();
    // Only a configuration whose provider is this app's extension counts. Another product's
    // filter, or none at all, gives notSetUp without any save.
    if (!values.providerConfiguration ||
        values.providerConfiguration->filterDataProviderBundleIdentifier != extensionIdentifier) {
        filterLog().log("There is no Halvern filter configuration to turn off: the network filter is not set up");
        completion({Kind::notSetUp, {}, {}, {}});
        return;
    }
    // Only `enabled` changes; the provider and vendor configuration are saved as they were.
    values.enabled = false;
    manager->setValues(std::move(values));
    manager->saveToPreferences([completion, standardDefaults, groupSuite](std::optional<netfilter::PreferencesError> error) {
        // The save's completion is posted to the GUI thread, where the defaults are written and
        // `completion` runs.
        app::MainThread::post([completion, standardDefaults, groupSuite, error] {
            if (error) {
                completion({Kind::failed, error->localizedDescription, {}, error->localizedDescription});
                return;
            }
            filterLog().log("Halvern filter configuration is saved turned off");
            // Null arguments fall back to the standard defaults and to the application group's
            // suite.
            const auto standard = standardDefaults ? standardDefaults : defaults::Defaults::standard();
            const auto suite = groupSuite ? groupSuite : defaults::Defaults::suite(paths::applicationGroupIdentifier);
            auto failures = recovery::storeFilterTurnedOff(standard.get(), suite.get());
            // storeFilterTurnedOff returns a list of what it could not store, and a suite that
            // could not be opened adds one more entry; only an opened suite is synchronized.
            if (!suite) {
                failures.emplace_back("the shared block list could not be opened");
            } else {
                suite->synchronize();
            }
            // Example: with no failures the outcome is turnedOff. With one failure, such as an
            // unopened suite, it is turnedOffPartly, with detail from turnedOffButText, even
            // though the configuration is already saved off.
            if (failures.empty()) {
                completion({Kind::turnedOff, {}, {}, {}});
                return;
            }
            completion({Kind::turnedOffPartly, {}, {}, recovery::turnedOffButText(failures)});
        });
    });
}

} // namespace halvern
