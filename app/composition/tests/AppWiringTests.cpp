// The real app put together on the offscreen platform, with the real helper under a temporary root and
// a private session bus: every connection the composition makes is followed from one end to the other,
// finding the app's windows and controls by their object names as a user would find them.
#include "app/automation/controller/AutomationController.h"
#include "app/catalogue/ApplicationCatalog.h"
#include "app/catalogue/ApplicationHistory.h"
#include "app/composition/AppServices.h"
#include "app/coordination/bridge-client/TrafficBridgeClient.h"
#include "app/coordination/coordinator/FirewallCoordinator.h"
#include "app/live-monitor/model/LiveMonitorCoordinator.h"
#include "app/platform/private-bus/PrivateBus.h"
#include "app/platform/status-item/FakeStatusItem.h"
#include "app/platform/test-support/QtTestSupport.h"
#include "app/settings/window/HalvernSettingsSection.h"
#include "app/settings/window/HalvernSettingsView.h"
#include "app/settings/window/HalvernSettingsWindowController.h"
#include "app/shell/panel-content/AddApplicationSheet.h"
#include "app/shell/panel-content/ContentView.h"
#include "app/shell/panel-window/HalvernMenuPanel.h"
#include "platform/defaults/Defaults.h"
#include "platform/netfilter/FilterConfiguration.h"
#include "platform/paths/Paths.h"
#include "shared/ownership/ObservedOwnerRegistry.h"
#include "tests/end-to-end/support/TrafficBridge.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <unistd.h>

namespace halvern {
namespace {

using testing::processEventsUntil;

// The desktop portal's settings, as GNOME's portal answers: animations are off.
class FakeDesktopPortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    explicit FakeDesktopPortal(QDBusConnection bus) : bus(std::move(bus)) {
        this->bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), this,
                                 QDBusConnection::ExportAllSlots);
        this->bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
    }

public Q_SLOTS:
    QDBusVariant Read(const QString& group, const QString& key) {
        ++reads;
        if (group == QStringLiteral("org.gnome.desktop.interface") &&
            key == QStringLiteral("enable-animations")) {
            return QDBusVariant(QVariant::fromValue(QDBusVariant(false)));
        }
        return QDBusVariant(QString());
    }

public:
    int reads = 0;

private:
    QDBusConnection bus;
};

QWidget* topLevel(const char* name) {
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String(name)) {
            return widget;
        }
    }
    return nullptr;
}

// The combo boxes, spin boxes and sliders that `window` shows now.
std::vector<QWidget*> wheelControls(QWidget* window) {
    std::vector<QWidget*> controls;
    for (auto* widget : window->findChildren<QWidget*>()) {
        const bool takesWheel = qobject_cast<QComboBox*>(widget) != nullptr ||
                                qobject_cast<QAbstractSpinBox*>(widget) != nullptr ||
                                (qobject_cast<QAbstractSlider*>(widget) != nullptr && qobject_cast<QScrollBar*>(widget) == nullptr);
        if (takesWheel && widget->isVisible() && widget->isEnabled()) {
            controls.push_back(widget);
        }
    }
    return controls;
}

QString valueOf(QWidget* control) {
    if (auto* picker = qobject_cast<QComboBox*>(control)) {
        return QString::number(picker->currentIndex());
    }
    if (auto* spin = qobject_cast<QAbstractSpinBox*>(control)) {
        return spin->text();
    }
    return QString::number(qobject_cast<QAbstractSlider*>(control)->value());
}

// One notch of the wheel over the middle of `control`, delivered as the window system's are: to the
// widget under the pointer, whose focus Qt changes by its policy before any filter sees the event.
void turnWheel(QWidget* control) {
    const QPoint middle(control->width() / 2, control->height() / 2);
    auto* target = control->childAt(middle) != nullptr ? control->childAt(middle) : control;
    const QPointF at = target->mapFrom(control, middle);
    QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&event);
    QApplication::instance()->notify(target, &event);
}

