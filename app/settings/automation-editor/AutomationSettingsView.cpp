/*
 * Builds the profiles and automation settings page: a header with a profile picker and a form that
 * saves the current rules as a new profile, then a scroll area with the automation status and
 * pause button, the selected profile's editor and quota, and the network and schedule sections.
 * The selected profile is held in `selected`; the network and schedule sections read it through
 * callbacks. Each user action writes through the controller and then calls refresh(), which
 * redraws every part from the controller's configuration, and the controller, firewall, language
 * and private-mode signals lead to the same redraw.
 */
#include "app/settings/automation-editor/AutomationSettingsView.h"

#include "app/automation/controller/AutomationController.h"
#include "app/coordination/coordinator/FirewallCoordinator.h"
#include "app/localization/HalvernLocaleModifier.h"
#include "app/localization/L10n.h"
#include "app/platform/settings/Settings.h"
#include "app/settings/automation-editor/AutomationEditing.h"
#include "app/settings/automation-editor/AutomationNetworkSection.h"
#include "app/settings/automation-editor/AutomationQuotaSection.h"
#include "app/settings/automation-editor/AutomationScheduleSection.h"
#include "app/settings/automation-editor/RuleListModel.h"
#include "app/settings/common/SettingsControls.h"
#include "app/settings/common/SettingsStyle.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace halvern {

using namespace settings;

namespace {

// Settings key of the private mode flag; the quota section reads it through a callback, and a
// change to it redraws the page.
constexpr const char* privateModeKey = "halvern.privateMode";
// Rows of the rule list shown without scrolling it.
constexpr int visibleRuleRows = 8;

} // namespace

// All widgets are built before any signal is connected and before the first refresh(), because
// refresh() touches each of them; makeHeader() runs first so newName exists when its text is set.
AutomationSettingsView::AutomationSettingsView(FirewallCoordinator& firewall, app::Settings& settings,
                                               QWidget* parent)
    : QWidget(parent), controller(firewall.automation()), settings(settings) {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addWidget(makeHeader());
    page->addWidget(divider(this));
    page->addWidget(makeSections(), 1);

    // The name of the next profile, taken once in the language of the moment.
    newName->setText(phrase("Новый профиль"));

    // One redraw for every signal, since each of them may change what any part of the page shows.
    const auto redraw = [this] { refresh(); };
    connect(&controller, &AutomationController::configurationChanged, this, redraw);
    connect(&controller, &AutomationController::configurationErrorChanged, this, redraw);
    connect(&controller, &AutomationController::statusChanged, this, redraw);
    connect(&controller, &AutomationController::selectedProfileChanged, this, redraw);
    connect(&controller, &AutomationController::quotaUsedChanged, this, redraw);
    connect(&controller, &AutomationController::currentWiFiNameChanged, this, redraw);
    connect(&firewall, &FirewallCoordinator::rulePublicationErrorChanged, this, redraw);
    connect(&firewall, &FirewallCoordinator::applicationsChanged, this, redraw);
    onInterfaceLanguageChange(this, redraw);
    connect(settings.change(privateModeKey), &app::SettingChange::changed, this, redraw);
    refresh();
}

QWidget* AutomationSettingsView::makeHeader() {
    auto* header = new QWidget(this);
    auto* layout = new QVBoxLayout(header);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(12);
    title = plainLabel(header);
    setTextStyle(title, TextStyle::title2, QFont::Bold);
    layout->addWidget(title);

    auto* pickerRow = new QHBoxLayout;
    pickerLabel = plainLabel(header);
    pickerLabel->setWordWrap(false);
    picker = new QComboBox(header);
    picker->setObjectName(QStringLiteral("profilePicker"));
    picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    picker->setMinimumContentsLength(16);
    pickerRow->addWidget(pickerLabel);
    pickerRow->addWidget(picker);
    pickerRow->addStretch();
    layout->addLayout(pickerRow);

    newProfileToggle = new QToolButton(header);
    newProfileToggle->setObjectName(QStringLiteral("newProfile"));
    newProfileToggle->setCheckable(true);
    newProfileToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    newProfileToggle->setAutoRaise(true);
    layout->addWidget(newProfileToggle);
    newProfileForm = new QWidget(header);
    auto* form = new QVBoxLayout(newProfileForm);
    form->setContentsMargins(0, 8, 0, 0);
    form->setSpacing(10);
    newName = new QLineEdit(newProfileForm);
    newName->setObjectName(QStringLiteral("newProfileName"));
    create = new QPushButton(newProfileForm);
    create->setObjectName(QStringLiteral("saveCurrentRules"));
    form->addWidget(newName);
    form->addWidget(create, 0, Qt::AlignLeft);
    layout->addWidget(newProfileForm);
    setCreatingProfile(false);

    // The chosen item's data is turned back into an identifier; the leading "Select a profile"
    // item carries the value built from no identifier in refreshPicker().
    connect(picker, &QComboBox::activated, this,
            [this](int index) { setSelectedID(identifierFromValue(picker->itemData(index))); });
    connect(newProfileToggle, &QToolButton::clicked, this, [this](bool open) { setCreatingProfile(open); });
    // Redraws at each keystroke so the create button's enabled state follows canCreateProfile for
    // the typed name.
    connect(newName, &QLineEdit::textChanged, this, [this] { refresh(); });
    // The check is repeated at click time, as the name or the configuration may have changed since
    // the button was last enabled. Only when saveProfile returns an identifier does the form close
    // and the new profile become selected; otherwise the form stays open with the name still
    // typed.
    connect(create, &QPushButton::clicked, this, [this] {
        if (!automation_editing::canCreateProfile(this->controller.configuration(), newName->text().toStdString())) {
            return;
        }
        if (const auto identifier = this->controller.saveProfile(newName->text().toStdString())) {
            setCreatingProfile(false);
            setSelectedID(identifier);
        }
        refresh();
    });
    return header;
}

