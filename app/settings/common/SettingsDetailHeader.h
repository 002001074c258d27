#pragma once

#include <QWidget>

class QLabel;

namespace halvern {

// The title and summary at the top of a settings page; the caller gives both already in the
// interface language. GUI thread.
class SettingsDetailHeader : public QWidget {
    Q_OBJECT
public:
    SettingsDetailHeader(const QString& title, const QString& summary, QWidget* parent = nullptr);

    QLabel* titleLabel() const { return title; }
    QLabel* summaryLabel() const { return summary; }

private:
    QLabel* title;
    QLabel* summary;
};

} // namespace halvern
