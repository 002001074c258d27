#include "platform/paths/Paths.h"

#include <cstdlib>
#include <mutex>
#include <string>

namespace halvern::paths {
namespace {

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

} // namespace

Locations Locations::read(const Environment& environment) {
    Locations locations;
    locations.root = valueOf(environment, "HALVERN_ROOT");
    const auto& root = locations.root;
    if (!root.empty()) {
        locations.home = root / "home";
    } else {
        const auto home = valueOf(environment, "HOME");
        locations.home = home.empty() ? std::filesystem::path("/root") : std::filesystem::path(home);
    }
    auto overridden = [&](const char* variable, const std::filesystem::path& absoluteDefault) {
        const auto value = valueOf(environment, variable);
        return value.empty() ? rooted(root, absoluteDefault) : std::filesystem::path(value);
    };
    locations.runtimeFolder = overridden("HALVERN_RUNTIME_DIR", "/run/halvern");
    locations.stateFolder = overridden("HALVERN_STATE_DIR", "/var/lib/halvern");
    locations.trustFolder = overridden("HALVERN_TRUST_DIR", "/etc/halvern/trust");
    locations.launchDaemonFolder = overridden("HALVERN_LAUNCH_DAEMON_DIR", "/etc/halvern/launch-daemons");

    if (const auto list = valueOf(environment, "HALVERN_APPLICATION_DIRS"); !list.empty()) {
        locations.applicationFolders = folderList(list);
    } else {
        locations.applicationFolders = {rooted(root, "/Applications"), rooted(root, "/System/Applications"),
                                        rooted(root, "/System/Library/CoreServices"),
                                        locations.home / "Applications"};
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