// Built as a child of profileBox, so makeSections() must create that box before calling here.
QWidget* AutomationSettingsView::makeProfileEditor() {
    auto* editor = new QWidget(profileBox);
    auto* layout = new QVBoxLayout(editor);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(12);
    name = new QLineEdit(editor);
    name->setObjectName(QStringLiteral("profileName"));
    layout->addWidget(name);
    auto* actions = new QHBoxLayout;
    apply = new QPushButton(editor);
    apply->setObjectName(QStringLiteral("applyProfile"));
    apply->setDefault(true);
    remove = new QPushButton(editor);
    remove->setObjectName(QStringLiteral("deleteProfile"));
    makeOrange(remove);
    actions->addWidget(apply);
    actions->addStretch();
    actions->addWidget(remove);
    layout->addLayout(actions);
    update = new QPushButton(editor);
    update->setObjectName(QStringLiteral("updateFromCurrentRules"));
    layout->addWidget(update, 0, Qt::AlignLeft);
    layout->addWidget(divider(editor));
    allowsNew = new QCheckBox(editor);
    allowsNew->setObjectName(QStringLiteral("allowsNewApplications"));
    layout->addWidget(allowsNew);
    allowsNewNote = secondaryLabel(editor);
    setTextStyle(allowsNewNote, TextStyle::caption);
    layout->addWidget(allowsNewNote);
    // One checkable row per rule, drawn on demand: a profile may hold thousands.
    rules = new QListView(editor);
    rules->setObjectName(QStringLiteral("rules"));
    rules->setUniformItemSizes(true);
    rules->setSpacing(2);
    rules->setSelectionMode(QAbstractItemView::NoSelection);
    rules->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The model is parented to the list view and is pointed at a profile by
    // refreshProfileEditor().
    ruleRows = new RuleListModel(controller, rules);
    rules->setModel(ruleRows);
    layout->addWidget(rules);

    // The name is written when editing is done (Return or leaving the field), not at each keystroke.
    connect(name, &QLineEdit::editingFinished, this, &AutomationSettingsView::commitName);
    // Applies the profile shown in the editor by passing a copy of the stored profile rather than
    // a reference into the configuration. Nothing is applied when the selection names no stored
    // profile.
    connect(apply, &QPushButton::clicked, this, [this] {
        if (const auto* profile = controller.configuration().profile(selected)) {
            const auto chosen = *profile;
            controller.selectProfile(chosen);
        }
        refresh();
    });
    // The identifier is copied out of `selected` before the call, and the selection is cleared
    // afterwards even when nothing was selected; setSelectedID() then redraws, which hides the
    // editor and shows the hint.
    connect(remove, &QPushButton::clicked, this, [this] {
        if (selected) {
            const auto identifier = *selected;
            controller.deleteProfile(identifier);
        }
        setSelectedID(std::nullopt);
    });
    connect(update, &QPushButton::clicked, this, [this] {
        if (selected) {
            controller.updateProfileFromCurrentRules(*selected);
        }
        refresh();
    });
    connect(allowsNew, &QCheckBox::clicked, this, [this](bool on) {
        if (selected) {
            automation_editing::setAllowsNewApplications(controller, *selected, on);
        }
        refresh();
    });
    return editor;
}

