/*
 * Finds running application processes and mounted volumes in /proc-style files, and turns the
 * differences between successive readings into signals. ProcessScan::scan reads each numbered
 * folder's exe link and keeps only executables lying directly in a bundle's Contents/MacOS folder.
 * It reuses the earlier entry when a process identifier still shows the same executable.
 * ProcWorkspace::rescan runs once from start and then on every timer tick; it compares processes
 * and mount points before and after each scan, emitting exits before launches and unmounts before
 * mounts. Look-ups by bundle identifier try running applications first, then a lazily built index
 * of installed bundles.
 */
#include "app/platform/workspace/ProcWorkspace.h"

#include "platform/bundles/Bundle.h"
#include "platform/dispatch/Clock.h"
#include "platform/paths/Paths.h"
#include "foundation/Text.h"
#include "shared/ownership/UniversalApplicationCatalogue.h"

#include <dirent.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace halvern::app {
namespace {

namespace fs = std::filesystem;

// The kernel appends this to an exe link whose file was removed or replaced while the process ran.
// Cutting it lets such a process still map to its bundle.
constexpr std::string_view deletedSuffix = " (deleted)";
// The mount table of a busy machine is a few kilobytes; a larger one is cut there.
constexpr std::size_t mostMountTableBytes = 1024 * 1024;

// Rejects empty names and any name with a non-digit, such as "self". The bound is checked before
// each multiplication, so the value never exceeds 100,000,000 × 10 + 9 and cannot overflow; longer
// names are rejected.
std::optional<pid_t> processNumber(const char* name) {
    pid_t value = 0;
    if (*name == '\0') {
        return std::nullopt;
    }
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || value > 100'000'000) {
            return std::nullopt;
        }
        value = value * 10 + (*c - '0');
    }
    return value;
}

// Uses the effective user's password entry; a user with no entry or no name gets an empty list.
std::vector<fs::path> defaultVolumeFolders() {
    std::string user;
    if (const auto* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_name != nullptr) {
        user = entry->pw_name;
    }
    if (user.empty()) {
        return {};
    }
    return {fs::path("/media") / user, fs::path("/run/media") / user};
}

} // namespace

// The parent and grandparent must be named exactly MacOS and Contents. The bundle's extension is
// compared lowercased, so /opt/X.APP/Contents/MacOS/y gives /opt/X.APP, while an executable in a
// subfolder of MacOS gives nothing.
std::optional<fs::path> applicationBundleOfExecutable(const fs::path& executable) {
    const auto macos = executable.parent_path();
    const auto contents = macos.parent_path();
    const auto bundle = contents.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents" ||
        text::lowercased(bundle.extension().string()) != ".app" || bundle.filename() == ".app") {
        return std::nullopt;
    }
    return bundle;
}

// Builds a fresh map and swaps it in at the end, so vanished processes simply drop out. An
// unreadable proc root empties the set, which the next rescan reports as exits of every
// application.
const std::map<pid_t, RunningApplication>& ProcessScan::scan() {
    std::map<pid_t, RunningApplication> found;
    DIR* folder = ::opendir(procRoot.c_str());
    if (folder == nullptr) {
        running.clear();
        return running;
    }
    std::string link = procRoot.string() + "/";
    const auto prefixLength = link.size();
    char target[4096];
    while (const auto* entry = ::readdir(folder)) {
        const auto pid = processNumber(entry->d_name);
        if (!pid) {
            continue;
        }
        link.resize(prefixLength);
        link += entry->d_name;
        link += "/exe";
        const auto length = ::readlink(link.c_str(), target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
            continue; // a kernel thread, a process of another user, or one that just ended
        }
        // readlink does not terminate the text, so the view is bounded by the returned length.
        std::string_view executable(target, static_cast<std::size_t>(length));
        if (executable.ends_with(deletedSuffix)) {
            executable.remove_suffix(deletedSuffix.size());
        }
        // Most processes are not applications: a cheap look for the folder first.
        if (executable.find("/Contents/MacOS/") == std::string_view::npos) {
            continue;
        }
        // A known process with the same executable is moved over without reading its bundle again.
        // This is harmless because running is replaced at the end, and rescan compares against its
        // own copy of the earlier map.
        if (const auto known = running.find(*pid);
            known != running.end() && known->second.executableURL.native() == executable) {
            found.emplace(*pid, std::move(known->second));
            continue;
        }
        fs::path executableURL(executable);
        const auto bundle = applicationBundleOfExecutable(executableURL);
        if (!bundle) {
            continue;
        }
        RunningApplication application;
        application.processIdentifier = *pid;
        application.bundleURL = *bundle;
        application.executableURL = std::move(executableURL);
        // A bundle with no info dictionary, or with an empty identifier, is still listed, just
        // without a bundle identifier.
        if (const auto info = bundles::readInfoDictionary(*bundle)) {
            if (const auto* identifier = info->text("CFBundleIdentifier"); identifier && !identifier->empty()) {
                application.bundleIdentifier = *identifier;
            }
        }
        found.emplace(*pid, std::move(application));
    }
    ::closedir(folder);
    running = std::move(found);
    return running;
}

