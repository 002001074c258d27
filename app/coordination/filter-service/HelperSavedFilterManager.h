#pragma once

#include "platform/netfilter/FilterManager.h"

#include <memory>

namespace halvern {

// Seconds a save waits for the helper's answer.
inline constexpr double filterConfigurationSaveTimeout = 4.0;

// The filter manager of an installation, where the filter configuration is root's: it is read as any manager
// reads it, and saved by the traffic bridge helper (saveFilterConfiguration:withReply: on its rules service,
// which serves the app alone). A save that the helper did not take says why, in the interface language.
// Saves complete on any thread.
class HelperSavedFilterManager final : public netfilter::FilterManager {
public:
    void saveToPreferences(netfilter::PreferencesCompletion completion) override;
};

// The app's filter manager: one that saves through the helper in an installed build, the development build's
// own (which writes its own folder) otherwise.
std::shared_ptr<netfilter::FilterManager> appFilterManager();

} // namespace halvern
