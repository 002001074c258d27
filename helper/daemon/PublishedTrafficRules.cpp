/*
 * Converts the published rules and the access rules to and from JSON objects, using one shared
 * revision reader. Encoding writes the same keys that decoding requires.
 */
#include "helper/daemon/PublishedTrafficRules.h"

namespace halvern::json {
namespace {

// A revision is a UUID in its text form, either letter case; written in upper case.
Uuid revisionOf(const ObjectReader& reader) {
    // A string that is present but is not a UUID fails the whole decode with DecodingFailure.
    const auto parsed = Uuid::parse(reader.required<std::string>("revision"));
    if (!parsed) {
        throw DecodingFailure{};
    }
    return *parsed;
}

} // namespace

PublishedTrafficRules Coding<PublishedTrafficRules>::decode(const Value& value) {
    const ObjectReader reader(value);
    // Braced initializers run left to right, so a bad revision throws before the identifier list
    // or the policy is read.
    return PublishedTrafficRules{
        revisionOf(reader),
        reader.required<std::vector<std::string>>("blockedIdentifiers"),
        reader.required<TrafficHistoryPolicy>("historyPolicy"),
    };
}

void Coding<PublishedTrafficRules>::encode(Writer& writer, const PublishedTrafficRules& rules) {
    writer.beginObject();
    writer.field("revision", rules.revision.text());
    writer.field("blockedIdentifiers", rules.blockedIdentifiers);
    writer.field("historyPolicy", rules.historyPolicy);
    writer.endObject();
}

// The same layout as the published rules, with schemaVersion added and read first.
TrafficAccessRules Coding<TrafficAccessRules>::decode(const Value& value) {
    const ObjectReader reader(value);
    return TrafficAccessRules{
        reader.required<std::int64_t>("schemaVersion"),
        revisionOf(reader),
        reader.required<std::vector<std::string>>("blockedIdentifiers"),
        reader.required<TrafficHistoryPolicy>("historyPolicy"),
    };
}

void Coding<TrafficAccessRules>::encode(Writer& writer, const TrafficAccessRules& rules) {
    writer.beginObject();
    writer.field("schemaVersion", rules.schemaVersion);
    // text() gives the upper-case form, so a revision read in lower case is written back with only
    // its letter case changed.
    writer.field("revision", rules.revision.text());
    writer.field("blockedIdentifiers", rules.blockedIdentifiers);
    writer.field("historyPolicy", rules.historyPolicy);
    writer.endObject();
}

} // namespace halvern::json
