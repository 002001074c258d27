#include "app/shell/panel-content/ApplicationListModel.h"

#include "app/catalogue/ApplicationDisplayName.h"
#include "app/localization/L10n.h"

#include <algorithm>

namespace halvern {

ApplicationListModel::ApplicationListModel(QObject* parent) : QAbstractListModel(parent) {}

void ApplicationListModel::update(const State& state) {
    const auto visible = visibleApplications(state.applications, state.options, state.language);
    const auto displayed = displayedBytesByIdentifier(state.trafficByApplication, state.headerMode);
    std::vector<ApplicationListRow> next;
    next.reserve(visible.size());
    for (const auto& application : visible) {
        const auto found = displayed.find(application.id);
        next.push_back({application,
                        QString::fromStdString(ApplicationDisplayName::displayName(
                            application.name, application.applicationPath, state.language)),
                        found == displayed.end() ? 0 : found->second});
    }
    maximum = maximumDisplayedBytes(visible, displayed);
    isFilterEnabled = state.filterEnabled;
    privateMode = state.options.isPrivateMode;
    hiddenUninstalled =
        state.options.hideUninstalledApplications ? halvern::hiddenUninstalledCount(state.applications, state.options.listView) : 0;

    const bool sameRows = std::equal(rows.begin(), rows.end(), next.begin(), next.end(),
                                     [](const ApplicationListRow& a, const ApplicationListRow& b) {
                                         return a.application.id == b.application.id;
                                     });
    if (!sameRows) {
        beginResetModel();
        rows = std::move(next);
        endResetModel();
        return;
    }
    rows = std::move(next);
    if (!rows.empty()) {
        Q_EMIT dataChanged(index(0), index(static_cast<int>(rows.size()) - 1));
    }
}

int ApplicationListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows.size());
}

QVariant ApplicationListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) {
        return {};
    }
    const auto& entry = row(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return entry.displayName;
    case Qt::ToolTipRole: {
        // Source names come from outside: shown as escaped plain text.
        if (privateMode || !sourceRows) {
            return {};
        }
        const auto text = QString::fromStdString(sourceRows(entry.application.id));
        return text.isEmpty() ? QVariant() : QVariant(QStringLiteral("<p style='white-space:pre'>%1</p>").arg(text.toHtmlEscaped()));
    }
    case Qt::AccessibleDescriptionRole:
        return privateMode ? QString() : QString::fromStdString(L10n::formatByteCount(entry.displayedBytes));
    default:
        return {};
    }
}

} // namespace halvern
