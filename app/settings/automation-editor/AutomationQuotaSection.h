#pragma once

#include "foundation/Uuid.h"

#include <QLocale>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

namespace halvern {

class AutomationController;

// The traffic limit of the profile chosen in the editor: the switch, which traffic counts, the amount
// in gigabytes per day, week or month, and the amount used while that profile is the applied one.
// Holds no configuration: refresh() draws the stored quota. GUI thread.
class AutomationQuotaSection : public QWidget {
    Q_OBJECT
public:
    AutomationQuotaSection(AutomationController& controller, std::function<bool()> privateMode,
                           QWidget* parent = nullptr);

    // The profile whose quota is shown.
    void setProfile(const std::optional<Uuid>& profileID);
    void refresh();

    // The locale in which the amount is shown and read: the system's unless set (tests).
    void setAmountLocale(const QLocale& locale);

    QCheckBox* quotaSwitch() const { return enabled; }
    QComboBox* networkPicker() const { return network; }
    QLineEdit* amountField() const { return amount; }
    QComboBox* cyclePicker() const { return cycle; }
    QLabel* usedLabel() const { return used; }
    QWidget* details() const { return detailsPart; }

private:
    void commitAmount();
    void retranslate();

    AutomationController& controller;
    std::function<bool()> privateMode;
    // GUI thread.
    std::optional<Uuid> profileID;
    QLocale amountLocale = QLocale::system();
    QCheckBox* enabled;
    QWidget* detailsPart;
    QLabel* networkLabel;
    QComboBox* network;
    QLineEdit* amount;
    QLabel* perLabel;
    QComboBox* cycle;
    QLabel* used;
    QLabel* note;
};

} // namespace halvern
