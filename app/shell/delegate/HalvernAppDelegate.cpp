#include "app/shell/delegate/HalvernAppDelegate.h"

#include "app/automation/controller/AutomationController.h"
#include "app/catalogue/ApplicationHistory.h"
#include "app/coordination/coordinator/FirewallCoordinator.h"
#include "app/localization/HalvernLanguageSettings.h"
#include "app/localization/HalvernLocaleModifier.h"
#include "app/localization/L10n.h"
#include "app/localization/Retitling.h"
#include "app/platform/reduce-motion/ReduceMotion.h"
#include "app/platform/settings/Settings.h"
#include "app/platform/status-item/StatusItem.h"
#include "app/settings/common/UnfocusedWheelGuard.h"
#include "app/shell/delegate/LaunchOptions.h"
#include "app/shell/notifications/AppNotifications.h"
#include "app/shell/panel-window/HalvernMenuPanel.h"
#include "app/shell/presentation/MenuPanelPresenter.h"
#include "platform/log/Logger.h"

#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QWindow>

namespace halvern {
namespace {

// The shell's few messages go to the log without a subsystem or category.
const Logger& shellLog() {
    static const Logger logger("", "");
    return logger;
}

template <typename Hook, typename... Arguments>
void call(const Hook& hook, Arguments&&... arguments) {
    if (hook) {
        hook(std::forward<Arguments>(arguments)...);
    }
}

} // namespace

HalvernAppDelegate::HalvernAppDelegate(Environment environment, QObject* parent)
    : QObject(parent), environment(std::move(environment)) {}

HalvernAppDelegate::~HalvernAppDelegate() {
    tearDown();
    // The content belongs to the panel, which the presenter owns; both go before the coordinator.
    panelPresenter.reset();
    status.reset();
    delete menu.data();
}

void HalvernAppDelegate::finishLaunching() {
    if (launched) {
        return;
    }
    launched = true;
    if (isRecoveryLaunch(environment.arguments)) {
        // The recovery and nothing else: no status item, panel, observer, live monitor or automation.
        recovering = true;
        if (environment.runRecovery) {
            environment.runRecovery([this, guard = QPointer<HalvernAppDelegate>(this)](FilterShutdownOutcome outcome) {
                if (guard) {
                    finishRecovery(outcome);
                }
            });
        } else {
            finishRecovery({FilterShutdownOutcome::Kind::failed, L10n::text("The system log says why."), {},
                            "no recovery available"});
        }
        return;
    }

    // The language, which the lookup already speaks: titles follow every change of it.
    retitleWindowsAndMenus();
    connect(environment.language, &HalvernLanguageSettings::languageChanged, this, [] { retitleWindowsAndMenus(); });
    environment.reduceMotion->followDesktop();
    // In every window, the wheel scrolls the page rather than change a control the user did not choose.
    settings::UnfocusedWheelGuard::install();

    status = environment.makeStatusItem();
    PanelPresentationHooks hooks;
    hooks.refreshTraffic = [this] { firewall().refreshTraffic(); };
    hooks.setTrafficPresentationUpdatesSuspended = [this](bool suspended) {
        firewall().setTrafficPresentationUpdatesSuspended(suspended);
    };
    hooks.closeLiveMonitor = environment.closeLiveMonitor;
    hooks.liveMonitorContains = environment.liveMonitorContains;
    hooks.repositionLiveMonitor = environment.repositionLiveMonitor;
    panelPresenter = std::make_unique<MenuPanelPresenter>(*status, *environment.settings, *environment.reduceMotion,
                                                          std::move(hooks));
    makeStatusMenu();
    panelPresenter->configureStatusItem(firewall().filterEnabled());

    PanelContentActions actions;
    actions.openSettings = [this] { call(environment.openSettings, firewall()); };
    actions.quit = [this] { call(environment.terminate); };
    actions.toggleLiveMonitor = [this] {
        call(environment.toggleLiveMonitor, firewall(), panelPresenter ? panelPresenter->panel() : nullptr);
    };
    if (environment.makeInspector) {
        actions.makeInspector = [this](const MonitoredApplication& application, std::function<void()> onBack) {
            return environment.makeInspector(firewall(), application, std::move(onBack));
        };
    }
    actions.updateInspector = environment.updateInspector;
    if (environment.makeAutomationStatus) {
        actions.makeAutomationStatus = [this] { return environment.makeAutomationStatus(firewall()); };
    }
    actions.helperRequiresApproval = environment.helperRequiresApproval;
    actions.partsAwaitingApproval = environment.partsAwaitingApproval;
    actions.openApprovalPage = environment.openApprovalPage;
    actions.sourceRows = environment.sourceRows;
    contentView = new ContentView(firewall(), *environment.settings, std::move(actions));
    panelPresenter->makePanel(contentView);
    new HalvernLocaleModifier(*environment.language, panelPresenter->panel());
    for (auto* menu : contentView->menus()) {
        panelPresenter->observeMenu(menu);
    }

    observeFilterState();
    panelPresenter->observeOutsideClicks();
    if (!status->hasButton()) {
        // No tray to click: the panel opens as an ordinary window at once.
        panelPresenter->showPanel(MenuPanelPresenter::showAttempts);
    }
    observeWindows();

    call(environment.startLiveMonitor, firewall());
    liveMonitorStarted = true;
    call(environment.startScriptingService, firewall());
    firewall().automation().start();
}

void HalvernAppDelegate::finishRecovery(const FilterShutdownOutcome& outcome) {
    // The log keeps what happened; the terminal is told in a sentence what was done, or why not and what to run.
    if (outcome.succeeded()) {
        shellLog().log("Halvern network filter disabled; history and rules retained");
    } else {
        shellLog().log("Halvern recovery failed: {}", outcome.detail.empty() ? outcome.reason : outcome.detail);
    }
    call(environment.tellTerminal, terminalSentence(outcome), !outcome.succeeded());
    call(environment.terminate);
}

void HalvernAppDelegate::makeStatusMenu() {
    // What a tray's user expects of a right click; the titles are catalogue phrases, retitled with the
    // app's other menus.
    menu = new QMenu();
    menu->setObjectName(QStringLiteral("statusMenu"));
    const auto item = [this](const char* phrase, const char* name, auto action) {
        auto* added = menu->addAction(QString::fromStdString(L10n::text(phrase)));
        added->setObjectName(QString::fromLatin1(name));
        connect(added, &QAction::triggered, this, action);
    };
    item("Open Halvern", "openPanel", [this] {
        if (panelPresenter) {
            panelPresenter->showPanel(MenuPanelPresenter::showAttempts);
        }
    });
    item("Settings…", "openSettings", [this] { call(environment.openSettings, firewall()); });
    menu->addSeparator();
    item("Quit Halvern", "quit", [this] { call(environment.terminate); });
    status->setMenu(menu);
}

void HalvernAppDelegate::observeFilterState() {
    const auto redraw = [this] {
        if (panelPresenter) {
            panelPresenter->updateStatusIcon(firewall().filterEnabled(), firewall().enforcementWarning());
        }
    };
    connect(&firewall(), &FirewallCoordinator::filterEnabledChanged, this, redraw);
    connect(&firewall(), &FirewallCoordinator::filterEnforcementChanged, this, redraw);
    // Its text follows the interface language.
    connect(environment.language, &HalvernLanguageSettings::languageChanged, this, redraw);
}

void HalvernAppDelegate::observeWindows() {
    auto* notifications = environment.notifications;
    connect(notifications, &AppNotifications::willPresentAuxiliaryWindow, this,
            &HalvernAppDelegate::willPresentAuxiliaryWindow);
    connect(notifications, &AppNotifications::resetPanelSize, this, &HalvernAppDelegate::resetTrafficPanelSize);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (now != nullptr) {
            windowDidBecomeActive(now->window());
        }
    });
    // Coming back to the app, the user may have installed or removed applications meanwhile.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) {
            firewall().applicationHistory().applicationDidBecomeActive();
        }
    });
}

