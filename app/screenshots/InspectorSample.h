#pragma once

#include <QWidget>

#include <memory>

namespace halvern::screenshots {

struct ScreenshotServices;

// The traffic inspector page of an application with a sample of a day's traffic: several sources of
// each kind, the three network scopes, destination servers (one host name in two scopes) and process
// launches, a few groups expanded. `wholeContent` makes the page as tall as its content; otherwise
// it has the menu panel's height.
std::unique_ptr<QWidget> inspectorPage(ScreenshotServices& services, bool wholeContent);

} // namespace halvern::screenshots
