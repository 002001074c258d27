#pragma once

#include <QObject>

namespace halvern {

// The app's own announcements between its windows. GUI thread.
class AppNotifications : public QObject {
    Q_OBJECT
public:
    static AppNotifications& shared();

Q_SIGNALS:
    // A window of the app (the settings window and the like) is about to be shown, with the window:
    // the menu panel hides.
    void willPresentAuxiliaryWindow(QObject* window);
    // The settings' "Reset Panel Size": the panel takes its default height.
    void resetPanelSize();
};

} // namespace halvern
