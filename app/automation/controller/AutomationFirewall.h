#pragma once

#include "app/automation/configuration/AutomationConfiguration.h"
#include "app/catalogue/MonitoredApplication.h"

#include <optional>
#include <string>
#include <vector>

namespace halvern {

// What automation uses of the firewall coordinator, which implements it and owns the automation
// controller: automation depends on this, never on the coordinator's library. GUI thread.
class AutomationFirewall {
public:
    // Where the switch of traffic control is stored.
    static constexpr const char* filterEnabledKey = "halvern.filterEnabled";

    virtual bool isNetworkControlSetupStarted() const = 0;
    // The text of the last failed publication or refused change, if any.
    virtual const std::optional<std::string>& rulePublicationError() const = 0;
    // Stores the profile's rules (none: only traffic control changes) and turns control on or off; false,
    // changing nothing, when that cannot be done now.
    virtual bool applyAutomationProfile(const std::optional<AutomationProfile>& profile, bool enable) = 0;
    virtual bool automationPausesAllTraffic() const = 0;
    virtual void setAutomationPausesAllTraffic(bool paused) = 0;
    // False makes the next publishRules send even an unchanged list.
    virtual void setHasPublishedBlockedIdentifiers(bool published) = 0;
    virtual void publishRules() = 0;
    // The switch of traffic control, as the user's hand would turn it.
    virtual void setTrafficControl(bool on) = 0;
    // Whether traffic control is on, and whether turning it on still waits for the traffic session to begin.
    virtual bool filterEnabled() const = 0;
    virtual bool isStartingTrafficControl() const = 0;
    // The rows with their decisions, and the decision of applications without a row.
    virtual const std::vector<MonitoredApplication>& applications() const = 0;
    // The rows offered where the user picks applications (a profile's rules): every row but those of
    // another platform's applications that were neither found here, seen in traffic nor decided by the user.
    virtual std::vector<MonitoredApplication> offeredApplications() const = 0;
    virtual bool newApplicationsAllowed() const = 0;

protected:
    ~AutomationFirewall() = default;
};

} // namespace halvern
