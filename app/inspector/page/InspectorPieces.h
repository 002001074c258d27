#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <set>
#include <string>

class QToolButton;
class QVBoxLayout;

// The building blocks the inspector page and its sections share. GUI thread.
namespace halvern::inspector {

enum class Tone { primary, secondary, tertiary };

// A phrase looked up in the interface language.
QString localized(const char* phrase);
QString fromUtf8(const std::string& text);

// A label that shows its text as plain text (never as markup): application names, paths and host
// names come from outside. `points` are in the sizes of the panel's design (13 is the body size).
QLabel* plainLabel(const QString& text, double points, Tone tone = Tone::primary, QFont::Weight weight = QFont::Normal,
                   QWidget* parent = nullptr);
// Figures rely on the system font's digits, which are of equal width.
void setFont(QWidget* widget, double points, QFont::Weight weight = QFont::Normal);
void setTone(QWidget* widget, Tone tone);
// A tooltip that shows the text as it is.
QString plainToolTip(const QString& text);

// The title of a section: 12 semibold, secondary.
QLabel* sectionTitle(const QString& text, QWidget* parent = nullptr);
QWidget* divider(QWidget* parent = nullptr);
// A column of widgets, leading, with the spacing and the margins given.
QVBoxLayout* column(QWidget* owner, int spacing, int top = 0, int bottom = 0);

// A title (13, at most two lines) beside the combined total of both directions (12, secondary, digits
// of equal width, never shortened).
QWidget* totalsRow(const QString& title, std::int64_t inbound, std::int64_t outbound, QWidget* parent = nullptr);
// "↓ " inbound on the leading side, "↑ " outbound on the trailing side; 12 with digits of equal width.
QWidget* directionLine(std::int64_t inbound, std::int64_t outbound, QWidget* parent = nullptr);

// A one-line plain-text label that shortens its text to its width (at the end or in the middle) and
// shows the whole text as its tooltip.
class ElidingLabel : public QLabel {
    Q_OBJECT
public:
    ElidingLabel(Qt::TextElideMode mode, QWidget* parent = nullptr);
    void setFullText(const QString& text);
    // With 2, a text too long for one line is broken onto a second line (at a blank, or after a dot, slash,
    // hyphen or underscore), which alone is shortened.
    void setMaximumLines(int lines);
    const QString& fullText() const { return full; }
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();

    Qt::TextElideMode mode;
    int maximumLines = 1;
    QString full;
};

// A collapsible group: a disclosure arrow before its label, its content below when expanded. Whether
// it is expanded is kept in `expanded` under `id`, so that a group made again keeps its state.
class DisclosureGroup : public QWidget {
    Q_OBJECT
public:
    DisclosureGroup(const QString& id, QWidget* label, QWidget* content, std::set<QString>& expanded,
                    QWidget* parent = nullptr);

    bool isExpanded() const;
    void setExpanded(bool expanded);
    QToolButton* arrow() const { return arrow_; }

private:
    QString id;
    QToolButton* arrow_;
    // The content, indented under the label.
    QWidget* body;
    std::set<QString>& expandedGroups;
};

} // namespace halvern::inspector
