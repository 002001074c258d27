/*
 * Implements the small settings helpers: escaping '&' in labels, converting optional identifiers
 * to and from the text a picker item stores as data, filling a combo box without emitting signals,
 * and making a divider line. identifierValue and identifierFromValue work as a pair: no identifier
 * becomes an empty string, and an empty string reads back as no identifier.
 */
#include "app/settings/common/SettingsControls.h"

#include <QComboBox>
#include <QFrame>
#include <QSignalBlocker>

namespace halvern::settings {

QString mnemonicSafe(const QString& text) {
    QString safe = text;
    // "Café & Bar" becomes "Café && Bar", which a button shows as one '&' and treats as no
    // shortcut.
    return safe.replace(u'&', QStringLiteral("&&"));
}

QVariant identifierValue(const std::optional<Uuid>& identifier) {
    return identifier ? QVariant(QString::fromStdString(identifier->text())) : QVariant(QString());
}

std::optional<Uuid> identifierFromValue(const QVariant& value) {
    const QString text = value.toString();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    return Uuid::parse(text.toStdString());
}

void setChoices(QComboBox* picker, const std::vector<Choice>& choices, const QVariant& current) {
    // While it lives, the blocker keeps clear, addItem and setCurrentIndex from emitting
    // currentIndexChanged to the section's handlers.
    const QSignalBlocker quiet(picker);
    // The items are rebuilt only when the count, any text or any data differs.
    bool same = picker->count() == static_cast<int>(choices.size());
    for (int index = 0; same && index < picker->count(); ++index) {
        const auto& [text, value] = choices[static_cast<std::size_t>(index)];
        same = picker->itemText(index) == text && picker->itemData(index) == value;
    }
    if (!same) {
        picker->clear();
        for (const auto& [text, value] : choices) {
            picker->addItem(text, value);
        }
    }
    // findData gives -1 when no item carries `current`, which leaves nothing selected.
    picker->setCurrentIndex(picker->findData(current));
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

} // namespace halvern::settings