// Each line's second blank-separated field is the mount point. A line with no blank is skipped,
// and a last line without a newline is still read. Only a backslash followed by three octal digits
// is decoded; any other backslash is kept as it is.
std::vector<fs::path> parseMountPoints(std::string_view table) {
    std::vector<fs::path> points;
    std::size_t start = 0;
    while (start < table.size()) {
        auto end = table.find('\n', start);
        if (end == std::string_view::npos) {
            end = table.size();
        }
        const auto line = table.substr(start, end - start);
        start = end + 1;
        const auto first = line.find(' ');
        if (first == std::string_view::npos) {
            continue;
        }
        const auto second = line.find(' ', first + 1);
        const auto field = line.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                                 : second - first - 1);
        // Blanks, tabs, newlines and backslashes in mount points are written as \ooo.
        std::string point;
        for (std::size_t i = 0; i < field.size(); ++i) {
            if (field[i] == '\\' && i + 3 < field.size() &&
                field.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
                // The digits supply 6, 3 and 0 bits in turn: \134 gives 1·64 + 3·8 + 4 = 92.
                point += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                           (field[i + 3] - '0'));
                i += 3;
            } else {
                point += field[i];
            }
        }
        if (!point.empty()) {
            points.emplace_back(std::move(point));
        }
    }
    return points;
}

ProcWorkspace::ProcWorkspace(Sources sources, QObject* parent)
    : Workspace(parent), sources(std::move(sources)), processes(this->sources.procRoot) {
    if (this->sources.volumeFolders.empty()) {
        this->sources.volumeFolders = defaultVolumeFolders();
    }
    connect(&timer, &QTimer::timeout, this, &ProcWorkspace::rescan);
}

void ProcWorkspace::start(int interval) {
    rescan();
    timer.start(interval);
}

void ProcWorkspace::rescan() {
    // This is a copy, not a reference: scan moves entries out of the map it returns, and the
    // comparisons below need the earlier state.
    const auto before = processes.current();
    const auto& now = processes.scan();
    // A process identifier whose executable changed counts as an exit and then a launch.
    for (const auto& [pid, application] : before) {
        const auto still = now.find(pid);
        if (still == now.end() || still->second.executableURL != application.executableURL) {
            Q_EMIT didTerminateApplication(pid, QString::fromStdString(application.bundleURL.string()));
        }
    }
    for (const auto& [pid, application] : now) {
        const auto was = before.find(pid);
        if (was == before.end() || was->second.executableURL != application.executableURL) {
            Q_EMIT didLaunchApplication(pid, QString::fromStdString(application.bundleURL.string()));
        }
    }

    // Any difference, even in order alone, drops the installed index. A mounts file that cannot be
    // opened reads as empty, so every earlier mount point is reported as unmounted.
    const auto previousMounts = std::exchange(mounts, readMounts());
    if (previousMounts != mounts) {
        installedIndexBuiltAt.reset(); // a volume's applications came or went
    }
    const auto contains = [](const std::vector<fs::path>& list, const fs::path& point) {
        return std::find(list.begin(), list.end(), point) != list.end();
    };
    for (const auto& point : previousMounts) {
        if (!contains(mounts, point)) {
            Q_EMIT didUnmount(QString::fromStdString(point.string()));
        }
    }
    for (const auto& point : mounts) {
        if (!contains(previousMounts, point)) {
            Q_EMIT didMount(QString::fromStdString(point.string()));
        }
    }
}

std::vector<fs::path> ProcWorkspace::readMounts() const {
    std::ifstream file(sources.mountsFile);
    if (!file) {
        return {};
    }
    std::string table(mostMountTableBytes, '\0');
    file.read(table.data(), static_cast<std::streamsize>(table.size()));
    // gcount is what actually arrived, so a short file leaves no trailing zeros for the parser.
    table.resize(static_cast<std::size_t>(file.gcount()));
    return parseMountPoints(table);
}

std::vector<RunningApplication> ProcWorkspace::runningApplications() const {
    std::vector<RunningApplication> list;
    list.reserve(processes.current().size());
    for (const auto& [pid, application] : processes.current()) {
        list.push_back(application);
    }
    return list;
}

std::optional<fs::path> ProcWorkspace::urlForApplication(const std::string& bundleIdentifier) const {
    // Among running applications the lowest process identifier wins; one without a bundle
    // identifier never matches.
    for (const auto& [pid, application] : processes.current()) {
        if (application.bundleIdentifier == bundleIdentifier) {
            return application.bundleURL;
        }
    }
    const double now = dispatch::uptimeNow();
    // Built only on a look-up with no running match: when never built, reset by a mount change, or
    // at least installedIndexLifetime seconds old.
    if (!installedIndexBuiltAt || now - *installedIndexBuiltAt >= installedIndexLifetime) {
        installedIndex.clear();
        for (const auto& folder : paths::applicationFolders()) {
            for (const auto& bundle : applicationBundles(folder)) {
                const auto info = bundles::readInfoDictionary(bundle);
                if (const auto* identifier = info ? info->text("CFBundleIdentifier") : nullptr) {
                    // emplace keeps an existing key, so the first bundle met in folder order holds
                    // the identifier.
                    installedIndex.emplace(*identifier, bundle);
                }
            }
        }
        installedIndexBuiltAt = now;
    }
    if (const auto found = installedIndex.find(bundleIdentifier); found != installedIndex.end()) {
        return found->second;
    }
    return std::nullopt;
}

} // namespace halvern::app
