/*
 * Works out what the panel's list and header show from the coordinator's rows and totals.
 * displayedBytes picks one direction, or their saturating sum, by header mode, and the other
 * functions build on it: a per-identifier map, the largest count for scaling the bars, and the
 * header's figure text. isListed decides which rows belong in the list at all. visibleApplications
 * then filters those by the display options and sorts them, and hiddenUninstalledCount counts what
 * the uninstalled filter takes out of the same view.
 */
#include "app/shell/panel-content/PanelRows.h"

#include "app/catalogue/ApplicationDisplayName.h"
#include "app/localization/L10n.h"
#include "foundation/Saturating.h"

#include <QCollator>
#include <QLocale>
#include <QString>

#include <algorithm>
#include <numeric>

namespace halvern {

std::int64_t displayedBytes(const TrafficByteTotals& totals, TrafficHeaderMode mode) {
    switch (mode) {
    case TrafficHeaderMode::download:
        return totals.inbound;
    case TrafficHeaderMode::upload:
        return totals.outbound;
    case TrafficHeaderMode::total:
        break;
    }
    // saturatingAdd caps the sum rather than letting two large counts wrap around.
    return saturatingAdd(totals.inbound, totals.outbound);
}

std::map<std::string, std::int64_t> displayedBytesByIdentifier(
    const std::map<std::string, TrafficByteTotals>& trafficByApplication, TrafficHeaderMode mode) {
    std::map<std::string, std::int64_t> displayed;
    for (const auto& [identifier, totals] : trafficByApplication) {
        // The input map is already sorted by key, so a hint at the end places each insertion
        // directly after the previous one.
        displayed.emplace_hint(displayed.end(), identifier, displayedBytes(totals, mode));
    }
    return displayed;
}

bool isListed(const MonitoredApplication& row) {
    return row.bytes > 0 || !row.isAllowed || row.addedByUser;
}

namespace {

bool isShownIn(const MonitoredApplication& row, const ApplicationDisplayOptions& options) {
    if (!isListed(row)) {
        return false;
    }
    if (options.hideUninstalledApplications && row.availability == ApplicationAvailability::notInstalled) {
        return false;
    }
    // In the blocked view only rows that are not allowed pass; every other view keeps all rows
    // that got this far.
    return options.listView != ApplicationListView::blocked || !row.isAllowed;
}

} // namespace

std::vector<MonitoredApplication> visibleApplications(const std::vector<MonitoredApplication>& rows,
                                                      const ApplicationDisplayOptions& options,
                                                      HalvernLanguage language) {
    struct Entry {
        const MonitoredApplication* row;
        QCollatorSortKey name;
    };
    // Collation follows the interface language: Russian rules for Russian, US English otherwise,
    // with case ignored.
    QCollator collator(QLocale(language == HalvernLanguage::russian ? QStringLiteral("ru_RU")
                                                                    : QStringLiteral("en_US")));
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::vector<Entry> entries;
    entries.reserve(rows.size());
    for (const auto& row : rows) {
        if (isShownIn(row, options)) {
            const auto name = QString::fromStdString(ApplicationDisplayName::displayName(row.name, row.applicationPath, language));
            // A sort key is built once per row, so the sort compares keys rather than re-collating
            // names; rows are held by pointer and copied only at the end.
            entries.push_back({&row, collator.sortKey(name)});
        }
    }
    const bool byName = options.sortOrder == ApplicationSortOrder::name;
    // Ties keep their input order. Example: sorting by traffic, rows at 500, 900 and 500 bytes
    // come out as 900 first, then the two 500s ordered by name.
    std::stable_sort(entries.begin(), entries.end(), [byName](const Entry& a, const Entry& b) {
        if (!byName && a.row->bytes != b.row->bytes) {
            return a.row->bytes > b.row->bytes;
        }
        return a.name.compare(b.name) < 0;
    });
    std::vector<MonitoredApplication> visible;
    visible.reserve(entries.size());
    for (const auto& entry : entries) {
        visible.push_back(*entry.row);
    }
    return visible;
}

std::int64_t maximumDisplayedBytes(const std::vector<MonitoredApplication>& rows,
                                   const std::map<std::string, std::int64_t>& displayed) {
    // Starting at 1 keeps the result at least 1: rows at 0 and 0, rows absent from the map, or no
    // rows all give 1; rows at 300 and 700 give 700.
    std::int64_t maximum = 1;
    for (const auto& row : rows) {
        if (const auto found = displayed.find(row.id); found != displayed.end()) {
            maximum = std::max(maximum, found->second);
        }
    }
    return maximum;
}

int hiddenUninstalledCount(const std::vector<MonitoredApplication>& rows, ApplicationListView view) {
    return static_cast<int>(std::count_if(rows.begin(), rows.end(), [view](const MonitoredApplication& row) {
        // Uses the same tests as the list filter with the uninstalled check reversed, so the count
        // is exactly what hiding removes from this view, whether or not hiding is on.
        return isListed(row) && row.availability == ApplicationAvailability::notInstalled &&
               (view != ApplicationListView::blocked || !row.isAllowed);
    }));
}

std::string trafficTotalText(const TrafficByteTotals& totals, TrafficHeaderMode mode, bool loading, bool privateMode) {
    // Private mode is tested before loading, so the mask shows even while usage is loading.
    if (privateMode) {
        return "••••";
    }
    if (loading) {
        return "—";
    }
    return L10n::formatByteCount(displayedBytes(totals, mode));
}

std::string title(TrafficHeaderMode mode) {
    switch (mode) {
    case TrafficHeaderMode::download:
        return L10n::text("Входящий объём трафика");
    case TrafficHeaderMode::upload:
        return L10n::text("Исходящий объём трафика");
    case TrafficHeaderMode::total:
        break;
    }
    return L10n::text("Общий объём трафика");
}

} // namespace halvern
