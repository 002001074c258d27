/*
 * Holds the application that owns a process as its bundle identifier and bundle path. Equality
 * compares both fields through sameFields over the tuple from fields(). The JSON coding reads and
 * writes an object under the keys bundleIdentifier and path.
 */
#pragma once

#include "shared/foundation/Json.h"
#include "shared/foundation/Record.h"

#include <string>

namespace halvern {

// The application that owns a process: its bundle identifier and the path of its bundle.
struct ApplicationOwner {
    std::string bundleIdentifier;
    std::string path;

    // Returns references to both members, so equality covers each of them; a new member must be
    // added here or equality will ignore it.
    auto fields() const { return std::tie(bundleIdentifier, path); }
    friend bool operator==(const ApplicationOwner& a, const ApplicationOwner& b) { return sameFields(a, b); }
};

} // namespace halvern

template <>
struct halvern::json::Coding<halvern::ApplicationOwner> {
    static ApplicationOwner decode(const Value& value) {
        ObjectReader reader(value);
        return ApplicationOwner{reader.required<std::string>("bundleIdentifier"),
                                reader.required<std::string>("path")};
    }
    static void encode(Writer& writer, const ApplicationOwner& owner) {
        writer.beginObject();
        writer.field("bundleIdentifier", owner.bundleIdentifier);
        writer.field("path", owner.path);
        writer.endObject();
    }
};
