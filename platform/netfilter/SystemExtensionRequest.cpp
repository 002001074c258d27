/*
 * Activates system extensions by checking the extension's executable on disk. A request holds its
 * identifier, its delegate queue and a weakly held delegate. submitRequest queues the check on
 * that queue and reports the outcome to the delegate if it still exists when the check runs.
 * Success is always reported as completed; there is no approval or replacement step.
 */
#include "platform/netfilter/SystemExtensionRequest.h"

#include "platform/codesign/Requirement.h"
#include "platform/codesign/StaticCode.h"
#include "foundation/ProductIdentifiers.h"

#include <system_error>

namespace halvern::netfilter {

std::shared_ptr<SystemExtensionRequest> SystemExtensionRequest::activationRequest(std::string identifier,
                                                                                  dispatch::Queue queue) {
    return std::make_shared<SystemExtensionRequest>(std::move(identifier), std::move(queue));
}

void SystemExtensionRequest::setDelegate(std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
    std::lock_guard guard(lock);
    requestDelegate = std::move(delegate);
}

std::shared_ptr<SystemExtensionRequestDelegate> SystemExtensionRequest::delegate() const {
    std::lock_guard guard(lock);
    // Returns a strong reference, so the delegate stays alive through a callback.
    return requestDelegate.lock();
}

std::shared_ptr<SystemExtensionManager> SystemExtensionManager::shared() {
    static const auto manager = [] {
        std::error_code error;
        // Reads the running program's path through /proc. If that fails, the folder is empty and
        // the extension's path is the bare identifier.
        const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
        return std::make_shared<InstalledSystemExtensions>(error ? std::filesystem::path() : program.parent_path());
    }();
    return manager;
}

std::optional<SystemExtensionError> checkInstalledExtension(const std::filesystem::path& folder,
                                                            const std::string& identifier) {
    // Any failure to open the code reports the extension as not installed.
    const auto code = codesign::StaticCode::createWithPath(folder / identifier);
    if (!code) {
        return SystemExtensionError{"The system extension " + identifier + " is not installed."};
    }
    const auto requirement = codesign::Requirement::createWithString(
        "anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(identifiers::team) +
        "\" and identifier \"" + identifier + "\"");
    // A requirement that cannot be built and a failed validity check both report the extension as
    // not validly signed.
    if (!requirement ||
        code->checkValidity(codesign::ValidityFlags::none, &*requirement) != codesign::Status::success) {
        return SystemExtensionError{"The system extension " + identifier + " is not validly signed."};
    }
    return std::nullopt;
}

void InstalledSystemExtensions::submitRequest(std::shared_ptr<SystemExtensionRequest> request) {
    // The request and the folder are captured by value, which keeps both alive until the check
    // runs after submitRequest returns.
    request->queue().async([request, folder = folder] {
        const auto delegate = request->delegate();
        if (!delegate) {
            return;
        }
        if (const auto error = checkInstalledExtension(folder, request->identifier())) {
            delegate->didFailWithError(*request, *error);
            return;
        }
        delegate->didFinishWithResult(*request, SystemExtensionRequestResult::completed);
    });
}

} // namespace halvern::netfilter
