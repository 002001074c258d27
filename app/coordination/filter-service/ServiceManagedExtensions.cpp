#include "app/coordination/filter-service/ServiceManagedExtensions.h"

namespace halvern {
namespace {

std::string unitOf(const netfilter::SystemExtensionRequest& request) {
    return request.identifier() + ".service";
}

// Tells the request's delegate, on the request's queue, when it is still there.
void tell(const std::shared_ptr<netfilter::SystemExtensionRequest>& request,
          std::function<void(netfilter::SystemExtensionRequestDelegate&)> event) {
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
        if (const auto error = netfilter::checkInstalledExtension(self->folder, request->identifier())) {
            tell(request, [request, error = *error](auto& delegate) { delegate.didFailWithError(*request, error); });
            return;
        }
        std::string ignored;
        const auto unit = unitOf(*request);
        if (const auto state = self->units.state(unit, ignored);
            state && !launch::shortfallOf(unit, *state, launch::installationUnitFolder())) {
            tell(request, [request](auto& delegate) {
                delegate.didFinishWithResult(*request, netfilter::SystemExtensionRequestResult::completed);
            });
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
                        self->units.whenSetUp([self, request] { self->putIntoService(request, true); });
                        return;
                    case Kind::refused:
                    case Kind::noApprovalDialog:
                    case Kind::failed:
                        tell(request, [request, error = outcome.error](auto& delegate) {
                            delegate.didFailWithError(*request, {error});
                        });
                        return;
                    }
                });
}

} // namespace halvern
