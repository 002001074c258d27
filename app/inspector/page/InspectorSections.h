#pragma once

#include "app/inspector/model/InspectorRows.h"

#include <QString>

#include <functional>
#include <set>
#include <string>
#include <vector>

class QWidget;

// The sections of the inspector page's details, each made from the model's current state. GUI thread.
namespace halvern {
class TrafficInspectorModel;

namespace inspector {

// At most this many destinations are shown with their details; the rest are folded into one group.
inline constexpr std::size_t destinationsWithDetails = 20;

// Where the traffic went: internet, local or private, and no network information.
QWidget* scopeSection(const TrafficInspectorModel& model);
// One section per kind of source that has rows, in the kinds' order.
std::vector<QWidget*> sourceSections(const TrafficInspectorModel& model, std::set<QString>& expanded);
// The names destinations are shown under: the host name, with the scope after it when another
// destination has the same host name.
std::vector<QString> destinationTitles(const std::vector<InspectorDestination>& destinations);
QWidget* destinationSection(const TrafficInspectorModel& model, std::set<QString>& expanded);
QWidget* processGroup(const TrafficInspectorModel& model, std::set<QString>& expanded);
// The connection-history settings; `confirmClear` asks the user before clearing server names.
QWidget* historySection(TrafficInspectorModel& model, std::function<void()> confirmClear);

} // namespace inspector
} // namespace halvern
