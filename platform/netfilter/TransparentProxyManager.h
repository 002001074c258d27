#pragma once

#include "platform/netfilter/FilterManager.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace halvern::netfilter {

// One saved transparent-proxy configuration: an element of the JSON array file
// transparent-proxy-configurations.json in the state folder, of the same shape as the filter
// configuration. Only its description and whether it is enabled are offered; saving writes the enabled
// flag back into its element and leaves everything else of the file as it is.
class TransparentProxyManager : public std::enable_shared_from_this<TransparentProxyManager> {
public:
    using LoadCompletion =
        std::function<void(std::vector<std::shared_ptr<TransparentProxyManager>> managers,
                           std::optional<PreferencesError> error)>;

    // Loads every saved configuration, on a queue of its own, and completes there. A missing file is an
    // empty list; one that cannot be read or is not an array of objects is an error with no list.
    static void loadAllFromPreferences(LoadCompletion completion);

    const std::string& localizedDescription() const { return description; }
    bool isEnabled() const;
    void setEnabled(bool enabled);
    // Stops the proxy's tunnel. Nothing runs a tunnel on this platform.
    void stopTunnel() {}
    // Writes the enabled flag into the configuration's element of the file; an error when the file or that
    // element is gone or the file cannot be written.
    void saveToPreferences(PreferencesCompletion completion);

    TransparentProxyManager(std::size_t index, std::string description, bool enabled)
        : index(index), description(std::move(description)), enabled(enabled) {}

private:
    const std::size_t index;
    const std::string description;
    mutable std::mutex lock;
    bool enabled; // behind lock
};

} // namespace halvern::netfilter
