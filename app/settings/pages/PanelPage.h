#pragma once

#include <QWidget>

class QCheckBox;
class QComboBox;
class QPushButton;

namespace halvern {

namespace app {
class Settings;
}
class AppNotifications;

// The Panel section: how the menu panel sorts and filters its applications, whether it hides
// uninstalled ones and its traffic figures, and the reset of its size. Writes the settings the panel
// reads, so a change shows there at once. GUI thread.
class PanelPage : public QWidget {
    Q_OBJECT
public:
    // Its reset button asks on `notifications` for the panel's default height.
    PanelPage(app::Settings& settings, AppNotifications& notifications, QWidget* parent = nullptr);

    QComboBox* sortPicker() const { return sort; }
    QComboBox* viewPicker() const { return view; }
    QCheckBox* hideUninstalledSwitch() const { return hideUninstalled; }
    QCheckBox* privateModeSwitch() const { return privateMode; }
    QPushButton* resetPanelSizeButton() const { return resetSize; }

private:
    void refresh();

    app::Settings& settings;
    QComboBox* sort;
    QComboBox* view;
    QCheckBox* hideUninstalled;
    QCheckBox* privateMode;
    QPushButton* resetSize;
};

} // namespace halvern
