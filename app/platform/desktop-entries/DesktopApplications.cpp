/*
 * Builds the table of a machine's installed applications from the desktop entries in its
 * application folders. scan walks each listed folder and skips a desktop identifier that an
 * earlier folder of the same kind already had. It passes each entry to readEntry, which decides
 * whether the entry is the user's or root's and parses it. Resolver then sends the entry down the
 * snap, Flatpak or plain path, and each path yields an identifier and, where it can, a program and
 * an own folder. Entries that resolve to one identifier are ranked by preference, and the winners
 * are sorted by name and indexed by program and by own folder for ownerOfProgram and
 * memberIdentifiers.
 */
#include "app/platform/desktop-entries/DesktopApplications.h"

#include "app/platform/desktop-entries/KeyFile.h"
#include "app/platform/desktop-entries/OwnedFiles.h"

#include <algorithm>
#include <array>
#include <set>
#include <sys/stat.h>
#include <tuple>

namespace halvern::app {
namespace {

namespace fs = std::filesystem;

// These are the byte limits handed to readSmallTextFile for one desktop entry and for one Flatpak
// metadata file.
constexpr std::size_t mostEntryBytes = 64 * 1024;
constexpr std::size_t mostMetadataBytes = 64 * 1024;
// Desktop entries read per folder, and folder items looked at while listing an application's programs.
constexpr std::size_t mostEntriesPerFolder = 4096;
// These cap programIdentifiersIn: the items it visits in all, and, when it has no name prefix, the
// depth from which it stops descending. Items at depth 8 are still looked at, but folders at that
// depth are not entered.
constexpr std::size_t mostItemsVisited = 20000;
constexpr int deepestListing = 8;

} // namespace

// Only the file name is judged. Either it is one of the exact names, or it begins with python,
// perl, ruby or lua, so "python3.12" and "perl5.36" count as well.
bool runsOtherPrograms(const std::string& name) {
    static const std::set<std::string, std::less<>> exact{
        "sh",   "bash", "dash", "zsh",  "ksh",  "fish", "env",    "java",   "mono", "gjs",
        "node", "nodejs", "wine", "tclsh", "wish", "php",  "busybox", "flatpak", "snap", "xdg-open"};
    if (exact.contains(name)) {
        return true;
    }
    for (const std::string_view family : {"python", "perl", "ruby", "lua"}) {
        if (name.starts_with(family)) {
            return true;
        }
    }
    return false;
}

namespace {

// A given root prefixes the absolute path: root "/mnt/sys" and "/usr/bin/x" give
// "/mnt/sys/usr/bin/x". An empty root returns the path unchanged.
fs::path rooted(const fs::path& root, const fs::path& absolute) {
    return root.empty() ? absolute : root / absolute.relative_path();
}

// stat follows links, so a link to an executable counts. Any one of the owner, group or other
// execute bits is enough.
bool isExecutableFile(const fs::path& file) {
    struct stat status {};
    return ::stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 0111) != 0;
}

// The file an Exec or TryExec program names: a full path (under the machine's root), else the first
// folder that holds an executable file of that name.
std::optional<fs::path> lookUpProgram(const std::string& program, const DesktopLocations& locations, bool user) {
    if (program.empty()) {
        return std::nullopt;
    }
    // An absolute name is only checked under the root and never searched for in the program
    // folders.
    if (program.front() == '/') {
        auto file = rooted(locations.root, program);
        return isExecutableFile(file) ? std::optional(file) : std::nullopt;
    }
    // A relative name with a slash, such as "bin/tool", is refused rather than resolved against
    // any folder.
    if (program.find('/') != std::string::npos) {
        return std::nullopt;
    }
    // The folders are tried in their listed order, and the first one holding an executable of that
    // name wins.
    for (const auto& folder : locations.programFolders) {
        if (!user && liesWithin(folder, locations.home)) {
            continue; // a system entry's program is never one of the user's
        }
        if (auto file = folder / program; isExecutableFile(file)) {
            return file;
        }
    }
    return std::nullopt;
}

// Exec without a leading "env VAR=value …".
std::vector<std::string> withoutEnvironment(std::vector<std::string> arguments) {
    // The first word counts as env by its file name, so "/usr/bin/env" is recognised too; any
    // other Exec comes back untouched.
    if (arguments.empty() || fs::path(arguments.front()).filename() != "env") {
        return arguments;
    }
    std::size_t first = 1;
    // Every word after env that holds '=' or starts with '-' is skipped. For example, "env -i
    // LANG=C app --x" gives "app --x", and an Exec of only env and settings gives an empty list.
    while (first < arguments.size() &&
           (arguments[first].find('=') != std::string::npos || arguments[first].starts_with("-"))) {
        ++first;
    }
    return {arguments.begin() + static_cast<std::ptrdiff_t>(first), arguments.end()};
}

// Folders that hold the programs of many packages: never an application's own.
bool isSharedFolder(const fs::path& folder, const DesktopLocations& locations) {
    // Each entry is compared by exact equality with its rooted form, so "/usr/lib/foo" is not
    // shared even though it lies under /usr/lib.
    static constexpr std::array<std::string_view, 14> shared{
        "/", "/usr", "/usr/local", "/opt", "/usr/lib", "/usr/lib64", "/usr/lib32", "/usr/libexec",
        "/usr/local/lib", "/usr/local/libexec", "/usr/share", "/usr/local/share", "/var/lib", "/snap"};
    for (const auto item : shared) {
        if (folder == rooted(locations.root, item)) {
            return true;
        }
    }
    // A program folder, whether as listed or in its canonical form, is shared as well, so /usr/bin
    // can never be an application's own folder.
    for (const auto& programs : locations.programFolders) {
        if (folder == programs || existingCanonical(programs) == folder) {
            return true;
        }
    }
    // /usr/lib/x86_64-linux-gnu and the like.
    return folder.parent_path() == rooted(locations.root, "/usr/lib") &&
           folder.filename().string().find("-linux-") != std::string::npos;
}

// The folder a program's package keeps its other programs in: the program's own folder, or when that
// is shared (a program in /usr/bin), the package's folder named after the program (/usr/lib/<name>).
std::optional<fs::path> ownFolderOf(const fs::path& program, const std::string& written,
                                    const DesktopLocations& locations) {
    const auto folder = program.parent_path();
    std::optional<fs::path> found;
    if (!isSharedFolder(folder, locations)) {
        found = folder;
    } else {
        // The canonical program's file name is tried before the name Exec wrote; the two differ
        // when Exec names a link to a file with another name.
        for (const auto& name : {program.filename().string(), fs::path(written).filename().string()}) {
            // For each name, the first of these parents to hold a directory of that name wins. The
            // candidate is canonical, so a link leading elsewhere is judged where it ends.
            for (const auto* parent : {"/usr/lib", "/usr/lib64", "/usr/libexec", "/usr/local/lib", "/opt"}) {
                const auto candidate = existingCanonical(rooted(locations.root, parent) / name);
                std::error_code error;
                if (candidate && fs::is_directory(*candidate, error)) {
                    found = candidate;
                    break;
                }
            }
            if (found) {
                break;
            }
        }
    }
    // A found folder that is itself shared, or that fails isRootOwnedChain, gives the application
    // no own folder, though the application is still listed.
    if (!found || isSharedFolder(*found, locations) || !isRootOwnedChain(*found, locations.root)) {
        return std::nullopt;
    }
    return found;
}

// This reads the command key of the [Application] group in a Flatpak tree's active metadata.
// Returning false stops the reading at the first match, and an unreadable file or a missing key
// gives nothing.
std::optional<std::string> metadataCommand(const fs::path& tree) {
    const auto text = readSmallTextFile(tree / "current/active/metadata", mostMetadataBytes);
    if (!text) {
        return std::nullopt;
    }
    std::optional<std::string> command;
    readKeyFile(*text, [&](std::string_view group, std::string_view key, std::string_view value) {
        if (group == "[Application]" && key == "command") {
            command = std::string(value);
            return false;
        }
        return true;
    });
    return command;
}

// This is an application together with the number of words that follow its program in Exec. The
// count serves only to rank entries that resolve to the same identifier.
struct Candidate {
    DesktopApplication application;
    std::size_t extraArguments = 0;
};

// Resolver keeps the locations by reference, so they must outlive it. It works out the canonical
// home and snapd's canonical desktop folder once, for every entry it resolves; that folder is
// absent when it does not exist.
class Resolver {
public:
    Resolver(const DesktopLocations& locations)
        : locations(locations), home(existingCanonical(locations.home).value_or(locations.home)),
          snapEntries(existingCanonical(rooted(locations.root, "/var/lib/snapd/desktop/applications"))) {}

