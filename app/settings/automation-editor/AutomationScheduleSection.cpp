/*
 * Shows the weekly schedules as one row of widgets per stored schedule, in the configuration's
 * order, with an add button and a note below. Each row's handlers capture the schedule's
 * identifier, write one change through the controller and then call refresh(). refresh() reapplies
 * every text, enables the add button, rebuilds the rows when the stored identifiers or their order
 * differ from the rows held, and then sets each row's controls from its stored schedule. The
 * profile given to a new schedule comes from the selectedID callback at click time.
 */
#include "app/settings/automation-editor/AutomationScheduleSection.h"

#include "app/automation/controller/AutomationController.h"
#include "app/settings/automation-editor/AutomationEditing.h"
#include "app/settings/common/SettingsControls.h"
#include "app/settings/common/SettingsStyle.h"
#include "app/shell/icons/SymbolImages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimeEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace halvern {

using namespace settings;

namespace {

// Takes a weekday numbered 1 for Sunday through 7 for Saturday and returns its short title:
// weekday 2 gives index 1, weekday 1 gives index 0.
const char* weekdayTitle(int weekday) {
    static const char* titles[] = {"Вс", "Пн", "Вт", "Ср", "Чт", "Пт", "Сб"};
    return titles[(weekday - 1) % 7];
}

// Splits a minute of the day into hours and minutes: 570 gives 09:30.
QTime timeOfMinute(std::int64_t minute) {
    return QTime(static_cast<int>(minute / 60), static_cast<int>(minute % 60));
}

// The inverse of timeOfMinute: 09:30 gives 9 * 60 + 30 = 570.
std::int64_t minuteOfTime(const QTime& time) { return time.hour() * 60 + time.minute(); }

// Builds a 24-hour hours-and-minutes picker owned by parent.
QTimeEdit* timePicker(QWidget* parent) {
    auto* picker = new QTimeEdit(parent);
    picker->setDisplayFormat(QStringLiteral("HH:mm"));
    // The time is written when editing is done, not at each typed digit.
    picker->setKeyboardTracking(false);
    return picker;
}

} // namespace

// The add button passes the profile selected at click time, which may be none, and then redraws so
// the new row appears; the final refresh() builds the first rows and sets their texts.
AutomationScheduleSection::AutomationScheduleSection(AutomationController& controller,
                                                     std::function<std::optional<Uuid>()> selectedID, QWidget* parent)
    : QWidget(parent), controller(controller), selectedID(std::move(selectedID)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(15);
    list = new QVBoxLayout;
    list->setSpacing(15);
    layout->addLayout(list);
    add = new QPushButton(this);
    add->setObjectName(QStringLiteral("addSchedule"));
    layout->addWidget(add, 0, Qt::AlignLeft);
    note = secondaryLabel(this);
    setTextStyle(note, TextStyle::caption);
    layout->addWidget(note);
    connect(add, &QPushButton::clicked, this, [this] {
        automation_editing::addSchedule(this->controller, this->selectedID());
        refresh();
    });
    refresh();
}

