/*
 * Parses the text of a desktop entry into a DesktopEntry and splits its Exec value into words.
 * parseDesktopEntry gives readKeyFile a callback that keeps only the keys of a leading [Desktop
 * Entry] group and unescapes each value. execArguments then reads that unescaped Exec, applying
 * its quoting and field codes. nameFor picks the name for a language from the localized names kept
 * during parsing.
 */
#include "app/platform/desktop-entries/DesktopEntry.h"

#include "app/platform/desktop-entries/KeyFile.h"

namespace halvern::app {
namespace {

std::string unescaped(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default:
            // Not an escape of the string type: kept for the Exec quoting rules.
            out += '\\';
            out += value[i];
        }
    }
    return out;
}

// Only "true" and "1" count as true; "True" and "yes" count as false.
bool isTrue(std::string_view value) {
    return value == "true" || value == "1";
}

} // namespace

// An exact key wins, as "de_DE" does. Failing that, "de" takes the first "de_…" key in map order,
// which is alphabetical, so "de_AT" comes before "de_DE"; otherwise the unlocalized name is
// returned.
std::string DesktopEntry::nameFor(std::string_view language) const {
    if (const auto exact = localizedNames.find(std::string(language)); exact != localizedNames.end()) {
        return exact->second;
    }
    const std::string regional = std::string(language) + "_";
    for (const auto& [locale, localized] : localizedNames) {
        if (locale.starts_with(regional)) {
            return localized;
        }
    }
    return name;
}

std::optional<DesktopEntry> parseDesktopEntry(std::string_view text) {
    DesktopEntry entry;
    bool sawGroup = false;
    // Only the first group counts, and only when it is [Desktop Entry]: actions and others follow it.
    std::string_view firstGroup;
    readKeyFile(text, [&](std::string_view group, std::string_view key, std::string_view rawValue) {
        // Keys that come before any group arrive with an empty group and are ignored.
        if (group.empty()) {
            return true; // keys before any group belong to none
        }
        if (firstGroup.empty()) {
            firstGroup = group;
        }
        // Returning false at the second group stops the reading, so keys of action groups never
        // reach the entry.
        if (group != firstGroup) {
            return false;
        }
        // When the first group is not [Desktop Entry], every key is ignored, sawGroup stays false
        // and nothing is returned.
        if (group != "[Desktop Entry]") {
            return true;
        }
        // sawGroup is set only once a key is read, so a [Desktop Entry] group with no keys also
        // gives nothing. A repeated key overwrites its earlier value.
        sawGroup = true;
        const auto value = unescaped(rawValue);
        if (key == "Type") {
            entry.type = value;
        } else if (key == "Name") {
            entry.name = value;
        } else if (key.starts_with("Name[") && key.ends_with("]")) {
            // "Name[de_DE]" is stored under "de_DE".
            entry.localizedNames[std::string(key.substr(5, key.size() - 6))] = value;
        } else if (key == "Icon") {
            entry.icon = value;
        } else if (key == "Exec") {
            entry.exec = value;
        } else if (key == "TryExec") {
            entry.tryExec = value;
        } else if (key == "NoDisplay") {
            entry.noDisplay = isTrue(value);
        } else if (key == "Hidden") {
            entry.hidden = isTrue(value);
        } else if (key == "X-Flatpak") {
            entry.flatpak = value;
        } else if (key == "X-SnapInstanceName") {
            entry.snapInstanceName = value;
        }
        return true;
    });
    if (!sawGroup) {
        return std::nullopt;
    }
    return entry;
}

std::optional<std::vector<std::string>> execArguments(std::string_view exec) {
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    bool onlyFieldCode = false;
    // An argument that held nothing but a field code is dropped, while an empty quoted "" is kept
    // as an empty argument.
    const auto finish = [&] {
        if (inArgument && !onlyFieldCode) {
            arguments.push_back(std::move(current));
        }
        current.clear();
        inArgument = false;
        onlyFieldCode = false;
    };
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < exec.size()) {
                current += exec[++i];
            } else {
                current += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            finish();
            continue;
        }
        if (c == '"') {
            quoted = true;
            inArgument = true;
            continue;
        }
        // "%%" gives '%'. A field code inside a word such as "--file=%f" is dropped and the rest
        // of the word kept, and a '%' at the very end is kept literally.
        if (c == '%' && i + 1 < exec.size()) {
            const char code = exec[++i];
            if (code == '%') {
                current += '%';
                inArgument = true;
            } else if (!inArgument) {
                // A field code standing alone is an argument the launcher fills in: none here.
                inArgument = true;
                onlyFieldCode = true;
            }
            continue;
        }
        current += c;
        inArgument = true;
        onlyFieldCode = false;
    }
    // For example, app --x "a b" %U gives ["app", "--x", "a b"], while an unclosed quote gives
    // nothing.
    if (quoted) {
        return std::nullopt;
    }
    finish();
    return arguments;
}

} // namespace halvern::app
