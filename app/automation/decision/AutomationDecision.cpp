/*
 * Turns an automation configuration, a moment and a network state into a decision: an optional
 * profile, whether control is enabled, disabled or left unchanged, and a localized reason. The
 * rules are tried in a fixed order. An invalid or manually paused configuration leaves control
 * unchanged, and with automatic selection off the active profile decides. Otherwise any enabled
 * schedule takes over completely. Without one, a matching saved network is tried, then the network
 * kinds, then the option that disables control on unassigned networks, and finally the active
 * profile again. Schedule matching and the start of a quota cycle are also worked out here against
 * the given calendar.
 */
#include "app/automation/decision/AutomationDecision.h"

#include "app/localization/L10n.h"

namespace halvern {

std::string_view toText(AutomationControl control) {
    switch (control) {
    case AutomationControl::enable:
        return "enable";
    case AutomationControl::disable:
        return "disable";
    case AutomationControl::unchanged:
        return "unchanged";
    }
    // Reached only for a value outside the listed enumerators, since the switch has no default.
    return "unchanged";
}

std::string title(AutomationNetworkKind kind) {
    switch (kind) {
    case AutomationNetworkKind::constrained:
        return L10n::text("Режим экономии данных");
    case AutomationNetworkKind::metered:
        return L10n::text("Платное соединение / хотспот");
    case AutomationNetworkKind::wifi:
        return L10n::text("Wi-Fi");
    case AutomationNetworkKind::ethernet:
        return L10n::text("Ethernet");
    }
    return {};
}

namespace {

// The moment is placed in the calendar once per decision, not once per schedule.
bool matchesAt(const AutomationSchedule& schedule, const std::optional<Calendar::Components>& components) {
    // Rejects a schedule whose first or last listed weekday lies outside 1 to 7, as well as a
    // disabled one or one with no days.
    if (!schedule.enabled || schedule.weekdays.empty() || *schedule.weekdays.begin() < 1 ||
        *schedule.weekdays.rbegin() > 7) {
        return false;
    }
    const auto start = schedule.startMinute;
    const auto end = schedule.endMinute;
    // Equal start and end minutes are rejected, so a window always covers a part of a day and
    // never zero minutes.
    if (start < 0 || start > lastMinuteOfDay || end < 0 || end > lastMinuteOfDay || start == end) {
        return false;
    }
    if (!components) {
        return false;
    }
    // Minutes since local midnight, for example 08:30 gives 510.
    const std::int64_t minute = components->hour * 60 + components->minute;
    const std::int64_t weekday = components->weekday;
    if (start < end) {
        // The window is half-open: 480 to 1020 matches from 08:00 up to 16:59.
        return start <= minute && minute < end && schedule.weekdays.contains(weekday);
    }
    // Over midnight: the early hours belong to the window that started the day before.
    if (minute >= start) {
        return schedule.weekdays.contains(weekday);
    }
    if (minute < end) {
        // With a window from 1320 to 360 (22:00 to 06:00), minute 120 on weekday 3 checks weekday
        // 2, and on weekday 1 it wraps around to weekday 7.
        return schedule.weekdays.contains(weekday == 1 ? 7 : weekday - 1);
    }
    return false;
}

} // namespace

bool matches(const AutomationSchedule& schedule, double moment, const Calendar& calendar) {
    return matchesAt(schedule, calendar.components(moment));
}

double start(AutomationQuotaCycle cycle, double moment, const Calendar& calendar) {
    // Week and month starts fall back to the start of the day when the calendar cannot give them.
    std::optional<double> begin;
    switch (cycle) {
    case AutomationQuotaCycle::day:
        begin = calendar.startOfDay(moment);
        break;
    case AutomationQuotaCycle::week:
        begin = calendar.startOfWeek(moment);
        break;
    case AutomationQuotaCycle::month:
        begin = calendar.startOfMonth(moment);
        break;
    }
    if (!begin) {
        begin = calendar.startOfDay(moment);
    }
    // A moment the calendar cannot place at all starts its own cycle.
    return begin.value_or(moment);
}

namespace {

AutomationDecision manualRule(const AutomationConfiguration& configuration) {
    if (configuration.activeProfileID) {
        return {configuration.activeProfileID, AutomationControl::enable, L10n::text("Выбранный профиль")};
    }
    return {std::nullopt, AutomationControl::unchanged, L10n::text("Ручное управление")};
}

bool kindApplies(AutomationNetworkKind kind, const AutomationNetworkState& network) {
    switch (kind) {
    case AutomationNetworkKind::constrained:
        return network.constrained;
    case AutomationNetworkKind::metered:
        return network.expensive;
    case AutomationNetworkKind::wifi:
        return network.wifi;
    case AutomationNetworkKind::ethernet:
        return network.ethernet;
    }
    return false;
}

} // namespace

AutomationDecision decision(const AutomationConfiguration& configuration, double moment,
                            const AutomationNetworkState& network, const Calendar& calendar) {
    if (!configuration.isValid()) {
        return {std::nullopt, AutomationControl::unchanged, L10n::text("Автоматизация на паузе")};
    }
    return decisionForValidConfiguration(configuration, moment, network, calendar);
}

AutomationDecision decisionForValidConfiguration(const AutomationConfiguration& configuration, double moment,
                                                 const AutomationNetworkState& network, const Calendar& calendar) {
    // A manual pause wins over every other rule, including the active profile.
    if (configuration.manualPaused) {
        return {std::nullopt, AutomationControl::unchanged, L10n::text("Автоматизация на паузе")};
    }
    if (!configuration.automaticSelection) {
        return manualRule(configuration);
    }
    bool anyEnabled = false;
    // The moment is placed in the calendar only when the first enabled schedule is found, and only
    // once.
    std::optional<Calendar::Components> components;
    for (const auto& schedule : configuration.schedules) {
        if (!schedule.enabled) {
            continue;
        }
        if (!anyEnabled) {
            anyEnabled = true;
            components = calendar.components(moment);
        }
        // Schedules are tried in list order, and the first that matches decides.
        if (matchesAt(schedule, components)) {
            return {schedule.profileID, AutomationControl::enable, L10n::text("По расписанию")};
        }
    }
    if (anyEnabled) {
        // Once a schedule is enabled the network is never consulted.
        return {std::nullopt, AutomationControl::disable, L10n::text("Вне расписания")};
    }
    // Needs a connection, an identified saved network and a list of saved networks; the first
    // entry with that ID decides.
    if (network.online && network.savedNetworkID && configuration.savedNetworks) {
        for (const auto& saved : *configuration.savedNetworks) {
            if (saved.id != *network.savedNetworkID) {
                continue;
            }
            // Only an explicit false disables control; an unset value goes on to the profile
            // check.
            if (saved.controlEnabled == false) {
                return {std::nullopt, AutomationControl::disable,
                        L10n::Phrase().appendLiteral("Выключено для сети: ").appendLocalizedArgument(saved.name).text()};
            }
            if (saved.profileID) {
                return {saved.profileID, AutomationControl::enable,
                        L10n::Phrase().appendLiteral("Сохранённая сеть: ").appendLocalizedArgument(saved.name).text()};
            }
            // A matching entry with neither setting lets the network kinds decide.
            break;
        }
    }
    if (network.online) {
        // Kinds are tried in the order of allNetworkKinds, and for each applying kind the first
        // binding of that kind wins.
        for (const auto kind : allNetworkKinds) {
            if (!kindApplies(kind, network)) {
                continue;
            }
            for (const auto& binding : configuration.networks) {
                if (binding.kind == kind) {
                    return {binding.profileID, AutomationControl::enable, title(kind)};
                }
            }
        }
    }
    // An unset option counts as false here, so control falls back to the active profile.
    if (configuration.disableOnUnassignedNetwork == true) {
        return {std::nullopt, AutomationControl::disable, L10n::text("Для этой сети контроль не назначен")};
    }
    return manualRule(configuration);
}

} // namespace halvern