// Builds the scroll area under the header; its boxes are created in page order, and profileBox
// exists before makeProfileEditor() parents its editor to it.
QWidget* AutomationSettingsView::makeSections() {
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(22);

    auto* controlBox = groupBox(content, QString(), 6, 0);
    auto* controlRow = new QHBoxLayout;
    controlRow->setContentsMargins(6, 6, 6, 6);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    headline = plainLabel(controlBox);
    headline->setObjectName(QStringLiteral("statusHeadline"));
    setTextStyle(headline, TextStyle::headline);
    appliedName = secondaryLabel(controlBox);
    appliedName->setObjectName(QStringLiteral("appliedProfile"));
    texts->addWidget(headline);
    texts->addWidget(appliedName);
    controlRow->addLayout(texts, 1);
    pause = new QPushButton(controlBox);
    pause->setObjectName(QStringLiteral("pauseAutomation"));
    controlRow->addWidget(pause, 0, Qt::AlignVCenter);
    boxLayout(controlBox)->addLayout(controlRow);
    layout->addWidget(controlBox);
    // Toggles between resume and pause; the button's text follows in refreshControlRow().
    connect(pause, &QPushButton::clicked, this, [this] {
        // The state of the moment, not the one the title was drawn from.
        if (controller.configuration().manualPaused) {
            controller.resume();
        } else {
            controller.pauseForManualControl();
        }
        refresh();
    });

    profileBox = groupBox(content, QString(), 0, 0);
    boxLayout(profileBox)->addWidget(makeProfileEditor());
    layout->addWidget(profileBox);
    quotaBox = groupBox(content, QString(), 0, 0);
    // The quota section gets the private-mode flag as a callback read when needed; an unset
    // setting counts as off.
    quota = new AutomationQuotaSection(
        controller, [this] { return settings.boolean(privateModeKey).value_or(false); }, quotaBox);
    boxLayout(quotaBox)->addWidget(quota);
    layout->addWidget(quotaBox);
    hint = secondaryLabel(content);
    hint->setObjectName(QStringLiteral("selectionHint"));
    layout->addWidget(hint);

    networkBox = groupBox(content, QString(), 12, 0);
    // Both sections get `selected` through a callback, so they see each new selection at their
    // next refresh without being told of it.
    networks = new AutomationNetworkSection(controller, [this] { return selected; }, networkBox);
    boxLayout(networkBox)->addWidget(networks);
    layout->addWidget(networkBox);
    scheduleBox = groupBox(content, QString(), 0, 0);
    schedules = new AutomationScheduleSection(controller, [this] { return selected; }, scheduleBox);
    boxLayout(scheduleBox)->addWidget(schedules);
    layout->addWidget(scheduleBox);

    runningNote = secondaryLabel(content);
    setTextStyle(runningNote, TextStyle::caption);
    pauseNote = secondaryLabel(content);
    setTextStyle(pauseNote, TextStyle::caption);
    layout->addWidget(runningNote);
    layout->addWidget(pauseNote);
    layout->addStretch();
    scroll->setWidget(content);
    return scroll;
}

// On each show, picks the first stored profile when none is selected, and opens the new-profile
// form when there are no profiles at all; with two profiles and no selection, the first becomes
// selected and the form keeps its state.
void AutomationSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    const auto& profiles = controller.configuration().profiles;
    if (!selected && !profiles.empty()) {
        setSelectedID(profiles.front().id);
    }
    if (profiles.empty()) {
        setCreatingProfile(true);
    }
}

// Clears the name field's modified flag and focus only when the selection really changes, so
// refreshProfileEditor() overwrites the field with the new profile's name; the redraw runs in both
// cases.
void AutomationSettingsView::setSelectedID(const std::optional<Uuid>& identifier) {
    if (identifier != selected) {
        selected = identifier;
        // The name field shows the newly chosen profile, whatever was typed for the previous one.
        name->setModified(false);
        name->clearFocus();
    }
    refresh();
}

bool AutomationSettingsView::isCreatingProfile() const { return newProfileToggle->isChecked(); }

// The arrow shows whether the form is open: down when open, right when closed.
void AutomationSettingsView::setCreatingProfile(bool creating) {
    newProfileToggle->setChecked(creating);
    newProfileToggle->setArrowType(creating ? Qt::DownArrow : Qt::RightArrow);
    newProfileForm->setVisible(creating);
}

// Writes the name only when a profile is selected and the field was edited. Clearing the modified
// flag afterwards lets refreshProfileEditor() put the stored name back even though the field may
// still have focus.
void AutomationSettingsView::commitName() {
    if (selected && name->isModified()) {
        const auto* profile = controller.configuration().profile(selected);
        profileBinding(controller, *selected, &AutomationProfile::name, profile != nullptr ? profile->name : std::string())
            .write(name->text().toStdString());
    }
    // The stored name, also after a refusal (a blank name, a 61st character).
    name->setModified(false);
    refresh();
}