// The wheel over each control of `window` that the user has not chosen changes nothing and scrolls the
// page when it can. Returns the controls' object names.
std::set<QString> checkTheWheel(QWidget* window, const std::string& where) {
    std::set<QString> checked;
    for (auto* control : wheelControls(window)) {
        if (control->hasFocus()) {
            continue;
        }
        QScrollBar* page = nullptr;
        for (auto* ancestor = control->parentWidget(); ancestor != nullptr && page == nullptr;
             ancestor = ancestor->parentWidget()) {
            if (auto* area = qobject_cast<QAbstractScrollArea*>(ancestor)) {
                page = area->verticalScrollBar();
            }
        }
        if (page != nullptr) {
            page->setValue(page->minimum());
        }
        const auto name = where + " " + control->metaObject()->className() + " " + control->objectName().toStdString();
        const auto before = valueOf(control);
        turnWheel(control);
        EXPECT_EQ(valueOf(control), before) << name;
        EXPECT_FALSE(control->hasFocus()) << name;
        if (page != nullptr && page->maximum() > page->minimum()) {
            EXPECT_GT(page->value(), page->minimum()) << name << ": the page scrolls instead";
        }
        checked.insert(control->objectName().isEmpty() ? QString::fromLatin1(control->metaObject()->className())
                                                       : control->objectName());
    }
    return checked;
}

class AppWiring : public ::testing::Test {
protected:
    AppWiring() {
        helper.start();
        // The extension's observations, as it stores them in the group suite; the helper hands them back with
        // every usage reply.
        ObservedOwnerRegistry::Observation observation;
        observation.owner = ApplicationOwner{"com.example.suite", "/Applications/Suite.app"};
        registry.observations["com.example.helper-process"] = observation;
        EXPECT_TRUE(ObservedOwnerRegistry(registry).storeShared());
    }

    std::unique_ptr<AppServices> launch() {
        AppServices::Options options;
        options.makeStatusItem = [this] {
            auto item = std::make_unique<app::FakeStatusItem>();
            item->geometry = QRect(600, 0, 28, 24);
            statusItem = item.get();
            return std::unique_ptr<app::StatusItem>(std::move(item));
        };
        options.terminate = [this] { ++terminations; };
        // The process's own bus connections would outlive this test's bus.
        options.sessionBus = bus.connect();
        options.systemBus = bus.connect();
        auto services = std::make_unique<AppServices>(std::move(options));
        services->delegate.finishLaunching();
        return services;
    }

    testing::TemporaryRoot root;
    testing::TrafficBridgeHarness helper{root};
    testing::PrivateBus bus;
    FakeDesktopPortal portal{bus.connect()};
    ObservedOwnerRegistry registry;
    app::FakeStatusItem* statusItem = nullptr;
    int terminations = 0;
};

TEST_F(AppWiring, OneOfEachServiceIsHandedToEveryoneWhoUsesIt) {
    auto services = launch();
    auto& firewall = services->firewall();
    EXPECT_EQ(&firewall.settings(), &services->settings);
    EXPECT_EQ(services->settings.store(), services->standardDefaults);
    EXPECT_EQ(&services->firewall(), &firewall) << "one coordinator";

    // Automation: made by the coordinator for itself, started last, watching the network and Wi-Fi.
    auto& automation = firewall.automation();
    EXPECT_EQ(automation.firewall(), static_cast<AutomationFirewall*>(&firewall));
    EXPECT_TRUE(automation.isStarted());
    EXPECT_NE(automation.wiFiReader(), nullptr);

    // The live monitor samples from launch on; the panel is built with its content, not shown.
    EXPECT_TRUE(services->liveMonitor.monitor().isSampling());
    auto* panel = qobject_cast<HalvernMenuPanel*>(topLevel("menuPanel"));
    ASSERT_NE(panel, nullptr);
    EXPECT_NE(qobject_cast<ContentView*>(panel->content()), nullptr);
    EXPECT_FALSE(panel->isVisible());
    ASSERT_NE(statusItem, nullptr);
    EXPECT_TRUE(statusItem->isVisible());
    EXPECT_FALSE(statusItem->imageWhenShown.isNull()) << "shown before it had an icon";
    EXPECT_EQ(statusItem->menu, topLevel("statusMenu"));
}

