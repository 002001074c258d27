/*
 * Builds the language page once in the constructor: a heading, a column of radio buttons with one
 * per language, and a note. A click passes the button's id, which is the language, to the
 * settings. The settings' change signal then calls render, which rewrites every text through the
 * phrase lookup and checks the current language's button. Render also runs at the end of the
 * constructor, so the page shows the stored language from the start.
 */
#include "app/localization/HalvernLanguageView.h"

#include "app/localization/HalvernLanguageSettings.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>

namespace halvern {

namespace {

// Each language is listed by its own name, whatever the interface language.
const char* ownName(HalvernLanguage language) {
    return language == HalvernLanguage::russian ? "Русский" : "English";
}

QLabel* plainLabel(const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    // Plain text, so a translated phrase with markup-like characters is shown exactly as written.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Secondary text: the muted colour of the palette.
void makeSecondary(QLabel* label) {
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setWordWrap(true);
}

QString localized(const char* phrase) {
    return QString::fromStdString(L10n::text(phrase));
}

} // namespace

HalvernLanguageView::HalvernLanguageView(HalvernLanguageSettings& languageSettings, QWidget* parent)
    : QWidget(parent), languageSettings(languageSettings) {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(24, 24, 24, 24);
    page->setSpacing(20);

    auto* heading = new QVBoxLayout;
    heading->setSpacing(6);
    title = plainLabel("title", this);
    QFont titleFont = title->font();
    // Scales the inherited size by 17/13: a 13-point base font gives a 17-point title.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 17.0 / 13.0);
    titleFont.setBold(true);
    title->setFont(titleFont);
    explanation = plainLabel("explanation", this);
    makeSecondary(explanation);
    heading->addWidget(title);
    heading->addWidget(explanation);
    page->addLayout(heading);

    // The picker: its label, then one radio button per language, in the languages' order.
    auto* pickerRow = new QHBoxLayout;
    pickerRow->setSpacing(12);
    pickerLabel = plainLabel("pickerLabel", this);
    pickerRow->addWidget(pickerLabel, 0, Qt::AlignTop);
    picker = new QWidget(this);
    auto* buttons = new QVBoxLayout(picker);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(6);
    rows = new QButtonGroup(this);
    for (const auto language : allHalvernLanguages) {
        auto* row = new QRadioButton(QString::fromUtf8(ownName(language)), picker);
        // Each button is named by its language code, "en" or "ru".
        row->setObjectName(QString::fromUtf8(toText(language)));
        // The id is the enum's integer value. The click handler and render both cast between the
        // two, so ids and languages must stay in step.
        rows->addButton(row, static_cast<int>(language));
        buttons->addWidget(row);
    }
    pickerRow->addWidget(picker, 0, Qt::AlignTop);
    pickerRow->addStretch();
    // The label stands level with the first row's text.
    const auto* firstRow = rows->buttons().front();
    pickerLabel->setContentsMargins(
        0, std::max(0, (firstRow->sizeHint().height() - pickerLabel->fontMetrics().height()) / 2), 0, 0);
    page->addLayout(pickerRow);

    note = plainLabel("note", this);
    makeSecondary(note);
    QFont calloutFont = note->font();
    // Shrinks by 12/13: a 13-point base font gives 12 points.
    calloutFont.setPointSizeF(calloutFont.pointSizeF() * 12.0 / 13.0);
    note->setFont(calloutFont);
    page->addWidget(note);
    page->addStretch();

    connect(rows, &QButtonGroup::idClicked, this, [this](int id) {
        this->languageSettings.setLanguage(static_cast<HalvernLanguage>(id));
    });
    connect(&languageSettings, &HalvernLanguageSettings::languageChanged, this, &HalvernLanguageView::render);
    render();
}

void HalvernLanguageView::render() {
    title->setText(localized("Language"));
    explanation->setText(localized("Choose the language for Halvern's interface and application names."));
    pickerLabel->setText(localized("Language"));
    picker->setAccessibleName(localized("Language"));
    note->setText(localized("Changes apply immediately. Your rules, profiles and history stay the same."));
    // Checking a button from code does not emit idClicked, so rendering never sets the language
    // again.
    rows->button(static_cast<int>(languageSettings.language()))->setChecked(true);
}

} // namespace halvern
