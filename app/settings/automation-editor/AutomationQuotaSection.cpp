/*
 * Builds the quota part of the automation editor for the profile given to setProfile. It has a
 * switch that adds or removes the quota and, while a quota exists, pickers for the counted network
 * and the cycle, an amount field and a usage line. Handlers write through the automation_editing
 * quota setters only when a profile is set, then refresh() redraws everything from the stored
 * profile, so refused values snap back. The amount field is the exception: it writes on
 * editingFinished and is not overwritten while it has focus and modified text.
 */
#include "app/settings/automation-editor/AutomationQuotaSection.h"

#include "app/automation/controller/AutomationController.h"
#include "app/localization/L10n.h"
#include "app/settings/automation-editor/AutomationEditing.h"
#include "app/settings/automation-editor/QuotaAmount.h"
#include "app/settings/common/SettingsControls.h"
#include "app/settings/common/SettingsStyle.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace halvern {

using namespace settings;

namespace {

// The order of this array is the order of the cycle picker's items, and the activated handler maps
// an item index straight back into it.
constexpr AutomationQuotaCycle cycles[] = {AutomationQuotaCycle::day, AutomationQuotaCycle::week,
                                           AutomationQuotaCycle::month};

// Month and any unlisted value share the last return.
const char* cycleTitle(AutomationQuotaCycle cycle) {
    switch (cycle) {
    case AutomationQuotaCycle::day:
        return "День";
    case AutomationQuotaCycle::week:
        return "Неделя";
    case AutomationQuotaCycle::month:
        break;
    }
    return "Месяц";
}

} // namespace

AutomationQuotaSection::AutomationQuotaSection(AutomationController& controller, std::function<bool()> privateMode,
                                               QWidget* parent)
    : QWidget(parent), controller(controller), privateMode(std::move(privateMode)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(12);

    enabled = new QCheckBox(this);
    enabled->setObjectName(QStringLiteral("quotaSwitch"));
    layout->addWidget(enabled);

    detailsPart = new QWidget(this);
    auto* details = new QVBoxLayout(detailsPart);
    details->setContentsMargins(0, 0, 0, 0);
    details->setSpacing(12);
    auto* networkRow = new QHBoxLayout;
    networkLabel = plainLabel(detailsPart);
    networkLabel->setWordWrap(false);
    network = new QComboBox(detailsPart);
    network->setObjectName(QStringLiteral("quotaNetwork"));
    network->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    networkRow->addWidget(networkLabel);
    networkRow->addWidget(network);
    networkRow->addStretch();
    details->addLayout(networkRow);

    auto* amountRow = new QHBoxLayout;
    amount = new QLineEdit(detailsPart);
    amount->setObjectName(QStringLiteral("quotaAmount"));
    amount->setFixedWidth(100);
    perLabel = plainLabel(detailsPart);
    perLabel->setWordWrap(false);
    cycle = new QComboBox(detailsPart);
    cycle->setObjectName(QStringLiteral("quotaCycle"));
    cycle->setFixedWidth(130);
    amountRow->addWidget(amount);
    amountRow->addWidget(perLabel);
    amountRow->addWidget(cycle);
    amountRow->addStretch();
    details->addLayout(amountRow);

    used = plainLabel(detailsPart);
    used->setObjectName(QStringLiteral("quotaUsed"));
    setTextStyle(used, TextStyle::callout);
    details->addWidget(used);
    layout->addWidget(detailsPart);

    note = secondaryLabel(this);
    setTextStyle(note, TextStyle::caption);
    layout->addWidget(note);

    // Without a profile the switch writes nothing, and refresh turns it back off because no quota
    // is found.
    connect(enabled, &QCheckBox::clicked, this, [this](bool on) {
        if (profileID) {
            automation_editing::setQuotaEnabled(this->controller, *profileID, on);
        }
        refresh();
    });
    connect(network, &QComboBox::activated, this, [this](int index) {
        if (profileID) {
            automation_editing::setQuotaNetwork(this->controller, *profileID,
                                                identifierFromValue(network->itemData(index)));
        }
        refresh();
    });
    connect(cycle, &QComboBox::activated, this, [this](int index) {
        // The bounds check keeps a negative or out-of-range index from reading past the end of
        // cycles.
        if (profileID && index >= 0 && index < static_cast<int>(std::size(cycles))) {
            automation_editing::setQuotaCycle(this->controller, *profileID, cycles[index]);
        }
        refresh();
    });
    // The amount is written once typing is done (Return or leaving the field), not at every keystroke.
    connect(amount, &QLineEdit::editingFinished, this, &AutomationQuotaSection::commitAmount);
    refresh();
}

