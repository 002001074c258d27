// Halvern put together exactly as app/main.cpp puts it together (the same first step, window platform, single
// instance and services), in a process of its own, and then used as a person uses it: every window and every
// button, in both interface languages. It prints first whether the kernel refuses it memory that is writable
// and executable, then after each step how many pieces of executable memory that no file backs it holds
// ("step NAME: N"), then, at the end, whether a block it makes is applied by the helper ("block applied" or
// "block not applied") and "driven"; it runs on until it is ended (SIGTERM ends it as a quit does). Each
// button is pressed as a click would press it; dialogs and menus it opens are used and closed the same way.
// Nothing here changes what the app does: it only presses what a person can press.
#include "app/composition/AppServices.h"
#include "app/coordination/coordinator/FirewallCoordinator.h"
#include "app/live-monitor/model/LiveMonitorCoordinator.h"
#include "app/platform/panels/PanelWindow.h"
#include "app/platform/termination/TerminationSignals.h"
#include "app/settings/window/HalvernSettingsSection.h"
#include "app/settings/window/HalvernSettingsView.h"
#include "app/shell/delegate/SingleInstance.h"
#include "app/shell/hardening/ProcessHardening.h"
#include "app/shell/panel-content/AddApplicationSheet.h"
#include "app/shell/panel-content/ContentView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QtTest/QTest>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <vector>

namespace halvern {
namespace {

// Buttons a person may press that would end the app or leave it (the tests start no browser and no set-up).
const std::set<QString> leftAlone = {QStringLiteral("quit"), QStringLiteral("setUp"),
                                     QStringLiteral("openSupportPage")};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Pieces of executable memory that no file backs, as the helper's look at a peer finds them ([vdso] and the
// kernel's other own pieces aside).
int generatedCodePieces() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int pieces = 0;
    while (std::getline(maps, line)) {
        char permissions[5] = {};
        unsigned long inode = 1;
        char path[4096] = {};
        if (std::sscanf(line.c_str(), "%*s %4s %*s %*s %lu %4095s", permissions, &inode, path) >= 2 &&
            permissions[2] == 'x' && inode == 0 && path[0] != '[') {
            ++pieces;
        }
    }
    return pieces;
}

// Whether the kernel refuses this process memory that is writable and executable (PR_GET_MDWE).
bool generatedCodeRefused() {
    constexpr int getMdwe = 66;
    return ::prctl(getMdwe, 0, 0, 0, 0) > 0;
}

void step(const std::string& name) {
    say("step " + name + ": " + std::to_string(generatedCodePieces()));
}

// Runs the event loop until `done` holds or `seconds` pass.
bool waitFor(const std::function<bool()>& done, double seconds = 30) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > seconds * 1000) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

void settle(double seconds = 0.3) {
    waitFor([] { return false; }, seconds);
}

// Uses the modal dialogs and the menus that a press opens, the way a person would, while the press is under
// way: a file dialog lists its folders, filters its names and picks a program; any other dialog is answered
// "no"; a menu is closed.
class ModalHand : public QObject {
public:
    ModalHand() {
        timer.setInterval(100);
        connect(&timer, &QTimer::timeout, this, [this] { act(); });
        timer.start();
    }

    // The file the next file dialog picks; none: it is cancelled.
    QString pick;

private:
    void act() {
        if (auto* popup = QApplication::activePopupWidget()) {
            popup->close();
            return;
        }
        auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (modal == nullptr || !modal->isVisible() || qobject_cast<AddApplicationSheet*>(modal) != nullptr) {
            return;
        }
        if (auto* files = qobject_cast<QFileDialog*>(modal)) {
            useFileDialog(files);
            return;
        }
        modal->reject();
    }

    void useFileDialog(QFileDialog* files) {
        timer.stop();
        say("file dialog shown");
        files->setDirectory(QStringLiteral("/usr/bin"));
        settle(0.5);
        files->setNameFilter(QStringLiteral("Programs (t* s*)"));
        settle(0.3);
        files->setDirectory(QStringLiteral("/usr/share/applications"));
        settle(0.3);
        files->setNameFilter(QStringLiteral("Desktop entries (*.desktop)"));
        settle(0.3);
        if (auto* name = files->findChild<QLineEdit*>()) {
            name->setText(QStringLiteral("/usr/bin/tr"));
            settle(0.3);
        }
        if (pick.isEmpty()) {
            files->reject();
        } else {
            files->setDirectory(QStringLiteral("/usr/bin"));
            files->selectFile(pick);
            settle(0.3);
            static_cast<QDialog*>(files)->accept(); // QFileDialog takes the selected file
        }
        timer.start();
    }

