/*
 * Builds the network page of the automation editor: switches for automatic selection and for
 * unassigned networks, one profile picker per network kind, and a saved Wi-Fi area shown only
 * while recognition is on. Every control handler writes through the controller or an
 * automation_editing helper and then calls refresh(). refresh() redraws all controls from the
 * stored configuration, so a refused write shows the stored state again. Saved-network rows are
 * kept by network identifier and rebuilt only when the list of identifiers changes. retranslate()
 * runs at the start of each refresh, so all texts are set anew on every redraw.
 */
#include "app/settings/automation-editor/AutomationNetworkSection.h"

#include "app/automation/controller/AutomationController.h"
#include "app/automation/wifi/SavedWiFiReader.h"
#include "app/localization/L10n.h"
#include "app/settings/automation-editor/AutomationEditing.h"
#include "app/settings/common/SettingsControls.h"
#include "app/settings/common/SettingsStyle.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace halvern {

using namespace settings;

namespace {

// Ethernet and any value outside the listed cases share the final return, so the function always
// yields a title.
const char* kindTitle(AutomationNetworkKind kind) {
    switch (kind) {
    case AutomationNetworkKind::constrained:
        return "Режим экономии данных";
    case AutomationNetworkKind::metered:
        return "Платное соединение / хотспот";
    case AutomationNetworkKind::wifi:
        return "Wi-Fi";
    case AutomationNetworkKind::ethernet:
        break;
    }
    return "Ethernet";
}

QString permissionText(const AutomationController& controller) {
    // dynamic_cast yields null both when there is no reader and when the reader is of another
    // type; either way the fixed phrase is shown instead of an authorization status.
    if (const auto* reader = dynamic_cast<const SavedWiFiReader*>(controller.wiFiReader())) {
        return QString::fromStdString(reader->authorizationStatusText());
    }
    return phrase("Имя Wi-Fi недоступно");
}

} // namespace

AutomationNetworkSection::AutomationNetworkSection(AutomationController& controller,
                                                   std::function<std::optional<Uuid>()> selectedID, QWidget* parent)
    : QWidget(parent), controller(controller), selectedID(std::move(selectedID)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(12);

    automatic = new QCheckBox(this);
    automatic->setObjectName(QStringLiteral("automaticSelection"));
    unassigned = new QCheckBox(this);
    unassigned->setObjectName(QStringLiteral("disableOnUnassigned"));
    layout->addWidget(automatic);
    layout->addWidget(unassigned);

    // Rows follow the order of allNetworkKinds; retranslate, refresh and kindPicker all index
    // kindRows by that position.
    auto* kinds = new QGridLayout;
    kinds->setHorizontalSpacing(12);
    kinds->setVerticalSpacing(8);
    int row = 0;
    for (const auto kind : allNetworkKinds) {
        auto* label = plainLabel(this);
        label->setWordWrap(false);
        auto* picker = new QComboBox(this);
        picker->setObjectName(QStringLiteral("kind.") + QString::fromUtf8(toText(kind).data()));
        picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        kinds->addWidget(label, row, 0);
        kinds->addWidget(picker, row, 1, Qt::AlignLeft);
        // Every kind gets a row even when the row is hidden, so positions in kindRows and in
        // allNetworkKinds stay aligned.
        kindRows.emplace_back(label, picker);
        // This platform has no Low Data Mode (the network path never reports a constrained network): its
        // row would do nothing. Metered connections are NetworkManager's metered flag.
        if (kind == AutomationNetworkKind::constrained) {
            label->hide();
            picker->hide();
        }
        // activated is emitted on a user choice but not when setChoices selects an item during
        // refresh, so redrawing does not write back. The item's data carries the profile
        // identifier, and the first entry of profileChoices carries a null one.
        connect(picker, &QComboBox::activated, this, [this, kind, picker](int index) {
            this->controller.setNetworkBinding(kind, identifierFromValue(picker->itemData(index)));
            // Redrawing after the write shows what the controller actually kept.
            refresh();
        });
        ++row;
    }
    kinds->setColumnStretch(2, 1);
    layout->addLayout(kinds);
    kindNote = secondaryLabel(this);
    setTextStyle(kindNote, TextStyle::caption);
    layout->addWidget(kindNote);
    layout->addWidget(divider(this));

    recognition = new QCheckBox(this);
    recognition->setObjectName(QStringLiteral("recognizeWiFi"));
    layout->addWidget(recognition);
    permission = secondaryLabel(this);
    setTextStyle(permission, TextStyle::caption);
    layout->addWidget(permission);

    wiFi = new QWidget(this);
    auto* wiFiLayout = new QVBoxLayout(wiFi);
    wiFiLayout->setContentsMargins(0, 0, 0, 0);
    wiFiLayout->setSpacing(12);
    currentRow = new QWidget(wiFi);
    auto* current = new QVBoxLayout(currentRow);
    current->setContentsMargins(0, 0, 0, 0);
    current->setSpacing(8);
    currentName = plainLabel(currentRow);
    currentName->setObjectName(QStringLiteral("currentNetwork"));
    saveCurrent = new QPushButton(currentRow);
    saveCurrent->setObjectName(QStringLiteral("saveCurrentNetwork"));
    current->addWidget(currentName);
    current->addWidget(saveCurrent, 0, Qt::AlignLeft);
    wiFiLayout->addWidget(currentRow);
    savedList = new QVBoxLayout;
    savedList->setSpacing(12);
    wiFiLayout->addLayout(savedList);
    layout->addWidget(wiFi);

    wiFiNote = secondaryLabel(this);
    setTextStyle(wiFiNote, TextStyle::caption);
    layout->addWidget(wiFiNote);

    // clicked is not emitted by setChecked, so refresh can set these switches without triggering
    // another write.
    connect(automatic, &QCheckBox::clicked, this, [this](bool on) {
        automation_editing::setAutomaticSelection(this->controller, on);
        refresh();
    });
    connect(unassigned, &QCheckBox::clicked, this, [this](bool on) {
        automation_editing::setDisableOnUnassignedNetwork(this->controller, on);
        refresh();
    });
    connect(recognition, &QCheckBox::clicked, this, [this](bool on) {
        automation_editing::setRemembersWiFi(this->controller, on);
        refresh();
    });
    // The new network takes the profile selected in the editor at click time; refresh keeps this
    // button disabled while no profile is selected.
    connect(saveCurrent, &QPushButton::clicked, this, [this] {
        this->controller.saveCurrentWiFiNetwork(this->selectedID());
        refresh();
    });
    // Draws the stored configuration once every widget exists, since refresh touches all the
    // members.
    refresh();
}

