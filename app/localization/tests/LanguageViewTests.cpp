/*
 * Exercises the language page, the locale modifier and window retitling on one fixture whose
 * shared language state starts in English. The page test changes the language by clicking a row
 * and by calling setLanguage directly, and checks that the labels, the checked row and the stored
 * text follow either path. The locale test checks that a child widget's locale tracks the setting.
 * The retitling test connects retitleWindowsAndMenus to languageChanged and checks a main window,
 * a submenu, an unrelated window and a standalone menu.
 */
#include "app/localization/HalvernLanguageSettings.h"
#include "app/localization/HalvernLanguageView.h"
#include "app/localization/HalvernLocaleModifier.h"
#include "app/localization/Retitling.h"
#include "app/localization/tests/LanguageFixture.h"
#include "app/platform/settings/Settings.h"
#include "tests/support/TemporaryRoot.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace halvern {
namespace {

constexpr auto english = HalvernLanguage::english;
constexpr auto russian = HalvernLanguage::russian;

// The shared language state in English, and a language setting storing into a temporary root.
class LanguageViewTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so the root exists before settings stores into it
    // and English is set before languageSettings reads the shared state.
    testing::TemporaryRoot root;
    testing::ScopedLanguage language{english};
    app::Settings settings{defaults::Defaults::standard()};
    HalvernLanguageSettings languageSettings{L10n::State::shared(), settings};
};

QString labelText(const QWidget& page, const char* name) {
    const auto* label = page.findChild<QLabel*>(name);
    // A missing label yields a marker naming it, so the failing comparison shows which object name
    // was absent instead of dereferencing null.
    return label ? label->text() : QStringLiteral("<no label %1>").arg(name);
}

TEST_F(LanguageViewTest, ThePageSpeaksTheLanguageChosenOnItAtOnce) {
    HalvernLanguageView page(languageSettings);
    auto* englishRow = page.findChild<QAbstractButton*>("en");
    auto* russianRow = page.findChild<QAbstractButton*>("ru");
    ASSERT_TRUE(englishRow && russianRow);
    EXPECT_EQ(labelText(page, "title"), "Language");
    EXPECT_EQ(labelText(page, "explanation"),
              "Choose the language for Halvern's interface and application names.");
    EXPECT_EQ(labelText(page, "pickerLabel"), "Language");
    EXPECT_EQ(labelText(page, "note"), "Changes apply immediately. Your rules, profiles and history stay the same.");
    EXPECT_TRUE(englishRow->isChecked());
    for (const auto* label : page.findChildren<QLabel*>()) {
        // Every label must show its text as plain text, whatever characters a translation holds.
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    }

    QSignalSpy changes(&languageSettings, &HalvernLanguageSettings::languageChanged);
    russianRow->click();
    EXPECT_EQ(languageSettings.language(), russian);
    EXPECT_EQ(settings.string(L10n::interfaceLanguageKey), "ru");
    EXPECT_EQ(labelText(page, "title"), "Язык");
    EXPECT_EQ(labelText(page, "explanation"), "Выберите язык интерфейса Halvern и названий приложений.");
    EXPECT_EQ(labelText(page, "note"), "Язык меняется сразу. Правила, профили и история сохраняются.");
    // The rows keep their own names whatever the language.
    EXPECT_EQ(englishRow->text(), "English");
    EXPECT_EQ(russianRow->text(), "Русский");
    EXPECT_TRUE(russianRow->isChecked());

    // Choosing the row already chosen changes nothing.
    russianRow->click();
    EXPECT_EQ(changes.count(), 1);

    // A change made elsewhere shows here too.
    languageSettings.setLanguage(english);
    EXPECT_EQ(labelText(page, "title"), "Language");
    EXPECT_TRUE(englishRow->isChecked());
    EXPECT_EQ(settings.string(L10n::interfaceLanguageKey), "en");
}

TEST_F(LanguageViewTest, AViewTreeUnderTheLocaleModifierFormatsInTheInterfaceLanguage) {
    QWidget content;
    auto* child = new QLabel(&content);
    // Parented to content, which deletes it; the child label made before it still reports the
    // interface language through locale().
    new HalvernLocaleModifier(languageSettings, &content);
    const QDate date(2024, 3, 5);
    EXPECT_EQ(child->locale().name(), "en_US");
    languageSettings.setLanguage(russian);
    EXPECT_EQ(child->locale().name(), "ru_RU");
    // Checked by containment so only the Russian month name matters, not the whole long-date
    // pattern.
    EXPECT_TRUE(child->locale().toString(date, QLocale::LongFormat).contains(QStringLiteral("марта")));
    // The Russian locale writes a comma as its decimal separator.
    EXPECT_EQ(child->locale().toString(1.5), "1,5");
    languageSettings.setLanguage(english);
    EXPECT_EQ(child->locale().name(), "en_US");
}

TEST_F(LanguageViewTest, WindowsAndMenuItemsAreRetitledWhenTheLanguageChanges) {
    QObject::connect(&languageSettings, &HalvernLanguageSettings::languageChanged, &retitleWindowsAndMenus);
    QMainWindow settingsWindow;
    settingsWindow.setWindowTitle("Halvern Settings");
    auto* applicationMenu = settingsWindow.menuBar()->addMenu("Halvern");
    auto* quit = applicationMenu->addAction("Quit Halvern");
    applicationMenu->addSeparator();
    auto* help = applicationMenu->addMenu("Help");
    auto* halvernHelp = help->addAction("Halvern Help");
    auto* unknown = help->addAction("Not a catalogue phrase");
    QWidget otherWindow;
    otherWindow.setWindowTitle("Window title of nobody's choosing");
    // A menu shown as a window of its own, as the tray's is.
    QMenu trayMenu;
    auto* trayItem = trayMenu.addAction("Quit Halvern");

    languageSettings.setLanguage(russian);
    EXPECT_EQ(settingsWindow.windowTitle(), "Настройки Halvern");
    // The lookup returns this title as it is, so the bar's menu keeps it.
    EXPECT_EQ(applicationMenu->title(), "Halvern");
    EXPECT_EQ(quit->text(), "Завершить Halvern");
    // A submenu's title is the text of its menuAction, which the walk over the parent menu's
    // actions retitles.
    EXPECT_EQ(help->menuAction()->text(), "Помощь");
    EXPECT_EQ(halvernHelp->text(), "Помощь Halvern");
    EXPECT_EQ(unknown->text(), "Not a catalogue phrase");
    EXPECT_EQ(otherWindow.windowTitle(), "Window title of nobody's choosing");
    // The standalone QMenu is itself a top-level widget, so its items are reached without any menu
    // bar.
    EXPECT_EQ(trayItem->text(), "Завершить Halvern");

    languageSettings.setLanguage(english);
    EXPECT_EQ(settingsWindow.windowTitle(), "Halvern Settings");
    EXPECT_EQ(quit->text(), "Quit Halvern");
    EXPECT_EQ(help->menuAction()->text(), "Help");
    EXPECT_EQ(halvernHelp->text(), "Halvern Help");
    EXPECT_EQ(trayItem->text(), "Quit Halvern");
}

} // namespace
} // namespace halvern