    QTimer timer;
};

// Presses every button `window` shows, one after another (each found anew, as a press may change the window;
// a switch is pressed twice, so that it ends as it was), and chooses every entry of every picker; pressing
// stops when the window goes (or, should a press rebuild the window's buttons each time, after a bound of
// presses).
void pressEverything(QWidget* window, const std::string& name) {
    QPointer<QWidget> guard(window);
    std::set<QObject*> pressed;
    for (int presses = 0; guard && presses < 200; ++presses) {
        QPointer<QAbstractButton> next;
        for (auto* button : window->findChildren<QAbstractButton*>()) {
            if (!pressed.contains(button) && button->isVisible() && button->isEnabled() &&
                !leftAlone.contains(button->objectName())) {
                next = button;
                break;
            }
        }
        if (!next) {
            break;
        }
        pressed.insert(next.data());
        next->click();
        settle(0.2);
        if (next && next->isCheckable() && next->isVisible() && next->isEnabled()) {
            next->click();
            settle(0.1);
        }
    }
    if (!guard) {
        return;
    }
    std::vector<QPointer<QComboBox>> pickers;
    for (auto* picker : window->findChildren<QComboBox*>()) {
        pickers.emplace_back(picker);
    }
    for (const auto& picker : pickers) {
        if (!picker || !picker->isVisible() || !picker->isEnabled()) {
            continue;
        }
        const int was = picker->currentIndex();
        for (int index = 0; picker && index < picker->count(); ++index) {
            picker->setCurrentIndex(index);
            Q_EMIT picker->activated(index);
            settle(0.1);
        }
        if (picker && picker->count() > 0) {
            picker->setCurrentIndex(was);
            Q_EMIT picker->activated(was);
        }
    }
    step(name);
}

QWidget* topLevel(const char* name) {
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String(name)) {
            return widget;
        }
    }
    return nullptr;
}

// Add Application, from the button `add`: searches, then chooses a program with its file dialog, then once
// more and cancels.
void addApplication(QAbstractButton* add, ModalHand& hand, const std::string& where) {
    if (add == nullptr) {
        return;
    }
    add->click();
    AddApplicationSheet* sheet = nullptr;
    waitFor([&] {
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (auto* found = widget->findChild<AddApplicationSheet*>();
                found != nullptr && found->isVisible()) {
                sheet = found;
            }
            if (auto* found = qobject_cast<AddApplicationSheet*>(widget);
                found != nullptr && found->isVisible()) {
                sheet = found;
            }
        }
        return sheet != nullptr;
    });
    if (sheet == nullptr) {
        say("no add-application sheet from " + where);
        return;
    }
    QTest::keyClicks(sheet->searchField(), QStringLiteral("te"));
    settle(0.3);
    sheet->searchField()->clear();
    QPointer<AddApplicationSheet> open(sheet);
    for (const auto& pick : {QString(), QStringLiteral("/usr/bin/tee")}) {
        hand.pick = pick;
        for (auto* button : sheet->findChildren<QAbstractButton*>()) {
            if (open && button->isVisible() && button->text().endsWith(QStringLiteral("…"))) {
                button->click(); // the file dialog, used by the hand while it is open
                break;
            }
        }
        settle(0.3);
        if (!open) {
            break;
        }
    }
    if (open) {
        open->reject();
    }
    hand.pick.clear();
    step("add application from " + where);
}

