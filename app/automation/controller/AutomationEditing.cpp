// The editing operations: each takes a copy of the configuration, changes it and assigns it once, so
// that every change passes the one commit (validation, storage, evaluation).
#include "app/automation/controller/AutomationController.h"

#include "app/catalogue/ApplicationDisplayName.h"
#include "app/localization/L10n.h"
#include "platform/log/Logger.h"

#include <algorithm>

namespace halvern {

namespace {

const Logger& log() {
    static const Logger logger("com.tovesmark.halvern", "automation");
    return logger;
}

// Linear search by id. Returns null when there are no saved networks or none matches. The pointer
// points into the given configuration's vector.
AutomationSavedNetwork* savedNetwork(AutomationConfiguration& configuration, const Uuid& identifier) {
    if (!configuration.savedNetworks) {
        return nullptr;
    }
    for (auto& network : *configuration.savedNetworks) {
        if (network.id == identifier) {
            return &network;
        }
    }
    return nullptr;
}

// Builds a mutable lookup on the const profile(). The configuration passed in is itself non-const.
AutomationProfile* profileIn(AutomationConfiguration& configuration, const std::optional<Uuid>& identifier) {
    return const_cast<AutomationProfile*>(std::as_const(configuration).profile(identifier));
}

} // namespace

// Rows are read in the coordinator's order and capped at maximumProfileRules. Rows skipped as
// invalid still count toward the cap, and a later duplicate identifier overwrites an earlier one.
std::map<std::string, bool> AutomationController::capturedRules() const {
    std::map<std::string, bool> rules;
    // The rows the user can pick among: not those of another platform's applications that are not here.
    const auto rows = coordinator->offeredApplications();
    const std::size_t count = std::min(rows.size(), maximumProfileRules);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& identifier = rows[i].id;
        if (!isValidRuleKey(identifier)) {
            // One odd identifier must not make every capture fail: it stays out of the profile, and that
            // application then follows the profile's default for new applications.
            log().error("An application identifier of {} bytes cannot be a profile rule and is left out of the "
                        "captured rules (it begins \"{}\")",
                        identifier.size(), identifier.substr(0, 64));
            continue;
        }
        rules.insert_or_assign(identifier, rows[i].isAllowed);
    }
    return rules;
}

// The commit comes first. Authorization is requested even if that commit rolled back.
void AutomationController::enableWiFiRecognition() {
    auto copy = currentConfiguration;
    copy.remembersWiFi = true;
    setConfiguration(std::move(copy));
    if (platform.wiFiReader) {
        platform.wiFiReader->requestWhenInUseAuthorization();
    }
}

// Returns the saved network's id only if recognition is on, the path is online Wi-Fi, a network is
// read, any given profile exists and the commit keeps the change; otherwise nullopt.
std::optional<Uuid> AutomationController::saveCurrentWiFiNetwork(const std::optional<Uuid>& profileID) {
    if (currentConfiguration.remembersWiFi != true || !currentNetwork.online || !currentNetwork.wifi || !platform.wiFiReader) {
        return std::nullopt;
    }
    const auto current = platform.wiFiReader->currentNetwork();
    if (!current) {
        return std::nullopt;
    }
    if (profileID && !currentConfiguration.profile(profileID)) {
        return std::nullopt;
    }
    auto copy = currentConfiguration;
    auto networks = copy.savedNetworks.value_or(std::vector<AutomationSavedNetwork>{});
    Uuid result;
    // A network already saved with the same fingerprint is bound to the profile and keeps its id
    // and name. Otherwise a new entry is appended unless maximumSavedNetworks is reached.
    const auto known = std::find_if(networks.begin(), networks.end(), [&](const AutomationSavedNetwork& network) {
        return network.fingerprint == current->fingerprint;
    });
    if (known != networks.end()) {
        known->profileID = profileID;
        result = known->id;
    } else {
        if (networks.size() >= maximumSavedNetworks) {
            return std::nullopt;
        }
        result = Uuid::random();
        networks.push_back({result, current->name, current->fingerprint, profileID, std::nullopt});
    }
    copy.savedNetworks = std::move(networks);
    // Checked before assign, so an invalid copy returns nullopt without a rollback or a
    // configurationError.
    if (!copy.isValid()) {
        return std::nullopt;
    }
    // Uses assign rather than setConfiguration so the caller learns whether the commit kept the
    // change.
    return assign(std::move(copy)) ? std::optional<Uuid>(result) : std::nullopt;
}

