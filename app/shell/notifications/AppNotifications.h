#pragma once

#include <QObject>

namespace halvern {

// The app's own announcements between its windows: one object, made by the app and handed to the
// windows that announce or listen. GUI thread.
class AppNotifications : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    // A window of the app (the settings window and the like) is about to be shown, with the window:
    // the menu panel hides.
    void willPresentAuxiliaryWindow(QObject* window);
    // The settings' "Reset Panel Size": the panel takes its default height.
    void resetPanelSize();
};

} // namespace halvern
