#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

namespace halvern {

// An installed or running application.
struct DiscoveredApplication {
    // The bundle identifier; never empty.
    std::string id;
    std::string name;
    std::filesystem::path url;

    // The application of a bundle: it must exist, open and have a bundle identifier. The name is
    // CFBundleDisplayName, else CFBundleName (each taken as it is when a text, also when empty),
    // else the bundle's file name without its extension.
    static std::optional<DiscoveredApplication> fromURL(const std::filesystem::path& url);

    auto fields() const { return std::tie(id, name, url); }
    friend bool operator==(const DiscoveredApplication& a, const DiscoveredApplication& b) {
        return a.fields() == b.fields();
    }
};

} // namespace halvern
