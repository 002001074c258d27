#pragma once

#include "app/catalogue/DiscoveredApplication.h"
#include "app/settings/window/HalvernSettingsSection.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class QListWidget;

namespace halvern {

namespace app {
class Settings;
}
class AppNotifications;
class FirewallCoordinator;
class HalvernLanguageSettings;
class HalvernSettingsNavigation;
class TrafficControlPage;

// The settings window's content: the sidebar of sections and the page of the chosen one, the sheet
// that adds an application, and the two questions before a reset. The chosen section lives in the
// window's navigation; everything else here starts afresh with each new content. It follows the
// interface language (a tree under a locale modifier). GUI thread.
class HalvernSettingsView : public QWidget {
    Q_OBJECT
public:
    // What the view works with; each lives longer than the view.
    struct Services {
        FirewallCoordinator& firewall;
        app::Settings& settings;
        HalvernLanguageSettings& language;
        HalvernSettingsNavigation& navigation;
        AppNotifications& notifications;
    };

    explicit HalvernSettingsView(Services services, QWidget* parent = nullptr);

    QListWidget* sidebar() const { return sections; }
    // The page shown in the detail column, and the section it belongs to.
    QWidget* detailPage() const { return page; }
    HalvernSettingsSection shownSection() const { return shown; }

    // The sheet and the questions while they are open (null otherwise).
    QDialog* applicationPicker() const { return picker; }
    QMessageBox* trafficResetQuestion() const { return trafficQuestion; }
    QMessageBox* rulesResetQuestion() const { return rulesQuestion; }

    // The page actions: open the add-application sheet, ask before resetting the history or the rules.
    void showApplicationPicker();
    void confirmTrafficReset();
    void confirmRulesReset();

private:
    void buildSidebar();
    void showSelection();
    QWidget* makePage(HalvernSettingsSection section);
    void resetTrafficHistory();
    void showResetOutcome();
    void showAdditionOutcome();
    QMessageBox* makeQuestion(const char* title, const char* message, const char* action, std::function<void()> reset);

    const Services services;
    FirewallCoordinator& firewall;
    // GUI thread, all of it.
    QListWidget* sections;
    QWidget* detail;
    QWidget* page = nullptr;
    HalvernSettingsSection shown = HalvernSettingsSection::traffic;
    QPointer<TrafficControlPage> trafficPage;
    QPointer<QDialog> picker;
    QPointer<QMessageBox> trafficQuestion;
    QPointer<QMessageBox> rulesQuestion;
    // The last history reset of this content: none, under way, done or failed.
    enum class ResetOutcome { none, running, done, failed };
    ResetOutcome resetOutcome = ResetOutcome::none;
    // What the last Add Application of this content added, told on the Traffic Control page.
    std::optional<DiscoveredApplication> lastAdded;
};

} // namespace halvern
