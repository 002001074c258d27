#pragma once

#include "app/automation/configuration/AutomationConfiguration.h"
#include "app/automation/controller/AutomationFirewall.h"
#include "app/automation/controller/NetworkPathMonitor.h"
#include "app/automation/controller/WiFiNetworkReader.h"
#include "app/automation/decision/AutomationDecision.h"
#include "platform/defaults/Defaults.h"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

class QTimer;

namespace halvern {

namespace app {
class Settings;
}

// What the controller asks of the traffic bridge helper's client. Either may be empty: then no network
// identifier is kept and no usage is counted.
struct AutomationHelperClient {
    // Keeps the saved network in use for rule publications; true when it changed (or its stamp is at
    // least 20 seconds old).
    std::function<bool(const std::optional<Uuid>& networkID, double now)> updateCurrentNetworkID;
    // The bytes since `start` (on the saved network when one is given); completes exactly once, on any
    // thread, with nothing on any failure.
    std::function<void(double start, const std::optional<Uuid>& networkID,
                       std::function<void(std::optional<std::int64_t>)> completion)>
        requestQuotaUsage;
};

// What a controller watches the machine through. Without a monitor or a reader it sees no path change and
// reads no Wi-Fi network.
struct AutomationPlatform {
    // A new path monitor for each start.
    std::function<std::unique_ptr<NetworkPathMonitor>()> pathMonitors;
    std::shared_ptr<WiFiNetworkReader> wiFiReader;
    AutomationHelperClient helper;
};

// The run-time owner of the automation configuration: it checks and stores every change, watches the
// network, and every 2 seconds (and on every network change, stored change and accepted usage reply)
// decides which profile governs and applies that to the firewall coordinator, then tracks the governing
// profile's quota. All of it lives on the GUI thread.
class AutomationController : public QObject {
    Q_OBJECT
public:
    // The key under which a stored document that could not be read is kept before the first store
    // replaces it.
    static constexpr const char* unreadableConfigurationKey = "halvern.automation.v1.unreadable";

    // Reads the stored configuration from `settings`; nothing runs until start(). The firewall owns the
    // controller, so it outlives it.
    AutomationController(AutomationFirewall& firewall, app::Settings& settings, AutomationPlatform platform = {},
                         QObject* parent = nullptr);
    ~AutomationController() override;

    // The calendar that schedules and quota cycles are read in; nothing (the default) follows the user's.
    void setCalendar(std::optional<Calendar> calendar) { fixedCalendar = std::move(calendar); }

    // ---- Published state ----
    const AutomationConfiguration& configuration() const { return currentConfiguration; }
    // Runs the commit: afterwards configuration() holds `configuration` (stored and evaluated) or the
    // previous value again (with configurationError() set).
    void setConfiguration(AutomationConfiguration configuration);
    const std::optional<std::string>& configurationError() const { return lastConfigurationError; }
    const std::string& status() const { return currentStatus; }
    // The profile handed to the coordinator by the last successful application.
    const std::optional<AutomationProfile>& selectedProfile() const { return currentSelectedProfile; }
    const std::optional<std::int64_t>& quotaUsed() const { return currentQuotaUsed; }
    AutomationQuotaState quotaState() const { return currentQuotaState; }
    const AutomationNetworkState& network() const { return currentNetwork; }
    const std::optional<std::string>& currentWiFiName() const { return currentWiFiNameRead; }
    bool isRestoringConfiguration() const { return restoringConfiguration; }

    AutomationFirewall* firewall() const { return coordinator; }
    WiFiNetworkReader* wiFiReader() const { return platform.wiFiReader.get(); }

    // The decision last applied to the coordinator; nothing makes the next pass apply its decision. The
    // coordinator clears it when a publication fails.
    const std::optional<AutomationDecision>& lastApplied() const { return lastAppliedDecision; }
    void setLastApplied(std::optional<AutomationDecision> decision) {
        lastAppliedDecision = std::move(decision);
        ++lastAppliedWrites;
    }

    // ---- Running ----
    void start();
    void stop();
    bool isStarted() const { return started; }
    // One evaluation pass at `now` (seconds since 1970); also before start and after stop.
    void evaluate(double now);

