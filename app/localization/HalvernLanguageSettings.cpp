/*
 * Keeps the chosen interface language. The constructor reads it once from the stored settings and
 * hands it to the shared lookup state. Each later change goes to the state first, then to the
 * settings, before it is announced.
 */
#include "app/localization/HalvernLanguageSettings.h"

#include "app/platform/settings/Settings.h"

namespace halvern {

HalvernLanguageSettings::HalvernLanguageSettings(L10n::State& state, app::Settings& settings, QObject* parent)
    : QObject(parent), state(state), settings(settings),
      current(L10n::State::storedLanguage(settings.string(L10n::interfaceLanguageKey))) {
    state.setLanguage(current);
}

void HalvernLanguageSettings::setLanguage(HalvernLanguage language) {
    if (language == current) {
        return;
    }
    current = language;
    state.setLanguage(language);
    settings.set(L10n::interfaceLanguageKey, std::string(toText(language)));
    Q_EMIT languageChanged(language);
}

} // namespace halvern
