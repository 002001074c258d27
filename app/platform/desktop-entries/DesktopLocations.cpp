/*
 * Builds the lists of folders used to look up desktop entries, icons, programs and systemd units.
 * under() lays out the standard locations, putting each system path below root through rooted()
 * and each user path below home. current() takes the machine's root and home from
 * paths::currentLocations() and calls under(). It then puts the folders named by XDG_DATA_HOME and
 * XDG_DATA_DIRS ahead of the standard ones, dropping repeats with addUnique so a folder keeps the
 * first place it appears.
 */
#include "app/platform/desktop-entries/DesktopLocations.h"

#include "platform/paths/Paths.h"

#include <cstdlib>
#include <string_view>

namespace halvern::app {
namespace {

namespace fs = std::filesystem;

fs::path rooted(const fs::path& root, std::string_view absolute) {
    // With an empty root the absolute path is used as is. Otherwise its leading slash is dropped
    // so operator/ appends it instead of replacing root, e.g. root /tmp/r and /usr/share give
    // /tmp/r/usr/share.
    return root.empty() ? fs::path(absolute) : root / fs::path(absolute).relative_path();
}

// Splits a colon-separated list and keeps only absolute items, so "/opt/a::rel:/usr/share" yields
// /opt/a and /usr/share: empty items from doubled or trailing colons and relative items are
// dropped.
std::vector<fs::path> splitFolders(const char* value) {
    std::vector<fs::path> folders;
    std::string_view list(value);
    while (!list.empty()) {
        const auto colon = list.find(':');
        const auto item = list.substr(0, colon);
        if (!item.empty() && item.front() == '/') {
            folders.emplace_back(item);
        }
        // When no colon is left the item just taken was the last, so the whole view is consumed
        // and the loop ends.
        list.remove_prefix(colon == std::string_view::npos ? list.size() : colon + 1);
    }
    return folders;
}

// Appends folder only if no equal path is already present, so a repeated folder stays at its
// earlier position; the scan is linear over short lists.
void addUnique(std::vector<fs::path>& list, fs::path folder) {
    for (const auto& known : list) {
        if (known == folder) {
            return;
        }
    }
    list.push_back(std::move(folder));
}

} // namespace

DesktopLocations DesktopLocations::under(const fs::path& root, const fs::path& home) {
    DesktopLocations locations;
    locations.root = root;
    locations.home = home;
    const auto userData = home / ".local/share";
    // Each data folder adds both an applications and an icons subfolder, in this order: the
    // user's, /usr/local, /usr, then the user's and the system's Flatpak exports.
    for (const auto& data : {userData, rooted(root, "/usr/local/share"), rooted(root, "/usr/share"),
                             userData / "flatpak/exports/share", rooted(root, "/var/lib/flatpak/exports/share")}) {
        locations.applicationFolders.push_back(data / "applications");
        locations.iconFolders.push_back(data / "icons");
    }
    // snapd's folders come after the Flatpak ones, and the two pixmaps folders end under()'s icon
    // list.
    locations.applicationFolders.push_back(rooted(root, "/var/lib/snapd/desktop/applications"));
    locations.iconFolders.push_back(rooted(root, "/var/lib/snapd/desktop/icons"));
    locations.iconFolders.push_back(rooted(root, "/usr/local/share/pixmaps"));
    locations.iconFolders.push_back(rooted(root, "/usr/share/pixmaps"));
    for (const auto* folder : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin",
                               "/usr/games", "/usr/local/games", "/snap/bin"}) {
        locations.programFolders.push_back(rooted(root, folder));
    }
    locations.programFolders.push_back(home / ".local/bin");
    locations.flatpakSystemInstallation = rooted(root, "/var/lib/flatpak");
    locations.snapFolder = rooted(root, "/snap");
    for (const auto* folder : {"/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system",
                               "/usr/lib/systemd/system", "/lib/systemd/system"}) {
        locations.unitFolders.push_back(rooted(root, folder));
    }
    return locations;
}

DesktopLocations DesktopLocations::current() {
    const auto machine = paths::currentLocations();
    auto locations = under(machine->machineRoot, machine->machineHome);
    // The session's own lists, before the standard folders: a user folder among them is still a user
    // folder, and one outside the machine's root is nobody's, whatever list named it.
    std::vector<fs::path> dataFolders;
    // XDG_DATA_HOME goes first and is split like a list, so a value with colons adds several
    // folders and a relative value adds none.
    if (const char* dataHome = std::getenv("XDG_DATA_HOME")) {
        dataFolders = splitFolders(dataHome);
    }
    if (const char* dataDirs = std::getenv("XDG_DATA_DIRS")) {
        for (auto& folder : splitFolders(dataDirs)) {
            dataFolders.push_back(std::move(folder));
        }
    }
    std::vector<fs::path> applications;
    std::vector<fs::path> icons;
    for (const auto& folder : dataFolders) {
        addUnique(applications, folder / "applications");
        addUnique(icons, folder / "icons");
    }
    // The standard folders follow the session's, and any the session already named keep the
    // session's earlier place; they are moved from, but both member lists are overwritten below.
    for (auto& folder : locations.applicationFolders) {
        addUnique(applications, std::move(folder));
    }
    for (auto& folder : locations.iconFolders) {
        addUnique(icons, std::move(folder));
    }
    // ~/.icons follows every folder from under(), the standard pixmaps included, and precedes the
    // session folders' pixmaps.
    addUnique(icons, locations.home / ".icons");
    // Loose icons last, as the themes come first.
    for (const auto& folder : dataFolders) {
        addUnique(icons, folder / "pixmaps");
    }
    locations.applicationFolders = std::move(applications);
    locations.iconFolders = std::move(icons);
    return locations;
}

} // namespace halvern::app
