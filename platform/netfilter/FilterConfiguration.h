#pragma once

#include "foundation/Json.h"
#include "foundation/JsonDocument.h"

#include <optional>
#include <string>
#include <sys/types.h>

namespace halvern::netfilter {

// The filter manager's saved configuration: the JSON file filter-configuration.json in the state folder,
// saved by the application and watched by the extension's host.
struct FilterConfiguration {
    std::string filterDataProviderBundleIdentifier;
    bool filterSockets = true;
    bool filterPackets = false;
    // Kept as the application wrote it, whatever it holds; an object.
    json::Value vendorConfiguration = json::Value::object();
    std::string localizedDescription;
    std::string grade = "firewall";
    bool enabled = false;

    // Whether the configuration asks the host to run the provider of this identifier.
    bool enablesProvider(const std::string& identifier) const {
        return enabled && filterDataProviderBundleIdentifier == identifier;
    }
};

// What one read of the saved configuration found: the configuration, read whole; no file; or a file that could
// not be read or decoded (for instance one being written in place), which says nothing either way.
struct FilterConfigurationRead {
    enum class Outcome { read, absent, unreadable };
    Outcome outcome = Outcome::absent;
    std::optional<FilterConfiguration> configuration; // when read

    // Whether the read settles the provider's state: a configuration read whole, or none at all.
    bool conclusive() const { return outcome != Outcome::unreadable; }
};
FilterConfigurationRead readFilterConfiguration();

// The saved configuration; nothing when the file is missing or does not decode.
std::optional<FilterConfiguration> loadFilterConfiguration();
// Writes the file atomically (a new file with `mode`, else 0644; a replaced one keeps its mode unless `mode`
// is given); false when it cannot be written, with the reason in `error` when asked.
bool saveFilterConfiguration(const FilterConfiguration& configuration, std::optional<mode_t> mode = std::nullopt,
                             std::string* error = nullptr);

} // namespace halvern::netfilter

namespace halvern::json {

template <>
struct Coding<netfilter::FilterConfiguration> {
    static bool decode(Reader& reader, netfilter::FilterConfiguration& out);
    static void encode(Writer& writer, const netfilter::FilterConfiguration& configuration);
};

} // namespace halvern::json
