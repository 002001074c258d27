#pragma once

#include "app/shell/panel-content/ApplicationRowsView.h"

namespace halvern {

// Makes every ApplicationRowsView readable by assistive technology (once per process; GUI thread): the
// list holds one item per row, each holding its access switch while it is offered (a check box named
// "Allow … to access the network", valued "Allowed" or "Blocked", described by its help), its report
// button ("Open report: …", valued by the row's byte count, hinted by its availability) and its
// details button ("Details: …"). Each part acts as a click on it does.
void installApplicationListAccessibility();

} // namespace halvern
