#include "platform/paths/Paths.h"

#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace halvern::paths {
namespace {

#ifdef HALVERN_INSTALLED
constexpr bool installedBuild = true;
#else
constexpr bool installedBuild = false;
#endif

// An empty variable counts as unset.
std::string valueOf(const Locations::Environment& environment, const char* name) {
    return environment(name).value_or(std::string());
}

// An absolute default placed under the root.
std::filesystem::path rooted(const std::filesystem::path& root,
                             const std::filesystem::path& absoluteDefault) {
    return root.empty() ? absoluteDefault : root / absoluteDefault.relative_path();
}

std::vector<std::filesystem::path> folderList(const std::string& list) {
    std::vector<std::filesystem::path> folders;
    std::size_t start = 0;
    while (start <= list.size()) {
        const auto end = list.find(':', start);
        const auto piece = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty()) {
            folders.emplace_back(piece);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return folders;
}

// The installed locations. A lookup copies the pointer under the lock and reads the object, which
// never changes, outside it. (A mutex rather than std::atomic<std::shared_ptr>: GCC 12 guards that
// one's pointer with a lock bit ThreadSanitizer cannot see, so it would report every lookup.)
struct Installed {
    std::mutex mutex;
    std::shared_ptr<const Locations> locations =
        std::make_shared<const Locations>(Locations::fromProcessEnvironment()); // behind mutex
};

// Never destroyed: threads of the queues may look locations up while the process exits.
Installed& installed() {
    static auto* shared = new Installed();
    return *shared;
}

// The home folder of this process's user in the password database; / when it names none.
std::filesystem::path homeOfUser() {
    std::string buffer(16384, '\0');
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return "/";
    }
    return found->pw_dir;
}

const std::filesystem::path runtimeDefault = "/run/halvern";
const std::filesystem::path stateDefault = "/var/lib/halvern";
const std::filesystem::path trustDefault = "/etc/halvern/trust";
// The helper's launch description, by which an app that may not inspect the root helper trusts it; an
// installation's systemd units are systemd's, in its own folder.
const std::filesystem::path launchDaemonDefault = "/etc/halvern/launch-daemons";

// The application folders below `root`, the last in the home folder.
std::vector<std::filesystem::path> defaultApplicationFolders(const std::filesystem::path& root,
                                                             const std::filesystem::path& home) {
    return {rooted(root, "/Applications"), rooted(root, "/System/Applications"),
            rooted(root, "/System/Library/CoreServices"), home / "Applications"};
}

} // namespace

Locations Locations::installation(const std::filesystem::path& home) {
    Locations locations;
    locations.home = home;
    locations.machineHome = home;
    locations.runtimeFolder = runtimeDefault;
    locations.stateFolder = stateDefault;
    locations.trustFolder = trustDefault;
    locations.launchDaemonFolder = launchDaemonDefault;
    locations.applicationFolders = defaultApplicationFolders({}, home);
    locations.preferencesFolder = home / ".config" / "halvern";
    return locations;
}

Locations Locations::read(const Environment& environment) {
    Locations locations;
    locations.root = valueOf(environment, "HALVERN_ROOT");
    const auto& root = locations.root;
    const auto home = valueOf(environment, "HOME");
    locations.machineHome = home.empty() ? std::filesystem::path("/root") : std::filesystem::path(home);
    locations.home = root.empty() ? locations.machineHome : root / "home";
    auto overridden = [&](const char* variable, const std::filesystem::path& absoluteDefault) {
        const auto value = valueOf(environment, variable);
        return value.empty() ? rooted(root, absoluteDefault) : std::filesystem::path(value);
    };
    locations.runtimeFolder = overridden("HALVERN_RUNTIME_DIR", runtimeDefault);
    locations.stateFolder = overridden("HALVERN_STATE_DIR", stateDefault);
    locations.trustFolder = overridden("HALVERN_TRUST_DIR", trustDefault);
    locations.launchDaemonFolder = overridden("HALVERN_LAUNCH_DAEMON_DIR", launchDaemonDefault);

    if (const auto list = valueOf(environment, "HALVERN_APPLICATION_DIRS"); !list.empty()) {
        locations.applicationFolders = folderList(list);
    } else {
        locations.applicationFolders = defaultApplicationFolders(root, locations.home);
    }

    if (const auto value = valueOf(environment, "HALVERN_PREFERENCES_DIR"); !value.empty()) {
        locations.preferencesFolder = value;
    } else if (const auto xdg = valueOf(environment, "XDG_CONFIG_HOME"); !xdg.empty() && root.empty()) {
        // Under a set root the real XDG folder belongs to the user, not to the test.
        locations.preferencesFolder = std::filesystem::path(xdg) / "halvern";
    } else {
        locations.preferencesFolder = locations.home / ".config" / "halvern";
    }
    return locations;
}

Locations Locations::fromProcessEnvironment() {
    if (installedBuild) {
        return installation(homeOfUser());
    }
    return read([](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    });
}

std::vector<std::pair<std::string, std::string>> Locations::variables() const {
    std::string folders;
    for (const auto& folder : applicationFolders) {
        if (!folders.empty()) {
            folders += ':';
        }
        folders += folder.string();
    }
    return {{"HALVERN_ROOT", root.string()},
            {"HALVERN_RUNTIME_DIR", runtimeFolder.string()},
            {"HALVERN_STATE_DIR", stateFolder.string()},
            {"HALVERN_TRUST_DIR", trustFolder.string()},
            {"HALVERN_LAUNCH_DAEMON_DIR", launchDaemonFolder.string()},
            {"HALVERN_APPLICATION_DIRS", folders.empty() ? ":" : folders},
            {"HALVERN_PREFERENCES_DIR", preferencesFolder.string()}};
}

std::shared_ptr<const Locations> currentLocations() {
    auto& shared = installed();
    std::lock_guard lock(shared.mutex);
    return shared.locations;
}

std::shared_ptr<const Locations> installLocations(std::shared_ptr<const Locations> locations) {
    auto& shared = installed();
    std::lock_guard lock(shared.mutex);
    std::swap(shared.locations, locations);
    return locations;
}

std::filesystem::path root() {
    return currentLocations()->root;
}

std::filesystem::path homeFolder() {
    return currentLocations()->home;
}

std::filesystem::path runtimeFolder() {
    return currentLocations()->runtimeFolder;
}

std::filesystem::path stateFolder() {
    return currentLocations()->stateFolder;
}

std::filesystem::path applicationGroupContainer() {
    return stateFolder() / applicationGroupIdentifier;
}

std::filesystem::path protectedDefaultsFolder() {
    return stateFolder() / "defaults";
}

std::filesystem::path filterConfigurationFile() {
    return stateFolder() / "filter-configuration.json";
}

std::filesystem::path trustFolder() {
    return currentLocations()->trustFolder;
}

std::filesystem::path launchDaemonFolder() {
    return currentLocations()->launchDaemonFolder;
}

std::vector<std::filesystem::path> applicationFolders() {
    return currentLocations()->applicationFolders;
}

std::filesystem::path preferencesFolder() {
    return currentLocations()->preferencesFolder;
}

std::filesystem::path serviceSocket(const std::string& serviceName) {
    return runtimeFolder() / serviceName;
}

} // namespace halvern::paths
