/*
 * Computes the setup card's look from the setup flags and the filter's state, and the primary
 * button's action from the same two approval tests. of() returns with every flag false while the
 * card is hidden, then derives approval, progress and Not Now in turn.
 */
#include "app/shell/panel-content/SetupCardState.h"

namespace halvern {

using Kind = NetworkFilterService::State::Kind;

SetupCardState SetupCardState::of(bool setupStarted, bool promptDismissed, Kind filter,
                                  const std::function<bool()>& helperRequiresApproval,
                                  const std::function<launch::InstallationParts()>& partsAwaitingApproval) {
    SetupCardState state;
    // Before setup, the card follows the dismissal; once setup has started, it stays until the
    // filter is active.
    state.shows = setupStarted ? filter != Kind::active : !promptDismissed;
    if (!state.shows) {
        return state;
    }
    // The same two conditions in the same order as setupAction, each read once.
    const bool filterWaits = filter == Kind::awaitingUserApproval;
    // The helper callback is skipped when the filter already waits or when it is empty; an empty
    // callback counts as no approval needed.
    const bool helperWaits = !filterWaits && helperRequiresApproval && helperRequiresApproval();
    state.needsApproval = filterWaits || helperWaits;
    if (state.needsApproval) {
        if (partsAwaitingApproval) {
            state.awaitingApproval = partsAwaitingApproval();
        }
        // A waiting helper is always named, even when the reported parts leave it out.
        state.awaitingApproval.trafficHelper = state.awaitingApproval.trafficHelper || helperWaits;
    }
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
