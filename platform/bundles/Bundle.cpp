/*
 * Opens a bundle directory and answers questions about it from its Info.plist. open checks that a
 * directory is there, reads Contents/Info.plist once through readPropertyList, and stores the
 * dictionary, so later look-ups read only that stored copy. A missing, unreadable or
 * non-dictionary Info.plist still opens the bundle, with an empty dictionary, and every key
 * look-up then comes back absent.
 */
#include "platform/bundles/Bundle.h"

#include <system_error>

namespace halvern::bundles {

std::optional<Dictionary> readInfoDictionary(const std::filesystem::path& bundleURL) {
    auto list = readPropertyList(bundleURL / infoPlistPath);
    if (!list) {
        return std::nullopt;
    }
    if (const auto* dictionary = list->dictionary()) {
        return *dictionary;
    }
    return std::nullopt;
}

std::optional<Bundle> Bundle::open(const std::filesystem::path& url) {
    std::error_code error;
    // The error_code form keeps a missing or unreadable path from throwing; is_directory follows
    // symbolic links.
    if (url.empty() || !std::filesystem::is_directory(url, error)) {
        return std::nullopt;
    }
    return Bundle(url, readInfoDictionary(url).value_or(Dictionary()));
}

std::optional<std::string> Bundle::bundleIdentifier() const {
    const auto* value = info.text("CFBundleIdentifier");
    return value ? std::optional(*value) : std::nullopt;
}

std::optional<std::string> Bundle::packageType() const {
    const auto* value = info.text("CFBundlePackageType");
    return value ? std::optional(*value) : std::nullopt;
}

std::optional<std::string> Bundle::executableName() const {
    const auto* value = info.text("CFBundleExecutable");
    return value ? std::optional(*value) : std::nullopt;
}

// For a bundle at "/Applications/X.app" whose CFBundleExecutable is "X", this gives
// "/Applications/X.app/Contents/MacOS/X".
std::optional<std::filesystem::path> Bundle::executableURL() const {
    const auto name = executableName();
    if (!name) {
        return std::nullopt;
    }
    // Appended as text: the name is not a path of its own, so "/" in it does not restart the path.
    return std::filesystem::path(url.string() + "/" + executablesFolder + "/" + *name);
}

} // namespace halvern::bundles
