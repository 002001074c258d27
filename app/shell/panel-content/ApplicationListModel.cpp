/*
 * Turns the coordinator's state into the rows the panel's list shows, keeping each refresh as
 * small for the view as it can. update picks and orders the visible applications, resolves each
 * row's display name and byte count, rearranges the result into the held order when asked, and
 * stores the flags that the delegate and accessibility read. It then hands the rows to
 * replaceRows, which announces either a reset or only inserted and changed rows. data serves the
 * list's text, tooltip and accessible roles from the stored rows.
 */
#include "app/shell/panel-content/ApplicationListModel.h"

#include "app/catalogue/ApplicationDisplayName.h"
#include "app/localization/L10n.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

namespace halvern {

ApplicationListModel::ApplicationListModel(QObject* parent) : QAbstractListModel(parent) {}

namespace {

// An application whose id has no traffic entry shows 0 bytes.
ApplicationListRow listRow(const MonitoredApplication& application, const std::map<std::string, std::int64_t>& displayed,
                           HalvernLanguage language) {
    const auto found = displayed.find(application.id);
    return {application,
            QString::fromStdString(
                ApplicationDisplayName::displayName(application.name, application.applicationPath, language)),
            found == displayed.end() ? 0 : found->second};
}

} // namespace

void ApplicationListModel::update(const State& state) {
    const auto visible = visibleApplications(state.applications, state.options, state.language);
    const auto displayed = displayedBytesByIdentifier(state.trafficByApplication, state.headerMode);
    std::vector<ApplicationListRow> next;
    next.reserve(visible.size());
    for (const auto& application : visible) {
        next.push_back(listRow(application, displayed, state.language));
    }
    // Computed over the visible rows; the held order may bring back rows from outside the view, so
    // the maximum is widened over those below.
    maximum = maximumDisplayedBytes(visible, displayed);
    // Only traffic is held back: a view, order or language the user chose shows at once.
    const bool sameChoice = shownOptions == state.options && shownLanguage == state.language;
    shownOptions = state.options;
    shownLanguage = state.language;
    if (orderHeld && sameChoice) {
        next = inHeldOrder(std::move(next), state);
        for (const auto& row : next) {
            maximum = std::max(maximum, row.displayedBytes);
        }
    }
    isFilterEnabled = state.filterEnabled;
    inForce = state.decisionsInForce;
    privateMode = state.options.isPrivateMode;
    hiddenUninstalled =
        state.options.hideUninstalledApplications ? halvern::hiddenUninstalledCount(state.applications, state.options.listView) : 0;
    replaceRows(std::move(next));
}

std::vector<ApplicationListRow> ApplicationListModel::inHeldOrder(std::vector<ApplicationListRow> next,
                                                                  const State& state) const {
    // Maps each new row's id to its index; if an id repeats, emplace keeps its first index.
    std::unordered_map<std::string, std::size_t> positions;
    for (std::size_t index = 0; index < next.size(); ++index) {
        positions.emplace(next[index].application.id, index);
    }
    const auto displayed = displayedBytesByIdentifier(state.trafficByApplication, state.headerMode);
    std::vector<bool> placed(next.size(), false);
    std::vector<ApplicationListRow> held;
    held.reserve(std::max(rows.size(), next.size()));
    // Worked: current [a, b, c] and next sorted [c, d, a], with b out of the view, give [a, b, c,
    // d]. a and c keep their places, b stays refreshed or as it was, and d comes last.
    for (const auto& current : rows) {
        if (const auto found = positions.find(current.application.id); found != positions.end()) {
            held.push_back(std::move(next[found->second]));
            placed[found->second] = true;
            continue;
        }
        // Out of the view now (allowed again in the blocked view, say): it stays in its place with what
        // the coordinator holds of it, or as it was when the coordinator no longer has it.
        const auto application = std::find_if(state.applications.begin(), state.applications.end(),
                                              [&](const MonitoredApplication& row) { return row.id == current.application.id; });
        // The current row is copied when the coordinator no longer has the application, so its
        // last name and count stay.
        held.push_back(application == state.applications.end() ? current
                                                               : listRow(*application, displayed, state.language));
    }
    for (std::size_t index = 0; index < next.size(); ++index) {
        if (!placed[index]) {
            held.push_back(std::move(next[index]));
        }
    }
    return held;
}

void ApplicationListModel::replaceRows(std::vector<ApplicationListRow> next) {
    const auto sameIdentifier = [](const ApplicationListRow& a, const ApplicationListRow& b) {
        return a.application.id == b.application.id;
    };
    // Rows are kept only if the current ids form a prefix of next, in order: [a, b] to [a, b, c]
    // keeps them, while [a, b] to [a] or to [b, a] resets.
    const bool keepsRows = next.size() >= rows.size() && std::equal(rows.begin(), rows.end(), next.begin(), sameIdentifier);
    if (!keepsRows) {
        beginResetModel();
        rows = std::move(next);
        endResetModel();
        return;
    }
    const auto kept = static_cast<int>(rows.size());
    const auto count = static_cast<int>(next.size());
    if (count > kept) {
        // New rows at the end: the rows before them keep their indexes (and the view its pressed row).
        beginInsertRows({}, kept, count - 1);
        std::move(next.begin() + kept, next.end(), std::back_inserter(rows));
        endInsertRows();
    }
    // The kept rows are overwritten in place after any insertion, then announced together as one
    // changed range.
    std::move(next.begin(), next.begin() + kept, rows.begin());
    if (kept > 0) {
        Q_EMIT dataChanged(index(0), index(kept - 1));
    }
}

int ApplicationListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: a valid parent has no children.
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
        // An empty source text gives no tooltip rather than an empty box.
        return text.isEmpty() ? QVariant() : QVariant(QStringLiteral("<p style='white-space:pre'>%1</p>").arg(text.toHtmlEscaped()));
    }
    case Qt::AccessibleDescriptionRole:
        // In private mode the byte count is withheld from assistive technology as well.
        return privateMode ? QString() : QString::fromStdString(L10n::formatByteCount(entry.displayedBytes));
    default:
        return {};
    }
}

} // namespace halvern
