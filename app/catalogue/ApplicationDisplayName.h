#pragma once

#include "app/localization/HalvernLanguage.h"
#include "platform/bundles/Bundle.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

// The name an application is shown under in the interface language. Safe to call from any thread:
// the names read from bundles sit in one cache behind a lock held only for the single access.
namespace halvern::ApplicationDisplayName {

// The cache is emptied whole when a new name finds it holding this many.
inline constexpr std::size_t cacheCapacity = 2048;

// The catalogue's wording of `name` when it is one of the phrases; else, for a path ending in
// ".app", the bundle's name in that language, for one ending in ".desktop" the desktop entry's (a
// trailing blank and digits of `name` kept); else `name`.
std::string displayName(const std::string& name, const std::optional<std::string>& path, HalvernLanguage language);

// The bundle's name in the language from its .lproj folders' InfoPlist.strings, else its
// Info.plist; nothing when neither has one.
std::optional<std::string> localizedBundleName(const bundles::Bundle& bundle, HalvernLanguage language);

// The desktop entry's Name[<language>], else its Name; nothing when it has neither or does not read.
std::optional<std::string> localizedEntryName(const std::filesystem::path& entryFile, HalvernLanguage language);

// How many names the cache holds (for tests).
std::size_t cachedNameCount();
void emptyCache();

} // namespace halvern::ApplicationDisplayName
