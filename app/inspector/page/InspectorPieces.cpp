/*
 * Widget-building helpers shared by the inspector pages: localized and UTF-8 text, font sizes
 * relative to the platform's body font, tones made by text alpha, plain-text labels, dividers,
 * columns and totals rows. ElidingLabel keeps a full text and elides it again to its width on each
 * resize, moving onto a second line at a natural break when it is allowed to. DisclosureGroup
 * shows or hides its content with an arrow and records its state in a set of ids owned by the
 * caller, so a new group with the same id comes back in the same state.
 */
#include "app/inspector/page/InspectorPieces.h"

#include "app/localization/L10n.h"
#include "foundation/Saturating.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace halvern::inspector {

QString localized(const char* phrase) {
    return QString::fromStdString(L10n::text(phrase));
}

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void setFont(QWidget* widget, double points, QFont::Weight weight) {
    QFont font = widget->font();
    // The design's sizes are for a 13-point body text; the platform's body font stands for 13.
    const double body = QFont().pointSizeF() > 0 ? QFont().pointSizeF() : 10.0;
    // Example: with a 10-point body font, a design size of 17 points becomes 10 × 17 / 13 ≈ 13.1
    // points.
    font.setPointSizeF(body * points / 13.0);
    font.setWeight(weight);
    widget->setFont(font);
}

void setTone(QWidget* widget, Tone tone) {
    QPalette palette = widget->palette();
    QColor color = palette.color(QPalette::WindowText);
    // The secondary and tertiary tones keep the text colour and lower its alpha to 0.62 and 0.40;
    // the primary tone leaves it unchanged. Both WindowText and Text are set, so labels and
    // text-role widgets agree.
    if (tone == Tone::secondary) {
        color.setAlphaF(0.62F);
    } else if (tone == Tone::tertiary) {
        color.setAlphaF(0.40F);
    }
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

QLabel* plainLabel(const QString& text, double points, Tone tone, QFont::Weight weight, QWidget* parent) {
    auto* label = new QLabel(parent);
    // The plain-text format keeps names and other shown texts from being read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    setFont(label, points, weight);
    setTone(label, tone);
    return label;
}

QString plainToolTip(const QString& text) {
    // A tooltip that looks like markup is drawn as markup: escape it and say that it is.
    return QStringLiteral("<qt>") + text.toHtmlEscaped() + QStringLiteral("</qt>");
}

QLabel* sectionTitle(const QString& text, QWidget* parent) {
    return plainLabel(text, 12, Tone::secondary, QFont::DemiBold, parent);
}

QWidget* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    setTone(line, Tone::tertiary);
    line->setFixedHeight(1);
    return line;
}

QVBoxLayout* column(QWidget* owner, int spacing, int top, int bottom) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, top, 0, bottom);
    layout->setSpacing(spacing);
    layout->setAlignment(Qt::AlignTop);
    return layout;
}

QWidget* totalsRow(const QString& title, std::int64_t inbound, std::int64_t outbound, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* name = plainLabel(title, 13, Tone::primary, QFont::Normal, row);
    name->setObjectName(QStringLiteral("title"));
    name->setWordWrap(true);
    // At most two lines; the whole title in its tooltip.
    name->setMaximumHeight(name->fontMetrics().lineSpacing() * 2 + 2);
    name->setToolTip(plainToolTip(title));
    // The row's total is the saturating sum of both directions, so it cannot turn negative.
    auto* total = plainLabel(fromUtf8(L10n::formatByteCount(saturatingAdd(inbound, outbound))), 12,
                             Tone::secondary, QFont::Normal, row);
    total->setObjectName(QStringLiteral("total"));
    total->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    layout->addWidget(name, 1, Qt::AlignTop);
    layout->addWidget(total, 0, Qt::AlignTop);
    return row;
}

QWidget* directionLine(std::int64_t inbound, std::int64_t outbound, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* down = plainLabel(localized("↓ ") + fromUtf8(L10n::formatByteCount(inbound)), 12, Tone::primary,
                            QFont::Normal, row);
    auto* up = plainLabel(localized("↑ ") + fromUtf8(L10n::formatByteCount(outbound)), 12, Tone::primary,
                          QFont::Normal, row);
    layout->addWidget(down);
    layout->addStretch(1);
    layout->addWidget(up);
    return row;
}

