#pragma once

#include <QScrollArea>

class QVBoxLayout;

namespace halvern {

// The scrolling column of a settings page: its parts stacked 22 points apart in one left-aligned
// column of at most 520 points, whatever the window's width. GUI thread.
class SettingsDetailScrollView : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int columnWidth = 520;

    explicit SettingsDetailScrollView(QWidget* parent = nullptr);

    // Appends a part of the page; the column takes it over.
    void addPart(QWidget* part);
    QWidget* column() const { return content; }

private:
    QWidget* content;
    QVBoxLayout* parts;
};

} // namespace halvern