    // An Exec that cannot be split, such as one with an unclosed quote, gives nothing. Otherwise
    // the snap test comes first, then the Flatpak test (the X-Flatpak key, or "flatpak run" once a
    // leading env is removed), and any other entry is plain.
    std::optional<Candidate> resolve(DesktopApplication application, const fs::path& listedFile) const {
        const auto arguments = execArguments(application.entry.exec);
        if (!arguments) {
            return std::nullopt;
        }
        const bool isSnap = !application.entry.snapInstanceName.empty() ||
                            (snapEntries && liesWithin(listedFile.parent_path(), *snapEntries)) ||
                            (snapEntries && liesWithin(application.entryFile, *snapEntries));
        if (isSnap) {
            return snap(std::move(application));
        }
        const auto args = withoutEnvironment(*arguments);
        const bool runsFlatpak = args.size() >= 2 && fs::path(args[0]).filename() == "flatpak" && args[1] == "run";
        if (!application.entry.flatpak.empty() || runsFlatpak) {
            return flatpak(std::move(application), args);
        }
        return plain(std::move(application), args);
    }

private:
    // Only a system entry can be a snap. Without an instance name, the name is the stem of the
    // desktop identifier up to its first underscore, so "firefox_firefox.desktop" gives "firefox".
    std::optional<Candidate> snap(DesktopApplication application) const {
        if (!application.isSystem) {
            return std::nullopt;
        }
        auto name = application.entry.snapInstanceName;
        if (name.empty()) {
            name = fs::path(application.desktopId).stem().string();
            name = name.substr(0, name.find('_'));
        }
        // Refusing slashes, "." and ".." keeps the name to exactly one folder below snapFolder.
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
            return std::nullopt;
        }
        const auto tree = existingCanonical(locations.snapFolder / name);
        if (!tree || !isRootOwnedChain(*tree, locations.root)) {
            return std::nullopt;
        }
        // A snap's identifier is its canonical tree, and the tree is also its own folder; no
        // program is recorded.
        application.identifier = std::string(pathIdentifierPrefix) + tree->string();
        application.ownFolder = tree;
        return Candidate{std::move(application), 0};
    }

