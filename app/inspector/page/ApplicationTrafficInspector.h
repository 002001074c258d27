#pragma once

#include "app/catalogue/MonitoredApplication.h"
#include "app/inspector/model/TrafficInspectorModel.h"
#include "app/inspector/model/TrafficInspectorServices.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <set>

class QLabel;
class QKeyEvent;
class QMessageBox;
class QScrollArea;
class QToolButton;

namespace halvern {
namespace inspector {
class ElidingLabel;
}

class FirewallCoordinator;
class TrafficBridgeClient;
class HalvernLanguageSettings;

// The details page of one application inside the menu panel: its identity and total, the period
// menu, and the traffic of the period by direction, current activity, network scope, source,
// destination server and process launch, with the connection-history settings. It owns its model and
// runs the model's refresh cycle while it exists, restarting it when the period changes. A new page
// (and so a new model) is made each time the panel shows an application anew. GUI thread.
class ApplicationTrafficInspector : public QWidget {
    Q_OBJECT

public:
    // The panel's page: the coordinator's period and the helper's client. Needs both to outlive the
    // page.
    ApplicationTrafficInspector(HalvernLanguageSettings& languageSettings, FirewallCoordinator& firewall,
                                TrafficBridgeClient& client, MonitoredApplication application, bool isPrivateMode,
                                std::function<void()> onBack, QWidget* parent = nullptr);
    // The same page over other services (tests, screenshots).
    ApplicationTrafficInspector(HalvernLanguageSettings& languageSettings, TrafficInspectorServices services,
                                MonitoredApplication application, bool isPrivateMode, std::function<void()> onBack,
                                QWidget* parent = nullptr);
    ~ApplicationTrafficInspector() override;

    TrafficInspectorModel& model() const { return *model_; }
    // The panel passes the current row of the application and its private-mode setting as they change.
    void setApplication(MonitoredApplication application);
    void setPrivateMode(bool isPrivateMode);
    // The coordinator's period changed: the page shows it, and a new period restarts the refresh cycle.
    void periodDidChange();
    // True while the dialog that confirms the clearing of server names is shown.
    bool confirmsDomainClear() const { return confirmsDomainClear_; }
    void setConfirmsDomainClear(bool presented);
    // The period total of the header as shown (an em dash while it is not known or hidden).
    QString periodTotalText() const;

protected:
    // Escape goes back to the list, as the back button does.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void buildHeader();
    void rebuild();
    void scheduleRebuild();
    void updateHeader();
    QWidget* makeBody();
    QWidget* makeDetails(QWidget* body);
    QString sampleTimeText() const;
    void updateSampleTime();

    HalvernLanguageSettings& languageSettings;
    const TrafficInspectorServices services;
    std::unique_ptr<TrafficInspectorModel> model_;
    MonitoredApplication application;
    bool isPrivateMode;
    std::function<void()> onBack;

    // All below: GUI thread.
    bool confirmsDomainClear_ = false;
    // The identity of the running refresh cycle: the application and the period.
    QString refreshIdentity;
    bool rebuildScheduled = false;
    std::set<QString> expandedGroups;

    QToolButton* backButton = nullptr;
    QLabel* icon = nullptr;
    inspector::ElidingLabel* nameLabel = nullptr;
    inspector::ElidingLabel* identifierLabel = nullptr;
    QLabel* availabilityLabel = nullptr;
    QLabel* totalLabel = nullptr;
    QLabel* periodCaption = nullptr;
    QToolButton* periodMenu = nullptr;
    QScrollArea* scroll = nullptr;
    QPointer<QLabel> updatedLabel;
    QMessageBox* clearDialog = nullptr;
};

} // namespace halvern
