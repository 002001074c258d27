// Renders every window and page of the app with a fixed sample state, in English and in Russian, to
// PNG files named <page>.<language>.png in the folder given, so that a reviewer sees the interface
// without a desktop. Run it under a throwaway HALVERN_ROOT: choosing a language stores it.
#include "app/live-monitor/views/LiveMonitorPreview.h"
#include "app/live-monitor/views/LiveMonitorView.h"
#include "app/localization/HalvernLanguageSettings.h"
#include "app/localization/HalvernLanguageView.h"
#include "app/localization/L10n.h"
#include "app/localization/HalvernLocaleModifier.h"
#include "app/platform/settings/Settings.h"
#include "app/screenshots/ScreenshotPage.h"
#include "app/screenshots/ScreenshotServices.h"
#include "app/shell/approval/ApprovalPage.h"
#include "app/shell/icons/AppGlyph.h"
#include "app/shell/panel-content/ApplicationDisplayOptions.h"
#include "app/shell/panel-window/HalvernMenuPanel.h"
#include "app/shell/panel-window/MenuPanelGeometry.h"
#include "app/screenshots/PanelScenes.h"
#include "app/screenshots/InspectorSample.h"
#include "platform/paths/Paths.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLayout>
#include <QMessageBox>
#include <QPixmap>
#include <QWindow>

#include <cstdio>
#include <functional>
#include <memory>