TEST_F(AppWiring, TheLanguageReachesThePanelTheMenusAndTheSettingsWindow) {
    auto services = launch();
    auto& firewall = services->firewall();
    services->settingsWindow.showSettings(firewall);
    ASSERT_TRUE(processEventsUntil(
        [] { return topLevel("settingsWindow") && topLevel("settingsWindow")->isVisible(); }));

    services->language.setLanguage(HalvernLanguage::russian);
    EXPECT_EQ(topLevel("menuPanel")->locale().language(), QLocale::Russian);
    EXPECT_EQ(topLevel("settingsWindow")->windowTitle(), "Настройки Halvern");
    auto* quit = topLevel("statusMenu")->findChild<QAction*>(QStringLiteral("quit"));
    ASSERT_NE(quit, nullptr);
    EXPECT_EQ(quit->text(), "Завершить Halvern");
    EXPECT_EQ(L10n::currentLanguage(), HalvernLanguage::russian);

    services->language.setLanguage(HalvernLanguage::english);
    EXPECT_EQ(topLevel("settingsWindow")->windowTitle(), "Halvern Settings");
    EXPECT_EQ(quit->text(), "Quit Halvern");
    // Stored through the one settings object, so the next launch starts in it.
    EXPECT_EQ(services->settings.string(L10n::interfaceLanguageKey), "en");
}

TEST_F(AppWiring, ReducedMotionFollowsTheDesktop) {
    auto services = launch();
    EXPECT_TRUE(processEventsUntil([&] { return services->reduceMotion.isOn(); }));
    EXPECT_GT(portal.reads, 0);
}

// The owners the extension observed travel with every usage reply into the catalogue, where the
// coordinator's owner lookups find them.
TEST_F(AppWiring, UsageRepliesPublishTheObservedOwners) {
    auto services = launch();
    auto& firewall = services->firewall();
    firewall.refreshTraffic();
    ASSERT_TRUE(processEventsUntil([&] {
        firewall.refreshTraffic();
        return services->catalog().observedOwnerRegistry().observations.contains(
            "com.example.helper-process");
    }));
}

TEST_F(AppWiring, TheStatusMenuAndTheSettingsReachTheirWindows) {
    auto services = launch();
    auto* menu = topLevel("statusMenu");
    ASSERT_NE(menu, nullptr);
    menu->findChild<QAction*>(QStringLiteral("openPanel"))->trigger();
    ASSERT_TRUE(processEventsUntil([&] { return topLevel("menuPanel")->isVisible(); }));

    menu->findChild<QAction*>(QStringLiteral("openSettings"))->trigger();
    ASSERT_TRUE(processEventsUntil(
        [] { return topLevel("settingsWindow") && topLevel("settingsWindow")->isVisible(); }));
    // The settings window announced itself: the panel made way.
    EXPECT_FALSE(topLevel("menuPanel")->isVisible());

    // A later launch of the app shows the panel again.
    services->delegate.handleReopen();
    EXPECT_TRUE(processEventsUntil([&] { return topLevel("menuPanel")->isVisible(); }));

    menu->findChild<QAction*>(QStringLiteral("quit"))->trigger();
    EXPECT_EQ(terminations, 1);
}

