#pragma once

#include "app/localization/HalvernLanguage.h"

#include <QLocale>
#include <QObject>

#include <functional>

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

// Runs `retranslate` each time `widget` takes another locale: in a tree whose root has a
// HalvernLocaleModifier, after every change of the interface language, so that a view follows the
// language without knowing the setting. Lives as long as the widget. GUI thread.
void onInterfaceLanguageChange(QWidget* widget, std::function<void()> retranslate);

} // namespace halvern
