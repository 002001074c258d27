#pragma once

#include "foundation/Uuid.h"

#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTimeEdit;
class QToolButton;
class QVBoxLayout;

namespace halvern {

class AutomationController;

// The weekly schedules in priority order: add, enable, reorder and delete them, and set each one's
// profile, hours and weekdays. refresh() draws the stored schedules. GUI thread.
class AutomationScheduleSection : public QWidget {
    Q_OBJECT
public:
    // The weekdays in the order their boxes appear: Monday first (1 is Sunday).
    static constexpr std::array<int, 7> weekdayOrder{2, 3, 4, 5, 6, 7, 1};

    AutomationScheduleSection(AutomationController& controller, std::function<std::optional<Uuid>()> selectedID,
                              QWidget* parent = nullptr);

    void refresh();

    struct ScheduleRow {
        QWidget* row = nullptr;
        QCheckBox* enabled = nullptr;
        QToolButton* up = nullptr;
        QToolButton* down = nullptr;
        QPushButton* remove = nullptr;
        QLabel* profileLabel = nullptr;
        QComboBox* profile = nullptr;
        QLabel* fromLabel = nullptr;
        QTimeEdit* from = nullptr;
        QLabel* toLabel = nullptr;
        QTimeEdit* to = nullptr;
        std::array<QCheckBox*, 7> weekdays{};
    };
    const std::vector<std::pair<Uuid, ScheduleRow>>& rows() const { return scheduleRows; }
    QPushButton* addButton() const { return add; }

private:
    void rebuildRows();
    ScheduleRow makeRow(const Uuid& identifier);

    AutomationController& controller;
    std::function<std::optional<Uuid>()> selectedID;
    // GUI thread.
    QVBoxLayout* list;
    std::vector<std::pair<Uuid, ScheduleRow>> scheduleRows;
    QPushButton* add;
    QLabel* note;
};

} // namespace halvern
