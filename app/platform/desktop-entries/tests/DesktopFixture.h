#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::testing {

// A desktop's installed applications under a temporary root, for tests and sample pages: root's
// desktop entries, programs and icons (Chromium started through a script with a helper beside its
// program, Firefox ESR through a link, LibreOffice's several entries of one program, an entry run by
// an interpreter, a hidden and a menu-less entry), a Flatpak application of the system installation,
// a snap, an application of the user's own folders, and in the user's folder a hostile entry that
// names a system program and one that tries to take over Chromium's. The user's home is root/home.
// Files are written with the process's owner: as root they are root's, as the system's are.
class DesktopFixture {
public:
    // `programImage`, when given, is copied as every program, so that the programs can run.
    explicit DesktopFixture(std::filesystem::path root, std::optional<std::filesystem::path> programImage = {});

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    // An absolute location of the machine, under the root.
    std::filesystem::path at(std::string_view absolute) const;
    // The identifier the extension gives a program at this absolute location ("path." + canonical).
    std::string identifierOf(std::string_view absolute) const;

    void writeText(std::string_view absolute, std::string_view text, std::filesystem::perms mode =
                                                                          std::filesystem::perms(0644)) const;
    void writeProgram(std::string_view absolute) const;
    void link(std::string_view absolute, std::string_view target) const;

private:
    std::filesystem::path root_;
    std::optional<std::filesystem::path> programImage;
};

} // namespace halvern::testing
