#pragma once

#include "app/localization/L10n.h"

#include <QObject>

namespace halvern {

namespace app {
class Settings;
}

// The interface-language setting that views observe. GUI thread only.
class HalvernLanguageSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(halvern::HalvernLanguage language READ language WRITE setLanguage NOTIFY languageChanged)
public:
    // Starts in the language stored in `settings`, which `state` (the phrase lookup's) takes at once;
    // stores every change there.
    HalvernLanguageSettings(L10n::State& state, app::Settings& settings, QObject* parent = nullptr);

    HalvernLanguage language() const { return current; }

    // A language other than the current one becomes the state's language, is stored under
    // L10n::interfaceLanguageKey, and is announced by languageChanged: whoever hears it already
    // looks phrases up in the new language. The current language again changes and stores nothing.
    void setLanguage(HalvernLanguage language);

Q_SIGNALS:
    void languageChanged(halvern::HalvernLanguage language);

private:
    L10n::State& state;
    app::Settings& settings;
    HalvernLanguage current; // GUI thread
};

} // namespace halvern
