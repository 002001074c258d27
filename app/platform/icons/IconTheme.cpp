/*
 * Finds the file for an icon name across the desktop's icon folders, which are laid out as theme,
 * then size folder, then context folder. The constructor fixes the order of themes. iconFile walks
 * the themes in that order, gathers candidates from every icon folder, ranks them by size and
 * returns the best one of the first theme that has any; failing that it falls back to loose
 * pixmaps. acceptable is the gate every candidate passes: the file must exist and be a regular
 * file, and with rootOnly it must also lie outside the user's home in a root-owned chain.
 */
#include "app/platform/icons/IconTheme.h"

#include "app/platform/desktop-entries/OwnedFiles.h"

#include <QGuiApplication>
#include <QIcon>

#include <algorithm>
#include <charconv>

namespace halvern::app {
namespace {

namespace fs = std::filesystem;

// A theme's size folders and their context folders are few; a folder holding more is not read further.
constexpr std::size_t mostFoldersListed = 128;

// One icon file found in a size folder, with the pixel size that folder stands for.
struct Candidate {
    fs::path file;
    // 0 for a scalable icon.
    int size = 0;
};

// The pixel size a theme's size folder stands for: "48x48", "48x48@2", "48"; 0 for "scalable";
// nothing for any other folder (symbolic icons among them).
std::optional<int> folderSize(const std::string& name) {
    // from_chars reads the leading digits and stops at 'x' or '@'. "48x48" gives 48, "48x48@2"
    // gives 96, and "symbolic" fails and yields nothing.
    if (name == "scalable") {
        return 0;
    }
    int size = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), size);
    // A zero or negative size is refused, so that only "scalable" maps to 0.
    if (error != std::errc() || size <= 0) {
        return std::nullopt;
    }
    int scale = 1;
    if (const auto at = name.find('@'); at != std::string::npos) {
        // A scale that does not parse leaves 1 in place, and "@0" is raised to 1 below, so the
        // result stays positive.
        std::from_chars(name.data() + at + 1, name.data() + name.size(), scale);
    }
    return size * std::max(scale, 1);
}

std::vector<fs::path> subfolders(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    // Listing stops at the first error, or once mostFoldersListed folders have been collected;
    // entries that are not folders do not count toward that bound.
    for (fs::directory_iterator items(folder, error), end; !error && items != end && found.size() < mostFoldersListed;
         items.increment(error)) {
        if (items->is_directory(error)) {
            found.push_back(items->path());
        }
    }
    // Directory order is unspecified; sorting makes the same file win a tie on every run.
    std::sort(found.begin(), found.end());
    return found;
}

bool isPlainIconName(std::string_view icon) {
    return !icon.empty() && icon.find('/') == std::string_view::npos && icon != "." && icon != "..";
}

} // namespace

IconTheme::IconTheme(DesktopLocations locations, std::vector<std::string> themes)
    : locations_(std::move(locations)), themes(std::move(themes)) {
    // A theme name that is empty, holds a slash, or is "." or ".." could lead out of the icon
    // folders, so such names are dropped before any path is built from them.
    std::erase_if(this->themes, [](const auto& theme) { return !isPlainIconName(theme); });
    // hicolor goes last, as the final theme to fall back on. If the caller already lists it, it
    // keeps the place the caller gave it.
    if (std::find(this->themes.begin(), this->themes.end(), "hicolor") == this->themes.end()) {
        this->themes.push_back("hicolor");
    }
}

IconTheme IconTheme::current() {
    std::vector<std::string> themes;
    // The desktop's theme is known only to a graphical application; without one, hicolor alone.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
        for (const auto& name : {QIcon::themeName(), QIcon::fallbackThemeName()}) {
            if (!name.isEmpty()) {
                themes.push_back(name.toStdString());
            }
        }
    }
    return IconTheme(DesktopLocations::current(), std::move(themes));
}

bool IconTheme::acceptable(const fs::path& file, bool rootOnly) const {
    const auto canonical = existingCanonical(file);
    // Requiring a regular file refuses FIFOs and devices, which a later read could block on.
    if (!canonical || !fs::is_regular_file(*canonical)) {
        return false;
    }
    if (!rootOnly) {
        return true;
    }
    // Home is canonicalized so that it compares correctly with the canonical file when home is
    // reached through a link. If home does not exist, the raw path is used.
    const auto home = existingCanonical(locations_.home).value_or(locations_.home);
    return !liesWithin(*canonical, home) && isRootOwnedChain(*canonical, locations_.root);
}

std::optional<fs::path> IconTheme::iconFile(std::string_view icon, int pixels, bool rootOnly) const {
    if (!icon.empty() && icon.front() == '/') {
        // An absolute icon path is taken as a path on the machine and is placed under
        // locations_.root when one is set. relative_path drops the leading slash, so the join
        // keeps the root.
        const auto file = locations_.root.empty() ? fs::path(icon) : locations_.root / fs::path(icon).relative_path();
        return acceptable(file, rootOnly) ? std::optional(file) : std::nullopt;
    }
    if (!isPlainIconName(icon)) {
        return std::nullopt;
    }
    const auto home = locations_.home;
    for (const auto& theme : themes) {
        std::vector<Candidate> candidates;
        for (const auto& folder : locations_.iconFolders) {
            // With rootOnly, icon folders under the user's home are not even listed; acceptable
            // still checks each file found elsewhere.
            if (rootOnly && liesWithin(folder, home)) {
                continue;
            }
            for (const auto& sizeFolder : subfolders(folder / theme)) {
                const auto size = folderSize(sizeFolder.filename().string());
                if (!size) {
                    continue;
                }
                for (const auto& context : subfolders(sizeFolder)) {
                    for (const auto* extension : {".svg", ".png"}) {
                        auto file = context / (std::string(icon) + extension);
                        // Scalable folders are searched only for SVG and sized folders only for
                        // PNG, so each context costs one lookup.
                        if ((*size == 0) != (std::string_view(extension) == ".svg")) {
                            continue; // scalable folders hold SVG, sized ones PNG
                        }
                        if (acceptable(file, rootOnly)) {
                            candidates.push_back({std::move(file), *size});
                        }
                    }
                }
            }
        }
        // A theme with no candidate passes to the next. The first theme that has any candidate
        // wins, even over a better size in a later theme.
        if (candidates.empty()) {
            continue;
        }
        // Scalable first, then the smallest at least `pixels`, then the largest.
        const auto rank = [pixels](const Candidate& c) {
            if (c.size == 0) {
                return std::pair(0, 0);
            }
            return c.size >= pixels ? std::pair(1, c.size) : std::pair(2, -c.size);
        };
        return std::min_element(candidates.begin(), candidates.end(),
                                [&](const auto& a, const auto& b) { return rank(a) < rank(b); })
            ->file;
    }
    // Reached only when no theme has the icon. Folders named pixmaps hold icons directly; they are
    // tried as SVG, then PNG, then XPM, and the first acceptable file wins.
    for (const auto& folder : locations_.iconFolders) {
        if (folder.filename() != "pixmaps" || (rootOnly && liesWithin(folder, home))) {
            continue;
        }
        for (const auto* extension : {".svg", ".png", ".xpm"}) {
            if (auto file = folder / (std::string(icon) + extension); acceptable(file, rootOnly)) {
                return file;
            }
        }
    }
    return std::nullopt;
}

} // namespace halvern::app
