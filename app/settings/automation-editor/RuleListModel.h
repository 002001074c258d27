#pragma once

#include "foundation/Uuid.h"

#include <QAbstractListModel>

#include <optional>
#include <string>
#include <vector>

namespace halvern {

class AutomationController;

// The per-application rules of one profile as a checkable list (a profile holds up to 4,095 of them):
// one row per rule key the profile had when the list was last refreshed, labelled with the application's
// name and in the order of those names. Each row reads the stored rule when it is drawn; a
// rule that is gone reads off, and checking it does not bring it back. GUI thread.
class RuleListModel : public QAbstractListModel {
    Q_OBJECT
public:
    // The rule key of a row.
    static constexpr int ruleKeyRole = Qt::UserRole + 1;

    explicit RuleListModel(AutomationController& controller, QObject* parent = nullptr);

    // Shows the rules of the profile (none: no rows). The rows are rebuilt when the profile or its set
    // of keys changed, else only redrawn.
    void showProfile(const std::optional<Uuid>& profileID);
    const std::optional<Uuid>& profile() const { return profileID; }
    const std::vector<std::string>& keys() const { return ruleKeys; }

    // Sets the rule of a key that the list shows (direct assignment); nothing when the profile has
    // no such rule any more.
    void setAllowed(const std::string& key, bool allowed);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    void sortByName(std::vector<std::string>& keys) const;

    AutomationController& controller;
    // GUI thread.
    std::optional<Uuid> profileID;
    std::vector<std::string> ruleKeys;
};

} // namespace halvern
