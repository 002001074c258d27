#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::app {

// The keys of a desktop entry's [Desktop Entry] group that say which program it starts and how it
// is shown.
struct DesktopEntry {
    std::string type;
    std::string name;
    // Name[<locale>] by locale as written (ru, ru_RU, …).
    std::map<std::string, std::string> localizedNames;
    std::string icon;
    std::string exec;
    std::string tryExec;
    bool noDisplay = false;
    bool hidden = false;
    // Flatpak's and snapd's own keys: the application they start.
    std::string flatpak;
    std::string snapInstanceName;

    // The name for a language code ("ru", "en"): Name[<code>], else Name[<code>_…], else Name.
    std::string nameFor(std::string_view language) const;
};

// The [Desktop Entry] group of a desktop entry file's text; nothing when it has none. Escapes
// (\s \n \t \r \\) are undone in every value.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text);

// The arguments of an Exec value, its quoting undone and its field codes (%f, %U, …) left out;
// nothing when the quoting is broken.
std::optional<std::vector<std::string>> execArguments(std::string_view exec);

} // namespace halvern::app
