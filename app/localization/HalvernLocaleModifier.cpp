/*
 * Gives a widget tree the locale of the interface language and lets single widgets react when it
 * arrives. The modifier, a child of the root, sets the root's locale at construction and on each
 * languageChanged. Widgets inheriting that locale then get LocaleChange, which the filter turns
 * into a retranslate call.
 */
#include "app/localization/HalvernLocaleModifier.h"

#include "app/localization/HalvernLanguageSettings.h"

#include <QEvent>
#include <QWidget>

namespace halvern {

namespace {

class LocaleChangeFilter : public QObject {
public:
    LocaleChangeFilter(QWidget* widget, std::function<void()> retranslate)
        : QObject(widget), retranslate(std::move(retranslate)) {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parent() && event->type() == QEvent::LocaleChange) {
            retranslate();
        }
        // Returning false lets the widget handle the locale change itself as well.
        return false;
    }

private:
    std::function<void()> retranslate;
};

} // namespace

void onInterfaceLanguageChange(QWidget* widget, std::function<void()> retranslate) {
    // The filter is the widget's child, so it is deleted with the widget and stops calling
    // retranslate then.
    new LocaleChangeFilter(widget, std::move(retranslate));
}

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
