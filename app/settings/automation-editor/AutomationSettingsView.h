#pragma once

#include "foundation/Uuid.h"

#include <QWidget>

#include <optional>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QToolButton;

namespace halvern {

namespace app {
class Settings;
}
class AutomationController;
class AutomationNetworkSection;
class AutomationQuotaSection;
class FirewallCoordinator;
class AutomationScheduleSection;
class RuleListModel;

// The editor of the automation configuration: the profile to work on, a new profile from the current
// rules, what automation is doing (pause, resume), the chosen profile's name, rules, new-application
// default and quota, the network bindings and the schedules. It keeps no copy of the configuration:
// every published change of the controller redraws it, and every control writes through the
// controller. Names from outside are plain text. GUI thread.
class AutomationSettingsView : public QWidget {
    Q_OBJECT
public:
    // Edits the automation of `firewall`; `settings` holds the private-mode setting.
    AutomationSettingsView(FirewallCoordinator& firewall, app::Settings& settings, QWidget* parent = nullptr);

    // The profile the editor shows (not the active or applied one).
    const std::optional<Uuid>& selectedID() const { return selected; }
    void setSelectedID(const std::optional<Uuid>& identifier);
    bool isCreatingProfile() const;

    // Redraws everything from the controller's published state.
    void refresh();

    QComboBox* profilePicker() const { return picker; }
    QToolButton* newProfileDisclosure() const { return newProfileToggle; }
    QLineEdit* newNameField() const { return newName; }
    QPushButton* createButton() const { return create; }
    QLabel* statusHeadline() const { return headline; }
    QLabel* appliedProfileLabel() const { return appliedName; }
    QPushButton* pauseButton() const { return pause; }
    QGroupBox* profileGroup() const { return profileBox; }
    QGroupBox* quotaGroup() const { return quotaBox; }
    QLabel* hintLabel() const { return hint; }
    QLineEdit* nameField() const { return name; }
    QPushButton* applyButton() const { return apply; }
    QPushButton* deleteButton() const { return remove; }
    QPushButton* updateButton() const { return update; }
    QCheckBox* allowsNewSwitch() const { return allowsNew; }
    QListView* ruleList() const { return rules; }
    RuleListModel* ruleModel() const { return ruleRows; }
    AutomationQuotaSection* quotaSection() const { return quota; }
    AutomationNetworkSection* networkSection() const { return networks; }
    AutomationScheduleSection* scheduleSection() const { return schedules; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeHeader();
    QWidget* makeSections();
    QWidget* makeProfileEditor();
    void setCreatingProfile(bool creating);
    void commitName();
    void refreshTexts();
    void refreshPicker();
    void refreshControlRow();
    void refreshProfileEditor();
    void fitRuleList();

    AutomationController& controller;
    app::Settings& settings;
    // GUI thread, all of it.
    std::optional<Uuid> selected;
    bool appeared = false;
    QLabel* title;
    QLabel* pickerLabel;
    QComboBox* picker;
    QToolButton* newProfileToggle;
    QWidget* newProfileForm;
    QLineEdit* newName;
    QPushButton* create;
    QLabel* headline;
    QLabel* appliedName;
    QPushButton* pause;
    QGroupBox* profileBox;
    QLineEdit* name;
    QPushButton* apply;
    QPushButton* remove;
    QPushButton* update;
    QCheckBox* allowsNew;
    QLabel* allowsNewNote;
    QListView* rules;
    RuleListModel* ruleRows;
    QGroupBox* quotaBox;
    AutomationQuotaSection* quota;
    QLabel* hint;
    QGroupBox* networkBox;
    AutomationNetworkSection* networks;
    QGroupBox* scheduleBox;
    AutomationScheduleSection* schedules;
    QLabel* runningNote;
    QLabel* pauseNote;
};

} // namespace halvern
