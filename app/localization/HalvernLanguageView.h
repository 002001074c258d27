#pragma once

#include <QWidget>

class QButtonGroup;
class QLabel;

namespace halvern {

class HalvernLanguageSettings;

// The page on which the user chooses the interface language; the settings window shows it as its
// language section. It speaks the chosen language as soon as a row is picked. GUI thread.
class HalvernLanguageView : public QWidget {
    Q_OBJECT
public:
    explicit HalvernLanguageView(HalvernLanguageSettings& languageSettings, QWidget* parent = nullptr);

private:
    // The texts in the current language and the row of the current language selected.
    void render();

    HalvernLanguageSettings& languageSettings;
    QLabel* title;
    QLabel* explanation;
    QLabel* pickerLabel;
    QWidget* picker;
    QButtonGroup* rows;
    QLabel* note;
};

} // namespace halvern
