#pragma once

#include "app/catalogue/MonitoredApplication.h"
#include "app/shell/panel-content/ApplicationDisplayOptions.h"
#include "platform/launch/InstallationUnits.h"

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QMenu;
class QPushButton;
class QStackedLayout;

namespace halvern {

namespace app {
class Settings;
}

class ApplicationListModel;
class ApplicationRowsView;
class ApplicationRowDelegate;
class FirewallCoordinator;
class NetworkControlSetupCard;
class PanelHeader;

// What the panel's content asks of the rest of the app. Unset entries leave their control out or do
// nothing.
struct PanelContentActions {
    std::function<void()> openSettings;
    std::function<void()> quit;
    std::function<void()> toggleLiveMonitor;
    // The details page of an application; `onBack` returns to the list.
    std::function<QWidget*(const MonitoredApplication&, std::function<void()> onBack)> makeInspector;
    // Hands the details page the current row of its application and the private-mode setting.
    std::function<void(QWidget* inspector, const MonitoredApplication&, bool isPrivateMode)> updateInspector;
    // The automation status row under the header.
    std::function<QWidget*()> makeAutomationStatus;
    // Whether the helper's registration waits for the user's approval.
    std::function<bool()> helperRequiresApproval;
    // The parts of Halvern the last set-up found missing, which an approval would put into service.
    std::function<launch::InstallationParts()> partsAwaitingApproval;
    // Shows how to approve the helper's registration.
    std::function<void()> openApprovalPage;
    // The tooltip of an application's sources.
    std::function<std::string(const std::string& identifier)> sourceRows;
};

// The menu panel's root view: the list page (header, automation status, the latest usage error, the
// count of hidden uninstalled applications, the setup card and the application list, whose rows never move
// under the pointer) or the details page of one application. It holds no model of its own: it shows the
// coordinator's state and the four stored display settings, refreshed when any of them changes, and sends
// every decision back to the coordinator. GUI thread.
class ContentView : public QWidget {
    Q_OBJECT
public:
    static constexpr int width = 320;

    ContentView(FirewallCoordinator& firewall, app::Settings& settings, PanelContentActions actions,
                QWidget* parent = nullptr);
    ~ContentView() override;

    // Shows the coordinator's state now (changes also schedule it for the next turn of the loop).
    void refresh();

    // Opens the details of `application`, or with none returns to the list.
    void setInspectedApplication(std::optional<MonitoredApplication> application);
    const std::optional<MonitoredApplication>& inspectedApplication() const { return inspected; }

    ApplicationDisplayOptions displayOptions() const;

    // The menus of the panel, so that the refresh can pause while one is open.
    std::vector<QMenu*> menus() const;

    // Parts, for tests and screenshots.
    PanelHeader* header() const { return headerView; }
    ApplicationListModel* listModel() const { return model; }
    ApplicationRowDelegate* rowDelegate() const { return delegate; }
    ApplicationRowsView* listView() const { return list; }
    NetworkControlSetupCard* setupCard() const { return card; }
    QLabel* usageErrorLine() const { return usageError; }
    QWidget* hiddenApplicationsRow() const { return hiddenRow; }
    QWidget* inspectorPage() const { return inspector; }

private:
    void scheduleRefresh();
    // The lines above the rows: the header's lines that come and go, the usage error, the count of hidden
    // applications, the setup card.
    void refreshAboveRows(const ApplicationDisplayOptions& options);
    void performSetupAction();
    void dismissSetupPrompt();
    void showInspector();

    FirewallCoordinator& firewall;
    app::Settings& settings;
    const PanelContentActions actions;
    // GUI thread, all of it.
    std::optional<MonitoredApplication> inspected;
    bool refreshScheduled = false;
    QStackedLayout* pages;
    QWidget* listPage;
    QWidget* aboveRows;
    PanelHeader* headerView;
    QLabel* usageError;
    QWidget* hiddenRow;
    QLabel* hiddenCount;
    QPushButton* showHidden;
    NetworkControlSetupCard* card;
    QWidget* cardSlot;
    ApplicationListModel* model;
    ApplicationRowDelegate* delegate;
    ApplicationRowsView* list;
    QWidget* inspector = nullptr;
};

} // namespace halvern
