#pragma once

#include "app/localization/HalvernLanguageSettings.h"
#include "app/platform/reduce-motion/ReduceMotion.h"
#include "app/platform/settings/Settings.h"
#include "app/shell/notifications/AppNotifications.h"
#include "platform/defaults/Defaults.h"

#include <memory>

namespace halvern::screenshots {

// What the pictured pages are made with, one of each for the program's run: the settings of the
// throwaway root, the interface language, reduced motion and the app's announcements. GUI thread.
struct ScreenshotServices {
    std::shared_ptr<defaults::Defaults> store = defaults::Defaults::standard();
    app::Settings settings{store};
    HalvernLanguageSettings language{L10n::State::shared(), settings};
    app::ReduceMotion reduceMotion;
    AppNotifications notifications;
};

} // namespace halvern::screenshots
