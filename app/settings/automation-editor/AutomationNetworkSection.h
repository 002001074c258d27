#pragma once

#include "app/automation/configuration/AutomationConfiguration.h"

#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace halvern {

class AutomationController;

// Which profile each kind of network and each saved Wi-Fi network selects, automatic selection and
// the behaviour on unassigned networks, and the recognition of saved Wi-Fi networks. Every control
// writes through the controller; refresh() draws the stored configuration. GUI thread.
class AutomationNetworkSection : public QWidget {
    Q_OBJECT
public:
    // `selectedID` gives the profile chosen in the editor (the profile of a newly saved network).
    AutomationNetworkSection(AutomationController& controller, std::function<std::optional<Uuid>()> selectedID,
                             QWidget* parent = nullptr);

    void refresh();

    QCheckBox* automaticSwitch() const { return automatic; }
    QCheckBox* unassignedSwitch() const { return unassigned; }
    QComboBox* kindPicker(AutomationNetworkKind kind) const;
    QCheckBox* recognitionSwitch() const { return recognition; }
    QLabel* permissionCaption() const { return permission; }
    QLabel* currentNetworkLabel() const { return currentName; }
    QPushButton* saveCurrentButton() const { return saveCurrent; }
    QWidget* wiFiPart() const { return wiFi; }

    // One saved network's row, by its identifier.
    struct SavedNetworkRow {
        QWidget* row = nullptr;
        QCheckBox* control = nullptr;
        QLabel* name = nullptr;
        QComboBox* profile = nullptr;
        QPushButton* forget = nullptr;
    };
    const std::vector<std::pair<Uuid, SavedNetworkRow>>& savedNetworkRows() const { return savedRows; }

private:
    void retranslate();
    void rebuildSavedRows(const std::vector<AutomationSavedNetwork>& networks);
    std::vector<std::pair<QString, QVariant>> profileChoices() const;

    AutomationController& controller;
    std::function<std::optional<Uuid>()> selectedID;
    // GUI thread.
    QCheckBox* automatic;
    QCheckBox* unassigned;
    std::vector<std::pair<QLabel*, QComboBox*>> kindRows;
    QLabel* kindNote;
    QCheckBox* recognition;
    QLabel* permission;
    QWidget* wiFi;
    QWidget* currentRow;
    QLabel* currentName;
    QPushButton* saveCurrent;
    QVBoxLayout* savedList;
    std::vector<std::pair<Uuid, SavedNetworkRow>> savedRows;
    QLabel* wiFiNote;
};

} // namespace halvern
