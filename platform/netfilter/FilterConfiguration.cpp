#include "platform/netfilter/FilterConfiguration.h"

#include "platform/files/AtomicFile.h"
#include "platform/paths/Paths.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace halvern::netfilter {

// The file is a few hundred bytes; anything far larger is not a configuration.
static constexpr std::uintmax_t largestConfigurationFile = 1 << 20;

std::optional<FilterConfiguration> loadFilterConfiguration() {
    const auto file = paths::filterConfigurationFile();
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error || size > largestConfigurationFile) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return json::decode<FilterConfiguration>(text.str());
}

bool saveFilterConfiguration(const FilterConfiguration& configuration) {
    const auto text = json::encode(configuration);
    if (!text) {
        return false;
    }
    const auto file = paths::filterConfigurationFile();
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    return files::writeAtomically(file, *text).succeeded();
}

} // namespace halvern::netfilter

namespace halvern::json {

netfilter::FilterConfiguration Coding<netfilter::FilterConfiguration>::decode(const Value& value) {
    const ObjectReader reader(value);
    netfilter::FilterConfiguration configuration;
    configuration.filterDataProviderBundleIdentifier =
        reader.required<std::string>("filterDataProviderBundleIdentifier");
    configuration.filterSockets = reader.optional<bool>("filterSockets").value_or(true);
    configuration.filterPackets = reader.optional<bool>("filterPackets").value_or(false);
    if (const Value* vendor = reader.find("vendorConfiguration"); vendor != nullptr && !vendor->is_null()) {
        if (!vendor->is_object()) {
            throw DecodingFailure{};
        }
        configuration.vendorConfiguration = *vendor;
    }
    configuration.localizedDescription = reader.optional<std::string>("localizedDescription").value_or("");
    configuration.grade = reader.optional<std::string>("grade").value_or("firewall");
    configuration.enabled = reader.required<bool>("enabled");
    return configuration;
}

void Coding<netfilter::FilterConfiguration>::encode(Writer& writer,
                                                    const netfilter::FilterConfiguration& configuration) {
    writer.beginObject();
    writer.field("filterDataProviderBundleIdentifier", configuration.filterDataProviderBundleIdentifier);
    writer.field("filterSockets", configuration.filterSockets);
    writer.field("filterPackets", configuration.filterPackets);
    writer.key("vendorConfiguration");
    writer.raw(configuration.vendorConfiguration.is_object() ? configuration.vendorConfiguration.dump()
                                                             : "{}");
    writer.field("localizedDescription", configuration.localizedDescription);
    writer.field("grade", configuration.grade);
    writer.field("enabled", configuration.enabled);
    writer.endObject();
}

} // namespace halvern::json