// Does nothing for an unknown saved network or a named profile that does not exist. A nullopt
// profileID unbinds the network.
void AutomationController::updateSavedNetwork(const Uuid& savedNetworkID, const std::optional<Uuid>& profileID) {
    auto copy = currentConfiguration;
    auto* network = savedNetwork(copy, savedNetworkID);
    if (!network || (profileID && !copy.profile(profileID))) {
        return;
    }
    network->profileID = profileID;
    setConfiguration(std::move(copy));
}

void AutomationController::setSavedNetworkControl(const Uuid& savedNetworkID, bool enabled) {
    auto copy = currentConfiguration;
    auto* network = savedNetwork(copy, savedNetworkID);
    if (!network) {
        return;
    }
    network->controlEnabled = enabled;
    setConfiguration(std::move(copy));
}

// Quotas bound to the removed network go too. An unknown id still commits an unchanged copy, which
// stores and re-evaluates.
void AutomationController::removeSavedNetwork(const Uuid& savedNetworkID) {
    auto copy = currentConfiguration;
    if (copy.savedNetworks) {
        std::erase_if(*copy.savedNetworks,
                      [&](const AutomationSavedNetwork& network) { return network.id == savedNetworkID; });
    }
    for (auto& profile : copy.profiles) {
        if (profile.quota && profile.quota->networkID == savedNetworkID) {
            profile.quota.reset();
        }
    }
    setConfiguration(std::move(copy));
}

// The paused configuration is committed first. Then the traffic pause is lifted, the quota state
// and selection are cleared, and lastAppliedDecision is dropped so the first decision after resume
// is applied.
void AutomationController::pauseForManualControl() {
    if (!currentConfiguration.activeProfileID && !currentConfiguration.automaticSelection) {
        return; // automation governs nothing that could be paused
    }
    auto copy = currentConfiguration;
    copy.manualPaused = true;
    setConfiguration(std::move(copy));
    liftAutomationPause();
    setQuotaState(AutomationQuotaState::none);
    setSelectedProfile(std::nullopt);
    lastAppliedDecision.reset();
}

// Commits even when manualPaused was already false.
bool AutomationController::resume() {
    auto copy = currentConfiguration;
    copy.manualPaused = false;
    return assign(std::move(copy));
}

// The profile becomes active, automatic selection is switched off and any manual pause ends, all
// in one commit.
bool AutomationController::selectProfile(const Uuid& profileID) {
    if (!currentConfiguration.profile(profileID)) {
        return false;
    }
    auto copy = currentConfiguration;
    copy.activeProfileID = profileID;
    copy.automaticSelection = false;
    copy.manualPaused = false;
    return assign(std::move(copy));
}

// The new profile captures the coordinator's current rules and its default for new applications.
// Returns nullopt without committing when the limit is reached or the profile fails isValid.
std::optional<Uuid> AutomationController::saveProfile(std::string_view name) {
    if (!coordinator || currentConfiguration.profiles.size() >= maximumProfiles) {
        return std::nullopt;
    }
    AutomationProfile profile;
    profile.id = Uuid::random();
    profile.name = trimmedProfileName(name);
    profile.allowsNewApplications = coordinator->newApplicationsAllowed();
    profile.rules = capturedRules();
    if (!profile.isValid()) {
        return std::nullopt;
    }
    auto copy = currentConfiguration;
    copy.profiles.push_back(profile);
    return assign(std::move(copy)) ? std::optional<Uuid>(profile.id) : std::nullopt;
}

