#include "app/localization/HalvernLanguageSettings.h"

#include "app/platform/settings/Settings.h"
#include "platform/log/Logger.h"

namespace halvern {

HalvernLanguageSettings& HalvernLanguageSettings::shared() {
    // Never destroyed, like the language state it follows.
    static auto* settings = new HalvernLanguageSettings(L10n::State::shared(), app::Settings::standard());
    return *settings;
}

HalvernLanguageSettings::HalvernLanguageSettings(L10n::State& state, app::Settings& settings, QObject* parent)
    : QObject(parent), state(state), settings(settings), current(state.language()) {}

void HalvernLanguageSettings::setLanguage(HalvernLanguage language) {
    if (language == current) {
        return;
    }
    current = language;
    state.setLanguage(language);
    if (!settings.set(L10n::interfaceLanguageKey, std::string(toText(language)))) {
        // The new language holds for this launch; the next one starts in the stored language.
        Logger("com.tovesmark.halvern", "localization").error("Cannot store the interface language");
    }
    Q_EMIT languageChanged(language);
}

} // namespace halvern
