#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvern {

namespace app {
class Settings;
}

// The order of the panel's application list.
enum class ApplicationSortOrder { traffic, name };
// Which applications the panel's list shows.
enum class ApplicationListView { all, withTraffic, blocked };

inline constexpr ApplicationSortOrder allApplicationSortOrders[] = {ApplicationSortOrder::traffic,
                                                                   ApplicationSortOrder::name};
inline constexpr ApplicationListView allApplicationListViews[] = {
    ApplicationListView::all, ApplicationListView::withTraffic, ApplicationListView::blocked};

// The stored raw values; a text that is none of them gives no value.
std::string_view rawValue(ApplicationSortOrder order);
std::string_view rawValue(ApplicationListView view);
std::optional<ApplicationSortOrder> applicationSortOrder(std::string_view raw);
std::optional<ApplicationListView> applicationListView(std::string_view raw);

// The titles the settings window shows, in the interface language.
std::string title(ApplicationSortOrder order);
std::string title(ApplicationListView view);

// The panel's four stored display settings, read with their defaults (a stored value of another type
// or an unknown text reads as the default).
struct ApplicationDisplayOptions {
    static constexpr const char* sortOrderKey = "halvern.sortOrder";
    static constexpr const char* listViewKey = "halvern.listView";
    static constexpr const char* privateModeKey = "halvern.privateMode";
    static constexpr const char* hideUninstalledKey = "halvern.hideUninstalledApplications";

    ApplicationSortOrder sortOrder = ApplicationSortOrder::traffic;
    ApplicationListView listView = ApplicationListView::all;
    bool isPrivateMode = false;
    bool hideUninstalledApplications = false;

    static ApplicationDisplayOptions read(const app::Settings& settings);

    friend bool operator==(const ApplicationDisplayOptions&, const ApplicationDisplayOptions&) = default;
};

} // namespace halvern
