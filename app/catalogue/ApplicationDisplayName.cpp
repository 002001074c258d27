/*
 * Turns an application's stored name into the name shown in the interface language. A
 * phrase-catalogue entry wins outright. Otherwise a bundle path is resolved through its .lproj
 * InfoPlist.strings tables and then Info.plist, and a desktop-entry path through the entry's
 * localized Name. Results for bundles and entries are kept in one process-wide map keyed by
 * language, path and name. The mutex guarding that map is released while files are read, so
 * concurrent callers may both read the same file and the later insert overwrites the earlier. A
 * trailing number of the stored name is appended to a localized name that lacks it.
 */
#include "app/catalogue/ApplicationDisplayName.h"

#include "app/catalogue/LocalizedStrings.h"
#include "app/localization/PhraseCatalogue.h"
#include "app/platform/desktop-entries/DesktopEntry.h"
#include "app/platform/desktop-entries/OwnedFiles.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace halvern::ApplicationDisplayName {
namespace {

namespace fs = std::filesystem;

// Tried in this order in each strings table and again in Info.plist: the display name comes before
// the plain bundle name.
constexpr const char* nameKeys[] = {"CFBundleDisplayName", "CFBundleName"};

// Language, path and name kept apart, so no character in a path or a name can make two entries one.
using CacheKey = std::tuple<HalvernLanguage, std::string, std::string>;

struct Cache {
    std::mutex lock;
    std::map<CacheKey, std::string> values; // behind lock
};

Cache& cache() {
    // A function-local static is initialized exactly once even when several threads make the first
    // call together, so any thread may reach the cache first.
    static Cache shared;
    return shared;
}

// Names of the .lproj folders directly under the resources, sorted so prefixed variants are tried
// in a stable order; an error opening or advancing the iterator ends the loop with whatever was
// gathered, possibly nothing.
std::vector<std::string> ownLocalizations(const fs::path& resources) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator entry(resources, error), end; !error && entry != end; entry.increment(error)) {
        if (entry->path().extension() == ".lproj") {
            names.push_back(entry->path().stem().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The trailing blank and digits of a name ("Tool 2" gives " 2"), or nothing.
std::string_view numberSuffix(std::string_view name) {
    // Counts trailing ASCII digits from the end: "Tool 12" counts 2, and the character before them
    // must then be a blank, giving " 12".
    std::size_t digits = 0;
    while (digits < name.size() && name[name.size() - 1 - digits] >= '0' && name[name.size() - 1 - digits] <= '9') {
        ++digits;
    }
    // No digits, a name made only of digits ("42"), or digits not preceded by a blank ("Tool2")
    // give no suffix.
    if (digits == 0 || digits + 1 > name.size() || name[name.size() - 1 - digits] != ' ') {
        return {};
    }
    return name.substr(name.size() - digits - 1);
}

} // namespace

std::optional<std::string> localizedBundleName(const bundles::Bundle& bundle, HalvernLanguage language) {
    // Any language other than Russian is looked up as English.
    const std::string code = language == HalvernLanguage::russian ? "ru" : "en";
    const auto resources = bundle.bundleURL() / "Contents/Resources";

    // The bundle's own localizations of the language, the exact one first, then the usual names.
    std::vector<std::string> names;
    const auto own = ownLocalizations(resources);
    // The exact code goes first, then sorted variants starting with it such as "en_AU"; the fixed
    // names follow and may repeat an earlier entry, which only repeats a lookup.
    if (std::find(own.begin(), own.end(), code) != own.end()) {
        names.push_back(code);
    }
    for (const auto& name : own) {
        if (name != code && name.starts_with(code)) {
            names.push_back(name);
        }
    }
    if (language == HalvernLanguage::russian) {
        names.insert(names.end(), {"ru", "Russian"});
    } else {
        names.insert(names.end(), {"en", "English", "en_US", "en_GB"});
    }

    for (const auto& name : names) {
        const auto folder = resources / (name + ".lproj");
        std::error_code error;
        if (!fs::is_directory(folder, error)) {
            continue;
        }
        const auto table = readStringsTable(folder / "InfoPlist.strings");
        if (!table) {
            continue;
        }
        for (const char* key : nameKeys) {
            const auto found = table->find(key);
            // A value equal to its own key counts as untranslated and is skipped.
            if (found != table->end() && !found->second.empty() && found->second != key) {
                return found->second;
            }
        }
    }
    // No table named the bundle: fall back to Info.plist, display name first.
    for (const char* key : nameKeys) {
        if (const auto* value = bundle.infoDictionary().text(key); value && !value->empty()) {
            return *value;
        }
    }
    return std::nullopt;
}

std::optional<std::string> localizedEntryName(const fs::path& entryFile, HalvernLanguage language) {
    // An entry is a few kilobytes; one of this size is not an entry.
    constexpr std::size_t largestEntryBytes = 64 * 1024;
    const auto text = app::readSmallTextFile(entryFile, largestEntryBytes);
    // A file that cannot be read within the size limit, or that does not parse, yields nothing,
    // the same as an entry without a name.
    const auto entry = text ? app::parseDesktopEntry(*text) : std::nullopt;
    if (!entry) {
        return std::nullopt;
    }
    auto localized = entry->nameFor(language == HalvernLanguage::russian ? "ru" : "en");
    if (localized.empty()) {
        return std::nullopt;
    }
    return localized;
}

std::string displayName(const std::string& name, const std::optional<std::string>& path, HalvernLanguage language) {
    const auto& phrases = L10n::catalogue();
    // Phrase-catalogue names are returned without touching the cache.
    if (const auto phrase = phrases.find(name); phrase != phrases.end()) {
        return std::string(language == HalvernLanguage::russian ? phrase->second.russian : phrase->second.english);
    }
    const bool isEntry = path && path->ends_with(".desktop");
    // Without a path, or with one that is neither a bundle nor a desktop entry, the stored name is
    // shown unchanged.
    if (!path || (!path->ends_with(".app") && !isEntry)) {
        return name;
    }
    CacheKey key{language, *path, name};
    auto& shared = cache();
    {
        std::lock_guard guard(shared.lock);
        if (const auto found = shared.values.find(key); found != shared.values.end()) {
            return found->second;
        }
    }
    // The bundle is read outside the lock: two callers may both read it, the later store wins.
    std::string localized;
    if (isEntry) {
        auto entryName = localizedEntryName(*path, language);
        // An unreadable entry returns the stored name without caching it, so the next call reads
        // the file again.
        if (!entryName) {
            return name;
        }
        localized = std::move(*entryName);
    } else {
        const auto bundle = bundles::Bundle::open(*path);
        // A bundle that does not open is likewise not cached; one that opens but names itself
        // nowhere caches the stored name.
        if (!bundle) {
            return name;
        }
        localized = localizedBundleName(*bundle, language).value_or(name);
    }
    // Stored "Tool 2" localized as "Outil" becomes "Outil 2"; a localized name already ending in "
    // 2" is left alone.
    if (const auto suffix = numberSuffix(name); !suffix.empty() && !localized.ends_with(suffix)) {
        localized += suffix;
    }
    std::lock_guard guard(shared.lock);
    // When full, the whole map is dropped instead of one entry, which bounds it at cacheCapacity
    // entries.
    if (shared.values.size() >= cacheCapacity) {
        shared.values.clear();
    }
    shared.values.insert_or_assign(std::move(key), localized);
    return localized;
}

std::size_t cachedNameCount() {
    std::lock_guard guard(cache().lock);
    return cache().values.size();
}

void emptyCache() {
    std::lock_guard guard(cache().lock);
    cache().values.clear();
}

} // namespace halvern::ApplicationDisplayName
