/*
 * Keeps the automation configuration and acts on it. The constructor reads the stored document. If
 * that document cannot be decoded, the default configuration is used and the stored value is held
 * aside. Each setConfiguration goes through assign and commitConfiguration, which validate, encode
 * and size-check the new value, then store it and evaluate at once, or roll back to the previous
 * value with an error. start() installs a path monitor and a 2-second timer whose callbacks carry
 * a fresh lifecycle Uuid, so deliveries from an earlier run are dropped. Each evaluate pass
 * refreshes the network state, computes a decision, applies it to the coordinator when it differs
 * from the last one applied, and then runs the quota step.
 */
#include "app/automation/controller/AutomationController.h"

#include "app/localization/L10n.h"
#include "app/platform/main-thread/MainThread.h"
#include "app/platform/settings/Settings.h"
#include "platform/dispatch/Clock.h"
#include "platform/log/Logger.h"

#include <QTimer>

namespace halvern {

namespace {

// Built once on first use as a function-local static and shared by every call in this file.
const Logger& log() {
    static const Logger logger("com.tovesmark.halvern", "automation");
    return logger;
}

// The period of the timer created in start().
constexpr int evaluationIntervalMilliseconds = 2000;

} // namespace

// The lifecycle starts as a random Uuid that no run has captured yet. When nothing is stored or
// the stored value cannot be decoded, currentConfiguration keeps its default-constructed value.
AutomationController::AutomationController(AutomationFirewall& firewall, app::Settings& settings,
                                           AutomationPlatform platform, QObject* parent)
    : QObject(parent), coordinator(&firewall), store(settings), platform(std::move(platform)),
      lifecycle(Uuid::random()) {
    // Shown until the first evaluation sets a status.
    currentStatus = L10n::text("Ручное управление");
    auto stored = store.object(automationConfigurationKey);
    if (!stored) {
        return;
    }
    std::optional<AutomationConfiguration> read;
    // A stored value whose data() is null is handled like one that fails to decode.
    if (const auto* data = stored->data()) {
        read = AutomationConfiguration::decoded(*data);
    }
    // configurationKnownValid keeps its initial true, so passes take the decision path for valid
    // configurations.
    if (read) {
        currentConfiguration = std::move(*read);
        return;
    }
    // The user's profiles are not thrown away unseen: the value is kept aside before the first store.
    log().error("The stored automation configuration cannot be read or is not valid; the default configuration "
                "stands in, and the stored value will be kept under {} before it is replaced",
                unreadableConfigurationKey);
    // Held until storeDocument writes it under unreadableConfigurationKey. Until then the default
    // configuration is in force but not stored.
    unreadableDocument = std::move(*stored);
}

AutomationController::~AutomationController() = default;

// A calendar set by setCalendar wins. Otherwise the current calendar is read anew on every call.
Calendar AutomationController::calendar() const { return fixedCalendar ? *fixedCalendar : Calendar::current(); }

// ---- Published state ----

void AutomationController::setConfiguration(AutomationConfiguration configuration) { assign(std::move(configuration)); }

// The old value is moved out so commitConfiguration can hand it to rollBack.
// configurationKnownValid is cleared until the commit sets it again.
bool AutomationController::assign(AutomationConfiguration configuration) {
    AutomationConfiguration previous = std::move(currentConfiguration);
    currentConfiguration = std::move(configuration);
    configurationKnownValid = false;
    // Emitted before the commit decides, so listeners may first see a value that a rollback then
    // replaces with a second emission.
    Q_EMIT configurationChanged();
    // Returns false both when the change is rolled back and when this assign is itself the restore
    // inside rollBack.
    return commitConfiguration(previous);
}

// Each published setter compares first and emits only on a real change, so repeated passes with
// the same result stay silent.
void AutomationController::setConfigurationError(std::optional<std::string> error) {
    if (lastConfigurationError != error) {
        lastConfigurationError = std::move(error);
        Q_EMIT configurationErrorChanged();
    }
}

void AutomationController::setStatus(std::string status) {
    if (currentStatus != status) {
        currentStatus = std::move(status);
        Q_EMIT statusChanged();
    }
}

void AutomationController::setSelectedProfile(std::optional<AutomationProfile> profile) {
    if (currentSelectedProfile != profile) {
        currentSelectedProfile = std::move(profile);
        Q_EMIT selectedProfileChanged();
    }
}

void AutomationController::setQuotaUsed(std::optional<std::int64_t> used) {
    if (currentQuotaUsed != used) {
        currentQuotaUsed = used;
        Q_EMIT quotaUsedChanged();
    }
}

void AutomationController::setQuotaState(AutomationQuotaState state) {
    if (currentQuotaState != state) {
        currentQuotaState = state;
        Q_EMIT quotaStateChanged();
    }
}

void AutomationController::setNetwork(AutomationNetworkState network) {
    if (!(currentNetwork == network)) {
        currentNetwork = std::move(network);
        Q_EMIT networkChanged();
    }
}

void AutomationController::setCurrentWiFiName(std::optional<std::string> name) {
    if (currentWiFiNameRead != name) {
        currentWiFiNameRead = std::move(name);
        Q_EMIT currentWiFiNameChanged();
    }
}

// ---- Commit ----

bool AutomationController::commitConfiguration(const AutomationConfiguration& previous) {
    // This path is reached from rollBack's nested setConfiguration. The previous value goes back
    // without being validated, stored or evaluated.
    if (restoringConfiguration) {
        configurationKnownValid = true; // the previous configuration, which was in force
        return false;
    }
    if (!currentConfiguration.isValid()) {
        rollBack(previous, "Изменения не сохранены: проверьте настройки профилей, сетей и расписаний.");
        return false;
    }
    // A failed encoding (nullopt) and an oversized document get the same too-many-rules message.
    const auto document = currentConfiguration.encoded();
    if (!document || document->size() > maximumConfigurationDocumentBytes) {
        rollBack(previous, "Изменения не сохранены: слишком много правил. Удалите ненужные профили или "
                           "правила и попробуйте снова.");
        return false;
    }
    // lastAppliedDecision is dropped so that the following evaluation re-applies its decision even
    // when it equals the one applied before the change.
    configurationKnownValid = true;
    setConfigurationError(std::nullopt);
    storeDocument(*document);
    lastAppliedDecision.reset();
    evaluate(dispatch::wallNow());
    return true;
}

// The flag makes the nested setConfiguration skip the commit. The error is set afterwards because
// that nested commit does not touch it.
void AutomationController::rollBack(const AutomationConfiguration& previous, const char* phrase) {
    restoringConfiguration = true;
    setConfiguration(previous);
    restoringConfiguration = false;
    setConfigurationError(L10n::text(phrase));
}

void AutomationController::storeDocument(const std::string& document) {
    // Only the first store after a failed read writes the held value and then forgets it. Later
    // stores therefore never touch the kept copy.
    if (unreadableDocument) {
        // Written first, in the settings' order: the unreadable value is kept before it is replaced.
        log().error("The unreadable automation configuration is kept under {} and replaced now",
                    unreadableConfigurationKey);
        store.set(unreadableConfigurationKey, *unreadableDocument);
        unreadableDocument.reset();
    }
    store.set(automationConfigurationKey, defaults::Data(document.begin(), document.end()));
}

// ---- Running ----

void AutomationController::start() {
    // A second start while running does nothing; stop must run first.
    if (started) {
        return;
    }
    started = true;
    // Each callback below captures this Uuid. A later stop() or start() replaces lifecycle, so
    // late deliveries fail the check and are ignored.
    lifecycle = Uuid::random();
    const Uuid run = lifecycle;
    if (pathMonitor) {
        pathMonitor->cancel();
    }
    // When there is no factory, or the factory returns null, path changes go unseen and only the
    // timer drives evaluation.
    pathMonitor = platform.pathMonitors ? platform.pathMonitors() : nullptr;
    if (pathMonitor) {
        // Deliveries go through MainThread::bind for this object. Each one is checked against the
        // run's Uuid before it sets the network and evaluates.
        auto deliver = app::MainThread::bind(this, [this, run](AutomationNetworkState state) {
            if (started && lifecycle == run) {
                setNetwork(std::move(state));
                evaluate(dispatch::wallNow());
            }
        });
        // mutable lets the captured bound callable be invoked through its non-const call operator.
        pathMonitor->start([deliver](const AutomationNetworkState& state) mutable { deliver(state); });
    }
    // Parented to the controller, so the timer is destroyed with it even if stop never runs.
    timer = new QTimer(this);
    timer->setInterval(evaluationIntervalMilliseconds);
    connect(timer, &QTimer::timeout, this, [this, run] {
        if (started && lifecycle == run) {
            evaluate(dispatch::wallNow());
        }
    });
    timer->start();
    // One pass right away rather than waiting for the first tick.
    evaluate(dispatch::wallNow());
}

void AutomationController::stop() {
    if (timer) {
        // Stop may run inside the timer's own tick.
        timer->stop();
        // Deferred deletion lets a timeout handler that is still running return before the timer
        // object goes away.
        timer->deleteLater();
        timer = nullptr;
    }
    if (pathMonitor) {
        pathMonitor->cancel();
    }
    started = false;
    // A fresh Uuid makes any pending monitor or timer callback from the run that just ended fail
    // its check.
    lifecycle = Uuid::random();
    requestKey.reset();
    // With no saved network, the helper is told to drop its identifier, and the rules are
    // republished if it reports a change.
    republishForNetworkChange(std::nullopt, dispatch::wallNow());
}

// Returns without effect when the helper has no updateCurrentNetworkID or reports no change. Rules
// are republished only after network-control setup has started.
void AutomationController::republishForNetworkChange(const std::optional<Uuid>& networkID, double now) {
    const auto& helper = platform.helper;
    if (!helper.updateCurrentNetworkID || !helper.updateCurrentNetworkID(networkID, now)) {
        return;
    }
    if (coordinator && coordinator->isNetworkControlSetupStarted()) {
        // The rules carry the network identifier: send them again even though the list is unchanged.
        coordinator->setHasPublishedBlockedIdentifiers(false);
        coordinator->publishRules();
    }
}

void AutomationController::refreshNetworkState(double now) {
    // Compared with true, so only a set true value turns recognition on.
    const bool recognition = currentConfiguration.remembersWiFi == true;
    std::optional<WiFiNetwork> read;
    // The reader is asked only while recognition is on and the path is online over Wi-Fi.
    // Otherwise the shown Wi-Fi name is cleared.
    if (recognition && currentNetwork.online && currentNetwork.wifi && platform.wiFiReader) {
        read = platform.wiFiReader->currentNetwork();
    }
    setCurrentWiFiName(read ? std::optional<std::string>(read->name) : std::nullopt);
    // The saved network identifier is recomputed on every pass. It is reset, then taken from the
    // first saved network whose fingerprint matches the one read.
    auto network = currentNetwork;
    network.savedNetworkID.reset();
    if (recognition && read && currentConfiguration.savedNetworks) {
        for (const auto& saved : *currentConfiguration.savedNetworks) {
            if (saved.fingerprint == read->fingerprint) {
                network.savedNetworkID = saved.id;
                break;
            }
        }
    }
    setNetwork(std::move(network));
    // Reads currentNetwork after setNetwork, so the helper gets the identifier that was just
    // published.
    republishForNetworkChange(currentNetwork.savedNetworkID, now);
}

void AutomationController::evaluate(double now) {
    // A commit or callback that calls evaluate while a pass is running returns here at once.
    if (evaluating || !coordinator) {
        return;
    }
    evaluating = true;
    // The destructor clears the flag on every return path below.
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{evaluating};

    refreshNetworkState(now);
    if (!coordinator) {
        return;
    }
    // A configuration known to be valid skips the validating decision function.
    const auto result = configurationKnownValid
                            ? decisionForValidConfiguration(currentConfiguration, now, currentNetwork, calendar())
                            : decision(currentConfiguration, now, currentNetwork, calendar());
    setStatus(result.reason);
    // When automation does not govern, any automation-wide traffic pause is lifted, the selection
    // and quota state are cleared, and the quota step is skipped.
    if (result.control == AutomationControl::unchanged) {
        liftAutomationPause();
        setSelectedProfile(std::nullopt);
        setQuotaState(AutomationQuotaState::none);
        return;
    }
    // No profile is applied until network-control setup has started.
    if (!coordinator->isNetworkControlSetupStarted()) {
        setStatus(L10n::text("Finish setting up Halvern first"));
        return;
    }
    // Only a decision that differs from the last applied one is applied. Equal results on later
    // ticks go straight to the quota step.
    if (!lastAppliedDecision || !(*lastAppliedDecision == result)) {
        std::optional<AutomationProfile> profile;
        // An ID that matches no profile yields nullopt, which is still passed to the coordinator.
        if (const auto* found = currentConfiguration.profile(result.profileID)) {
            profile = *found;
        }
        // A write by the coordinator to lastApplied during applyAutomationProfile moves the
        // counter. This pass then leaves that write in place instead of recording its own result.
        const auto writes = lastAppliedWrites;
        const bool accepted =
            coordinator->applyAutomationProfile(profile, result.control == AutomationControl::enable);
        if (!coordinator) {
            return;
        }
        if (!accepted) {
            const auto& error = coordinator->rulePublicationError();
            // lastAppliedDecision is not set here, so a later tick tries the same decision again.
            setStatus(error ? *error : L10n::text("Профиль пока не применён"));
            return;
        }
        // Records the automatically chosen profile as active. The nested commit clears
        // lastAppliedDecision without moving the counter, so the next lines still record this
        // result.
        if (profile && currentConfiguration.automaticSelection && currentConfiguration.activeProfileID != profile->id) {
            // One commit; its own evaluation returns at once because this pass is running.
            auto copy = currentConfiguration;
            copy.activeProfileID = profile->id;
            setConfiguration(std::move(copy));
        }
        if (writes == lastAppliedWrites) {
            lastAppliedDecision = result;
        }
        setSelectedProfile(std::move(profile));
    }
    // Reached on every pass that does not return early above, whether or not a decision was newly
    // applied.
    quotaStep(now, result.control);
}

// Acts only while the coordinator has an automation pause in force. It clears the pause, marks the
// blocked identifiers as unpublished, and publishes the rules.
void AutomationController::liftAutomationPause() {
    if (coordinator && coordinator->automationPausesAllTraffic()) {
        coordinator->setAutomationPausesAllTraffic(false);
        coordinator->setHasPublishedBlockedIdentifiers(false);
        coordinator->publishRules();
    }
}

} // namespace halvern
