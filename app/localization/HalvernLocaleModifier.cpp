#include "app/localization/HalvernLocaleModifier.h"

#include "app/localization/HalvernLanguageSettings.h"

#include <QWidget>

namespace halvern {

HalvernLocaleModifier::HalvernLocaleModifier(HalvernLanguageSettings& languageSettings, QWidget* content)
    : QObject(content), content(content) {
    connect(&languageSettings, &HalvernLanguageSettings::languageChanged, this, &HalvernLocaleModifier::apply);
    apply(languageSettings.language());
}

QLocale HalvernLocaleModifier::locale(HalvernLanguage language) {
    return QLocale(language == HalvernLanguage::russian ? QStringLiteral("ru_RU") : QStringLiteral("en_US"));
}

void HalvernLocaleModifier::apply(HalvernLanguage language) {
    content->setLocale(locale(language));
}

} // namespace halvern
