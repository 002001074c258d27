#pragma once

#include <filesystem>
#include <vector>

namespace halvern::app {

// Where installed applications are described: the folders of desktop entries, the folders programs
// are looked up in, and Flatpak's and snapd's installations. Every system location lies under
// `root` (the machine's root, or a test's temporary one).
struct DesktopLocations {
    std::filesystem::path root;
    std::filesystem::path home;
    // In order of precedence: the XDG data folders' "applications", then Flatpak's and snapd's
    // exported entries.
    std::vector<std::filesystem::path> applicationFolders;
    // Where an Exec value's program is looked up when it is not a full path: the system's folders,
    // then the user's own.
    std::vector<std::filesystem::path> programFolders;
    std::filesystem::path flatpakSystemInstallation;
    std::filesystem::path snapFolder;
    // Folders of icon themes and of loose icons ("pixmaps"), in order.
    std::vector<std::filesystem::path> iconFolders;
    // Folders of systemd's unit files, in order of precedence.
    std::vector<std::filesystem::path> unitFolders;

    // The locations of a machine rooted at `root` for a user whose home is `home`, with the
    // standard XDG folders.
    static DesktopLocations under(const std::filesystem::path& root, const std::filesystem::path& home);
    // The machine's the app shows (this one, wherever HALVERN_ROOT puts Halvern's own files; a test's
    // temporary one), with the data folders XDG_DATA_HOME and XDG_DATA_DIRS name before the standard
    // ones (an installed build starts without them).
    static DesktopLocations current();
};

} // namespace halvern::app
