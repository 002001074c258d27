#pragma once

#include "platform/bundles/PropertyList.h"

#include <filesystem>
#include <optional>
#include <string>

// Application bundles: a directory such as Example.app holding Contents/Info.plist and its main
// executable in Contents/MacOS. The folders searched for them are paths::applicationFolders().
namespace halvern::bundles {

// Locations inside a bundle, relative to the bundle directory.
inline constexpr const char* infoPlistPath = "Contents/Info.plist";
inline constexpr const char* executablesFolder = "Contents/MacOS";

// Reads the bundle's Contents/Info.plist: absent when it cannot be read, does not parse or is not
// a dictionary.
std::optional<Dictionary> readInfoDictionary(const std::filesystem::path& bundleURL);

// One bundle directory, with its Info.plist read once, when the bundle is opened.
class Bundle {
public:
    // The bundle at a directory (symbolic links followed); absent when no directory is there.
    // A bundle without a readable Info.plist opens with an empty info dictionary.
    static std::optional<Bundle> open(const std::filesystem::path& url);

    // The location as the caller gave it (not canonicalised: see canonicalPath).
    const std::filesystem::path& bundleURL() const { return url; }
    const Dictionary& infoDictionary() const { return info; }
    // The info dictionary's value for a key, or null.
    const PropertyList* object(std::string_view infoDictionaryKey) const {
        return info.object(infoDictionaryKey);
    }

    // CFBundleIdentifier, CFBundlePackageType and CFBundleExecutable, each when it is a text.
    std::optional<std::string> bundleIdentifier() const;
    std::optional<std::string> packageType() const;
    std::optional<std::string> executableName() const;
    // Contents/MacOS/<CFBundleExecutable> inside the bundle; whether the file exists is not tested.
    std::optional<std::filesystem::path> executableURL() const;

private:
    Bundle(std::filesystem::path url, Dictionary info) : url(std::move(url)), info(std::move(info)) {}

    std::filesystem::path url;
    Dictionary info;
};

} // namespace halvern::bundles