    std::optional<Candidate> flatpak(DesktopApplication application, const std::vector<std::string>& args) const {
        std::string appId = application.entry.flatpak;
        std::string command;
        // The scan starts after "flatpak run". "--command=" sets the command, and the first word
        // that is neither an option nor starts with "@@" becomes the app ID, unless X-Flatpak
        // already gave one.
        for (std::size_t i = 2; i < args.size(); ++i) {
            if (args[i].starts_with("--command=")) {
                command = args[i].substr(10);
            } else if (!args[i].starts_with("-") && !args[i].starts_with("@@") && appId.empty()) {
                appId = args[i];
            }
        }
        // The emptiness test comes first, so front() is never read on an empty ID. Refusing a
        // slash or a leading dot keeps the ID to one folder below app/.
        if (appId.empty() || appId.find('/') != std::string::npos || appId.front() == '.') {
            return std::nullopt;
        }
        const auto installation = application.isSystem ? locations.flatpakSystemInstallation
                                                       : locations.home / ".local/share/flatpak";
        const auto tree = existingCanonical(installation / "app" / appId);
        if (!tree) {
            return std::nullopt;
        }
        // A command from Exec takes precedence over the one in the metadata.
        if (command.empty()) {
            command = metadataCommand(*tree).value_or("");
        }
        // Only a bare command name is looked up, and only in files/bin of the active tree. When
        // nothing is found there, the program stays empty.
        if (!command.empty() && command.find('/') == std::string::npos) {
            if (const auto program = existingCanonical(*tree / "current/active/files/bin" / command);
                program && isExecutableFile(*program)) {
                application.program = *program;
            }
        }
        // A system Flatpak must canonically lie inside the canonical installation and pass
        // isRootOwnedChain. Its tree is then both its identifier and its own folder, so every
        // program in it is a member.
        if (application.isSystem) {
            const auto installed = existingCanonical(installation);
            if (!installed || !liesWithin(*tree, *installed) || !isRootOwnedChain(*tree, locations.root)) {
                return std::nullopt;
            }
            application.identifier = std::string(pathIdentifierPrefix) + tree->string();
            application.ownFolder = tree;
        } else {
            // A user Flatpak needs a program inside the canonical home, and that program becomes
            // its identifier; it gets no own folder.
            if (application.program.empty() || !liesWithin(application.program, home)) {
                return std::nullopt;
            }
            application.identifier = std::string(pathIdentifierPrefix) + application.program.string();
        }
        return Candidate{std::move(application), 0};
    }

