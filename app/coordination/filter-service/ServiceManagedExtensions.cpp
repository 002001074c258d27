/*
 * Carries out an extension activation request on an installed system by putting the installation's
 * service units into service rather than installing anything. On the request's own queue,
 * submitRequest drops a request whose delegate is gone and checks the extension's executable in
 * `folder`. It then calls putIntoService, which asks ServiceUnits to set up only if approval is
 * already granted and turns each outcome into delegate events. Every event goes through tell, on
 * the request's queue.
 */
#include "app/coordination/filter-service/ServiceManagedExtensions.h"

#include "app/localization/L10n.h"

namespace halvern {
namespace {

// What failed and what to do about it, in the interface language; systemd's own words as they are.
std::string failureText(const launch::UnitsOutcome& outcome, const launch::ServiceUnits& units) {
    using Kind = launch::UnitsOutcome::Kind;
    // Refusal and a missing authentication agent get complete sentences saying what to do; every
    // other kind falls through to a systemctl status hint.
    switch (outcome.kind) {
    case Kind::refused:
        return L10n::text("The administrator’s approval was not given.") + " " +
               L10n::text("Choose Try Again to ask for it again.");
    case Kind::noApprovalDialog:
        return L10n::text("No approval dialog could be shown: no polkit authentication agent is running in this "
                          "session. To approve, run this command as an administrator, then choose Approve… or Try "
                          "Again:") +
               " " + units.administratorCommand();
    default:
        break;
    }
    std::string named;
    // Example: with missing units a and b, `named` is " a b" and the text ends "systemctl status a
    // b". When no unit is reported, every installation unit is listed instead, so the command
    // always names units.
    for (const auto& shortfall : outcome.missing) {
        named += " " + shortfall.unit;
    }
    if (named.empty()) {
        for (const auto& unit : launch::installationUnits()) {
            named += " " + unit;
        }
    }
    return L10n::text("{0}. An administrator can see why with: systemctl status{1}", {outcome.error, named});
}

// Tells the request's delegate, on the request's queue, when it is still there.
void tell(const std::shared_ptr<netfilter::SystemExtensionRequest>& request,
          std::function<void(netfilter::SystemExtensionRequestDelegate&)> event) {
    // The delegate is looked up when the event runs, not when it is queued, so a delegate dropped
    // in between hears nothing.
    request->queue().async([request, event = std::move(event)] {
        if (const auto delegate = request->delegate()) {
            event(*delegate);
        }
    });
}

} // namespace

void ServiceManagedExtensions::submitRequest(std::shared_ptr<netfilter::SystemExtensionRequest> request) {
    request->queue().async([self = shared_from_this(), request] {
        if (!request->delegate()) {
            return;
        }
        // A failed check ends the request with that error, and nothing is set up.
        if (const auto error = netfilter::checkInstalledExtension(self->folder, request->identifier())) {
            tell(request, [request, error = *error](auto& delegate) { delegate.didFailWithError(*request, error); });
            return;
        }
        self->putIntoService(request, false);
    });
}

void ServiceManagedExtensions::putIntoService(std::shared_ptr<netfilter::SystemExtensionRequest> request,
                                              bool approvalAnnounced) {
    // The extension's unit is one of the installation's: it is put into service with the others, never alone.
    units.setUp(launch::Approval::ifGranted,
                [self = shared_from_this(), request, approvalAnnounced](launch::UnitsOutcome outcome) {
                    using Kind = launch::UnitsOutcome::Kind;
                    // done completes the request. needsApproval announces approval at most once,
                    // guarded by approvalAnnounced, and retries after whenSetUp, repeating until
                    // set-up reports done or a failure. refused, noApprovalDialog and failed end
                    // the request with failureText.
                    switch (outcome.kind) {
                    case Kind::done:
                        tell(request, [request](auto& delegate) {
                            delegate.didFinishWithResult(*request, netfilter::SystemExtensionRequestResult::completed);
                        });
                        return;
                    case Kind::needsApproval:
                        if (!approvalAnnounced) {
                            tell(request, [request](auto& delegate) { delegate.requestNeedsUserApproval(*request); });
                        }
                        // Capturing `self` keeps this manager alive until the awaited set-up has
                        // run.
                        self->units.whenSetUp([self, request] { self->putIntoService(request, true); });
                        return;
                    case Kind::refused:
                    case Kind::noApprovalDialog:
                    case Kind::failed:
                        tell(request, [request, error = failureText(outcome, self->units)](auto& delegate) {
                            delegate.didFailWithError(*request, {error});
                        });
                        return;
                    }
                });
}

} // namespace halvern
