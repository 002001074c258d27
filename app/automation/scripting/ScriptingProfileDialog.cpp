/*
 * Offers the profiles in a self-deleting list dialog and reports the chosen profile's identifier
 * through the callback. Display labels are mapped back to identifiers through a shared map, and a
 * one-shot wrapper settles the callback on selection or, failing that, when the dialog is
 * destroyed.
 */
#include "app/automation/scripting/ScriptingProfileDialog.h"

#include <QInputDialog>

#include <map>
#include <memory>

namespace halvern {

void ScriptingProfileDialog::choose(const std::vector<scripting::ProfileEntity>& profiles,
                                    std::function<void(std::optional<QString>)> chosen) {
    // Names are counted first so every profile of a shared name is labelled with its identifier:
    // two "Home" become "Home (a)" and "Home (b)", while a lone "Work" stays "Work".
    std::map<QString, int> uses;
    for (const auto& profile : profiles) {
        ++uses[profile.name];
    }
    QStringList items;
    auto identifiers = std::make_shared<std::map<QString, QString>>();
    for (const auto& profile : profiles) {
        auto item = uses[profile.name] > 1 ? profile.name + QStringLiteral(" (") + profile.id + QStringLiteral(")")
                                           : profile.name;
        items.append(item);
        // emplace keeps the first identifier if two labels come out the same.
        identifiers->emplace(item, profile.id);
    }

    auto* dialog = new QInputDialog();
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The action's own texts, fixed in English as the desktop's actions are.
    dialog->setWindowTitle(QStringLiteral("Apply Halvern Profile"));
    dialog->setLabelText(QStringLiteral("Profile"));
    dialog->setComboBoxItems(items);
    dialog->setComboBoxEditable(false);
    dialog->setOption(QInputDialog::UseListViewForComboBoxItems);

    auto once = std::make_shared<std::function<void(std::optional<QString>)>>(std::move(chosen));
    auto settle = [once](std::optional<QString> result) {
        if (*once) {
            auto call = std::move(*once);
            *once = nullptr;
            call(std::move(result));
        }
    };
    connect(dialog, &QInputDialog::textValueSelected, dialog, [identifiers, settle](const QString& item) {
        auto found = identifiers->find(item);
        // A label missing from the map settles as no choice.
        settle(found == identifiers->end() ? std::nullopt : std::optional<QString>(found->second));
    });
    // Closing without a selection settles as no choice; after a selection the callback is already
    // spent.
    connect(dialog, &QObject::destroyed, this, [this, dialog, settle] {
        if (latest == dialog) {
            latest = nullptr;
        }
        settle(std::nullopt);
    });
    latest = dialog;
    dialog->open();
}

} // namespace halvern