ElidingLabel::ElidingLabel(Qt::TextElideMode mode, QWidget* parent) : QLabel(parent), mode(mode) {
    setTextFormat(Qt::PlainText);
    // The Ignored horizontal policy lets the layout give the label less than its text's width, so
    // elide decides what is shown.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidingLabel::setFullText(const QString& text) {
    full = text;
    setToolTip(plainToolTip(text));
    elide();
}

QSize ElidingLabel::minimumSizeHint() const {
    // The minimum width is four ellipsis widths, so the layout can shrink the label that far and
    // no further.
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 4, QLabel::minimumSizeHint().height()};
}

void ElidingLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidingLabel::setMaximumLines(int lines) {
    // The line count is clamped to 1 or 2, since elide handles at most a second line.
    maximumLines = std::clamp(lines, 1, 2);
    elide();
}

void ElidingLabel::elide() {
    // A width of at least 1 keeps elidedText usable before the first layout gives the label a
    // size.
    const int width = std::max(1, contentsRect().width());
    const auto& metrics = fontMetrics();
    // With one line allowed, or with a text that fits, the text is elided directly; a text that
    // fits comes back whole.
    if (maximumLines == 1 || metrics.horizontalAdvance(full) <= width) {
        setText(metrics.elidedText(full, mode, width));
        return;
    }
    // The longest beginning that fits and ends at a blank, or after a dot, slash, hyphen or underscore (as an
    // identifier or a path breaks), stays whole on the first line.
    for (auto at = full.size() - 1; at > 0; --at) {
        const bool atBlank = full[at] == QLatin1Char(' ');
        const bool afterMark = QStringLiteral("./-_").contains(full[at - 1]);
        if ((atBlank || afterMark) && metrics.horizontalAdvance(full.left(at)) <= width) {
            // A break at a blank drops the blank; a break after a mark keeps the mark on the first
            // line. For example, "org.example.tool" may break after "org.example.", and "tool"
            // goes on line two, elided if it is still too wide.
            const auto rest = full.mid(atBlank ? at + 1 : at);
            setText(full.left(at) + QLatin1Char('\n') + metrics.elidedText(rest, mode, width));
            return;
        }
    }
    // No break point fits on the first line, so the text falls back to one elided line.
    setText(metrics.elidedText(full, mode, width));
}

DisclosureGroup::DisclosureGroup(const QString& id, QWidget* label, QWidget* content,
                                 std::set<QString>& expanded, QWidget* parent)
    : QWidget(parent), id(id), arrow_(new QToolButton(this)), body(new QWidget(this)),
      expandedGroups(expanded) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* header = new QWidget(this);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(4);
    arrow_->setAutoRaise(true);
    arrow_->setFixedSize(16, 16);
    arrow_->setFocusPolicy(Qt::TabFocus);
    headerLayout->addWidget(arrow_, 0, Qt::AlignTop);
    label->setParent(header);
    headerLayout->addWidget(label, 1);
    layout->addWidget(header);
    // The content lines up with the label, after the arrow.
    auto* bodyLayout = new QHBoxLayout(body);
    bodyLayout->setContentsMargins(20, 0, 0, 0);
    bodyLayout->addWidget(content);
    layout->addWidget(body);
    connect(arrow_, &QToolButton::clicked, this, [this] { setExpanded(!isExpanded()); });
    // The starting state comes from the shared set, so a rebuilt group reopens as the user left
    // it.
    setExpanded(expandedGroups.count(id) != 0);
}

bool DisclosureGroup::isExpanded() const {
    return expandedGroups.count(id) != 0;
}

void DisclosureGroup::setExpanded(bool expanded) {
    if (expanded) {
        // Writing to the caller's set rather than to a member is what carries the state across
        // rebuilds.
        expandedGroups.insert(id);
    } else {
        expandedGroups.erase(id);
    }
    arrow_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    body->setVisible(expanded);
}

} // namespace halvern::inspector
