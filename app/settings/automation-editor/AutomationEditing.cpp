/*
 * Implements the editor's control writes declared in the header. Each one reads the controller's
 * current configuration and writes in one of three ways: through a field binding whose write is a
 * validated update, by handing a changed copy of the whole configuration to setConfiguration, or
 * by calling a controller operation. Readers fall back to a fixed answer when the profile, network
 * or binding is gone, so controls can still be drawn after a deletion. Quota and schedule setters
 * first check their own rules against the stored element, and return false without writing when a
 * change would be refused or would change nothing.
 */
#include "app/settings/automation-editor/AutomationEditing.h"

#include "app/automation/configuration/ProfileName.h"

#include <algorithm>

namespace halvern::automation_editing {

namespace {

// Linear search of the optional saved-network list; null when the list is absent or has no element
// with the identifier.
const AutomationSavedNetwork* savedNetwork(const AutomationConfiguration& configuration, const Uuid& networkID) {
    if (!configuration.savedNetworks) {
        return nullptr;
    }
    for (const auto& network : *configuration.savedNetworks) {
        if (network.id == networkID) {
            return &network;
        }
    }
    return nullptr;
}

// A quota field is written only while the profile has a quota.
template <typename Change>
bool updateQuota(AutomationController& controller, const Uuid& profileID, Change change) {
    // The quota is copied whole, changed, and written back as one field, so a profile without a
    // quota never gets a partial one. The profile is looked up here for the check and again inside
    // validatedUpdate for the write.
    const auto* profile = find<AutomationProfile>(controller.configuration(), profileID);
    if (profile == nullptr || !profile->quota) {
        return false;
    }
    auto quota = *profile->quota;
    change(quota);
    return validatedUpdate<AutomationProfile>(controller, profileID,
                                              [&quota](AutomationProfile& element) { element.quota = quota; });
}

// Shared by the start and end setters; `start` picks which end is written and which end it is
// compared against. Example: with the end at 1080, setting the start to 1080 returns false and
// writes nothing, while 1079 goes on to the validated update.
bool setScheduleMinute(AutomationController& controller, const Uuid& scheduleID, std::int64_t minute, bool start) {
    const auto* schedule = find<AutomationSchedule>(controller.configuration(), scheduleID);
    if (schedule == nullptr) {
        return false;
    }
    // An interval must not end where it starts: such a choice is not written.
    if (minute == (start ? schedule->endMinute : schedule->startMinute)) {
        return false;
    }
    // The fallback 0 only serves read(); write ignores it and still returns false when the
    // schedule disappears in between.
    return scheduleBinding(controller, scheduleID, start ? &AutomationSchedule::startMinute : &AutomationSchedule::endMinute,
                           std::int64_t{0})
        .write(minute);
}

} // namespace

// One billion bytes per month, with a null network identifier.
AutomationQuota defaultQuota() { return AutomationQuota{1'000'000'000, AutomationQuotaCycle::month, std::nullopt}; }

bool allowsNewApplications(const AutomationController& controller, const Uuid& profileID) {
    const auto* profile = find<AutomationProfile>(controller.configuration(), profileID);
    // A missing profile and a stored value other than false both read as allowed; only an explicit
    // false turns the switch off.
    return profile == nullptr || profile->allowsNewApplications != false;
}

bool setAllowsNewApplications(AutomationController& controller, const Uuid& profileID, bool allowed) {
    // Writes a present optional, so after a write through this setter the stored field holds a
    // value.
    return profileBinding(controller, profileID, &AutomationProfile::allowsNewApplications, std::optional<bool>())
        .write(allowed);
}

bool ruleAllows(const AutomationController& controller, const Uuid& profileID, const std::string& key) {
    const auto* profile = find<AutomationProfile>(controller.configuration(), profileID);
    if (profile == nullptr) {
        return false;
    }
    // A missing key reads as not allowed, the same as a stored false.
    const auto rule = profile->rules.find(key);
    return rule != profile->rules.end() && rule->second;
}

void setRule(AutomationController& controller, const Uuid& profileID, const std::string& key, bool allowed) {
    // Works on a full copy so that setConfiguration replaces the configuration in one step; an
    // unknown profile leaves the loop without any write.
    auto configuration = controller.configuration();
    for (auto& profile : configuration.profiles) {
        if (profile.id != profileID) {
            continue;
        }
        // A rule removed since the list was drawn stays removed: the checkbox does not add it back.
        const auto rule = profile.rules.find(key);
        // Returning when the value is unchanged avoids a commit that would change nothing.
        if (rule == profile.rules.end() || rule->second == allowed) {
            return;
        }
        rule->second = allowed;
        // Direct assignment with no isValid check here; the controller's commit decides whether it
        // stays.
        controller.setConfiguration(std::move(configuration));
        return;
    }
}

bool setQuotaEnabled(AutomationController& controller, const Uuid& profileID, bool enabled) {
    // Switching on writes a fresh defaultQuota, so the bytes, cycle and network of a quota that
    // was removed earlier are not restored.
    return profileBinding(controller, profileID, &AutomationProfile::quota, std::optional<AutomationQuota>())
        .write(enabled ? std::optional(defaultQuota()) : std::nullopt);
}

bool setQuotaBytes(AutomationController& controller, const Uuid& profileID, std::int64_t bytes) {
    // Both bounds are inclusive: 1'000'000 and maximumQuotaBytes are accepted, while 999'999
    // returns false before the configuration is read.
    if (bytes < 1'000'000 || bytes > maximumQuotaBytes) {
        return false;
    }
    return updateQuota(controller, profileID, [bytes](AutomationQuota& quota) { quota.bytes = bytes; });
}

bool setQuotaCycle(AutomationController& controller, const Uuid& profileID, AutomationQuotaCycle cycle) {
    return updateQuota(controller, profileID, [cycle](AutomationQuota& quota) { quota.cycle = cycle; });
}

bool setQuotaNetwork(AutomationController& controller, const Uuid& profileID, const std::optional<Uuid>& networkID) {
    // The lambda captures `networkID` by reference, which holds because updateQuota calls it
    // before returning.
    return updateQuota(controller, profileID, [&networkID](AutomationQuota& quota) { quota.networkID = networkID; });
}

void setAutomaticSelection(AutomationController& controller, bool on) {
    auto configuration = controller.configuration();
    configuration.automaticSelection = on;
    controller.setConfiguration(std::move(configuration));
}

void setDisableOnUnassignedNetwork(AutomationController& controller, bool on) {
    auto configuration = controller.configuration();
    configuration.disableOnUnassignedNetwork = on;
    controller.setConfiguration(std::move(configuration));
}

void setRemembersWiFi(AutomationController& controller, bool on) {
    // Turning on goes through the controller operation instead of storing a flag, so the stored
    // value after the call is whatever that operation sets.
    if (on) {
        controller.enableWiFiRecognition();
        return;
    }
    auto configuration = controller.configuration();
    configuration.remembersWiFi = false;
    controller.setConfiguration(std::move(configuration));
}

bool savedNetworkControl(const AutomationController& controller, const Uuid& networkID) {
    const auto* network = savedNetwork(controller.configuration(), networkID);
    // A network that is gone reads as controlled, as does any stored value other than false.
    return network == nullptr || network->controlEnabled != false;
}

std::optional<Uuid> savedNetworkProfile(const AutomationController& controller, const Uuid& networkID) {
    const auto* network = savedNetwork(controller.configuration(), networkID);
    return network != nullptr ? network->profileID : std::nullopt;
}

std::optional<Uuid> networkBinding(const AutomationController& controller, AutomationNetworkKind kind) {
    // Returns the profile of the first binding of that kind; later bindings of the same kind are
    // not read.
    for (const auto& binding : controller.configuration().networks) {
        if (binding.kind == kind) {
            return binding.profileID;
        }
    }
    return std::nullopt;
}

bool setScheduleStart(AutomationController& controller, const Uuid& scheduleID, std::int64_t minute) {
    return setScheduleMinute(controller, scheduleID, minute, true);
}

bool setScheduleEnd(AutomationController& controller, const Uuid& scheduleID, std::int64_t minute) {
    return setScheduleMinute(controller, scheduleID, minute, false);
}

bool setScheduleWeekday(AutomationController& controller, const Uuid& scheduleID, std::int64_t weekday, bool on) {
    const auto* schedule = find<AutomationSchedule>(controller.configuration(), scheduleID);
    if (schedule == nullptr) {
        return false;
    }
    // Works on a copy of the set. Inserting a day that is already present, or erasing one that is
    // absent, leaves the copy equal to the stored set, and that case is not written.
    auto weekdays = schedule->weekdays;
    if (on) {
        weekdays.insert(weekday);
    } else {
        weekdays.erase(weekday);
    }
    // A schedule keeps at least one day: unchecking the last one is not written.
    if (weekdays.empty() || weekdays == schedule->weekdays) {
        return false;
    }
    return scheduleBinding(controller, scheduleID, &AutomationSchedule::weekdays, std::set<std::int64_t>()).write(weekdays);
}

bool canAddSchedule(const AutomationConfiguration& configuration) {
    // A schedule needs a profile to point at, so with no profiles nothing may be added whatever
    // the count.
    return !configuration.profiles.empty() && configuration.schedules.size() < maximumSchedules;
}

void addSchedule(AutomationController& controller, const std::optional<Uuid>& selectedID) {
    auto configuration = controller.configuration();
    std::optional<Uuid> profileID = selectedID;
    // Without a selection, the first profile in list order is used.
    if (!profileID && !configuration.profiles.empty()) {
        profileID = configuration.profiles.front().id;
    }
    if (!profileID) {
        return;
    }
    AutomationSchedule schedule;
    schedule.id = Uuid::random();
    // The new schedule starts disabled, with weekdays 2 through 6 and minutes 540 to 1080, so its
    // two ends differ as the schedule setters require.
    schedule.enabled = false;
    schedule.profileID = *profileID;
    schedule.weekdays = {2, 3, 4, 5, 6};
    schedule.startMinute = 540;
    schedule.endMinute = 1080;
    // Appended without a validity check; per the header, the controller's commit restores the
    // previous configuration when this one is not valid.
    configuration.schedules.push_back(std::move(schedule));
    controller.setConfiguration(std::move(configuration));
}

void deleteSchedule(AutomationController& controller, const Uuid& scheduleID) {
    auto configuration = controller.configuration();
    // Removes every schedule with the identifier; an unknown identifier still commits the
    // unchanged copy.
    std::erase_if(configuration.schedules, [&scheduleID](const AutomationSchedule& schedule) {
        return schedule.id == scheduleID;
    });
    controller.setConfiguration(std::move(configuration));
}

bool canCreateProfile(const AutomationConfiguration& configuration, const std::string& name) {
    // The name must keep a character after trimming, yet the character limit is checked on the
    // untrimmed name, so surrounding spaces count toward it.
    return !trimmedWhiteSpace(name).empty() && !characterCountExceeds(name, maximumProfileNameCharacters) &&
           configuration.profiles.size() < maximumProfiles;
}

} // namespace halvern::automation_editing
