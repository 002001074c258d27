#pragma once

#include "foundation/Uuid.h"

#include <QString>
#include <QVariant>

#include <optional>
#include <utility>
#include <vector>

class QComboBox;
class QFrame;
class QWidget;

// Small pieces of the settings controls. GUI thread.
namespace halvern::settings {

// A text for a button or check box label, whose '&' would otherwise mark a shortcut key: names from
// outside keep every character.
QString mnemonicSafe(const QString& text);

// A choice of a picker: its text and what it stands for (an identifier's text, or nothing).
using Choice = std::pair<QString, QVariant>;
QVariant identifierValue(const std::optional<Uuid>& identifier);
std::optional<Uuid> identifierFromValue(const QVariant& value);

// Gives the picker exactly these choices (rebuilt only when they differ) and selects the one that
// stands for `current`, or none (-1) when no choice does. Emits nothing.
void setChoices(QComboBox* picker, const std::vector<Choice>& choices, const QVariant& current);

// A horizontal divider line.
QFrame* divider(QWidget* parent);

} // namespace halvern::settings