namespace halvern {
namespace {

using screenshots::Page;
using screenshots::ScreenshotServices;

// The language page as the settings window's detail column holds it.
std::unique_ptr<QWidget> languagePage(ScreenshotServices& services) {
    auto page = std::make_unique<HalvernLanguageView>(services.language);
    new HalvernLocaleModifier(services.language, page.get());
    return page;
}

std::function<std::unique_ptr<QWidget>(ScreenshotServices&)> panel(PanelScene scene) {
    return [scene](ScreenshotServices& services) { return makePanelScene(services, scene); };
}

// The live monitor's panel with a minute of sample traffic, busy processes and finished checks.
std::unique_ptr<QWidget> liveMonitor(ScreenshotServices& services) {
    auto page = LiveMonitorPreview::samplePage(services.settings, 1'700'000'000.0);
    new HalvernLocaleModifier(services.language, page.get());
    return page;
}

// The traffic inspector page of an application, as the menu panel shows it and with all its content.
std::unique_ptr<QWidget> inspectorPanel(ScreenshotServices& services) {
    return screenshots::inspectorPage(services, false);
}
std::unique_ptr<QWidget> inspectorContent(ScreenshotServices& services) {
    return screenshots::inspectorPage(services, true);
}

// The approval page of an installed system: after the user declined, where no polkit agent could ask, and at a
// start that found the network filter's unit alone missing.
enum class ApprovalScene { declined, noAgent, filterMissing };
std::function<std::unique_ptr<QWidget>(ScreenshotServices&)> approvalPage(ApprovalScene scene) {
    return [scene](ScreenshotServices&) {
        using Kind = launch::UnitShortfall::Kind;
        const bool noAgent = scene == ApprovalScene::noAgent;
        std::vector<launch::UnitShortfall> missing{{"com.tovesmark.halvern.Proxy.service", Kind::notEnabledOrRunning, {}}};
        if (scene != ApprovalScene::filterMissing) {
            missing.insert(missing.begin(), {"com.tovesmark.halvern.trafficbridge.service", Kind::notRunning, {}});
        }
        TrafficBridgeApproval approval{
            noAgent                                ? "no polkit authentication agent is running"
            : scene == ApprovalScene::filterMissing ? std::string()
                                                    : L10n::text("The administrator’s approval was not given."),
            missing,
            noAgent,
            true,
            "sudo /usr/libexec/halvern/halvern-set-up-services"};
        std::unique_ptr<QWidget> page(makeApprovalPage(approval, [] {}));
        page->setAttribute(Qt::WA_DeleteOnClose, false);
        return page;
    };
}

const Page pages[] = {
    {"language-page", languagePage, 520},
    {"panel-setup", panel(PanelScene::setup), menuPanelWidth, defaultMenuPanelHeight},
    {"panel-traffic-control-on", panel(PanelScene::trafficControlOn), menuPanelWidth, defaultMenuPanelHeight},
    {"panel-traffic-control-off", panel(PanelScene::trafficControlOff), menuPanelWidth,
     defaultMenuPanelHeight},
    {"panel-blocked-apps", panel(PanelScene::blockedView), menuPanelWidth, defaultMenuPanelHeight},
    {"panel-by-name", panel(PanelScene::byName), menuPanelWidth, defaultMenuPanelHeight},
    {"panel-private-mode", panel(PanelScene::privateMode), menuPanelWidth, defaultMenuPanelHeight},
    {"panel-filter-not-running", panel(PanelScene::filterNotRunning), menuPanelWidth, defaultMenuPanelHeight},
    {"panel-app-refused", panel(PanelScene::appRefused), menuPanelWidth, defaultMenuPanelHeight},
    {"panel-group-not-applied", panel(PanelScene::groupNotApplied), menuPanelWidth, defaultMenuPanelHeight},
    {"panel-setup-declined", panel(PanelScene::setupDeclined), menuPanelWidth, defaultMenuPanelHeight},
    {"panel-filter-awaiting-approval", panel(PanelScene::filterAwaitingApproval), menuPanelWidth,
     defaultMenuPanelHeight},
    {"add-application-sheet", makeAddApplicationScene, 420, 480},
    {"panel-linux-desktop", panel(PanelScene::linuxDesktop), menuPanelWidth, defaultMenuPanelHeight},
    {"add-application-linux", makeLinuxAddApplicationScene, 420, 480},
    {"inspector", inspectorPanel, 320},
    {"inspector-content", inspectorContent, 320},
    {"live-monitor", liveMonitor, LiveMonitorView::width, LiveMonitorView::preferredHeight},
    {"approval-declined", approvalPage(ApprovalScene::declined), 520},
    {"approval-no-agent", approvalPage(ApprovalScene::noAgent), 520},
    {"approval-filter-missing", approvalPage(ApprovalScene::filterMissing), 520},
};

// Shows the widget and waits until the window system has put it on screen, so that a real X server
// is exercised as well; the picture itself is rendered by the widget.
void showAndSettle(QWidget& widget) {
    widget.show();
    QDeadlineTimer deadline(10'000);
    while (!deadline.hasExpired() && widget.windowHandle() != nullptr && !widget.windowHandle()->isExposed()) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    QApplication::processEvents();
}

bool render(ScreenshotServices& services, const Page& page, HalvernLanguage language, const QDir& folder) {
    services.language.setLanguage(language);
    // Every page starts from the default display options, not from those of the page before.
    for (const char* key : {ApplicationDisplayOptions::sortOrderKey, ApplicationDisplayOptions::listViewKey,
                            ApplicationDisplayOptions::privateModeKey, ApplicationDisplayOptions::hideUninstalledKey}) {
        services.settings.remove(key);
    }
    auto widget = page.make(services);
    const int height = page.height > 0 ? page.height
                       : widget->layout() != nullptr && widget->layout()->hasHeightForWidth()
                           ? widget->layout()->totalHeightForWidth(page.width)
                           : widget->sizeHint().height();
    widget->resize(page.width, height);
    showAndSettle(*widget);
    QWidget* pictured = widget.get();
    if (page.opened) {
        pictured = page.opened(*widget);
        showAndSettle(*pictured);
    }
    const auto file = folder.filePath(QStringLiteral("%1.%2.png")
                                          .arg(QString::fromUtf8(page.name), QString::fromUtf8(toText(language))));
    if (!pictured->grab().save(file, "PNG")) {
        std::fprintf(stderr, "halvern-screenshots: cannot write %s\n", qPrintable(file));
        return false;
    }
    std::printf("%s\n", qPrintable(file));
    return true;
}

} // namespace
} // namespace halvern

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // The same pictures on every machine: the app's own symbol drawings, not the desktop's theme.
    halvern::AppGlyph::setUsesIconTheme(false);
    // Nor the machine's applications: the sample desktop is the machine, written under the root.
    auto sample = *halvern::paths::currentLocations();
    sample.machineRoot = sample.root;
    sample.machineHome = sample.home;
    halvern::paths::installLocations(std::make_shared<const halvern::paths::Locations>(std::move(sample)));
    if (argc != 2) {
        std::fprintf(stderr, "usage: halvern-screenshots OUTPUT-FOLDER\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!folder.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "halvern-screenshots: cannot make %s\n", argv[1]);
        return 1;
    }
    halvern::screenshots::ScreenshotServices services;
    const auto settingsPages = halvern::screenshots::settingsPages(services);
    bool written = true;
    for (const auto language : halvern::allHalvernLanguages) {
        for (const auto& page : halvern::pages) {
            written = halvern::render(services, page, language, folder) && written;
        }
        for (const auto& page : settingsPages) {
            written = halvern::render(services, page, language, folder) && written;
        }
    }
    return written ? 0 : 1;
}