    std::optional<Candidate> plain(DesktopApplication application, const std::vector<std::string>& args) const {
        const bool user = !application.isSystem;
        // TryExec and the program are looked up under the same rule: a system entry never finds
        // them in the user's folders.
        if (!application.entry.tryExec.empty() && !lookUpProgram(application.entry.tryExec, locations, user)) {
            return std::nullopt; // not installed
        }
        if (args.empty()) {
            return std::nullopt;
        }
        const auto file = lookUpProgram(args.front(), locations, user);
        const auto program = file ? existingCanonical(*file) : std::nullopt;
        // The name is checked twice, canonical and as written, so both a link named "python3" and
        // its target are refused: "python3 app.py" names no application.
        if (!program || runsOtherPrograms(program->filename().string()) ||
            runsOtherPrograms(fs::path(args.front()).filename().string())) {
            return std::nullopt;
        }
        // A system program must lie outside the home and pass isRootOwnedChain. ownFolderOf may
        // still find no folder for it, which leaves ownFolder empty.
        if (application.isSystem) {
            if (liesWithin(*program, home) || !isRootOwnedChain(*program, locations.root)) {
                return std::nullopt;
            }
            application.ownFolder = ownFolderOf(*program, args.front(), locations);
        } else if (!liesWithin(*program, home)) {
            return std::nullopt; // the user's entry names only the user's own programs
        }
        application.program = *program;
        application.identifier = std::string(pathIdentifierPrefix) + program->string();
        // For example, "app --new-window %U" is split into ["app", "--new-window"], because the
        // lone field code is dropped, and this count comes to 1.
        return Candidate{std::move(application), args.size() - 1};
    }

    const DesktopLocations& locations;
    fs::path home;
    std::optional<fs::path> snapEntries;
};

// The desktop identifier of an entry below its folder: "kde4/app.desktop" is "kde4-app.desktop".
std::string desktopIdOf(const fs::path& relative) {
    std::string id;
    for (const auto& part : relative) {
        if (!id.empty()) {
            id += '-';
        }
        id += part.string();
    }
    return id;
}

// Which of several entries that start one program names it: one shown in menus, named like the
// program, with the fewest arguments of its own, then the first desktop identifier.
auto preference(const Candidate& candidate) {
    // The tuples are compared in order, and the smaller one wins. Because false sorts before true,
    // a shown entry beats a NoDisplay one, then an identifier whose stem equals the program's file
    // name wins, then the fewer extra arguments, then the smaller desktop identifier.
    const auto& application = candidate.application;
    const bool namedLikeProgram = !application.program.empty() &&
                                  fs::path(application.desktopId).stem() == application.program.filename();
    return std::make_tuple(application.entry.noDisplay, !namedLikeProgram, candidate.extraArguments,
                           application.desktopId);
}

// The cast to unsigned char keeps bytes above 127 valid arguments for std::tolower. The folded
// name is only used as a sort key.
std::string foldedName(const std::string& name) {
    std::string folded = name;
    for (auto& c : folded) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return folded;
}

