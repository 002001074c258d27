#pragma once

#include "app/coordination/filter-service/NetworkFilterService.h"
#include "platform/launch/InstallationUnits.h"

#include <functional>

namespace halvern {

// Whether the list page shows the network-control setup card, and in which look. Its look and its
// button test the two approval conditions in the same order (the filter's state, then the helper's
// registration), so the button always does what the card says.
struct SetupCardState {
    bool shows = false;
    bool needsApproval = false;
    bool isInProgress = false;
    // "Not Now" only before setup has started: afterwards the card follows the filter alone, and the
    // button would do nothing.
    bool offersNotNow = false;
    // While an approval is needed: the parts it would put into service, so that the card names what is
    // missing; none known names Halvern alone.
    launch::InstallationParts awaitingApproval;

    // `helperRequiresApproval` is read only when the filter is not awaiting approval; `partsAwaitingApproval`
    // (what the last set-up found missing) only while an approval is needed.
    static SetupCardState of(bool setupStarted, bool promptDismissed, NetworkFilterService::State::Kind filter,
                             const std::function<bool()>& helperRequiresApproval,
                             const std::function<launch::InstallationParts()>& partsAwaitingApproval = {});

    friend bool operator==(const SetupCardState&, const SetupCardState&) = default;
};

// What the card's primary button does.
enum class SetupAction { openApprovalPage, startSetup };
SetupAction setupAction(NetworkFilterService::State::Kind filter, const std::function<bool()>& helperRequiresApproval);

} // namespace halvern
