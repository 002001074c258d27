#include "app/settings/window/HalvernSettingsWindowController.h"

#include "app/platform/settings/Settings.h"
#include "app/settings/common/SettingsStyle.h"
#include "app/settings/window/HalvernSettingsNavigation.h"
#include "app/settings/window/HalvernSettingsView.h"
#include "app/shell/notifications/AppNotifications.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace halvern {

namespace {

// The window tells its controller when it closes.
class SettingsWindow : public QWidget {
public:
    explicit SettingsWindow(std::function<void()> willClose) : willClose(std::move(willClose)) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        QWidget::closeEvent(event);
        if (event->isAccepted() && willClose) {
            willClose();
        }
    }

private:
    std::function<void()> willClose;
};

} // namespace

HalvernSettingsWindowController& HalvernSettingsWindowController::shared() {
    static auto* controller = new HalvernSettingsWindowController(app::Settings::standard());
    return *controller;
}

HalvernSettingsWindowController::HalvernSettingsWindowController(app::Settings& settings, QObject* parent)
    : QObject(parent), settings(settings) {}

HalvernSettingsWindowController::~HalvernSettingsWindowController() { delete window.data(); }

HalvernSettingsView* HalvernSettingsWindowController::content() const {
    return window ? window->findChild<HalvernSettingsView*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

void HalvernSettingsWindowController::showSettings(FirewallCoordinator& firewall,
                                                   std::optional<HalvernSettingsSection> section) {
    if (section) {
        HalvernSettingsNavigation::shared().setSelection(section);
    }
    if (!window) {
        auto* made = new SettingsWindow([this] { windowWillClose(); });
        made->setAttribute(Qt::WA_DeleteOnClose, false);
        made->setWindowTitle(settings::phrase("Halvern Settings"));
        made->setMinimumSize(minimumWidth, minimumHeight);
        made->resize(width, height);
        auto* layout = new QVBoxLayout(made);
        layout->setContentsMargins(0, 0, 0, 0);
        if (const auto* screen = QGuiApplication::primaryScreen()) {
            made->move(screen->availableGeometry().center() - QPoint(width / 2, height / 2));
        }
        window = made;
    }
    if (content() == nullptr) {
        window->layout()->addWidget(new HalvernSettingsView(firewall, settings, window));
    }
    QTimer::singleShot(0, this, [this, shown = QPointer<QWidget>(window)] {
        if (shown) {
            presentWindow(shown);
        }
    });
}

void HalvernSettingsWindowController::presentWindow(QWidget* shown) {
    Q_EMIT AppNotifications::shared().willPresentAuxiliaryWindow(shown);
    shown->show();
    shown->raise();
    shown->activateWindow();
}

void HalvernSettingsWindowController::windowWillClose() {
    // The window stays for the next request; its content, with any open sheet or question, goes.
    if (auto* view = content()) {
        view->hide();
        view->setParent(nullptr);
        view->deleteLater();
    }
}

} // namespace halvern