// The applications of a data folder the session names (XDG_DATA_DIRS) are offered in Add Application under
// their names, with the icon of the folder's theme or of its loose icons ("pixmaps").
TEST_F(AppWiring, AddApplicationOffersTheApplicationsOfTheSessionsDataFolders) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a system application's files must be root's";
    }
    namespace fs = std::filesystem;
    const auto data = root.path() / "opt/tools/share";
    const auto write = [](const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    };
    const auto picture = [](const fs::path& file, Qt::GlobalColor colour) {
        fs::create_directories(file.parent_path());
        QImage image(48, 48, QImage::Format_ARGB32);
        image.fill(colour);
        ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
    };
    for (const auto* program : {"usr/bin/halvern-viewer", "usr/bin/halvern-mapper"}) {
        write(root.path() / program, "#!/bin/true\n");
        fs::permissions(root.path() / program, fs::perms(0755));
    }
    write(data / "applications/halvern-viewer.desktop",
          "[Desktop Entry]\nType=Application\nName=Halvern Viewer\nIcon=halvern-viewer\nExec=/usr/bin/halvern-viewer %f\n");
    write(data / "applications/halvern-mapper.desktop",
          "[Desktop Entry]\nType=Application\nName=Halvern Mapper\nIcon=halvern-mapper\nExec=halvern-mapper\n");
    picture(data / "icons/hicolor/48x48/apps/halvern-viewer.png", Qt::red);
    picture(data / "pixmaps/halvern-mapper.png", Qt::blue);
    testing::ScopedEnvironment dataFolders("XDG_DATA_DIRS", data.string());

    auto services = launch();
    topLevel("statusMenu")->findChild<QAction*>(QStringLiteral("openSettings"))->trigger();
    ASSERT_TRUE(processEventsUntil(
        [] { return topLevel("settingsWindow") && topLevel("settingsWindow")->isVisible(); }));
    topLevel("settingsWindow")->findChild<QPushButton*>(QStringLiteral("addApplication"))->click();
    auto* sheet = topLevel("settingsWindow")->findChild<AddApplicationSheet*>();
    ASSERT_NE(sheet, nullptr);
    const auto shownColour = [&](const QString& name) -> std::optional<QColor> {
        for (int row = 0; row < sheet->list()->count(); ++row) {
            const auto* item = sheet->list()->item(row);
            if (item->text() == name) {
                return item->icon().pixmap(28, 28).toImage().pixelColor(14, 14);
            }
        }
        return std::nullopt;
    };
    EXPECT_EQ(shownColour(QStringLiteral("Halvern Viewer")), QColor(Qt::red));
    EXPECT_EQ(shownColour(QStringLiteral("Halvern Mapper")), QColor(Qt::blue));
    sheet->reject();
}

TEST_F(AppWiring, ThePanelsAutomationRowOpensTheAutomationSettings) {
    auto services = launch();
    auto& automation = services->firewall().automation();
    auto configuration = automation.configuration();
    configuration.automaticSelection = true;
    automation.setConfiguration(configuration);
    statusItem->click();
    ASSERT_TRUE(processEventsUntil([&] { return topLevel("menuPanel")->isVisible(); }));
    auto* open = topLevel("menuPanel")->findChild<QPushButton*>(QStringLiteral("openAutomationSettings"));
    ASSERT_NE(open, nullptr);
    ASSERT_TRUE(processEventsUntil([&] { return open->isVisible(); }));
    open->click();
    ASSERT_TRUE(processEventsUntil(
        [] { return topLevel("settingsWindow") && topLevel("settingsWindow")->isVisible(); }));
    EXPECT_EQ(services->settingsWindow.navigation().selection(), HalvernSettingsSection::automation);
}