void AutomationQuotaSection::setProfile(const std::optional<Uuid>& identifier) {
    // Compared before assigning, so the amount is cleared only when the profile really changes;
    // setting the same profile keeps what is being typed.
    const bool other = identifier != profileID;
    profileID = identifier;
    if (other) {
        // Another profile's amount replaces whatever was being typed for the previous one.
        amount->setText(QString());
        // Clearing the modified flag lets refresh write the new profile's stored amount even while
        // the field has focus.
        amount->setModified(false);
    }
    refresh();
}

void AutomationQuotaSection::setAmountLocale(const QLocale& locale) {
    amountLocale = locale;
    // The text is cleared, and setText also resets the modified flag, so refresh formats the
    // stored amount in the new locale instead of keeping text written for the old one.
    amount->setText(QString());
    refresh();
}

void AutomationQuotaSection::commitAmount() {
    if (profileID) {
        // Text that does not parse writes nothing; parsed byte counts outside setQuotaBytes'
        // range, such as 500'000, are refused there.
        if (const auto bytes = quota_amount::bytesFromText(amount->text(), amountLocale)) {
            automation_editing::setQuotaBytes(controller, *profileID, *bytes);
        }
    }
    // Whatever was kept, or the stored amount after a refusal.
    amount->setModified(false);
    refresh();
}

void AutomationQuotaSection::retranslate() {
    enabled->setText(phrase("Предупреждать на 90% и ставить трафик на паузу при достижении лимита"));
    networkLabel->setText(phrase("Учитывать"));
    amount->setPlaceholderText(phrase("ГБ"));
    perLabel->setText(phrase("ГБ за"));
    cycle->setAccessibleName(phrase("Период"));
    note->setText(phrase("Общий лимит включает локальную сеть. Лимит сохранённой сети считает только помеченный "
                         "внешний и нераспознанный трафик после включения распознавания; локальные адреса "
                         "исключаются. История без сетевой метки не приписывается сети. Это оценка Halvern, а не "
                         "счётчик оператора."));
}

void AutomationQuotaSection::refresh() {
    retranslate();
    const auto& configuration = controller.configuration();
    const auto* profile = configuration.profile(profileID);
    // A missing profile and a profile without a quota both draw the switch off with the details
    // hidden.
    const auto& quota = profile != nullptr ? profile->quota : std::optional<AutomationQuota>();
    enabled->setChecked(quota.has_value());
    detailsPart->setVisible(quota.has_value());

    // The first choice carries a null network identifier; each saved network follows in stored
    // order.
    std::vector<Choice> networks{{phrase("All traffic of this computer"), identifierValue(std::nullopt)}};
    if (configuration.savedNetworks) {
        for (const auto& saved : *configuration.savedNetworks) {
            networks.emplace_back(QString::fromStdString(L10n::Phrase()
                                                             .appendLiteral("Только ")
                                                             .appendLocalizedArgument(saved.name)
                                                             .text()),
                                  identifierValue(saved.id));
        }
    }
    setChoices(network, networks, identifierValue(quota ? quota->networkID : std::nullopt));

    std::vector<Choice> cycleChoices;
    for (const auto each : cycles) {
        // Items are keyed by the cycle's text form, which the selection below uses; when there is
        // no quota, month is selected.
        cycleChoices.emplace_back(phrase(cycleTitle(each)), QString::fromUtf8(toText(each).data()));
    }
    setChoices(cycle, cycleChoices,
               QString::fromUtf8(toText(quota ? quota->cycle : AutomationQuotaCycle::month).data()));

    // What the user is typing stays until the field commits it.
    if (!(amount->hasFocus() && amount->isModified())) {
        amount->setText(quota_amount::textFromBytes(quota ? quota->bytes : 0, amountLocale));
    }

    const auto& applied = controller.selectedProfile();
    // Usage is shown only when this section's profile is the one the controller has selected and
    // the controller reports a usage value.
    const bool showsUsed = profileID && applied && applied->id == *profileID && controller.quotaUsed().has_value();
    used->setVisible(showsUsed);
    if (showsUsed) {
        // privateMode is tested before it is called, since calling an empty std::function throws;
        // when it returns true, the used amount is masked.
        used->setText(privateMode && privateMode()
                          ? phrase("Учтено: ••••")
                          : QString::fromStdString(L10n::Phrase()
                                                       .appendLiteral("Учтено: ")
                                                       .appendLocalizedArgument(L10n::formatByteCount(*controller.quotaUsed()))
                                                       .text()));
    }
}

} // namespace halvern
