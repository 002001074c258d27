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
namespace {

using netfilter::FilterConfiguration;

// The vendor part: any JSON object, kept as a document.
struct VendorConfigurationCoding {
    static bool decode(Reader& reader, Value& out) {
        std::string_view text;
        if (reader.peek() != Reader::Kind::object) {
            return refuse(reader);
        }
        if (!reader.captureValue(text)) {
            return false;
        }
        auto document = parse(text);
        if (!document) {
            return false;
        }
        out = std::move(*document);
        return true;
    }
    static void encode(Writer& writer, const Value& value) {
        writer.raw(value.is_object() ? value.dump() : "{}");
    }
};

const auto configurationFields = json::fields(
    required("filterDataProviderBundleIdentifier", &FilterConfiguration::filterDataProviderBundleIdentifier),
    withDefault("filterSockets", &FilterConfiguration::filterSockets, true),
    withDefault("filterPackets", &FilterConfiguration::filterPackets, false),
    withDefault<VendorConfigurationCoding>("vendorConfiguration", &FilterConfiguration::vendorConfiguration,
                                           Value::object()),
    withDefault("localizedDescription", &FilterConfiguration::localizedDescription, ""),
    withDefault("grade", &FilterConfiguration::grade, "firewall"),
    required("enabled", &FilterConfiguration::enabled));

} // namespace

bool Coding<FilterConfiguration>::decode(Reader& reader, FilterConfiguration& out) {
    return record::decode(reader, out, configurationFields);
}

void Coding<FilterConfiguration>::encode(Writer& writer, const FilterConfiguration& configuration) {
    record::encode(writer, configuration, configurationFields);
}

} // namespace halvern::json
