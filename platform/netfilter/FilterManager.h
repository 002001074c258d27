#pragma once

#include "platform/dispatch/Queue.h"
#include "platform/netfilter/FilterConfiguration.h"
#include "foundation/Json.h"
#include "foundation/JsonDocument.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace halvern::netfilter {

// Why the saved preferences could not be loaded or saved.
struct PreferencesError {
    std::string localizedDescription;
};

using PreferencesCompletion = std::function<void(std::optional<PreferencesError> error)>;

// The provider part of a filter configuration.
struct FilterProviderConfiguration {
    std::string filterDataProviderBundleIdentifier;
    bool filterSockets = false;
    bool filterPackets = false;
    // An object, passed to the provider unchanged.
    json::Value vendorConfiguration = json::Value::object();

    friend bool operator==(const FilterProviderConfiguration&, const FilterProviderConfiguration&) = default;
};

// What the manager holds: the saved filter configuration as last loaded, with the caller's changes.
struct FilterManagerValues {
    std::optional<FilterProviderConfiguration> providerConfiguration;
    std::string localizedDescription;
    std::string grade = "firewall";
    bool enabled = false;

    friend bool operator==(const FilterManagerValues&, const FilterManagerValues&) = default;
};

// The saved form of the values.
FilterConfiguration savedConfigurationOf(const FilterManagerValues& values);

// The filter manager: the content-filter configuration saved in filter-configuration.json (which the
// extension's host watches), as the app loads, changes and saves it. This one writes the file itself, as a
// development build does in its own folder; an installation's is root's, and a manager that saves through root
// overrides saveToPreferences. Loads and saves run one at a time on the manager's own queue and complete there
// (an override's saves may complete on any thread); the values may be read and set from any thread.
class FilterManager {
public:
    FilterManager();
    virtual ~FilterManager() = default;
    FilterManager(const FilterManager&) = delete;
    FilterManager& operator=(const FilterManager&) = delete;

    // The process's one manager.
    static std::shared_ptr<FilterManager> shared();

    // Replaces the values with the saved configuration; a missing file loads as no configuration at all.
    // A file that cannot be read or does not decode is an error and leaves the values as they were.
    virtual void loadFromPreferences(PreferencesCompletion completion);
    // Writes the values as the saved configuration, atomically.
    virtual void saveToPreferences(PreferencesCompletion completion);

    FilterManagerValues values() const;
    void setValues(FilterManagerValues values);

protected:
    dispatch::Queue queue{"com.tovesmark.halvern.filter-preferences"};

private:
    mutable std::mutex lock;
    FilterManagerValues current; // behind lock
};

} // namespace halvern::netfilter
