#include "app/platform/service-units/ServiceUnits.h"

#include "app/platform/desktop-entries/OwnedFiles.h"

namespace halvern::app {
namespace {

constexpr std::size_t mostUnitFileBytes = 64 * 1024;

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// A description with its instance specifiers filled in and any other specifier left out.
std::string withSpecifiers(std::string_view description, std::string_view unit) {
    std::string_view instance;
    if (const auto at = unit.find('@'); at != std::string_view::npos) {
        instance = unit.substr(at + 1, unit.rfind('.') - at - 1);
    }
    std::string out;
    for (std::size_t i = 0; i < description.size(); ++i) {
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
    std::string_view section;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = trimmed(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            section = line;
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const auto key = trimmed(line.substr(0, equals));
        const auto value = trimmed(line.substr(equals + 1));
        if (section == "[Unit]" && key == "Description") {
            parsed.description = withSpecifiers(value, unit);
        }
    }
    return parsed;
}

std::optional<ServiceUnit> readServiceUnit(const DesktopLocations& locations, std::string_view unit) {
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
            if (!file || ownerOf(*file, locations.home, locations.root) != FileOwner::root) {
                continue;
            }
            const auto text = readSmallTextFile(*file, mostUnitFileBytes);
            if (!text) {
                continue;
            }
            return parseServiceUnit(*text, unit);
        }
    }
    return std::nullopt;
}

} // namespace halvern::app