// The application of one entry file, listed in `folder` (canonical) of the application folders.
std::optional<Candidate> readEntry(const Resolver& resolver, const DesktopLocations& locations, const fs::path& home,
                                   const fs::path& file, const fs::path& folder, const fs::path& canonical) {
    // An entry is the user's when it was listed from inside the home or when the user owns its
    // canonical file. Otherwise it is a system entry only if root owns it, and an entry with any
    // other owner is dropped.
    const bool user = liesWithin(folder, home) || ownerOf(canonical, home, locations.root) == FileOwner::user;
    const bool system = !user && ownerOf(canonical, home, locations.root) == FileOwner::root;
    if (!user && !system) {
        return std::nullopt;
    }
    // A file that cannot be read or parsed gives nothing, and so does any entry that is not
    // Type=Application or is Hidden.
    const auto text = readSmallTextFile(canonical, mostEntryBytes);
    const auto entry = text ? parseDesktopEntry(*text) : std::nullopt;
    if (!entry || entry->type != "Application" || entry->hidden) {
        return std::nullopt;
    }
    DesktopApplication application;
    // The identifier comes from the path as listed, not the canonical one, so an entry reached
    // through a link keeps its listed name.
    application.desktopId = desktopIdOf(file.lexically_relative(folder));
    application.entryFile = canonical;
    application.entry = *entry;
    application.isSystem = system;
    return resolver.resolve(std::move(application), file);
}

} // namespace

// The walk stops after mostItemsVisited items or once `most` identifiers are gathered, and an
// iteration error ends it quietly. With a prefix, recursion is turned off for every item, so only
// direct children are looked at.
std::vector<std::string> programIdentifiersIn(const fs::path& folder, std::string_view namePrefix, std::size_t most) {
    std::vector<std::string> programs;
    std::error_code error;
    fs::recursive_directory_iterator items(folder, fs::directory_options::skip_permission_denied, error);
    std::size_t visited = 0;
    for (; !error && items != fs::recursive_directory_iterator(); items.increment(error)) {
        if (++visited > mostItemsVisited || programs.size() >= most) {
            break;
        }
        if (!namePrefix.empty()) {
            items.disable_recursion_pending();
            if (!items->path().filename().string().starts_with(namePrefix)) {
                continue;
            }
        } else if (items.depth() >= deepestListing) {
            items.disable_recursion_pending();
        }
        std::error_code statusError;
        const auto status = items->symlink_status(statusError);
        // symlink_status does not follow links, so a link is never listed, even one to an
        // executable. The identifiers keep the walked path, not a canonical one.
        if (statusError || !fs::is_regular_file(status) ||
            (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) ==
                fs::perms::none) {
            continue;
        }
        programs.push_back(std::string(pathIdentifierPrefix) + items->path().string());
    }
    return programs;
}

std::optional<fs::path> programOfIdentifier(std::string_view identifier) {
    // Only "path." followed by an absolute path is accepted: "path.bin/x" gives nothing.
    if (!identifier.starts_with(pathIdentifierPrefix)) {
        return std::nullopt;
    }
    fs::path program(identifier.substr(pathIdentifierPrefix.size()));
    if (!program.is_absolute()) {
        return std::nullopt;
    }
    return program;
}

// The extension is checked on the canonical path, so a link ending in .desktop that points at a
// file without that extension is refused. The listing folder is taken to be the file's own parent,
// so the desktop identifier is just the file name.
std::optional<DesktopApplication> DesktopApplications::resolveEntry(const DesktopLocations& locations,
                                                                    const fs::path& entryFile) {
    const auto canonical = existingCanonical(entryFile);
    if (!canonical || canonical->extension() != ".desktop") {
        return std::nullopt;
    }
    const Resolver resolver(locations);
    const auto home = existingCanonical(locations.home).value_or(locations.home);
    auto candidate = readEntry(resolver, locations, home, entryFile, entryFile.parent_path(), *canonical);
    if (!candidate) {
        return std::nullopt;
    }
    return std::move(candidate->application);
}