void drive(AppServices& services) {
    ModalHand hand;
    auto& firewall = services.firewall();
    settle(1);
    step("launch");

    for (const auto language : {HalvernLanguage::english, HalvernLanguage::russian}) {
        services.language.setLanguage(language);
        const std::string in = language == HalvernLanguage::english ? " (English)" : " (Russian)";
        settle(0.5);

        // The panel, as the tray (or a later launch) opens it.
        services.delegate.handleReopen();
        waitFor([] { return topLevel("menuPanel") && topLevel("menuPanel")->isVisible(); });
        auto* panel = topLevel("menuPanel");
        if (auto* menu = qobject_cast<QMenu*>(topLevel("statusMenu"))) {
            menu->popup(QPoint(10, 10));
            settle(0.3);
            menu->close();
        }
        step("status menu" + in);

        // The live monitor beside the panel: Check and Speed Test, each until it has ended.
        services.liveMonitor.show(firewall, panel);
        settle(0.5);
        auto& monitor = services.liveMonitor.monitor();
        for (auto* window : QApplication::topLevelWidgets()) {
            if (!window->isVisible() || window == panel ||
                window->objectName() == QLatin1String("menuPanel")) {
                continue;
            }
            const auto buttons = window->findChildren<QAbstractButton*>();
            for (auto* button : buttons) {
                if (button->isVisible() && button->isEnabled()) {
                    button->click();
                    settle(0.2);
                }
            }
        }
        waitFor([&] { return !monitor.speedTestState().isRunning(); }, 90);
        settle(2); // the connection check's probes answer or time out
        step("live monitor Check and Speed Test" + in);

        // The panel's own buttons and pickers, its rows' details (the inspector) and back.
        if (panel != nullptr) {
            if (auto* content = services.delegate.content();
                content != nullptr && !firewall.applications().empty()) {
                content->setInspectedApplication(firewall.applications().front());
                settle(2);
                pressEverything(panel, "inspector" + in);
                content->setInspectedApplication(std::nullopt);
                settle(0.3);
            }
            services.delegate.handleReopen();
            waitFor([] { return topLevel("menuPanel")->isVisible(); });
            pressEverything(topLevel("menuPanel"), "panel" + in);
        }

        // Every section of the settings window, with its buttons and pickers; Add Application and its file
        // dialog.
        for (const auto section : allHalvernSettingsSections) {
            services.settingsWindow.showSettings(firewall, section);
            waitFor([&] {
                return topLevel("settingsWindow") && topLevel("settingsWindow")->isVisible() &&
                       services.settingsWindow.content() != nullptr &&
                       services.settingsWindow.content()->shownSection() == section;
            });
            if (section == HalvernSettingsSection::traffic) {
                addApplication(
                    topLevel("settingsWindow")->findChild<QAbstractButton*>(QStringLiteral("addApplication")),
                    hand, "settings" + in);
            }
            if (auto* window = topLevel("settingsWindow")) {
                pressEverything(window, "settings " + std::string(toText(section)) + in);
            }
        }
        if (auto* window = topLevel("settingsWindow")) {
            window->close();
        }
        services.liveMonitor.close();
        settle(0.5);
    }
    services.language.setLanguage(HalvernLanguage::english);
    step("all windows");

    // A block after all that: the helper applies it only while it still serves the app.
    if (!firewall.filterEnabled()) {
        firewall.setTrafficControl(true);
    }
    waitFor([&] { return firewall.filterEnabled(); });
    settle(3);
    std::optional<bool> applied;
    QObject::connect(&firewall, &FirewallCoordinator::rulePublicationFinished, &firewall,
                     [&](bool accepted) { applied = accepted; });
    for (const auto& row : firewall.applications()) {
        if (row.isAllowed) {
            firewall.setAccess(row.id, false);
            break;
        }
    }
    waitFor([&] { return applied.has_value(); }, 60);
    say(applied == true ? "block applied" : "block not applied");
    say("driven");
}

} // namespace
} // namespace halvern

int main(int argc, char** argv) {
    using namespace halvern;
    // As app/main.cpp: before anything else reads the environment, loads code or takes a connection.
    app::hardenProcess(argc, argv);
    // What the first step had the kernel do, for the test to hold against what the kernel can.
    say(std::string("generated code refused by the kernel: ") + (generatedCodeRefused() ? "yes" : "no"));
    app::chooseWindowPlatform();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halvern"));
    QApplication::setQuitOnLastWindowClosed(false);
    app::TerminationSignals termination;
    auto instance = SingleInstance::forCurrentUser();
    if (instance->claim() == SingleInstance::Outcome::forwarded) {
        return 0;
    }
    AppServices services(AppServices::Options{});
    QObject::connect(instance.get(), &SingleInstance::reopenRequested, &services.delegate,
                     &HalvernAppDelegate::handleReopen);
    services.delegate.finishLaunching();
    QTimer::singleShot(0, [&services] { drive(services); });
    return QApplication::exec();
}
