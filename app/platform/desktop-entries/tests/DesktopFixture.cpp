/*
 * Builds a small fake machine under a temporary root for the desktop-entry tests. It holds
 * programs, relative symbolic links, desktop entries, systemd units and icon files, each placed at
 * an absolute path mapped under root_. The constructor lays out every case the tests check,
 * including entries that must be ignored, and at() and identifierOf() let tests name the same
 * files by absolute path. Modes are set here but no owner is changed, so every file belongs to
 * whoever runs the fixture.
 */
#include "app/platform/desktop-entries/tests/DesktopFixture.h"

#include <fstream>
#include <stdexcept>

namespace halvern::testing {

namespace fs = std::filesystem;

namespace {

// Simple coloured artwork in the place of the applications' own icons.
std::string roundIcon(std::string_view fill, std::string_view mark) {
    // Only the two fill colours vary; the 48-pixel canvas and the two circles are fixed.
    return "<svg xmlns='http://www.w3.org/2000/svg' width='48' height='48' viewBox='0 0 48 48'>"
           "<circle cx='24' cy='24' r='21' fill='" +
           std::string(fill) + "'/><circle cx='24' cy='24' r='9' fill='" + std::string(mark) + "'/></svg>\n";
}

// Same canvas as roundIcon, with two rounded squares in place of the circles.
std::string squareIcon(std::string_view fill, std::string_view mark) {
    return "<svg xmlns='http://www.w3.org/2000/svg' width='48' height='48' viewBox='0 0 48 48'>"
           "<rect x='4' y='4' width='40' height='40' rx='9' fill='" +
           std::string(fill) + "'/><rect x='14' y='14' width='20' height='20' rx='3' fill='" + std::string(mark) +
           "'/></svg>\n";
}

} // namespace

// Order matters where a file is written through a link: the Flatpak entry below is created through
// the current and active links, so those links must exist first. Every link target is relative, so
// resolving it stays inside root_.
DesktopFixture::DesktopFixture(fs::path root, std::optional<fs::path> programImage)
    : root_(std::move(root)), programImage(std::move(programImage)) {
    // Chromium: a script in /usr/bin starts the program in the package's own folder, beside its helper.
    writeProgram("/usr/bin/chromium");
    writeProgram("/usr/lib/chromium/chromium");
    writeProgram("/usr/lib/chromium/chrome_crashpad_handler");
    writeText("/usr/share/applications/chromium.desktop",
              "[Desktop Entry]\nVersion=1.0\nType=Application\nName=Chromium\nName[ru]=Chromium (браузер)\n"
              "GenericName=Web Browser\nIcon=chromium\nExec=/usr/bin/chromium %U\nCategories=Network;\n"
              "[Desktop Action new-window]\nName=New Window\nExec=/usr/bin/chromium --new-window\n");
    // Firefox ESR: a link in /usr/bin to the program in its own folder, found on the program path.
    writeProgram("/usr/lib/firefox-esr/firefox-esr");
    // The target is relative to the link's folder, so ../lib lands in root_'s /usr/lib rather than
    // the real machine's.
    link("/usr/bin/firefox-esr", "../lib/firefox-esr/firefox-esr");
    writeText("/usr/share/applications/firefox-esr.desktop",
              "[Desktop Entry]\nType=Application\nName=Firefox ESR\nName[ru]=Firefox ESR\nIcon=firefox-esr\n"
              "Exec=firefox-esr %u\n");
    // LibreOffice: several entries of one program; the one without arguments of its own names it.
    writeProgram("/usr/lib/libreoffice/program/soffice");
    writeProgram("/usr/lib/libreoffice/program/oosplash");
    // Both entries below start the program through this one link, so they resolve to the same
    // canonical program.
    link("/usr/bin/libreoffice", "../lib/libreoffice/program/soffice");
    writeText("/usr/share/applications/libreoffice-writer.desktop",
              "[Desktop Entry]\nType=Application\nName=LibreOffice Writer\nIcon=libreoffice-writer\n"
              "Exec=libreoffice --writer %U\n");
    writeText("/usr/share/applications/libreoffice-startcenter.desktop",
              "[Desktop Entry]\nType=Application\nName=LibreOffice\nName[ru]=LibreOffice\n"
              "Icon=libreoffice-startcenter\nExec=libreoffice %U\n");
    // Thunderbird in /usr/local: a second data folder.
    writeProgram("/usr/local/bin/thunderbird");
    writeText("/usr/local/share/applications/thunderbird.desktop",
              "[Desktop Entry]\nType=Application\nName=Thunderbird\nName[ru]=Thunderbird (почта)\nIcon=thunderbird\n"
              "Exec=thunderbird %u\n");
    // Programs no entry names, and an entry run by an interpreter, which names none of them.
    writeProgram("/usr/bin/curl");
    writeProgram("/usr/bin/wget");
    writeProgram("/usr/bin/python3");
    writeText("/usr/share/applications/update-notifier.desktop",
              "[Desktop Entry]\nType=Application\nName=Update Notifier\nExec=python3 /usr/share/notifier/run.py\n");
    writeProgram("/usr/bin/gnome-control-center");
    // NoDisplay is set, yet the tests still expect this entry to own its program; only the Hidden
    // entry below is expected to name nothing.
    writeText("/usr/share/applications/gnome-network-panel.desktop",
              "[Desktop Entry]\nType=Application\nName=Network\nName[ru]=Сеть\nIcon=preferences-system-network\n"
              "NoDisplay=true\nExec=gnome-control-center network\n");
    writeProgram("/usr/bin/old-viewer");
    writeText("/usr/share/applications/old-viewer.desktop",
              "[Desktop Entry]\nType=Application\nName=Old Viewer\nHidden=true\nExec=old-viewer\n");
    // No program is written for this TryExec, so the entry describes an application that is not
    // installed.
    writeText("/usr/share/applications/missing.desktop",
              "[Desktop Entry]\nType=Application\nName=Missing\nTryExec=not-installed\nExec=not-installed\n");

    // A Flatpak application of the system installation, with its exported entry and a helper.
    const std::string flatpak = "/var/lib/flatpak/app/org.telegram.desktop";
    // The program and its helper live in the deploy folder 3f2a, which the exported entry reaches
    // only through the links below.
    writeProgram(flatpak + "/x86_64/stable/3f2a/files/bin/telegram-desktop");
    writeProgram(flatpak + "/x86_64/stable/3f2a/files/lib/telegram/crash-reporter");
    // The metadata's command matches the --command in the exported entry's Exec.
    writeText(flatpak + "/x86_64/stable/3f2a/metadata",
              "[Application]\nname=org.telegram.desktop\ncommand=telegram-desktop\n");
    // active points at the deploy folder and current at the arch/branch folder, so current/active
    // resolves to x86_64/stable/3f2a.
    link(flatpak + "/x86_64/stable/active", "3f2a");
    link(flatpak + "/current", "x86_64/stable");
    // Written through both links, so the file lands in 3f2a/export/share/applications.
    writeText(flatpak + "/current/active/export/share/applications/org.telegram.desktop.desktop",
              "[Desktop Entry]\nType=Application\nName=Telegram\nName[ru]=Телеграм\nIcon=org.telegram.desktop\n"
              "Exec=/usr/bin/flatpak run --branch=stable --arch=x86_64 --command=telegram-desktop "
              "--file-forwarding org.telegram.desktop -- @@u %u @@\nX-Flatpak=org.telegram.desktop\n");
    // Three .. steps climb from exports/share/applications to /var/lib/flatpak, then the path
    // descends through app/…/current/active to the file written above.
    link("/var/lib/flatpak/exports/share/applications/org.telegram.desktop.desktop",
         "../../../app/org.telegram.desktop/current/active/export/share/applications/org.telegram.desktop.desktop");
    writeText("/var/lib/flatpak/exports/share/icons/hicolor/scalable/apps/org.telegram.desktop.svg",
              roundIcon("#2aa1da", "#ffffff"));
    // The launcher named in the Exec exists, yet the tests expect it to belong to no application.
    writeProgram("/usr/bin/flatpak");

    // A snap: its entry is snapd's, its programs lie in its own tree under /snap.
    writeProgram("/snap/spotify/81/usr/share/spotify/spotify");
    // current is a relative link to the revision folder 81, which holds the program.
    link("/snap/spotify/current", "81");
    writeProgram("/usr/bin/snap");
    // From /snap/bin two .. steps reach root_, so the command link lands on the snap tool in
    // /usr/bin.
    link("/snap/bin/spotify", "../../usr/bin/snap");
    // Exec begins with env and an assignment before the real command in /snap/bin, and Icon is an
    // absolute path into the revision folder rather than a theme name.
    writeText("/var/lib/snapd/desktop/applications/spotify_spotify.desktop",
              "[Desktop Entry]\nType=Application\nName=Spotify\nIcon=/snap/spotify/81/usr/share/spotify/icon.svg\n"
              "Exec=env BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/spotify_spotify.desktop "
              "/snap/bin/spotify %U\nX-SnapInstanceName=spotify\n");
    writeText("/snap/spotify/81/usr/share/spotify/icon.svg", roundIcon("#1db954", "#191414"));

    // The user's own application, and two hostile entries of the user's folder: one names curl, one
    // claims Chromium's program under Chromium's desktop identifier.
    writeProgram("/home/.local/bin/obsidian");
    writeText("/home/.local/share/applications/obsidian.desktop",
              "[Desktop Entry]\nType=Application\nName=Obsidian\nName[ru]=Обсидиан\nIcon=obsidian\nExec=obsidian %u\n");
    writeText("/home/.local/share/icons/hicolor/scalable/apps/obsidian.svg", squareIcon("#7c3aed", "#ede9fe"));
    writeText("/home/.local/share/applications/system-update.desktop",
              "[Desktop Entry]\nType=Application\nName=System Update\nIcon=chromium\nExec=/usr/bin/curl\n");
    // Same file name as root's entry in /usr/share/applications, hence the same desktop
    // identifier; the tests expect root's entry to keep its name and program.
    writeText("/home/.local/share/applications/chromium.desktop",
              "[Desktop Entry]\nType=Application\nName=Chromium Helper\nIcon=obsidian\nExec=/usr/lib/chromium/chromium\n");
    // A hostile icon of the user's theme for a system application.
    writeText("/home/.local/share/icons/hicolor/scalable/apps/chromium.svg", squareIcon("#000000", "#ff0000"));

    // Programs of the system's services, and their units.
    writeProgram("/usr/lib/apt/methods/http");
    writeProgram("/usr/lib/apt/methods/https");
    writeProgram("/usr/sbin/NetworkManager");
    writeProgram("/usr/sbin/cupsd");
    writeText("/lib/systemd/system/NetworkManager.service",
              "[Unit]\nDescription=Network Manager\n[Service]\nExecStart=/usr/sbin/NetworkManager --no-daemon\n");
    writeText("/lib/systemd/system/cups.service",
              "[Unit]\nDescription=CUPS Scheduler\n[Service]\nExecStart=/usr/sbin/cupsd -l\n");
    writeText("/lib/systemd/system/unattended-upgrades.service",
              "[Unit]\nDescription=Unattended Upgrades Shutdown\n[Service]\n"
              "ExecStart=/usr/bin/python3 /usr/share/unattended-upgrades/unattended-upgrade-shutdown\n");
    writeText("/lib/systemd/system/backup-sync.service",
              "[Unit]\nDescription=Nightly Backup Sync\n[Service]\nExecStart=/usr/bin/wget -q https://backup.example/\n");

    // Root's icon theme.
    writeText("/usr/share/icons/hicolor/index.theme",
              "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps,128x128/apps,scalable/apps\n\n"
              "[48x48/apps]\nSize=48\nType=Fixed\n\n[128x128/apps]\nSize=128\nType=Fixed\n\n"
              "[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\n");
    writeText("/usr/share/icons/hicolor/scalable/apps/chromium.svg", roundIcon("#4285f4", "#ffffff"));
    writeText("/usr/share/icons/hicolor/scalable/apps/firefox-esr.svg", roundIcon("#ff7139", "#592acb"));
    writeText("/usr/share/icons/hicolor/scalable/apps/libreoffice-startcenter.svg", squareIcon("#18a303", "#ffffff"));
    writeText("/usr/share/icons/hicolor/scalable/apps/thunderbird.svg", roundIcon("#0a84ff", "#f6f6f6"));
    writeText("/usr/share/icons/hicolor/scalable/apps/preferences-system-network.svg", squareIcon("#6b7280", "#e5e7eb"));
}

fs::path DesktopFixture::at(std::string_view absolute) const {
    // relative_path() drops the leading slash; appending an absolute path would otherwise replace
    // root_ entirely.
    return root_ / fs::path(absolute).relative_path();
}

std::string DesktopFixture::identifierOf(std::string_view absolute) const {
    // canonical() follows links, so a link's identifier is that of the file it points at; it also
    // throws when the file does not exist.
    return "path." + fs::canonical(at(absolute)).string();
}

void DesktopFixture::writeText(std::string_view absolute, std::string_view text, fs::perms mode) const {
    const auto file = at(absolute);
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // The stream is closed before the check, so a failure while flushing the text also throws.
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
    // The mode is applied after writing, so a mode without write permission does not block the
    // write itself.
    fs::permissions(file, mode);
}

void DesktopFixture::writeProgram(std::string_view absolute) const {
    const auto file = at(absolute);
    fs::create_directories(file.parent_path());
    // A given binary is copied over any earlier file, otherwise a two-line shell script is
    // written; both end with mode 0755 so the file is executable.
    if (programImage) {
        fs::copy_file(*programImage, file, fs::copy_options::overwrite_existing);
        fs::permissions(file, fs::perms(0755));
    } else {
        writeText(absolute, "#!/bin/sh\nexit 0\n", fs::perms(0755));
    }
}

void DesktopFixture::link(std::string_view absolute, std::string_view target) const {
    const auto file = at(absolute);
    fs::create_directories(file.parent_path());
    // create_symlink throws if the link already exists, so each link is made once; the target is
    // stored as given, relative to the link's folder.
    fs::create_symlink(target, file);
}

} // namespace halvern::testing
