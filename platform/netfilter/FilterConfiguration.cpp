/*
 * Reads and writes the filter configuration file as JSON and defines how the configuration's
 * fields map to it. readFilterConfiguration tells a missing file apart from one that is present
 * but cannot be read or decoded. loadFilterConfiguration keeps only the configuration from that
 * read. saveFilterConfiguration encodes the configuration, makes the folder and writes the file
 * atomically. The vendor part is captured as raw JSON text and parsed into a document, so any
 * object the application wrote survives decoding and re-encoding.
 */
#include "platform/netfilter/FilterConfiguration.h"

#include "platform/files/AtomicFile.h"
#include "platform/files/BoundedRead.h"
#include "platform/paths/Paths.h"

#include <cerrno>
#include <filesystem>

namespace halvern::netfilter {

// The file is a few hundred bytes; anything far larger is not a configuration.
static constexpr std::uintmax_t largestConfigurationFile = 1 << 20;

FilterConfigurationRead readFilterConfiguration() {
    const auto file = paths::filterConfigurationFile();
    FilterConfigurationRead result;
    std::error_code error;
    // symlink_status does not follow a link, so a dangling link still counts as present. A missing
    // file, or a status failure for any reason but EACCES, returns the default absent outcome. A
    // permission failure goes on to the read, so it ends unreadable rather than claiming there is
    // no configuration.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, error)) &&
        error.value() != EACCES) {
        return result;
    }
    // Set before reading, so every return below this point that is not a successful decode reports
    // unreadable.
    result.outcome = FilterConfigurationRead::Outcome::unreadable;
    const auto bytes = files::readRegularFile(file, largestConfigurationFile);
    if (!bytes) {
        return result;
    }
    // A decode failure leaves `configuration` empty, and the outcome stays unreadable.
    result.configuration = json::decode<FilterConfiguration>(std::string_view(
        reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (result.configuration) {
        result.outcome = FilterConfigurationRead::Outcome::read;
    }
    return result;
}

std::optional<FilterConfiguration> loadFilterConfiguration() {
    return readFilterConfiguration().configuration;
}

bool saveFilterConfiguration(const FilterConfiguration& configuration, std::optional<mode_t> mode,
                             std::string* error) {
    const auto text = json::encode(configuration);
    if (!text) {
        if (error != nullptr) {
            *error = "the configuration cannot be encoded";
        }
        return false;
    }
    const auto file = paths::filterConfigurationFile();
    std::error_code ignored;
    // Its error is ignored; the result reported to the caller is the write's.
    std::filesystem::create_directories(file.parent_path(), ignored);
    const auto written = files::writeAtomically(file, *text, mode);
    if (!written && error != nullptr) {
        *error = written.errorDescription();
    }
    return written.succeeded();
}

} // namespace halvern::netfilter

namespace halvern::json {
namespace {

using netfilter::FilterConfiguration;

// The vendor part: any JSON object, kept as a document.
struct VendorConfigurationCoding {
    static bool decode(Reader& reader, Value& out) {
        std::string_view text;
        // Only an object is accepted; any other kind is refused, so the field never holds a scalar
        // or an array.
        if (reader.peek() != Reader::Kind::object) {
            return refuse(reader);
        }
        // Takes the value's raw text, which is then parsed again into a whole document.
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
        // A non-object value is written as {}, so the file always holds an object here.
        writer.raw(value.is_object() ? value.dump() : "{}");
    }
};

// Two fields are required (the identifier and `enabled`); the rest fall back to the struct's own
// defaults. For example, {"filterDataProviderBundleIdentifier":"x","enabled":true} decodes with
// sockets on, packets off, an empty object, an empty description and grade "firewall".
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
    // Decoding and encoding share the one field table, so the two directions cannot disagree about
    // names or defaults.
    return record::decode(reader, out, configurationFields);
}

void Coding<FilterConfiguration>::encode(Writer& writer, const FilterConfiguration& configuration) {
    record::encode(writer, configuration, configurationFields);
}

} // namespace halvern::json