// Builds one row for the schedule with this identifier, parented to the section so deleting
// row.row frees all of its controls. The handlers look the schedule up again by identifier when
// they run, since the configuration may have changed since the row was made; a row whose schedule
// is gone finds nothing and falls back to empty values.
AutomationScheduleSection::ScheduleRow AutomationScheduleSection::makeRow(const Uuid& identifier) {
    ScheduleRow row;
    row.row = new QWidget(this);
    auto* stack = new QVBoxLayout(row.row);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);

    auto* top = new QHBoxLayout;
    row.enabled = new QCheckBox(row.row);
    row.up = new QToolButton(row.row);
    row.up->setIcon(settingsSymbolIcon("arrow.up", palette().color(QPalette::ButtonText), 14));
    row.down = new QToolButton(row.row);
    row.down->setIcon(settingsSymbolIcon("arrow.down", palette().color(QPalette::ButtonText), 14));
    row.remove = new QPushButton(row.row);
    makeOrange(row.remove);
    top->addWidget(row.enabled);
    top->addStretch();
    top->addWidget(row.up);
    top->addWidget(row.down);
    top->addWidget(row.remove);
    stack->addLayout(top);

    auto* profileLine = new QHBoxLayout;
    row.profileLabel = plainLabel(row.row);
    row.profileLabel->setWordWrap(false);
    row.profile = new QComboBox(row.row);
    row.profile->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    profileLine->addWidget(row.profileLabel);
    profileLine->addWidget(row.profile);
    profileLine->addStretch();
    stack->addLayout(profileLine);

    auto* hours = new QHBoxLayout;
    row.fromLabel = plainLabel(row.row);
    row.fromLabel->setWordWrap(false);
    row.from = timePicker(row.row);
    row.toLabel = plainLabel(row.row);
    row.toLabel->setWordWrap(false);
    row.to = timePicker(row.row);
    hours->addWidget(row.fromLabel);
    hours->addWidget(row.from);
    hours->addSpacing(12);
    hours->addWidget(row.toLabel);
    hours->addWidget(row.to);
    hours->addStretch();
    stack->addLayout(hours);

    auto* days = new QHBoxLayout;
    days->setSpacing(9);
    // One box per entry of weekdayOrder, so index 0 is Monday (weekday 2) and index 6 is Sunday
    // (weekday 1); each box writes its own weekday number, not its index.
    for (std::size_t index = 0; index < weekdayOrder.size(); ++index) {
        const int weekday = weekdayOrder[index];
        row.weekdays[index] = new QCheckBox(row.row);
        days->addWidget(row.weekdays[index]);
        connect(row.weekdays[index], &QCheckBox::clicked, this, [this, identifier, weekday](bool on) {
            automation_editing::setScheduleWeekday(controller, identifier, weekday, on);
            refresh();
        });
    }
    days->addStretch();
    stack->addLayout(days);
    stack->addWidget(divider(row.row));

    connect(row.enabled, &QCheckBox::clicked, this, [this, identifier](bool on) {
        scheduleBinding(controller, identifier, &AutomationSchedule::enabled, false).write(on);
        refresh();
    });
    // Moves the schedule by one place; refresh() then rebuilds the rows because the order differs,
    // and disables the arrows that would leave the list.
    connect(row.up, &QToolButton::clicked, this, [this, identifier] {
        controller.moveSchedule(identifier, -1);
        refresh();
    });
    connect(row.down, &QToolButton::clicked, this, [this, identifier] {
        controller.moveSchedule(identifier, +1);
        refresh();
    });
    connect(row.remove, &QPushButton::clicked, this, [this, identifier] {
        automation_editing::deleteSchedule(controller, identifier);
        refresh();
    });
    // activated fires only on a user choice, not when refresh() sets the current item. An item
    // whose data gives no identifier writes nothing, and the refresh still redraws the stored
    // choice.
    connect(row.profile, &QComboBox::activated, this, [this, identifier, picker = row.profile](int index) {
        if (const auto profileID = identifierFromValue(picker->itemData(index))) {
            const auto* schedule = automation_editing::find<AutomationSchedule>(controller.configuration(), identifier);
            scheduleBinding(controller, identifier, &AutomationSchedule::profileID,
                            schedule != nullptr ? schedule->profileID : Uuid())
                .write(*profileID);
        }
        refresh();
    });
    // Writes the start when editing finishes; if the schedule can no longer be found the picker is
    // set back to 00:00. The blocker keeps setTime from emitting change signals while the stored
    // value is put back.
    connect(row.from, &QTimeEdit::editingFinished, this, [this, identifier, picker = row.from] {
        automation_editing::setScheduleStart(controller, identifier, minuteOfTime(picker->time()));
        // Still focused after Return: show what was stored, also after a refusal.
        const auto* schedule = automation_editing::find<AutomationSchedule>(controller.configuration(), identifier);
        const QSignalBlocker quiet(picker);
        picker->setTime(timeOfMinute(schedule != nullptr ? schedule->startMinute : 0));
        refresh();
    });
    // Same steps as the start picker, for the end minute.
    connect(row.to, &QTimeEdit::editingFinished, this, [this, identifier, picker = row.to] {
        automation_editing::setScheduleEnd(controller, identifier, minuteOfTime(picker->time()));
        // Still focused after Return: show what was stored, also after a refusal.
        const auto* schedule = automation_editing::find<AutomationSchedule>(controller.configuration(), identifier);
        const QSignalBlocker quiet(picker);
        picker->setTime(timeOfMinute(schedule != nullptr ? schedule->endMinute : 0));
        refresh();
    });
    return row;
}

