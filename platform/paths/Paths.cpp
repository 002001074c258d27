#include "platform/paths/Paths.h"

#include <cstdlib>
#include <string>

namespace halvern::paths {
namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// An absolute default placed under the root.
std::filesystem::path rooted(const std::filesystem::path& absoluteDefault) {
    const auto prefix = root();
    if (prefix.empty()) {
        return absoluteDefault;
    }
    return prefix / absoluteDefault.relative_path();
}

std::filesystem::path overridden(const char* variable, const std::filesystem::path& absoluteDefault) {
    const auto value = environment(variable);
    return value.empty() ? rooted(absoluteDefault) : std::filesystem::path(value);
}

} // namespace

std::filesystem::path root() { return environment("HALVERN_ROOT"); }

std::filesystem::path homeFolder() {
    const auto prefix = root();
    if (!prefix.empty()) {
        return prefix / "home";
    }
    const auto home = environment("HOME");
    return home.empty() ? std::filesystem::path("/root") : std::filesystem::path(home);
}

std::filesystem::path runtimeFolder() { return overridden("HALVERN_RUNTIME_DIR", "/run/halvern"); }

std::filesystem::path stateFolder() { return overridden("HALVERN_STATE_DIR", "/var/lib/halvern"); }

std::filesystem::path applicationGroupContainer() { return stateFolder() / applicationGroupIdentifier; }

std::filesystem::path filterConfigurationFile() { return stateFolder() / "filter-configuration.json"; }

std::filesystem::path trustFolder() { return overridden("HALVERN_TRUST_DIR", "/etc/halvern/trust"); }

std::filesystem::path launchDaemonFolder() {
    return overridden("HALVERN_LAUNCH_DAEMON_DIR", "/etc/halvern/launch-daemons");
}

std::vector<std::filesystem::path> applicationFolders() {
    const auto list = environment("HALVERN_APPLICATION_DIRS");
    std::vector<std::filesystem::path> folders;
    if (!list.empty()) {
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
    folders.push_back(rooted("/Applications"));
    folders.push_back(rooted("/System/Applications"));
    folders.push_back(rooted("/System/Library/CoreServices"));
    folders.push_back(homeFolder() / "Applications");
    return folders;
}

std::filesystem::path preferencesFolder() {
    const auto value = environment("HALVERN_PREFERENCES_DIR");
    if (!value.empty()) {
        return value;
    }
    // Under a set root the real XDG folder belongs to the user, not to the test.
    const auto xdg = environment("XDG_CONFIG_HOME");
    if (!xdg.empty() && root().empty()) {
        return std::filesystem::path(xdg) / "halvern";
    }
    return homeFolder() / ".config" / "halvern";
}

std::filesystem::path serviceSocket(const std::string& serviceName) { return runtimeFolder() / serviceName; }

} // namespace halvern::paths