QComboBox* AutomationNetworkSection::kindPicker(AutomationNetworkKind kind) const {
    // Indexes by the enumerator's numeric value, so this relies on allNetworkKinds listing the
    // kinds in enumerator order; at() throws std::out_of_range for a value past the last row.
    return kindRows.at(static_cast<std::size_t>(kind)).second;
}

std::vector<Choice> AutomationNetworkSection::profileChoices() const {
    // The first choice carries a null identifier, followed by the profiles in configuration order;
    // the kind pickers and the saved-network pickers all use this list.
    std::vector<Choice> choices{{phrase("Не менять профиль"), identifierValue(std::nullopt)}};
    for (const auto& profile : controller.configuration().profiles) {
        choices.emplace_back(QString::fromStdString(profile.name), identifierValue(profile.id));
    }
    return choices;
}

void AutomationNetworkSection::retranslate() {
    automatic->setText(phrase("Автоматически выбирать профили по сети и расписанию"));
    unassigned->setText(phrase("Выключать контроль в сети без назначения"));
    for (std::size_t index = 0; index < kindRows.size(); ++index) {
        kindRows[index].first->setText(phrase(kindTitle(allNetworkKinds[index])));
        // Each picker's accessible name copies its label's text, so the combo box is announced
        // with the kind's title.
        kindRows[index].second->setAccessibleName(kindRows[index].first->text());
    }
    kindNote->setText(phrase("NetworkManager identifies metered connections. Not every hotspot is detected as metered. "
                             "Priority: schedule, saved network, metered network, Wi-Fi, Ethernet. Unassigned networks "
                             "use the behavior selected above."));
    recognition->setText(phrase("Распознавать сохранённые Wi-Fi"));
    saveCurrent->setText(phrase("Запомнить с выбранным профилем"));
    wiFiNote->setText(phrase("Wi-Fi names stay on this computer. NetworkManager tells them; no location and no nearby "
                             "networks are asked for. Networks with identical Wi-Fi names are treated as one network. "
                             "Forgetting a network removes its profile assignment and limits."));
}

