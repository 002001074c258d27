/*
 * Maps the panel's sort order and list view to and from the text stored in settings and to their
 * localized titles, and reads the four display settings into one value. The raw-value functions
 * and the parsers are inverses over the arrays of every value, so each parser walks its array and
 * compares raw values. read uses the parsers and falls back to the struct's own defaults whenever
 * a key is missing or holds unknown text.
 */
#include "app/shell/panel-content/ApplicationDisplayOptions.h"

#include "app/localization/L10n.h"
#include "app/platform/settings/Settings.h"

namespace halvern {

std::string_view rawValue(ApplicationSortOrder order) {
    // Any value other than name gives "traffic", so traffic and name are the only two texts this
    // can return.
    return order == ApplicationSortOrder::name ? "name" : "traffic";
}

std::string_view rawValue(ApplicationListView view) {
    switch (view) {
    case ApplicationListView::withTraffic:
        return "withTraffic";
    case ApplicationListView::blocked:
        return "blocked";
    case ApplicationListView::all:
        break;
    }
    return "all";
}

// A linear search over every sort order, so a text matches only if it equals a raw value exactly;
// a text differing in case or spacing gives nullopt.
std::optional<ApplicationSortOrder> applicationSortOrder(std::string_view raw) {
    for (const auto order : allApplicationSortOrders) {
        if (rawValue(order) == raw) {
            return order;
        }
    }
    return std::nullopt;
}

std::optional<ApplicationListView> applicationListView(std::string_view raw) {
    for (const auto view : allApplicationListViews) {
        if (rawValue(view) == raw) {
            return view;
        }
    }
    return std::nullopt;
}

std::string title(ApplicationSortOrder order) {
    return L10n::text(order == ApplicationSortOrder::name ? "Name" : "Data Used");
}

std::string title(ApplicationListView view) {
    switch (view) {
    case ApplicationListView::withTraffic:
        return L10n::text("Apps With Traffic");
    case ApplicationListView::blocked:
        return L10n::text("Blocked Apps");
    case ApplicationListView::all:
        break;
    }
    return L10n::text("All Apps");
}

ApplicationDisplayOptions ApplicationDisplayOptions::read(const app::Settings& settings) {
    ApplicationDisplayOptions options;
    // A missing key leaves the default untouched; a stored text that names no order, such as
    // "size", also falls back to traffic.
    if (const auto raw = settings.string(sortOrderKey)) {
        options.sortOrder = applicationSortOrder(*raw).value_or(ApplicationSortOrder::traffic);
    }
    if (const auto raw = settings.string(listViewKey)) {
        options.listView = applicationListView(*raw).value_or(ApplicationListView::all);
    }
    // An absent boolean or one stored with another type reads as false.
    options.isPrivateMode = settings.boolean(privateModeKey).value_or(false);
    options.hideUninstalledApplications = settings.boolean(hideUninstalledKey).value_or(false);
    return options;
}

} // namespace halvern
