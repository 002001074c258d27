#include "app/shell/hardening/LaunchEnvironment.h"

#include "app/shell/delegate/LaunchOptions.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace halvern::app {
namespace {

constexpr auto loaderCodeVariables = std::to_array<std::string_view>({"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT"});

// Variables that name code to load, or a place to load it from.
constexpr auto codeVariables = std::to_array<std::string_view>({
    // Qt: plugin folders, and plugins chosen by name (theme, style, input method, platform integrations).
    "QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "QT_QPA_GENERIC_PLUGINS", "QT_QPA_PLATFORMTHEME",
    "QT_STYLE_OVERRIDE", "QT_IM_MODULE", "QT_IM_MODULES", "QT_XCB_GL_INTEGRATION", "QT_QPA_EGLFS_INTEGRATION",
    "QT_OPENGL",
    // GTK and GLib, which Qt's GTK theme loads.
    "GTK_MODULES", "GTK3_MODULES", "GTK_PATH", "GTK_IM_MODULE", "GTK_IM_MODULE_FILE", "GTK_EXE_PREFIX",
    "GTK_DATA_PREFIX", "GIO_EXTRA_MODULES", "GIO_MODULE_DIR", "GDK_PIXBUF_MODULE_FILE", "GDK_PIXBUF_MODULEDIR",
    "GSETTINGS_BACKEND",
    // Graphics drivers and layers.
    "LIBGL_DRIVERS_PATH", "__EGL_VENDOR_LIBRARY_DIRS", "__EGL_VENDOR_LIBRARY_FILENAMES",
    "__GLX_VENDOR_LIBRARY_NAME", "MESA_LOADER_DRIVER_OVERRIDE", "GBM_BACKENDS_PATH", "VK_ICD_FILENAMES",
    "VK_DRIVER_FILES", "VK_LAYER_PATH", "VK_ADD_LAYER_PATH", "VK_INSTANCE_LAYERS", "LIBVA_DRIVERS_PATH",
    "VDPAU_DRIVER_PATH",
    // The C library's character-set converters, OpenSSL's engines and providers, GStreamer's plugins.
    "GCONV_PATH", "OPENSSL_CONF", "OPENSSL_ENGINES", "OPENSSL_MODULES", "GST_PLUGIN_PATH",
});

// The window platforms the app may be started on; any other (vnc, for one, which serves the app's windows
// on the network) is not taken.
constexpr auto windowPlatforms = std::to_array<std::string_view>({"xcb", "wayland", "offscreen", "minimal"});

// What an installed build keeps: the display, the locale, the desktop's name and Qt's scaling.
constexpr auto installedVariables = std::to_array<std::string_view>({
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "LANG", "LANGUAGE", "QT_QPA_PLATFORM", "XDG_CURRENT_DESKTOP",
    "XDG_SESSION_TYPE", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS",
    "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_ENABLE_HIGHDPI_SCALING", "QT_FONT_DPI", "QT_SCALE_FACTOR_ROUNDING_POLICY",
});

// What the app sets for itself whatever it was given, so that no library generates code at run time in it:
// the helper refuses a peer with executable memory that no file backs, and Qt's regular expressions (reached
// from TLS set-up, the file dialog and elsewhere) would otherwise compile to such memory with PCRE2's
// just-in-time compiler.
constexpr std::pair<std::string_view, std::string_view> ownVariables[] = {
    {"QT_ENABLE_REGEXP_JIT", "0"},
};

// The search path of an installed build: only folders root keeps.
constexpr const char* installedSearchPath = "/usr/local/bin:/usr/bin:/bin";

// The app's option that takes a value.
constexpr std::string_view confirmUninstalledAppArgument = "--confirm-uninstalled-app";

template <std::size_t Count>
bool listed(const std::array<std::string_view, Count>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool keptByInstalledBuild(const std::string& name) {
    return listed(installedVariables, name) || name.starts_with("LC_");
}

} // namespace

std::vector<std::string> loaderVariables(const EnvironmentVariables& environment) {
    std::vector<std::string> found;
    for (const auto& name : loaderCodeVariables) {
        if (const auto variable = environment.find(std::string(name));
            variable != environment.end() && !variable->second.empty()) {
            found.emplace_back(name);
        }
    }
    return found;
}

EnvironmentVariables launchEnvironment(const EnvironmentVariables& given, BuildKind kind,
                                       const UserSession& session) {
    EnvironmentVariables kept;
    for (const auto& [name, value] : given) {
        if (listed(codeVariables, name) || (kind == BuildKind::installed && !keptByInstalledBuild(name))) {
            continue;
        }
        if (name == "QT_QPA_PLATFORM" && !listed(windowPlatforms, value)) {
            continue;
        }
        kept.emplace(name, value);
    }
    for (const auto& [name, value] : ownVariables) {
        kept.insert_or_assign(std::string(name), std::string(value));
    }
    if (kind == BuildKind::installed) {
        kept["HOME"] = session.home.string();
        kept["PATH"] = installedSearchPath;
        if (!session.runtimeFolder.empty()) {
            kept["XDG_RUNTIME_DIR"] = session.runtimeFolder.string();
            kept["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (session.runtimeFolder / "bus").string();
        }
    }
    return kept;
}

std::vector<std::string> launchArguments(const std::vector<std::string>& given) {
    std::vector<std::string> kept;
    if (given.empty()) {
        return kept;
    }
    kept.push_back(given.front());
    for (std::size_t index = 1; index < given.size(); ++index) {
        if (given[index] == disableNetworkFilterArgument) {
            kept.push_back(given[index]);
        } else if (given[index] == confirmUninstalledAppArgument && index + 1 < given.size() &&
                   !given[index + 1].starts_with('-')) {
            kept.push_back(given[index]);
            kept.push_back(given[++index]);
        }
    }
    return kept;
}

} // namespace halvern::app
