#pragma once

#include "app/automation/configuration/AutomationConfiguration.h"
#include "app/automation/controller/AutomationController.h"

#include <utility>
#include <vector>

// How the automation editor's controls write. The editor keeps no copy of the configuration: a
// control reads the controller's configuration when it is drawn and writes by replacing the whole
// value, in one of three ways:
//   - validated update: one field of the profile or schedule with a given identifier, dropped
//     silently when the element is gone or the result would not be valid;
//   - direct assignment: the change is assigned as it is; the controller's commit restores the
//     previous configuration and reports why when it is not valid;
//   - a controller operation.
// GUI thread, like the controller.
namespace halvern {

namespace automation_editing {

template <typename Element>
std::vector<Element>& elements(AutomationConfiguration& configuration);
template <>
inline std::vector<AutomationProfile>& elements(AutomationConfiguration& configuration) {
    return configuration.profiles;
}
template <>
inline std::vector<AutomationSchedule>& elements(AutomationConfiguration& configuration) {
    return configuration.schedules;
}

// The first element with the identifier, or null.
template <typename Element>
const Element* find(const AutomationConfiguration& configuration, const Uuid& identifier) {
    auto& list = elements<Element>(const_cast<AutomationConfiguration&>(configuration));
    for (const auto& element : list) {
        if (element.id == identifier) {
            return &element;
        }
    }
    return nullptr;
}

// Writes `change` into a copy of the element with the identifier and assigns the copy only when it is
// valid. True when the controller kept it.
template <typename Element, typename Change>
bool validatedUpdate(AutomationController& controller, const Uuid& identifier, Change&& change) {
    auto configuration = controller.configuration();
    auto& list = elements<Element>(configuration);
    for (auto& element : list) {
        if (element.id == identifier) {
            std::forward<Change>(change)(element);
            if (!configuration.isValid()) {
                return false;
            }
            controller.setConfiguration(std::move(configuration));
            return !controller.configurationError().has_value();
        }
    }
    return false;
}

} // namespace automation_editing

// A two-way binding to one field of the profile (or schedule) with a given identifier: it holds no
// configuration data, each read and write goes to the controller at that moment.
template <typename Element, typename Value>
class AutomationFieldBinding {
public:
    AutomationFieldBinding(AutomationController& controller, Uuid identifier, Value Element::*field, Value fallback)
        : controller(&controller), identifier(identifier), field(field), fallback(std::move(fallback)) {}

    // The field of the element, or the fallback when no element has the identifier.
    Value read() const {
        const auto* element = automation_editing::find<Element>(controller->configuration(), identifier);
        return element != nullptr ? element->*field : fallback;
    }

    // Validated update; true when the controller kept the change.
    bool write(Value value) const {
        return automation_editing::validatedUpdate<Element>(
            *controller, identifier, [this, &value](Element& element) { element.*field = std::move(value); });
    }

private:
    AutomationController* controller;
    Uuid identifier;
    Value Element::*field;
    Value fallback;
};

template <typename Value>
using ProfileBinding = AutomationFieldBinding<AutomationProfile, Value>;
template <typename Value>
using ScheduleBinding = AutomationFieldBinding<AutomationSchedule, Value>;

// `AutomationSettingsView.profileBinding` and `scheduleBinding`.
template <typename Value>
ProfileBinding<Value> profileBinding(AutomationController& controller, const Uuid& identifier,
                                     Value AutomationProfile::*field, Value fallback) {
    return ProfileBinding<Value>(controller, identifier, field, std::move(fallback));
}
template <typename Value>
ScheduleBinding<Value> scheduleBinding(AutomationController& controller, const Uuid& identifier,
                                       Value AutomationSchedule::*field, Value fallback) {
    return ScheduleBinding<Value>(controller, identifier, field, std::move(fallback));
}

// The writes of the editor's controls that are not a single field, as the editor performs them.
namespace automation_editing {

// The quota written when the quota switch is turned on.
AutomationQuota defaultQuota();

// The new-application switch: on unless the stored field is false; a write stores a present Bool.
bool allowsNewApplications(const AutomationController& controller, const Uuid& profileID);
bool setAllowsNewApplications(AutomationController& controller, const Uuid& profileID, bool allowed);

// A rule checkbox: whether the stored rule allows; off when the profile or the rule is gone, and a
// write then adds nothing. A present rule is set by direct assignment.
bool ruleAllows(const AutomationController& controller, const Uuid& profileID, const std::string& key);
void setRule(AutomationController& controller, const Uuid& profileID, const std::string& key, bool allowed);

// The quota switch (on writes the default quota, off removes it) and the quota's fields (written
// only while the profile has a quota).
bool setQuotaEnabled(AutomationController& controller, const Uuid& profileID, bool enabled);
bool setQuotaBytes(AutomationController& controller, const Uuid& profileID, std::int64_t bytes);
bool setQuotaCycle(AutomationController& controller, const Uuid& profileID, AutomationQuotaCycle cycle);
bool setQuotaNetwork(AutomationController& controller, const Uuid& profileID, const std::optional<Uuid>& networkID);

// Direct assignments of the network group.
void setAutomaticSelection(AutomationController& controller, bool on);
void setDisableOnUnassignedNetwork(AutomationController& controller, bool on);
// On asks the controller to enable recognition (and the permission); off stores false.
void setRemembersWiFi(AutomationController& controller, bool on);
// The saved network's control switch: on when the field is absent or true, or the network is gone.
bool savedNetworkControl(const AutomationController& controller, const Uuid& networkID);
std::optional<Uuid> savedNetworkProfile(const AutomationController& controller, const Uuid& networkID);
std::optional<Uuid> networkBinding(const AutomationController& controller, AutomationNetworkKind kind);

// Schedules. Minutes and weekdays by validated update; a start equal to the end (or the reverse) and a
// set of weekdays that would become empty are not written.
bool setScheduleStart(AutomationController& controller, const Uuid& scheduleID, std::int64_t minute);
bool setScheduleEnd(AutomationController& controller, const Uuid& scheduleID, std::int64_t minute);
bool setScheduleWeekday(AutomationController& controller, const Uuid& scheduleID, std::int64_t weekday, bool on);
// Appends a schedule for the selected profile, else the first one; nothing without profiles.
// Direct assignment.
void addSchedule(AutomationController& controller, const std::optional<Uuid>& selectedID);
bool canAddSchedule(const AutomationConfiguration& configuration);
void deleteSchedule(AutomationController& controller, const Uuid& scheduleID);

// Whether "Save current rules" may run with the name as typed.
bool canCreateProfile(const AutomationConfiguration& configuration, const std::string& name);

} // namespace automation_editing

} // namespace halvern