void AutomationController::updateProfileRules(const Uuid& profileID) {
    if (!coordinator || !currentConfiguration.profile(profileID)) {
        return;
    }
    auto copy = currentConfiguration;
    auto* profile = profileIn(copy, profileID);
    // The existence check above means profileIn finds the same profile in the copy, so the pointer
    // is not null.
    profile->rules = capturedRules();
    profile->allowsNewApplications = coordinator->newApplicationsAllowed();
    setConfiguration(std::move(copy));
}

// Works only when the active profile exists. It writes one access decision into that profile's
// rules, replacing any earlier one for the identifier.
void AutomationController::recordAccessChange(const std::string& identifier, bool allowed) {
    if (!currentConfiguration.profile(currentConfiguration.activeProfileID)) {
        return;
    }
    auto copy = currentConfiguration;
    profileIn(copy, copy.activeProfileID)->rules.insert_or_assign(identifier, allowed);
    if (!copy.isValid()) {
        return; // a 4,096th rule or a key no rule may have: the firewall's own decision stands alone
    }
    setConfiguration(std::move(copy));
}

// Schedules and network bindings that name the profile are removed, saved networks bound to it are
// unbound, and it stops being active. An unknown id commits an unchanged copy.
void AutomationController::deleteProfile(const Uuid& profileID) {
    auto copy = currentConfiguration;
    std::erase_if(copy.profiles, [&](const AutomationProfile& profile) { return profile.id == profileID; });
    std::erase_if(copy.schedules, [&](const AutomationSchedule& schedule) { return schedule.profileID == profileID; });
    std::erase_if(copy.networks, [&](const AutomationNetworkBinding& binding) { return binding.profileID == profileID; });
    if (copy.savedNetworks) {
        for (auto& network : *copy.savedNetworks) {
            if (network.profileID == profileID) {
                network.profileID.reset();
            }
        }
    }
    if (copy.activeProfileID == profileID) {
        copy.activeProfileID.reset();
    }
    setConfiguration(std::move(copy));
}

// Keeps at most one binding per kind. A new binding is added only for an existing profile, so
// nullopt or an unknown id just clears that kind.
void AutomationController::setNetworkBinding(AutomationNetworkKind kind, const std::optional<Uuid>& profileID) {
    auto copy = currentConfiguration;
    std::erase_if(copy.networks, [&](const AutomationNetworkBinding& binding) { return binding.kind == kind; });
    if (profileID && copy.profile(profileID)) {
        copy.networks.push_back({kind, *profileID});
    }
    setConfiguration(std::move(copy));
}

// Moves a schedule by one place by swapping neighbours. For example, with three schedules, moving
// index 2 by +1 targets 3, which is out of range, so nothing is committed.
void AutomationController::moveSchedule(const Uuid& scheduleID, std::int64_t offset) {
    if (offset != 1 && offset != -1) {
        return;
    }
    auto copy = currentConfiguration;
    auto& schedules = copy.schedules;
    const auto found = std::find_if(schedules.begin(), schedules.end(),
                                    [&](const AutomationSchedule& schedule) { return schedule.id == scheduleID; });
    if (found == schedules.end()) {
        return;
    }
    const auto index = static_cast<std::int64_t>(found - schedules.begin());
    const auto target = index + offset;
    if (target < 0 || target >= static_cast<std::int64_t>(schedules.size())) {
        return;
    }
    std::swap(schedules[static_cast<std::size_t>(index)], schedules[static_cast<std::size_t>(target)]);
    setConfiguration(std::move(copy));
}

// Searches applications() rather than the offeredApplications() used for capture. The identifier
// itself is returned when no row matches or there is no coordinator.
std::string AutomationController::applicationName(const std::string& identifier) const {
    if (!coordinator) {
        return identifier;
    }
    for (const auto& row : coordinator->applications()) {
        if (row.id == identifier) {
            return ApplicationDisplayName::displayName(row.name, row.applicationPath, L10n::State::shared().language());
        }
    }
    return identifier;
}

} // namespace halvern
