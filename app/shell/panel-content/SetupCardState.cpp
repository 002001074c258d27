#include "app/shell/panel-content/SetupCardState.h"

namespace halvern {

using Kind = NetworkFilterService::State::Kind;

SetupCardState SetupCardState::of(bool setupStarted, bool promptDismissed, Kind filter,
                                  const std::function<bool()>& helperRequiresApproval) {
    SetupCardState state;
    state.shows = setupStarted ? filter != Kind::active : !promptDismissed;
    if (!state.shows) {
        return state;
    }
    state.needsApproval = setupAction(filter, helperRequiresApproval) == SetupAction::openApprovalPage;
    state.isInProgress = setupStarted && filter == Kind::activating;
    state.offersNotNow = !setupStarted && !state.needsApproval && !state.isInProgress;
    return state;
}

SetupAction setupAction(Kind filter, const std::function<bool()>& helperRequiresApproval) {
    if (filter == Kind::awaitingUserApproval || (helperRequiresApproval && helperRequiresApproval())) {
        return SetupAction::openApprovalPage;
    }
    return SetupAction::startSetup;
}

} // namespace halvern
