#pragma once

#include <QWidget>

#include <memory>

namespace halvern {

namespace screenshots {
struct ScreenshotServices;
}

// The menu panel's content over a coordinator in a fixed sample state, for the screenshots.
enum class PanelScene {
    // Before setup: the setup card.
    setup,
    // Traffic control on, one application blocked.
    trafficControlOn,
    trafficControlOff,
    blockedView,
    byName,
    privateMode,
    // Traffic control on while the network filter does not run.
    filterNotRunning,
    // The helper refuses the running app (it is traced): it says so, and its decisions show as not applied.
    appRefused,
    // Before setup, started after the user was added to the service's group but before logging in again: it
    // says to log out and in, and offers no set-up.
    groupNotApplied,
    // Set-up started, and the administrator declined its approval.
    setupDeclined,
    // Set-up started, and the network filter's unit waits for an administrator's approval.
    filterAwaitingApproval,
    // A Linux desktop's programs: installed applications (a package, a Flatpak, a snap, one of the
    // user's own) with a helper filed under one, system services, well-known programs and a plain one.
    linuxDesktop,
};

// The panel with its content in the scene; it owns everything the content shows.
std::unique_ptr<QWidget> makePanelScene(screenshots::ScreenshotServices& services, PanelScene scene);

// The add-application sheet with sample candidates.
std::unique_ptr<QWidget> makeAddApplicationScene(screenshots::ScreenshotServices& services);
// The same with the installed applications of a sample Linux desktop.
std::unique_ptr<QWidget> makeLinuxAddApplicationScene(screenshots::ScreenshotServices& services);

} // namespace halvern
