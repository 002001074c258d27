#pragma once

#include "app/localization/HalvernLanguage.h"

#include <QLocale>
#include <QObject>

class QWidget;

namespace halvern {

class HalvernLanguageSettings;

// Makes a view tree format dates, numbers and other locale-dependent text in the interface
// language's locale (ru_RU or en_US) instead of the system's: the tree's root takes the locale,
// which its widgets inherit, and takes it again when the language changes. Lives as long as the
// root. GUI thread.
class HalvernLocaleModifier : public QObject {
    Q_OBJECT
public:
    HalvernLocaleModifier(HalvernLanguageSettings& languageSettings, QWidget* content);

    static QLocale locale(HalvernLanguage language);

private:
    void apply(HalvernLanguage language);

    QWidget* content;
};

} // namespace halvern
