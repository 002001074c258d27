/*
 * Reads and writes a connection context as a JSON object. decode takes each member by name through
 * an ObjectReader, where only scope is required. encode writes the members in the same order
 * between beginObject and endObject.
 */
#include "shared/records/TrafficConnectionContext.h"

namespace halvern::json {

TrafficConnectionContext Coding<TrafficConnectionContext>::decode(const Value& value) {
    const ObjectReader reader(value);
    // The arguments follow the struct's member order. A member added to the struct must be placed
    // here, in encode and in the header's fields list alike.
    return TrafficConnectionContext{
        reader.optional<std::string>("hostname"),
        reader.required<TrafficNetworkScope>("scope"),
        reader.optional<std::uint32_t>("processID"),
        reader.optional<std::uint32_t>("processGeneration"),
        reader.optional<std::uint32_t>("ownerProcessID"),
        reader.optional<std::uint32_t>("ownerProcessGeneration"),
        reader.optional<std::string>("networkID"),
    };
}

void Coding<TrafficConnectionContext>::encode(Writer& writer, const TrafficConnectionContext& context) {
    writer.beginObject();
    writer.field("hostname", context.hostname);
    writer.field("scope", context.scope);
    writer.field("processID", context.processID);
    writer.field("processGeneration", context.processGeneration);
    writer.field("ownerProcessID", context.ownerProcessID);
    writer.field("ownerProcessGeneration", context.ownerProcessGeneration);
    writer.field("networkID", context.networkID);
    writer.endObject();
}

} // namespace halvern::json
