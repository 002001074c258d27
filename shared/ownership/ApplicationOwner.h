#pragma once

#include "foundation/Json.h"
#include "foundation/Record.h"

#include <string>

namespace halvern {

// The application that owns a process: its bundle identifier and the path of its bundle.
struct ApplicationOwner {
    std::string bundleIdentifier;
    std::string path;

    auto fields() const { return std::tie(bundleIdentifier, path); }
    friend bool operator==(const ApplicationOwner& a, const ApplicationOwner& b) { return sameFields(a, b); }
};

} // namespace halvern

namespace halvern::json {

template <>
struct Coding<ApplicationOwner> : RecordCoding<ApplicationOwner> {
    static constexpr auto fields =
        json::fields(required("bundleIdentifier", &ApplicationOwner::bundleIdentifier),
                     required("path", &ApplicationOwner::path));
};

} // namespace halvern::json