// Keeps the existing row widgets when the stored schedules have the same identifiers in the same
// order as the rows held, so a focused picker keeps its typed text across a redraw. Any
// difference, for example two schedules swapped by a move, drops every row and builds all of them
// anew in the stored order.
void AutomationScheduleSection::rebuildRows() {
    const auto& schedules = controller.configuration().schedules;
    bool same = schedules.size() == scheduleRows.size();
    for (std::size_t index = 0; same && index < schedules.size(); ++index) {
        same = schedules[index].id == scheduleRows[index].first;
    }
    if (same) {
        return;
    }
    for (auto& [identifier, row] : scheduleRows) {
        // Later: the row's own button may be the one that removed or moved it.
        row.row->hide();
        // hide() takes the row off screen at once; the deletion itself waits for the event loop.
        row.row->deleteLater();
    }
    scheduleRows.clear();
    for (const auto& schedule : schedules) {
        auto row = makeRow(schedule.id);
        list->addWidget(row.row);
        scheduleRows.emplace_back(schedule.id, row);
    }
}

// Sets every text on each call so a language change shows after one redraw, and rebuilds the rows
// before filling them so each row matches a stored schedule. With three rows, up is enabled for
// indices 1 and 2 and down for 0 and 1, since index + 1 < 3 fails only at index 2.
void AutomationScheduleSection::refresh() {
    const auto& configuration = controller.configuration();
    add->setText(phrase("Добавить расписание"));
    add->setEnabled(automation_editing::canAddSchedule(configuration));
    note->setText(phrase("Uses this computer's time zone. Overnight intervals belong to the day they start. Schedules "
                         "take priority over networks; the filter turns off outside all enabled intervals. If intervals "
                         "overlap, the first schedule in the list wins."));
    rebuildRows();

    // One choice per profile, built once and given to every row's picker.
    std::vector<Choice> choices;
    for (const auto& profile : configuration.profiles) {
        choices.emplace_back(QString::fromStdString(profile.name), identifierValue(profile.id));
    }
    for (std::size_t index = 0; index < scheduleRows.size(); ++index) {
        auto& [identifier, row] = scheduleRows[index];
        const auto* schedule = automation_editing::find<AutomationSchedule>(configuration, identifier);
        row.enabled->setText(phrase("Включено"));
        row.enabled->setChecked(schedule != nullptr && schedule->enabled);
        row.up->setToolTip(phrase("Повысить приоритет расписания").toHtmlEscaped());
        row.up->setAccessibleName(phrase("Повысить приоритет расписания"));
        row.up->setEnabled(index > 0);
        row.down->setToolTip(phrase("Понизить приоритет расписания").toHtmlEscaped());
        row.down->setAccessibleName(phrase("Понизить приоритет расписания"));
        row.down->setEnabled(index + 1 < scheduleRows.size());
        row.remove->setText(phrase("Удалить"));
        row.profileLabel->setText(phrase("Профиль"));
        row.profile->setAccessibleName(phrase("Профиль"));
        // The picker marks the schedule's profile; a missing schedule passes no identifier.
        setChoices(row.profile, choices, identifierValue(schedule != nullptr ? std::optional(schedule->profileID)
                                                                             : std::nullopt));
        row.fromLabel->setText(phrase("С"));
        row.toLabel->setText(phrase("До"));
        // A picker being edited keeps what the user typed until editing finishes.
        if (!row.from->hasFocus()) {
            const QSignalBlocker quiet(row.from);
            row.from->setTime(timeOfMinute(schedule != nullptr ? schedule->startMinute : 0));
        }
        if (!row.to->hasFocus()) {
            const QSignalBlocker quiet(row.to);
            row.to->setTime(timeOfMinute(schedule != nullptr ? schedule->endMinute : 0));
        }
        for (std::size_t day = 0; day < weekdayOrder.size(); ++day) {
            row.weekdays[day]->setText(phrase(weekdayTitle(weekdayOrder[day])));
            row.weekdays[day]->setChecked(schedule != nullptr && schedule->weekdays.contains(weekdayOrder[day]));
        }
    }
}

} // namespace halvern
