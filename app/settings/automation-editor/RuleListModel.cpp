/*
 * Keeps one profile's rule keys as a checkable list that follows the automation controller.
 * showProfile gathers the stored keys, orders them by application name, and then either repaints
 * the check boxes or resets the rows. data reads each row's name, key and rule from the controller
 * when the row is drawn. setData sends a check through setAllowed and then signals the row
 * wherever it now stands. The model keeps only the profile identifier and the ordered keys, never
 * the rule values, so every paint shows what the controller holds.
 */
#include "app/settings/automation-editor/RuleListModel.h"

#include "app/automation/controller/AutomationController.h"
#include "app/settings/automation-editor/AutomationEditing.h"

#include <algorithm>

namespace halvern {

RuleListModel::RuleListModel(AutomationController& controller, QObject* parent)
    : QAbstractListModel(parent), controller(controller) {}

// The new sorted key list is built first and compared with the current one. A republish that keeps
// the same profile and keys then repaints check states instead of resetting the model. Example:
// toggling one of two rules leaves the keys equal, so only rows 0 to 1 get a dataChanged.
void RuleListModel::showProfile(const std::optional<Uuid>& identifier) {
    std::vector<std::string> keys;
    // An unknown or absent identifier finds no profile, so keys stays empty and the model ends
    // with no rows.
    if (const auto* stored = controller.configuration().profile(identifier)) {
        keys.reserve(stored->rules.size());
        for (const auto& [key, allowed] : stored->rules) {
            keys.push_back(key);
        }
    }
    sortByName(keys);
    if (identifier == profileID && keys == ruleKeys) {
        if (!ruleKeys.empty()) {
            Q_EMIT dataChanged(index(0), index(static_cast<int>(ruleKeys.size()) - 1), {Qt::CheckStateRole});
        }
        return;
    }
    // The profile or its key set differs, so both assignments sit between begin and end of a reset
    // and views never see new keys with the old row count.
    beginResetModel();
    profileID = identifier;
    ruleKeys = std::move(keys);
    endResetModel();
}

// Users read the list by the names it shows: an identifier says nothing of where a program appears (every
// program known by its path sorts after every named application and service). Equal names keep the order of
// their keys.
void RuleListModel::sortByName(std::vector<std::string>& keys) const {
    // Each key is paired with its case-folded shown name, so the comparison ignores case. The key
    // is moved in and moved back out after sorting.
    std::vector<std::pair<QString, std::string>> named;
    named.reserve(keys.size());
    for (auto& key : keys) {
        named.emplace_back(QString::fromStdString(controller.applicationName(key)).toCaseFolded(), std::move(key));
    }
    std::sort(named.begin(), named.end(), [](const auto& left, const auto& right) {
        const int byName = QString::localeAwareCompare(left.first, right.first);
        // std::sort is not stable, so ties on the name fall back to the key's text, giving one
        // repeatable order.
        return byName != 0 ? byName < 0 : left.second < right.second;
    });
    keys.clear();
    for (auto& entry : named) {
        keys.push_back(std::move(entry.second));
    }
}

void RuleListModel::setAllowed(const std::string& key, bool allowed) {
    // With no profile shown there is nothing to write to, and the call does nothing.
    if (profileID) {
        automation_editing::setRule(controller, *profileID, key, allowed);
    }
}

int RuleListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: only the invisible root has rows.
    return parent.isValid() ? 0 : static_cast<int>(ruleKeys.size());
}

QVariant RuleListModel::data(const QModelIndex& index, int role) const {
    // Out-of-range rows and a model without a profile read as an empty QVariant for every role.
    if (!index.isValid() || index.row() >= static_cast<int>(ruleKeys.size()) || !profileID) {
        return {};
    }
    const auto& key = ruleKeys[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        // Shown as a plain item text, never as markup.
        return QString::fromStdString(controller.applicationName(key));
    case Qt::ToolTipRole:
        // Escaped because tooltip text may be rendered as rich text, so a key holding markup shows
        // literally.
        return QString::fromStdString(key).toHtmlEscaped();
    case Qt::CheckStateRole:
        // Read from the controller on every paint, so a rule gone since the last refresh reads
        // Unchecked.
        return automation_editing::ruleAllows(controller, *profileID, key) ? Qt::Checked : Qt::Unchecked;
    case ruleKeyRole:
        return QString::fromStdString(key);
    default:
        return {};
    }
}

bool RuleListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::CheckStateRole || !index.isValid() || index.row() >= static_cast<int>(ruleKeys.size())) {
        return false;
    }
    // Copied: the write republishes the configuration, which may rebuild the rows.
    const std::string key = ruleKeys[static_cast<std::size_t>(index.row())];
    setAllowed(key, value.value<Qt::CheckState>() == Qt::Checked);
    // Whatever the controller kept is what the row shows.
    const auto row = std::find(ruleKeys.begin(), ruleKeys.end(), key);
    if (row != ruleKeys.end()) {
        const auto changed = this->index(static_cast<int>(row - ruleKeys.begin()));
        Q_EMIT dataChanged(changed, changed, {Qt::CheckStateRole});
    }
    return true;
}

Qt::ItemFlags RuleListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    // Rows can be checked but are neither selectable nor editable as text.
    return Qt::ItemIsEnabled | Qt::ItemIsUserCheckable;
}

} // namespace halvern
