#pragma once

#include "app/coordination/filter-service/NetworkFilterService.h"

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

    // `helperRequiresApproval` is read only when the filter is not awaiting approval.
    static SetupCardState of(bool setupStarted, bool promptDismissed, NetworkFilterService::State::Kind filter,
                             const std::function<bool()>& helperRequiresApproval);

    friend bool operator==(const SetupCardState&, const SetupCardState&) = default;
};

// What the card's primary button does.
enum class SetupAction { openApprovalPage, startSetup };
SetupAction setupAction(NetworkFilterService::State::Kind filter, const std::function<bool()>& helperRequiresApproval);

} // namespace halvern
