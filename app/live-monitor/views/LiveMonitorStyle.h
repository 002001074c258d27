#pragma once

#include "app/live-monitor/model/LiveConnectionStatus.h"

#include <QColor>
#include <QFont>
#include <QString>

#include <string>

class QLabel;
class QPalette;
class QWidget;

namespace halvern::LiveMonitorStyle {

// The live monitor's colours and type, taken from the widget's palette so that light and dark
// desktops both read well. GUI thread.
QColor primary(const QPalette& palette, double opacity);
QColor accent(const QPalette& palette);
QColor secondary(const QPalette& palette);
QColor orange();
QColor green();
QColor red();
QColor amber();
QColor tint(LiveStatusTint tint, const QPalette& palette);

// The system font at `pixels` and `weight`; `monospacedDigits` gives figures of equal width.
QFont font(double pixels, QFont::Weight weight, bool monospacedDigits = false);

// A label for text from anywhere (never read as markup), in `font` and `colour`, on one line.
QLabel* plainLabel(QWidget* parent, const QFont& font);
void setLabelColour(QLabel& label, const QColor& colour);

QString qt(const std::string& text);

} // namespace halvern::LiveMonitorStyle
