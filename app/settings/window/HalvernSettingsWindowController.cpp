/*
 * Owns one settings window that outlives its closes, and puts a new HalvernSettingsView inside it
 * whenever it has none. showSettings optionally moves the shared navigation to a section, creates
 * the window once, adds content if it is missing, and presents the window on a later event loop
 * turn. When the window closes, its content is detached and deleted, while the window and the
 * navigation remain for the next request. The navigation is a member, so the last section is
 * remembered across closes.
 */
#include "app/settings/window/HalvernSettingsWindowController.h"

#include "app/localization/HalvernLocaleModifier.h"
#include "app/platform/settings/Settings.h"
#include "app/settings/common/SettingsStyle.h"
#include "app/settings/common/UnfocusedWheelGuard.h"
#include "app/settings/window/HalvernSettingsView.h"
#include "app/shell/notifications/AppNotifications.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

namespace halvern {

namespace {

// The window tells its controller when it closes. Escape and Ctrl+W close it, so that it can be closed
// without a window manager's decorations.
class SettingsWindow : public QWidget {
public:
    explicit SettingsWindow(std::function<void()> willClose) : willClose(std::move(willClose)) {
        // QKeySequence::Close is the platform's standard close shortcut, such as Ctrl+W.
        auto* closing = new QShortcut(QKeySequence::Close, this);
        connect(closing, &QShortcut::activated, this, &QWidget::close);
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // Only a plain Escape closes the window; Escape with any modifier goes to the base
        // handler.
        if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
            close();
            return;
        }
        QWidget::keyPressEvent(event);
    }

    void closeEvent(QCloseEvent* event) override {
        QWidget::closeEvent(event);
        // willClose runs only when the close was accepted, so the content is not dropped for a
        // refused close.
        if (event->isAccepted() && willClose) {
            willClose();
        }
    }

private:
    std::function<void()> willClose;
};

} // namespace

HalvernSettingsWindowController::HalvernSettingsWindowController(app::Settings& settings,
                                                                 HalvernLanguageSettings& language,
                                                                 AppNotifications& notifications, QObject* parent)
    : QObject(parent), settings(settings), language(language), notifications(notifications) {}

// The window has no parent and does not delete itself on close, so the controller deletes it.
// Deleting null is a no-op if the window was never made.
HalvernSettingsWindowController::~HalvernSettingsWindowController() { delete window.data(); }

HalvernSettingsView* HalvernSettingsWindowController::content() const {
    // Searches direct children only, so nested widgets of another type in the window's tree are
    // not returned.
    return window ? window->findChild<HalvernSettingsView*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

void HalvernSettingsWindowController::showSettings(FirewallCoordinator& firewall,
                                                   std::optional<HalvernSettingsSection> section) {
    // Without a section, the navigation keeps its last selection.
    if (section) {
        sectionShown.setSelection(section);
    }
    if (!window) {
        auto* made = new SettingsWindow([this] { windowWillClose(); });
        made->setObjectName(QStringLiteral("settingsWindow"));
        // Closing only hides the window, so the same window is reused by the next showSettings.
        made->setAttribute(Qt::WA_DeleteOnClose, false);
        new HalvernLocaleModifier(language, made);
        // Called each time a window is created.
        settings::UnfocusedWheelGuard::install();
        const auto retitle = [made] { made->setWindowTitle(settings::phrase("Halvern Settings")); };
        retitle();
        onInterfaceLanguageChange(made, retitle);
        made->setMinimumSize(minimumWidth, minimumHeight);
        made->resize(width, height);
        auto* layout = new QVBoxLayout(made);
        layout->setContentsMargins(0, 0, 0, 0);
        // Centres the window's initial size on the primary screen's available area, if there is a
        // screen.
        if (const auto* screen = QGuiApplication::primaryScreen()) {
            made->move(screen->availableGeometry().center() - QPoint(width / 2, height / 2));
        }
        window = made;
    }
    // The content is missing both on first use and after windowWillClose removed it.
    if (content() == nullptr) {
        window->layout()->addWidget(new HalvernSettingsView({firewall, settings, language, sectionShown, notifications},
                                                            window));
    }
    // Presentation is deferred to the next turn of the event loop. The guard skips it if the
    // window was deleted before then.
    QTimer::singleShot(0, this, [this, shown = QPointer<QWidget>(window)] {
        if (shown) {
            presentWindow(shown);
        }
    });
}

void HalvernSettingsWindowController::presentWindow(QWidget* shown) {
    // Listeners hear of the window before it is shown and activated.
    Q_EMIT notifications.willPresentAuxiliaryWindow(shown);
    shown->show();
    shown->raise();
    shown->activateWindow();
}

void HalvernSettingsWindowController::windowWillClose() {
    // The window stays for the next request; its content, with any open sheet or question, goes.
    if (auto* view = content()) {
        view->hide();
        // Detaching at once means content() stops finding this view before deleteLater runs. The
        // next showSettings can then add a fresh view straight away.
        view->setParent(nullptr);
        view->deleteLater();
    }
}

} // namespace halvern
