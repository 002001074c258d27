/*
 * Keeps the filter configuration in memory as FilterManagerValues and converts it to and from the
 * saved FilterConfiguration. Loads and saves are queued on the manager's queue and complete there.
 * values and setValues copy that state under a mutex from any thread. A load replaces the state
 * only when it succeeds.
 */
#include "platform/netfilter/FilterManager.h"

#include "platform/netfilter/FilterConfiguration.h"
#include "platform/paths/Paths.h"

#include <filesystem>

namespace halvern::netfilter {
namespace {

// An empty provider identifier loads as no provider, and the socket, packet and vendor fields are
// dropped, so a provider saved with an empty identifier comes back as none.
FilterManagerValues valuesOf(const FilterConfiguration& saved) {
    FilterManagerValues values;
    if (!saved.filterDataProviderBundleIdentifier.empty()) {
        values.providerConfiguration = FilterProviderConfiguration{
            saved.filterDataProviderBundleIdentifier, saved.filterSockets, saved.filterPackets,
            saved.vendorConfiguration};
    }
    values.localizedDescription = saved.localizedDescription;
    values.grade = saved.grade;
    values.enabled = saved.enabled;
    return values;
}

} // namespace

FilterConfiguration savedConfigurationOf(const FilterManagerValues& values) {
    FilterConfiguration configuration;
    if (values.providerConfiguration) {
        configuration.filterDataProviderBundleIdentifier = values.providerConfiguration->filterDataProviderBundleIdentifier;
        configuration.filterSockets = values.providerConfiguration->filterSockets;
        configuration.filterPackets = values.providerConfiguration->filterPackets;
        configuration.vendorConfiguration = values.providerConfiguration->vendorConfiguration;
    }
    configuration.localizedDescription = values.localizedDescription;
    configuration.grade = values.grade;
    configuration.enabled = values.enabled;
    return configuration;
}

FilterManager::FilterManager() = default;

std::shared_ptr<FilterManager> FilterManager::shared() {
    // Built once, on first call; every call returns the same instance.
    static const auto manager = std::make_shared<FilterManager>();
    return manager;
}

void FilterManager::loadFromPreferences(PreferencesCompletion completion) {
    queue.async([this, completion = std::move(completion)] {
        const auto file = paths::filterConfigurationFile();
        std::error_code error;
        const auto status = std::filesystem::symlink_status(file, error);
        // symlink_status looks at the link itself, so a dangling symlink does not count as missing
        // and goes on to the load. A missing path resets the values to their defaults (grade
        // "firewall", disabled, no provider) and succeeds.
        if (status.type() == std::filesystem::file_type::not_found) {
            setValues({});
            completion(std::nullopt);
            return;
        }
        const auto saved = loadFilterConfiguration();
        if (!saved) {
            completion(PreferencesError{"The filter configuration could not be read."});
            return;
        }
        // The values are set before completion runs, so the completion sees the loaded values.
        setValues(valuesOf(*saved));
        completion(std::nullopt);
    });
}

void FilterManager::saveToPreferences(PreferencesCompletion completion) {
    queue.async([this, completion = std::move(completion)] {
        // The values are read when this queued work runs, so changes set after the call but before
        // it runs are saved too.
        if (!saveFilterConfiguration(savedConfigurationOf(values()))) {
            completion(PreferencesError{"The filter configuration could not be saved."});
            return;
        }
        completion(std::nullopt);
    });
}

FilterManagerValues FilterManager::values() const {
    std::lock_guard guard(lock);
    return current;
}

void FilterManager::setValues(FilterManagerValues values) {
    std::lock_guard guard(lock);
    current = std::move(values);
}

} // namespace halvern::netfilter
