/*
 * Finds a service's unit file in the unit folders, taking a file only when the owner check says
 * root and the file can be read within the size cap. From that file it takes the [Unit]
 * Description, with the instance specifiers filled in. An instance name also falls back to its
 * template file, named by the part up to '@'.
 */
#include "app/platform/service-units/ServiceUnits.h"

#include "app/platform/desktop-entries/KeyFile.h"
#include "app/platform/desktop-entries/OwnedFiles.h"

namespace halvern::app {
namespace {

// The size cap, 64 KiB, handed to readSmallTextFile.
constexpr std::size_t mostUnitFileBytes = 64 * 1024;

// A description with its instance specifiers filled in and any other specifier left out.
std::string withSpecifiers(std::string_view description, std::string_view unit) {
    std::string_view instance;
    if (const auto at = unit.find('@'); at != std::string_view::npos) {
        instance = unit.substr(at + 1, unit.rfind('.') - at - 1);
    }
    std::string out;
    for (std::size_t i = 0; i < description.size(); ++i) {
        // A '%' at the very end is copied as it is. "%%" becomes '%', "%i" and "%I" become the
        // instance, and any other code is dropped along with its '%'. So "on %I (100%%)" for tty1
        // gives "on tty1 (100%)".
        if (description[i] != '%' || i + 1 == description.size()) {
            out += description[i];
            continue;
        }
        const char code = description[++i];
        if (code == '%') {
            out += '%';
        } else if (code == 'i' || code == 'I') {
            out += instance;
        }
    }
    return out;
}

} // namespace

ServiceUnit parseServiceUnit(std::string_view text, std::string_view unit) {
    ServiceUnit parsed;
    readKeyFile(text, [&](std::string_view group, std::string_view key, std::string_view value) {
        // Only a Description inside [Unit] counts, and a later matching line overwrites an earlier
        // one.
        if (group == "[Unit]" && key == "Description") {
            parsed.description = withSpecifiers(value, unit);
        }
        return true;
    });
    return parsed;
}

std::optional<ServiceUnit> readServiceUnit(const DesktopLocations& locations, std::string_view unit) {
    // Empty names, names containing '/' such as "../x.service", and names not ending in .service
    // are refused before any file is touched.
    if (unit.empty() || unit.find('/') != std::string_view::npos || !unit.ends_with(".service")) {
        return std::nullopt;
    }
    std::vector<std::string> names{std::string(unit)};
    if (const auto at = unit.find('@'); at != std::string_view::npos) {
        names.push_back(std::string(unit.substr(0, at + 1)) + ".service");
    }
    for (const auto& name : names) {
        for (const auto& folder : locations.unitFolders) {
            const auto file = existingCanonical(folder / name);
            // Missing files, files whose owner is not root, and files that cannot be read are
            // skipped, and the search moves on to the next folder.
            if (!file || ownerOf(*file, locations.home, locations.root) != FileOwner::root) {
                continue;
            }
            const auto text = readSmallTextFile(*file, mostUnitFileBytes);
            if (!text) {
                continue;
            }
            // The first acceptable file wins; the requested unit name is passed so that a
            // template's specifiers take this instance.
            return parseServiceUnit(*text, unit);
        }
    }
    return std::nullopt;
}

} // namespace halvern::app