void HalvernAppDelegate::willPresentAuxiliaryWindow(QObject*) {
    if (panelPresenter) {
        panelPresenter->hidePanel();
    }
}

void HalvernAppDelegate::windowDidBecomeActive(QWidget* window) {
    if (window == nullptr || !panelPresenter || window == panelPresenter->panel()) {
        return;
    }
    // Only titled windows of their own count: not sheets (dialogs of another window), tool windows
    // such as the live monitor or the close button, or frameless ones.
    const auto flags = window->windowFlags();
    const auto type = window->windowType();
    const bool sheet = type == Qt::Sheet || (type == Qt::Dialog && window->parentWidget() != nullptr);
    if (sheet || type == Qt::Tool || type == Qt::Popup || type == Qt::ToolTip || (flags & Qt::FramelessWindowHint)) {
        return;
    }
    willPresentAuxiliaryWindow(window);
}

void HalvernAppDelegate::handleReopen() {
    if (recovering || !panelPresenter) {
        return;
    }
    if (!panelPresenter->isPanelShown()) {
        panelPresenter->showPanel(MenuPanelPresenter::showAttempts);
        return;
    }
    panelPresenter->panel()->raise();
    panelPresenter->panel()->activateWindow();
}

void HalvernAppDelegate::resetTrafficPanelSize() {
    if (panelPresenter) {
        panelPresenter->resetTrafficPanelSize();
    }
}

void HalvernAppDelegate::tearDown() {
    if (tornDown || !launched) {
        return;
    }
    tornDown = true;
    // Only what the launch made is stopped: after a recovery launch there is no coordinator, and none
    // is made now just to stop its automation.
    if (!recovering) {
        firewall().automation().stop();
    }
    if (liveMonitorStarted) {
        call(environment.stopLiveMonitor);
        call(environment.closeLiveMonitor);
    }
    if (panelPresenter) {
        panelPresenter->hideDismissAffordance(true);
    }
    disconnect(environment.notifications, nullptr, this, nullptr);
    disconnect(qApp, nullptr, this, nullptr);
}

} // namespace halvern
