#pragma once

#include "platform/dispatch/Queue.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace halvern::netfilter {

struct SystemExtensionError {
    std::string localizedDescription;
};

enum class SystemExtensionRequestResult { completed = 0, willCompleteAfterReboot = 1 };
enum class SystemExtensionReplacementAction { cancel = 0, replace = 1 };

// An installed or offered extension, as the replacement question names it.
struct SystemExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleVersion;
};

class SystemExtensionRequest;

// Told how a request goes, on the request's queue.
class SystemExtensionRequestDelegate {
public:
    virtual ~SystemExtensionRequestDelegate() = default;
    virtual SystemExtensionReplacementAction actionForReplacingExtension(
        SystemExtensionRequest& request, const SystemExtensionProperties& existing,
        const SystemExtensionProperties& extension) = 0;
    virtual void requestNeedsUserApproval(SystemExtensionRequest& request) = 0;
    virtual void didFinishWithResult(SystemExtensionRequest& request, SystemExtensionRequestResult result) = 0;
    virtual void didFailWithError(SystemExtensionRequest& request, const SystemExtensionError& error) = 0;
};

// A request to activate the system extension of an identifier.
class SystemExtensionRequest {
public:
    static std::shared_ptr<SystemExtensionRequest> activationRequest(std::string identifier, dispatch::Queue queue);

    const std::string& identifier() const { return extensionIdentifier; }
    const dispatch::Queue& queue() const { return delegateQueue; }

    // Held weakly: a delegate that is gone hears nothing.
    void setDelegate(std::weak_ptr<SystemExtensionRequestDelegate> delegate);
    std::shared_ptr<SystemExtensionRequestDelegate> delegate() const;

    SystemExtensionRequest(std::string identifier, dispatch::Queue queue)
        : extensionIdentifier(std::move(identifier)), delegateQueue(std::move(queue)) {}

private:
    const std::string extensionIdentifier;
    const dispatch::Queue delegateQueue;
    mutable std::mutex lock;
    std::weak_ptr<SystemExtensionRequestDelegate> requestDelegate; // behind lock
};

// Runs activation requests.
class SystemExtensionManager {
public:
    virtual ~SystemExtensionManager() = default;
    // The request's delegate hears the outcome on the request's queue, after this returns.
    virtual void submitRequest(std::shared_ptr<SystemExtensionRequest> request) = 0;

    // The process's manager: the extensions in the folder of the running program.
    static std::shared_ptr<SystemExtensionManager> shared();
};

// Whether the extension is the executable named by its identifier in `folder`, validly signed under the team
// as that identifier: nothing when it is, else the reason for the request's failure.
std::optional<SystemExtensionError> checkInstalledExtension(const std::filesystem::path& folder,
                                                            const std::string& identifier);

// Activation on this platform: the extension is the executable named by its identifier in a folder of
// installed programs; the request completes when that file is there and validly signed under the team as
// that identifier, and fails with the reason otherwise. Nothing needs the user's approval or a restart.
class InstalledSystemExtensions : public SystemExtensionManager {
public:
    explicit InstalledSystemExtensions(std::filesystem::path folder) : folder(std::move(folder)) {}
    void submitRequest(std::shared_ptr<SystemExtensionRequest> request) override;

private:
    const std::filesystem::path folder;
};

} // namespace halvern::netfilter
