#pragma once

#include "app/settings/window/HalvernSettingsNavigation.h"
#include "app/settings/window/HalvernSettingsSection.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <optional>

namespace halvern {

namespace app {
class Settings;
}
class AppNotifications;
class FirewallCoordinator;
class HalvernLanguageSettings;
class HalvernSettingsView;

// The settings window: made at the first request and kept for the run; closing it (also by Escape or
// Ctrl+W, for desktops without window decorations) drops its content, so the next request builds a
// fresh one on the section chosen last. Its title and content follow the interface language. GUI thread.
class HalvernSettingsWindowController : public QObject {
    Q_OBJECT
public:
    static constexpr int width = 900;
    static constexpr int height = 640;
    static constexpr int minimumWidth = 760;
    static constexpr int minimumHeight = 520;

    // Announces the window on `notifications` before it shows.
    HalvernSettingsWindowController(app::Settings& settings, HalvernLanguageSettings& language,
                                    AppNotifications& notifications, QObject* parent = nullptr);
    ~HalvernSettingsWindowController() override;

    // Selects the section (none: the last one stays), makes the window or its content when missing,
    // and then, after the event that asked has finished, announces the window (the menu panel hides)
    // and brings it to the front.
    void showSettings(FirewallCoordinator& firewall, std::optional<HalvernSettingsSection> section = std::nullopt);

    QWidget* settingsWindow() const { return window; }
    // The window's content, none after it was closed.
    HalvernSettingsView* content() const;
    // The section shown, kept across windows.
    HalvernSettingsNavigation& navigation() { return sectionShown; }

private:
    void presentWindow(QWidget* window);
    void windowWillClose();

    app::Settings& settings;
    HalvernLanguageSettings& language;
    AppNotifications& notifications;
    HalvernSettingsNavigation sectionShown;
    QPointer<QWidget> window; // GUI thread
};

} // namespace halvern