DesktopApplications DesktopApplications::scan(const DesktopLocations& locations) {
    const Resolver resolver(locations);
    const auto home = existingCanonical(locations.home).value_or(locations.home);
    std::map<std::string, Candidate> chosen;
    std::set<std::string> seenSystem;
    std::set<std::string> seenUser;
    // The folders are read in the order given, and any that does not exist is skipped.
    for (const auto& listed : locations.applicationFolders) {
        const auto folder = existingCanonical(listed);
        if (!folder) {
            continue;
        }
        std::error_code error;
        fs::recursive_directory_iterator items(*folder, fs::directory_options::skip_permission_denied, error);
        std::size_t count = 0;
        for (; !error && items != fs::recursive_directory_iterator(); items.increment(error)) {
            // Every item counts toward the limit, including folders and files that are not
            // entries.
            if (++count > mostEntriesPerFolder) {
                break;
            }
            const auto& file = items->path();
            if (file.extension() != ".desktop") {
                continue;
            }
            const auto canonical = existingCanonical(file);
            if (!canonical) {
                continue;
            }
            // The first folder that has a desktop identifier decides it, within its kind of folder.
            const bool user = liesWithin(*folder, home) || ownerOf(*canonical, home, locations.root) == FileOwner::user;
            // User and system identifiers are tracked apart, so a user entry does not hide a
            // system one of the same identifier. An identifier is marked as seen before its entry
            // resolves, so a later folder's entry with that identifier stays skipped even when
            // this one fails.
            if (!(user ? seenUser : seenSystem).insert(desktopIdOf(file.lexically_relative(*folder))).second) {
                continue;
            }
            auto candidate = readEntry(resolver, locations, home, file, *folder, *canonical);
            if (!candidate) {
                continue;
            }
            auto [place, inserted] = chosen.try_emplace(candidate->application.identifier, *candidate);
            // Only a strictly better candidate replaces the one kept, so on equal preference the
            // earlier one stays.
            if (!inserted && preference(*candidate) < preference(place->second)) {
                place->second = std::move(*candidate);
            }
        }
    }

    // Identifiers are unique within the map, so the name-then-identifier sort gives one definite
    // order.
    DesktopApplications made;
    for (auto& [identifier, candidate] : chosen) {
        made.all.push_back(std::move(candidate.application));
    }
    std::stable_sort(made.all.begin(), made.all.end(), [](const auto& a, const auto& b) {
        return std::make_tuple(foldedName(a.entry.name), a.identifier) < std::make_tuple(foldedName(b.entry.name), b.identifier);
    });
    // The indices point into `all`, which is not changed after this point. emplace keeps the first
    // index should two applications ever have the same program.
    for (std::size_t index = 0; index < made.all.size(); ++index) {
        const auto& application = made.all[index];
        if (!application.program.empty()) {
            made.byProgram.emplace(application.program, index);
        }
        if (application.ownFolder) {
            made.byFolder.emplace_back(*application.ownFolder, index);
        }
    }
    // A folder that holds another one has the shorter path, so sorting longest first makes the
    // innermost folder answer. For example, with /opt/app and /opt/app/plugins, /opt/app/plugins/x
    // belongs to the plugins application.
    std::stable_sort(made.byFolder.begin(), made.byFolder.end(), [](const auto& a, const auto& b) {
        return a.first.native().size() > b.first.native().size();
    });
    return made;
}

// The returned pointer points into `all` and stays valid only while this object's list is
// unchanged. An exact program match is the main program; a match by folder is a helper.
std::optional<ProgramOwner> DesktopApplications::ownerOfProgram(const fs::path& program) const {
    if (const auto found = byProgram.find(program); found != byProgram.end()) {
        return ProgramOwner{&all[found->second], true};
    }
    for (const auto& [folder, index] : byFolder) {
        if (liesWithin(program, folder)) {
            return ProgramOwner{&all[index], false};
        }
    }
    return std::nullopt;
}

// This is a linear scan over every application, and it gives nothing when no identifier matches.
const DesktopApplication* DesktopApplications::withIdentifier(std::string_view identifier) const {
    for (const auto& application : all) {
        if (application.identifier == identifier) {
            return &application;
        }
    }
    return nullptr;
}

// entryFile is stored in its canonical form, so a caller that passes a link's path finds nothing.
const DesktopApplication* DesktopApplications::withEntryFile(const fs::path& entryFile) const {
    for (const auto& application : all) {
        if (application.entryFile == entryFile) {
            return &application;
        }
    }
    return nullptr;
}

// The set removes duplicates and sorts the result. The own folder is listed anew on every call,
// recursively and bounded by mostListedPrograms.
std::vector<std::string> DesktopApplications::memberIdentifiers(const DesktopApplication& application) const {
    std::set<std::string> members{application.identifier};
    if (!application.program.empty()) {
        members.insert(std::string(pathIdentifierPrefix) + application.program.string());
    }
    if (application.ownFolder) {
        for (auto& program : programIdentifiersIn(*application.ownFolder, {}, mostListedPrograms)) {
            members.insert(std::move(program));
        }
    }
    return {members.begin(), members.end()};
}

} // namespace halvern::app
