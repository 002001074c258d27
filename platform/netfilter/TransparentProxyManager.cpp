/*
 * Loads and saves the transparent-proxy configurations kept as one JSON array file. Loading makes
 * one manager per element, recording its index and description. Saving rereads the file and checks
 * that the element at that index still has that description. It then sets the element's enabled
 * flag and rewrites the whole array atomically. All loads and saves share one process-wide queue.
 */
#include "platform/netfilter/TransparentProxyManager.h"

#include "platform/files/AtomicFile.h"
#include "platform/files/BoundedRead.h"
#include "platform/paths/Paths.h"

#include <filesystem>

namespace halvern::netfilter {
namespace {

// A few saved configurations; anything far larger is not this file.
constexpr std::size_t largestFile = 1 << 20;

std::filesystem::path configurationsFile() {
    return paths::stateFolder() / "transparent-proxy-configurations.json";
}

// Loads and saves one at a time, so that two saves never interleave their read and write.
const dispatch::Queue& preferencesQueue() {
    static const dispatch::Queue queue("com.tovesmark.halvern.transparent-proxy-preferences");
    return queue;
}

// The saved array; nothing when it cannot be read or is not an array of objects.
std::optional<json::Value> readConfigurations() {
    // Asks for at most 1 << 20 bytes (1 MiB); a failed read gives nothing.
    const auto bytes = files::readRegularFile(configurationsFile(), largestFile);
    if (!bytes) {
        return std::nullopt;
    }
    auto document = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!document || !document->is_array()) {
        return std::nullopt;
    }
    // A single non-object element rejects the whole file.
    for (const auto& element : *document) {
        if (!element.is_object()) {
            return std::nullopt;
        }
    }
    return document;
}

std::string descriptionOf(const json::Value& element) {
    const auto found = element.find("localizedDescription");
    // A missing or non-string description reads as empty.
    return found != element.end() && found->is_string() ? found->get<std::string>() : std::string();
}

} // namespace

void TransparentProxyManager::loadAllFromPreferences(LoadCompletion completion) {
    preferencesQueue().async([completion = std::move(completion)] {
        std::error_code error;
        if (std::filesystem::symlink_status(configurationsFile(), error).type() ==
            std::filesystem::file_type::not_found) {
            completion({}, std::nullopt);
            return;
        }
        const auto configurations = readConfigurations();
        if (!configurations) {
            completion({}, PreferencesError{"The proxy configurations could not be read."});
            return;
        }
        std::vector<std::shared_ptr<TransparentProxyManager>> managers;
        // For [{"localizedDescription":"A"},{"localizedDescription":"B","enabled":true}], this
        // makes manager 0 "A" disabled and manager 1 "B" enabled. Enabled is true only when it is
        // stored as boolean true.
        for (std::size_t index = 0; index < configurations->size(); ++index) {
            const auto& element = (*configurations)[index];
            const auto enabled = element.find("enabled");
            managers.push_back(std::make_shared<TransparentProxyManager>(
                index, descriptionOf(element), enabled != element.end() && enabled->is_boolean() && enabled->get<bool>()));
        }
        completion(std::move(managers), std::nullopt);
    });
}

bool TransparentProxyManager::isEnabled() const {
    std::lock_guard guard(lock);
    return enabled;
}

void TransparentProxyManager::setEnabled(bool value) {
    std::lock_guard guard(lock);
    enabled = value;
}

void TransparentProxyManager::saveToPreferences(PreferencesCompletion completion) {
    // shared_from_this keeps the manager alive until the queued save runs, and it requires the
    // manager to be owned by a shared_ptr.
    preferencesQueue().async([this, self = shared_from_this(), completion = std::move(completion)] {
        auto configurations = readConfigurations();
        // If element 0 of the example above were removed, manager 1 would find index 1 past the
        // array's end and fail. A changed description at the index also fails.
        if (!configurations || index >= configurations->size() ||
            descriptionOf((*configurations)[index]) != description) {
            completion(PreferencesError{"The proxy configuration is no longer saved."});
            return;
        }
        (*configurations)[index]["enabled"] = isEnabled();
        // Only the enabled key has changed, and its value is read when the save runs; all other
        // keys and elements are written back as they were read.
        if (!files::writeAtomically(configurationsFile(), configurations->dump())) {
            completion(PreferencesError{"The proxy configuration could not be saved."});
            return;
        }
        completion(std::nullopt);
    });
}

} // namespace halvern::netfilter