    // ---- Editing operations: each changes a copy of the configuration and assigns it once ----
    void enableWiFiRecognition();
    std::optional<Uuid> saveCurrentWiFiNetwork(const std::optional<Uuid>& profileID);
    void updateSavedNetwork(const Uuid& savedNetworkID, const std::optional<Uuid>& profileID);
    void setSavedNetworkControl(const Uuid& savedNetworkID, bool enabled);
    // Forgets a saved network and every quota bound to it.
    void removeSavedNetwork(const Uuid& savedNetworkID);
    void forgetSavedNetwork(const Uuid& savedNetworkID) { removeSavedNetwork(savedNetworkID); }
    void pauseForManualControl();
    // True when the commit kept the change.
    bool resume();
    // True when the profile exists and the commit kept the selection.
    bool selectProfile(const Uuid& profileID);
    bool selectProfile(const AutomationProfile& profile) { return selectProfile(profile.id); }
    std::optional<Uuid> saveProfile(std::string_view name);
    void updateProfileRules(const Uuid& profileID);
    void updateProfileFromCurrentRules(const Uuid& profileID) { updateProfileRules(profileID); }
    void recordAccessChange(const std::string& identifier, bool allowed);
    void deleteProfile(const Uuid& profileID);
    void setNetworkBinding(AutomationNetworkKind kind, const std::optional<Uuid>& profileID);
    void moveSchedule(const Uuid& scheduleID, std::int64_t offset);
    // The name the coordinator's application with this identifier is shown under in the interface
    // language, else the identifier.
    std::string applicationName(const std::string& identifier) const;

Q_SIGNALS:
    void configurationChanged();
    void configurationErrorChanged();
    void statusChanged();
    void selectedProfileChanged();
    void quotaUsedChanged();
    void quotaStateChanged();
    void networkChanged();
    void currentWiFiNameChanged();

private:
    struct UsageKey {
        AutomationQuotaCycle cycle = AutomationQuotaCycle::day;
        double start = 0;
        std::optional<Uuid> networkID;
        friend bool operator==(const UsageKey&, const UsageKey&) = default;
    };

    Calendar calendar() const;
    // Assigns and commits; whether the commit kept the change. The evaluation that follows a kept change
    // may itself change the configuration (automatic selection records the profile it applied), so a kept
    // change is not told by comparing the configuration afterwards.
    bool assign(AutomationConfiguration configuration);
    bool commitConfiguration(const AutomationConfiguration& previous);
    void rollBack(const AutomationConfiguration& previous, const char* phrase);
    void storeDocument(const std::string& document);
    void refreshNetworkState(double now);
    void quotaStep(double now, AutomationControl control);
    void stopQuotaTracking();
    void handleUsageReply(const Uuid& requestID, const UsageKey& key, std::optional<std::int64_t> bytes);
    void liftAutomationPause();
    void republishForNetworkChange(const std::optional<Uuid>& networkID, double now);
    // The first 4,095 applications' decisions, without identifiers that cannot be rule keys.
    std::map<std::string, bool> capturedRules() const;

    void setStatus(std::string status);
    void setSelectedProfile(std::optional<AutomationProfile> profile);
    void setQuotaUsed(std::optional<std::int64_t> used);
    void setQuotaState(AutomationQuotaState state);
    void setNetwork(AutomationNetworkState network);
    void setCurrentWiFiName(std::optional<std::string> name);
    void setConfigurationError(std::optional<std::string> error);

    // All below: GUI thread.
    AutomationConfiguration currentConfiguration;
    std::optional<std::string> lastConfigurationError;
    std::string currentStatus;
    std::optional<AutomationProfile> currentSelectedProfile;
    std::optional<std::int64_t> currentQuotaUsed;
    AutomationQuotaState currentQuotaState = AutomationQuotaState::none;
    AutomationNetworkState currentNetwork;
    std::optional<std::string> currentWiFiNameRead;
    bool restoringConfiguration = false;
    // The configuration passed the commit (or was read valid), so a pass need not validate it again.
    bool configurationKnownValid = true;

    AutomationFirewall* const coordinator;
    app::Settings& store;
    const AutomationPlatform platform;
    std::optional<Calendar> fixedCalendar;
    std::unique_ptr<NetworkPathMonitor> pathMonitor;
    QTimer* timer = nullptr;
    bool started = false;
    Uuid lifecycle;
    bool evaluating = false;
    std::optional<AutomationDecision> lastAppliedDecision;
    // Counts the coordinator's writes of lastApplied, so that a publication that fails while a profile is
    // being applied is not hidden by the pass recording that profile as applied afterwards.
    std::uint64_t lastAppliedWrites = 0;
    std::optional<UsageKey> usageKey;
    bool usageUnavailable = false;
    std::optional<Uuid> requestKey;
    double lastUsageRequest = -std::numeric_limits<double>::infinity();
    // The stored value that could not be read at creation, kept under unreadableConfigurationKey before
    // the first store replaces it.
    std::optional<defaults::Value> unreadableDocument;
};

} // namespace halvern