void AutomationNetworkSection::rebuildSavedRows(const std::vector<AutomationSavedNetwork>& networks) {
    // Rows are kept only when the identifiers match in count and order. Example: stored [A, B]
    // with rows [A, B] keeps the widgets, while [B, A] or [A] rebuilds every row.
    bool same = networks.size() == savedRows.size();
    for (std::size_t index = 0; same && index < networks.size(); ++index) {
        same = networks[index].id == savedRows[index].first;
    }
    if (same) {
        return;
    }
    for (auto& [identifier, row] : savedRows) {
        // Later: the row's own button may be the one that removed it.
        row.row->hide();
        row.row->deleteLater();
    }
    savedRows.clear();
    for (const auto& network : networks) {
        SavedNetworkRow row;
        row.row = new QWidget(wiFi);
        auto* stack = new QVBoxLayout(row.row);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(6);
        row.control = new QCheckBox(row.row);
        stack->addWidget(row.control);
        auto* line = new QHBoxLayout;
        row.name = plainLabel(row.row);
        row.name->setWordWrap(false);
        row.profile = new QComboBox(row.row);
        row.profile->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        row.forget = new QPushButton(row.row);
        makeOrange(row.forget);
        line->addWidget(row.name);
        line->addWidget(row.profile);
        line->addStretch();
        line->addWidget(row.forget);
        stack->addLayout(line);
        savedList->addWidget(row.row);
        // Each handler captures the network identifier rather than a row index, so it acts on the
        // right network even after the rows are rebuilt.
        const Uuid identifier = network.id;
        connect(row.control, &QCheckBox::clicked, this, [this, identifier](bool on) {
            controller.setSavedNetworkControl(identifier, on);
            refresh();
        });
        connect(row.profile, &QComboBox::activated, this, [this, identifier, picker = row.profile](int index) {
            controller.updateSavedNetwork(identifier, identifierFromValue(picker->itemData(index)));
            refresh();
        });
        connect(row.forget, &QPushButton::clicked, this, [this, identifier] {
            controller.forgetSavedNetwork(identifier);
            refresh();
        });
        savedRows.emplace_back(identifier, row);
    }
}

void AutomationNetworkSection::refresh() {
    retranslate();
    const auto& configuration = controller.configuration();
    automatic->setChecked(configuration.automaticSelection);
    // Compared with true, so only a stored true checks the box.
    unassigned->setChecked(configuration.disableOnUnassignedNetwork == true);
    const auto choices = profileChoices();
    for (std::size_t index = 0; index < kindRows.size(); ++index) {
        setChoices(kindRows[index].second, choices,
                   identifierValue(automation_editing::networkBinding(controller, allNetworkKinds[index])));
    }
    // The Wi-Fi area, with the current network and the saved rows, is visible only while
    // recognition is stored as true.
    const bool remembers = configuration.remembersWiFi == true;
    recognition->setChecked(remembers);
    permission->setText(permissionText(controller));
    wiFi->setVisible(remembers);

    const auto& name = controller.currentWiFiName();
    // The current-network line is hidden when the controller reports no current Wi-Fi name.
    currentRow->setVisible(name.has_value());
    if (name) {
        currentName->setText(
            QString::fromStdString(L10n::Phrase().appendLiteral("Текущая сеть: ").appendLocalizedArgument(*name).text()));
    }
    // selectedID is called on every refresh, so the button's state is only as current as the last
    // redraw.
    saveCurrent->setEnabled(selectedID().has_value());

    // An absent saved list is drawn as empty, which makes rebuildSavedRows drop every existing
    // row.
    static const std::vector<AutomationSavedNetwork> none;
    const auto& networks = configuration.savedNetworks ? *configuration.savedNetworks : none;
    rebuildSavedRows(networks);
    for (auto& [identifier, row] : savedRows) {
        // After rebuildSavedRows the row identifiers match the stored list, so each lookup finds
        // its network; a missing one would leave the name empty.
        const auto network = std::find_if(networks.begin(), networks.end(), [&](const auto& each) {
            return each.id == identifier;
        });
        const QString networkName = network != networks.end() ? QString::fromStdString(network->name) : QString();
        row.control->setText(mnemonicSafe(QString::fromStdString(
            L10n::Phrase().appendLiteral("Включать контроль в ").appendLocalizedArgument(networkName.toStdString()).text())));
        row.control->setChecked(automation_editing::savedNetworkControl(controller, identifier));
        row.name->setText(networkName);
        row.profile->setAccessibleName(networkName);
        // A null profile identifier selects the first, null-valued choice.
        setChoices(row.profile, choices, identifierValue(automation_editing::savedNetworkProfile(controller, identifier)));
        row.forget->setText(phrase("Забыть"));
    }
}

} // namespace halvern