// Runs on every redraw, so a change of interface language reaches each text here at the next
// refresh().
void AutomationSettingsView::refreshTexts() {
    title->setText(phrase("Profiles & Automation"));
    pickerLabel->setText(phrase("Профиль"));
    picker->setAccessibleName(phrase("Профиль"));
    newProfileToggle->setText(phrase("Новый профиль"));
    newName->setPlaceholderText(phrase("Название профиля"));
    create->setText(phrase("Сохранить текущие правила"));
    profileBox->setTitle(phrase("Выбранный профиль"));
    quotaBox->setTitle(phrase("Лимит трафика"));
    hint->setText(phrase("Создайте профиль из текущих правил или выберите существующий."));
    name->setPlaceholderText(phrase("Название"));
    apply->setText(phrase("Применить профиль"));
    remove->setText(phrase("Удалить"));
    update->setText(phrase("Обновить из текущих правил"));
    allowsNew->setText(phrase("Разрешать новые приложения по умолчанию"));
    allowsNewNote->setText(
        phrase("При выключении неизвестные приложения и службы блокируются сразу, пока вы явно не разрешите их."));
    networkBox->setTitle(phrase("Выбор профиля по типу сети"));
    scheduleBox->setTitle(phrase("Расписание"));
    runningNote->setText(phrase("Автоматика работает, пока Halvern запущен. Выключение фильтра вручную приостанавливает "
                                "автоматику до нажатия «Возобновить». Лимит проверяется примерно каждые 5 секунд: "
                                "некоторое превышение возможно."));
    pauseNote->setText(phrase("Пауза лимита применяется к учтённым источникам через системный фильтр. Если закрыть "
                              "Halvern при достигнутом лимите, сохранённая пауза может оставаться до следующего "
                              "запуска. Её можно снять выключением фильтра или паузой автоматики."));
}

// The first entry stands for no profile, followed by one entry per stored profile in order; the
// entry matching `selected` is made current.
void AutomationSettingsView::refreshPicker() {
    std::vector<Choice> choices{{phrase("Select a profile"), identifierValue(std::nullopt)}};
    for (const auto& profile : controller.configuration().profiles) {
        choices.emplace_back(QString::fromStdString(profile.name), identifierValue(profile.id));
    }
    setChoices(picker, choices, identifierValue(selected));
    create->setEnabled(automation_editing::canCreateProfile(controller.configuration(), newName->text().toStdString()));
}

// The headline shows the configuration error if there is one, else the firewall's rule publication
// error, else the controller's status; with neither error set it shows the status text. The
// applied profile's name is hidden when none is applied.
void AutomationSettingsView::refreshControlRow() {
    std::optional<std::string> publicationError;
    if (const auto* firewall = controller.firewall()) {
        publicationError = firewall->rulePublicationError();
    }
    const auto& error = controller.configurationError();
    headline->setText(QString::fromStdString(error ? *error : publicationError ? *publicationError : controller.status()));
    const auto& applied = controller.selectedProfile();
    appliedName->setVisible(applied.has_value());
    appliedName->setText(applied ? QString::fromStdString(applied->name) : QString());
    pause->setText(phrase(controller.configuration().manualPaused ? "Возобновить" : "Пауза автоматики"));
}

// The rule list and quota section are told of the shown profile, or of none, before the early
// return, so they also clear when the selection names no stored profile.
void AutomationSettingsView::refreshProfileEditor() {
    const auto* profile = controller.configuration().profile(selected);
    profileBox->setVisible(profile != nullptr);
    quotaBox->setVisible(profile != nullptr);
    hint->setVisible(profile == nullptr);
    const auto shown = profile != nullptr ? std::optional(profile->id) : std::nullopt;
    ruleRows->showProfile(shown);
    quota->setProfile(shown);
    if (profile == nullptr) {
        return;
    }
    // What the user is typing stays until the field commits it.
    if (!(name->hasFocus() && name->isModified())) {
        name->setText(QString::fromStdString(profile->name));
        name->setModified(false);
    }
    allowsNew->setChecked(automation_editing::allowsNewApplications(controller, profile->id));
    fitRuleList();
}

// Sizes the list to its rows, at least one and at most visibleRuleRows: 20 rules show 8 rows and
// scroll, an empty list keeps the height of one. Each row is at least the font height plus 4; with
// a 16-pixel font, a 1-pixel frame and a smaller row hint, 8 rows give 8 * 20 + 2 + 2 = 164
// pixels.
void AutomationSettingsView::fitRuleList() {
    const int rows = std::clamp(ruleRows->rowCount(), 1, visibleRuleRows);
    const int rowHeight = std::max(rules->sizeHintForRow(0), fontMetrics().height() + 4);
    rules->setFixedHeight(rows * rowHeight + 2 * rules->frameWidth() + 2);
}

// Redraws the page's own parts first and then the two sections, each from the current
// configuration; the sections read `selected` through their callbacks, so they follow whatever
// selection the editor just drew.
void AutomationSettingsView::refresh() {
    refreshTexts();
    refreshPicker();
    refreshControlRow();
    refreshProfileEditor();
    networks->refresh();
    schedules->refresh();
}

} // namespace halvern
