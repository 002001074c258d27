#pragma once

#include "app/automation/configuration/AutomationConfiguration.h"
#include "app/automation/decision/Calendar.h"

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace halvern {

// A snapshot of the current network as the automation controller keeps it.
struct AutomationNetworkState {
    // The path is usable.
    bool online = false;
    // Metered connection or hotspot.
    bool expensive = false;
    // Low Data Mode.
    bool constrained = false;
    bool wifi = false;
    bool ethernet = false;
    // The saved network recognised as the current Wi-Fi network, when recognition is on.
    std::optional<Uuid> savedNetworkID;

    auto fields() const { return std::tie(online, expensive, constrained, wifi, ethernet, savedNetworkID); }
    friend bool operator==(const AutomationNetworkState& a, const AutomationNetworkState& b) {
        return sameFields(a, b);
    }
};

enum class AutomationControl { enable, disable, unchanged };
std::string_view toText(AutomationControl control);

// Which profile governs and what to do with traffic control, with the reason in the interface language.
// The reason takes part in equality: the same choice explained in another language is another decision.
struct AutomationDecision {
    // Present exactly when control is enable.
    std::optional<Uuid> profileID;
    AutomationControl control = AutomationControl::unchanged;
    std::string reason;

    auto fields() const { return std::tie(profileID, control, reason); }
    friend bool operator==(const AutomationDecision& a, const AutomationDecision& b) { return sameFields(a, b); }
};

// The governing profile for the configuration, the moment, the network and the calendar. Pure: reads no
// clock, network or setting of its own (the phrase lookup's language aside), and never fails.
AutomationDecision decision(const AutomationConfiguration& configuration, double moment,
                            const AutomationNetworkState& network, const Calendar& calendar);

// The same for a configuration the caller knows to be valid (the automation controller's, which passed its
// commit), without validating it again: the whole check is linear in the rules of every profile.
AutomationDecision decisionForValidConfiguration(const AutomationConfiguration& configuration, double moment,
                                                 const AutomationNetworkState& network, const Calendar& calendar);

// Whether the schedule's window holds the moment; a window over midnight belongs to the day it starts.
bool matches(const AutomationSchedule& schedule, double moment, const Calendar& calendar);

// The start of the cycle that contains the moment: its day, its week from the calendar's first weekday,
// or its month; the start of the moment's day when the calendar cannot give the interval.
double start(AutomationQuotaCycle cycle, double moment, const Calendar& calendar);

// The kind's display title in the interface language.
std::string title(AutomationNetworkKind kind);

} // namespace halvern
