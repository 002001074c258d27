#pragma once

#include "app/platform/desktop-entries/DesktopEntry.h"
#include "app/platform/desktop-entries/DesktopLocations.h"

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvern::app {

// The text that begins the identifier of a program known by its path.
inline constexpr std::string_view pathIdentifierPrefix = "path.";

// The program of a path identifier ("path./usr/bin/curl"); nothing for any other identifier.
std::optional<std::filesystem::path> programOfIdentifier(std::string_view identifier);

// The identifiers of the programs (regular executable files; links are not followed) in a folder and
// its subfolders, at most `most` of them; with a `namePrefix`, only those directly in the folder whose
// names begin with it.
std::vector<std::string> programIdentifiersIn(const std::filesystem::path& folder, std::string_view namePrefix,
                                              std::size_t most);

// Whether a program of this file name runs what it is given (a shell, an interpreter, env, the package
// tools' launchers): what it starts is not its own, so it names no application.
bool runsOtherPrograms(const std::string& name);

// An installed application: a desktop entry and the program it starts.
struct DesktopApplication {
    // The identifier its row and rule have: "path." and the program the entry starts, or for a Flatpak
    // or snap application the folder of its own tree (which outlives updates of the program).
    std::string identifier;
    // The entry's file name (its desktop identifier) and where it lies.
    std::string desktopId;
    std::filesystem::path entryFile;
    DesktopEntry entry;
    // The program it starts, canonical; empty when the entry names none that can be told (a snap).
    std::filesystem::path program;
    // Where its other programs lie, canonical: the programs there are its helpers. Only for
    // applications whose entry, program and folder nothing but root can write.
    std::optional<std::filesystem::path> ownFolder;
    // The entry and what it starts are root's: it may name its program and file its helpers. An
    // entry of the user's own folders names only a program of the user's own folders.
    bool isSystem = false;
};

// How a program belongs to an application.
struct ProgramOwner {
    const DesktopApplication* application = nullptr;
    // It is the program the entry starts (else one of its helpers).
    bool isMainProgram = false;
};

// The installed applications of a machine, as one scan of its desktop entries found them. A value:
// safe to read from any thread once made.
class DesktopApplications {
public:
    // Programs listed per application's own folder, at most.
    static constexpr std::size_t mostListedPrograms = 256;

    DesktopApplications() = default;

    // Reads every entry of the locations' application folders (each file read bounded).
    static DesktopApplications scan(const DesktopLocations& locations);

    // The application of one entry file as the scan would make it; nothing when it makes none.
    static std::optional<DesktopApplication> resolveEntry(const DesktopLocations& locations,
                                                          const std::filesystem::path& entryFile);

    // One per identifier, in the order of their names.
    const std::vector<DesktopApplication>& applications() const { return all; }

    // The application a program (canonical) belongs to: the one whose entry starts it, else the one
    // whose own folder holds it.
    std::optional<ProgramOwner> ownerOfProgram(const std::filesystem::path& program) const;
    const DesktopApplication* withIdentifier(std::string_view identifier) const;
    const DesktopApplication* withEntryFile(const std::filesystem::path& entryFile) const;

    // The identifiers a rule of the application stands for: its own, its program's and those of
    // the programs in its own folder (at most mostListedPrograms of them).
    std::vector<std::string> memberIdentifiers(const DesktopApplication& application) const;

private:
    std::vector<DesktopApplication> all;
    std::map<std::filesystem::path, std::size_t> byProgram;
    // Own folders, longest first, so that the innermost holding a program answers.
    std::vector<std::pair<std::filesystem::path, std::size_t>> byFolder;
};

} // namespace halvern::app
