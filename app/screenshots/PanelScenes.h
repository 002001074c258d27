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
};

// The panel with its content in the scene; it owns everything the content shows.
std::unique_ptr<QWidget> makePanelScene(screenshots::ScreenshotServices& services, PanelScene scene);

// The add-application sheet with sample candidates.
std::unique_ptr<QWidget> makeAddApplicationScene(screenshots::ScreenshotServices& services);

} // namespace halvern