// The wheel over a control the user has not chosen scrolls the page in every window (it once changed
// Settings → Panel → "Sort apps by"): every page of the settings window, the panel with an application's
// details, the live monitor.
TEST_F(AppWiring, TheWheelScrollsPagesNeverControlsThatWereNotChosen) {
    auto services = launch();
    auto& firewall = services->firewall();
    firewall.startNetworkControlSetup();
    auto& automation = firewall.automation();
    auto configuration = automation.configuration();
    const auto hotel = Uuid::random();
    const auto office = Uuid::random();
    const auto lobby = Uuid::random();
    configuration.profiles.push_back(
        AutomationProfile{hotel, "Hotel", false, {}, AutomationQuota{5'000'000'000, AutomationQuotaCycle::month, lobby}});
    configuration.profiles.push_back(AutomationProfile{office, "Office", std::nullopt, {}, std::nullopt});
    configuration.networks.push_back({AutomationNetworkKind::metered, hotel});
    configuration.schedules.push_back(AutomationSchedule{Uuid::random(), true, office, {2, 3, 4, 5, 6}, 540, 1080});
    configuration.savedNetworks =
        std::vector{AutomationSavedNetwork{lobby, "Hotel Lobby", std::string(64, 'a'), hotel, std::nullopt}};
    configuration.remembersWiFi = true;
    configuration.automaticSelection = true;
    automation.setConfiguration(configuration);
    const auto sortOrder = services->settings.string("halvern.sortOrder");

    std::set<QString> checked;
    for (const auto section : allHalvernSettingsSections) {
        services->settingsWindow.showSettings(firewall, section);
        QWidget* window = nullptr;
        ASSERT_TRUE(processEventsUntil([&] {
            window = topLevel("settingsWindow");
            return window != nullptr && window->isVisible() && services->settingsWindow.content() != nullptr &&
                   services->settingsWindow.content()->shownSection() == section;
        }));
        // Small, so that the pages scroll.
        window->resize(window->minimumSize());
        QApplication::processEvents();
        checked.merge(checkTheWheel(window, std::string(toText(section))));
    }
    EXPECT_EQ(services->settings.string("halvern.sortOrder"), sortOrder);
    topLevel("settingsWindow")->close();

    statusItem->click();
    ASSERT_TRUE(processEventsUntil([&] { return topLevel("menuPanel")->isVisible(); }));
    auto* panel = qobject_cast<HalvernMenuPanel*>(topLevel("menuPanel"));
    auto* content = qobject_cast<ContentView*>(panel->content());
    content->setInspectedApplication(firewall.applications().front());
    // The details' history controls take choices once the helper answered.
    ASSERT_TRUE(processEventsUntil([&] {
        auto* retention = panel->findChild<QComboBox*>(QStringLiteral("retention"));
        return retention != nullptr && retention->isEnabled();
    }));
    services->liveMonitor.show(firewall, panel);
    QApplication::processEvents();
    for (auto* window : QApplication::topLevelWidgets()) {
        if (window->isVisible()) {
            checked.merge(checkTheWheel(window, window->objectName().toStdString()));
        }
    }
    // The walk met the controls it is about.
    for (const auto* name : {"sortOrder", "listView", "QTimeEdit", "retention"}) {
        EXPECT_TRUE(checked.contains(QString::fromLatin1(name))) << name;
    }
}

// The desktop action "Apply a profile" comes without one: the app asks which, as the README says, instead
// of refusing it.
TEST_F(AppWiring, AProfileActionWithoutAProfileShowsThePicker) {
    auto services = launch();
    ASSERT_NE(services->scripting(), nullptr) << "scripting runs on the session bus";
    auto& automation = services->firewall().automation();
    auto configuration = automation.configuration();
    AutomationProfile hotel;
    hotel.id = Uuid::random();
    hotel.name = "Hotel";
    configuration.profiles.push_back(hotel);
    automation.setConfiguration(configuration);

    auto caller = bus.connect();
    const auto call = caller.asyncCall(QDBusMessage::createMethodCall(
        QStringLiteral("com.tovesmark.halvern"), QStringLiteral("/com/tovesmark/halvern/Automation"),
        QStringLiteral("com.tovesmark.halvern.Automation1"), QStringLiteral("ApplyProfileIntent")));
    // The picker is the question: the user is not asked about this program first.
    QInputDialog* picker = nullptr;
    ASSERT_TRUE(processEventsUntil([&] {
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QInputDialog*>(widget);
                dialog != nullptr && dialog->isVisible()) {
                picker = dialog;
            }
        }
        return picker != nullptr;
    }));
    EXPECT_EQ(picker->comboBoxItems(), QStringList{QStringLiteral("Hotel")});
    picker->reject();
}

// "Protected" only while something really filters: the real extension and helper stop and start again,
// and the panel, the status item and the settings follow within a few looks.
TEST_F(AppWiring, TheAppSaysWhenNothingFiltersAndWhenItDoesAgain) {
    defaults::Defaults::standard()->set(true, FirewallCoordinator::setupStartedKey);
    defaults::Defaults::standard()->set(true, FirewallCoordinator::filterEnabledKey);
    const auto startExtension = [&] {
        return std::make_unique<testing::BackgroundProgram>(
            testing::builtProgram("extension/com.tovesmark.halvern.Proxy"), std::vector<std::string>{},
            root.path() / "logs" / "extension.log");
    };
    // Setup was done in an earlier run: the filter's configuration is saved (this test program is not
    // installed beside the extension, so the app could not activate it itself).
    netfilter::FilterConfiguration configuration;
    configuration.filterDataProviderBundleIdentifier = "com.tovesmark.halvern.Proxy";
    configuration.localizedDescription = "Halvern Traffic Control";
    configuration.enabled = true;
    ASSERT_TRUE(netfilter::saveFilterConfiguration(configuration));
    auto extension = startExtension();
    auto services = launch();
    auto& firewall = services->firewall();
    auto* header = topLevel("menuPanel")->findChild<QLabel*>(QStringLiteral("enforcementWarning"));
    ASSERT_NE(header, nullptr);
    services->settingsWindow.showSettings(firewall, HalvernSettingsSection::traffic);
    ASSERT_TRUE(processEventsUntil(
        [] { return topLevel("settingsWindow") && topLevel("settingsWindow")->isVisible(); }));
    auto* settingsStatus = topLevel("settingsWindow")->findChild<QLabel*>(QStringLiteral("status"));
    ASSERT_NE(settingsStatus, nullptr);
    const auto shows = [&](const char* warning) {
        return processEventsUntil([&] {
            const bool said = warning == nullptr ? !firewall.enforcementWarning()
                                                 : firewall.enforcementWarning() == std::string(warning);
            // The panel redraws on the next turn of the loop.
            const auto tip = warning == nullptr ? QStringLiteral("Halvern: traffic restrictions enabled")
                                                : QStringLiteral("Halvern: ") + QString::fromUtf8(warning);
            return firewall.filterEnforcement().checked && said &&
                   header->isVisibleTo(header->window()) == (warning != nullptr) &&
                   (warning == nullptr || header->text() == QString::fromUtf8(warning)) &&
                   statusItem->currentToolTip == tip &&
                   (warning == nullptr || settingsStatus->text() == QString::fromUtf8(warning));
        });
    };
    ASSERT_TRUE(shows(nullptr)) << extension->log();

    const char* noFilter = "The network filter is not running: nothing is blocked or counted.";
    extension->stop(SIGTERM);
    ASSERT_TRUE(shows(noFilter));
    extension = startExtension();
    ASSERT_TRUE(shows(nullptr)) << extension->log();

    // Killed, it cannot say it stopped; its record outlives it, and is not believed.
    extension->stop(SIGKILL);
    ASSERT_TRUE(shows(noFilter));
    extension = startExtension();
    ASSERT_TRUE(shows(nullptr)) << extension->log();

    helper.stop(SIGTERM);
    ASSERT_TRUE(shows(
        "The traffic service is not running: rule changes are not applied and traffic is not counted."));
    helper.start();
    ASSERT_TRUE(shows(nullptr));

    // "Halvern --disable-network-filter" while the app runs: the running panel turns control off and says
    // that the filter is off, and publishing does not turn the filter on again (until the user turns
    // control on, which the coordinator's tests follow).
    testing::ChildProcess recovery(testing::buildFolder() / "app" / "Halvern", {"--disable-network-filter"});
    ASSERT_TRUE(recovery.wait(120));
    ASSERT_TRUE(shows("The network filter is turned off: nothing is blocked or counted."));
    EXPECT_FALSE(firewall.filterEnabled());
    firewall.publishRulesAndConfigureFilter();
    processEventsUntil([] { return false; }, 1.0);
    EXPECT_FALSE(netfilter::loadFilterConfiguration()->enabled);
}

} // namespace
} // namespace halvern

#include "AppWiringTests.moc"
