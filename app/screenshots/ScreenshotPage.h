#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace halvern::screenshots {

struct ScreenshotServices;

struct Page {
    const char* name;
    // The page in the sample state, ready to be shown.
    std::function<std::unique_ptr<QWidget>(ScreenshotServices&)> make;
    // Its width as its window shows it; the height is what the content needs at that width, unless
    // a height is given.
    int width;
    int height = 0;
    // The window pictured instead, when the page opens one once it is shown (a question it asks): it is
    // pictured at the size it gives itself.
    std::function<QWidget*(QWidget& page)> opened = {};
};

// The settings window on each of its sections, the automation editor whole, the questions the window asks
// before a reset, and the panel's automation row, over a sample automation configuration that the pages
// share.
std::vector<Page> settingsPages(ScreenshotServices& services);

} // namespace halvern::screenshots
