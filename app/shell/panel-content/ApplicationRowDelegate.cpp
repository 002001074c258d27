/*
 * Paints each row of the application list and turns clicks on a row into access changes or
 * requests to open details. Static helpers give the geometry (switch box, chevron box, usage bar
 * width) and the switch texts, so that the accessibility layer reports the same boxes and wording
 * the painter uses. paint reads the row and its flags from the ApplicationListModel behind the
 * index, then draws the switch, glyph, name, optional availability note, usage bar with its figure
 * and, on hover, a chevron. editorEvent consumes left presses and acts on the release through the
 * onSetAccess and onOpenDetails callbacks.
 */
#include "app/shell/panel-content/ApplicationRowDelegate.h"

#include "app/localization/L10n.h"
#include "app/shell/icons/AppGlyph.h"
#include "app/shell/icons/SymbolImages.h"
#include "app/shell/panel-content/ApplicationListModel.h"
#include "app/shell/panel-content/NotAppliedColor.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace halvern {
namespace {

constexpr const char* unidentifiedIdentifier = "com.tovesmark.halvern.system.unidentified";
constexpr int glyphSpacing = 8;
constexpr int switchSpacing = 5;
constexpr int nameLine = 16;
constexpr int noteLine = 12;
constexpr int usageLine = 17;

// Works on a copy, so the option's font is unchanged, and sets a size in pixels to match the fixed
// line heights below.
QFont pixelFont(const QFont& base, int pixels) {
    QFont font = base;
    font.setPixelSize(pixels);
    return font;
}

// Null for any other model, in which case paint and editorEvent do nothing and sizeHint leaves out
// the note line.
const ApplicationListModel* listModel(const QModelIndex& index) {
    return qobject_cast<const ApplicationListModel*>(index.model());
}


QColor primaryText(const QPalette& palette) {
    auto colour = palette.color(QPalette::WindowText);
    // The window text colour at 85% opacity.
    colour.setAlphaF(0.85F);
    return colour;
}

// The chevron's box at the row's trailing edge.
QRectF chevronRect(const QRect& row) {
    // Worked: a row ending at x = 319 gives right = 318, so the 8 by 14 box spans 310 to 318 and
    // is centred vertically on the row.
    const double right = row.right() + 1 - 6 + 10 - 6;
    return {right - 8, row.center().y() - 7.0, 8, 14};
}

// The access switch: a checkbox, checked while the application is allowed. A block that the filter does
// not enforce now keeps its empty box, outlined dashed in the warning colour.
void paintCheckbox(QPainter& painter, const QRect& slot, bool checked, bool applied, const QPalette& palette) {
    // The box is inset by 2 pixels on each side of the switch slot.
    const QRectF box = QRectF(slot).adjusted(2, 2, -2, -2);
    painter.save();
    if (checked) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette.color(QPalette::Highlight));
        painter.drawRoundedRect(box, 3.5, 3.5);
        QPen tick(palette.color(QPalette::HighlightedText), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(tick);
        painter.setBrush(Qt::NoBrush);
        QPainterPath mark;
        // The tick's points are fractions of the box, so the mark scales with switchSide.
        mark.moveTo(box.left() + box.width() * 0.24, box.top() + box.height() * 0.52);
        mark.lineTo(box.left() + box.width() * 0.43, box.top() + box.height() * 0.72);
        mark.lineTo(box.left() + box.width() * 0.77, box.top() + box.height() * 0.30);
        painter.drawPath(mark);
    } else {
        // Unchecked and applied gives a thin secondary outline; unchecked and not applied gives a
        // thicker dashed outline in the warning colour.
        painter.setPen(applied ? QPen(secondaryColor(palette), 1) : QPen(notAppliedColor(), 1.4, Qt::DashLine));
        painter.setBrush(palette.color(QPalette::Base));
        // The half-pixel inset keeps the stroke inside the box.
        painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 3.5, 3.5);
    }
    painter.restore();
}

} // namespace

ApplicationRowDelegate::ApplicationRowDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

bool ApplicationRowDelegate::showsBlockInForce(const ApplicationListModel& model, const MonitoredApplication& application) {
    // A row is drawn dimmed as blocked only when the filter is on, the decisions are in force and
    // the application is not allowed.
    return model.filterEnabled() && model.decisionsInForce() && !application.isAllowed;
}

bool ApplicationRowDelegate::offersSwitch(const MonitoredApplication& application) {
    // No switch while availability is being checked, or while the application is not installed or
    // unavailable.
    switch (application.availability) {
    case ApplicationAvailability::checking:
    case ApplicationAvailability::notInstalled:
    case ApplicationAvailability::unavailable:
        return false;
    default:
        break;
    }
    return isEnforceable(application);
}

QRect ApplicationRowDelegate::switchRect(const QRect& row) {
    // A square of switchSide at the leading padding, centred vertically on the row.
    return {row.left() + leadingPadding, row.center().y() - switchSide / 2, switchSide, switchSide};
}

double ApplicationRowDelegate::usageBarWidth(double available, double valueWidth, double progress) {
    // Written as !(progress > 0) so that zero, negative and NaN progress (0/0, say) all give no
    // bar.
    if (!(progress > 0)) {
        return 0;
    }
    const double room = available - valueWidth - 6;
    // If the figure leaves no room, a 6-pixel bar still shows.
    if (room < 0) {
        return 6;
    }
    // Worked: with 200 available, a figure 50 wide and progress 0.5, room is 144 and the bar 72.
    // Progress 0.01 gives 1.44 and is raised to 6, and progress above 1 is capped at the full
    // room.
    return std::max(6.0, room * std::min(progress, 1.0));
}

QString ApplicationRowDelegate::switchLabel(const ApplicationListRow& row) {
    // The unidentified-traffic row gets its own label instead of one built from a name.
    if (row.application.filterRuleIdentifier == unidentifiedIdentifier) {
        return QString::fromStdString(L10n::text("Разрешить неопределённый трафик"));
    }
    return QString::fromStdString(
        L10n::Phrase().appendLiteral("Разрешить ").appendLocalizedArgument(row.displayName.toStdString()).appendLiteral(" доступ к сети").text());
}

QString ApplicationRowDelegate::switchHelp(const ApplicationListRow& row, bool inForce) {
    const bool allowed = row.application.isAllowed;
    // A block that is not in force is described first, before the unidentified-traffic case.
    if (!allowed && !inForce) {
        return QString::fromStdString(L10n::text("Blocked in your rules; not applied now"));
    }
    if (row.application.filterRuleIdentifier == unidentifiedIdentifier) {
        return QString::fromStdString(L10n::text(allowed ? "Traffic from unidentified sources is allowed"
                                                         : "Traffic from unidentified sources is blocked"));
    }
    return QString::fromStdString(L10n::text(allowed ? "Network access allowed" : "Network access blocked"));
}

QString ApplicationRowDelegate::switchValue(const ApplicationListRow& row, bool inForce) {
    if (row.application.isAllowed) {
        return QString::fromStdString(L10n::text("Разрешён"));
    }
    return QString::fromStdString(L10n::text(inForce ? "Заблокирован" : "Blocked, not applied"));
}

QRect ApplicationRowDelegate::detailsRect(const QRect& row) {
    return chevronRect(row).toAlignedRect();
}

QSize ApplicationRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = listModel(index);
    // The note line is added only for availabilities that have a label.
    const bool note = model != nullptr && label(model->row(index.row()).application.availability).has_value();
    // The content height is the taller of the glyph and the stacked lines: 16 + 17 = 33, or 45
    // with a note. The padding is then added top and bottom.
    const int content = std::max(static_cast<int>(AppGlyph::side), nameLine + (note ? noteLine : 0) + usageLine);
    // 320 is used until the view gives the option a width.
    return {option.rect.width() > 0 ? option.rect.width() : 320, content + 2 * verticalPadding};
}

void ApplicationRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
    const auto* model = listModel(index);
    if (model == nullptr) {
        return;
    }
    const auto& row = model->row(index.row());
    const auto& application = row.application;
    const bool hovered = (option.state & QStyle::State_MouseOver) != 0;
    const bool blocked = showsBlockInForce(*model, application);
    const auto& palette = option.palette;

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // A block in force dims the whole row, glyph and text alike.
    painter->setOpacity(blocked ? 0.48 : 1.0);
    const QRect rect = option.rect;
    int x = rect.left() + leadingPadding;

    if (model->filterEnabled()) {
        if (offersSwitch(application)) {
            paintCheckbox(*painter, switchRect(rect), application.isAllowed, model->decisionsInForce(), palette);
        }
        // The column advances whenever the filter is on, even without a switch, so names line up
        // across rows.
        x += switchSide + switchSpacing;
    }

    const auto availabilityNote = label(application.availability);
    const int contentHeight = nameLine + (availabilityNote ? noteLine : 0) + usageLine;
    // The glyph is drawn dimmed for a block in force or an application that is not installed.
    AppGlyph::of(application, blocked || application.availability == ApplicationAvailability::notInstalled)
        .paint(*painter, QPointF(x, rect.center().y() - AppGlyph::side / 2), palette);
    x += static_cast<int>(AppGlyph::side) + glyphSpacing;

    const int right = rect.right() + 1 - trailingPadding;
    const int textWidth = std::max(0, right - x);
    // Centres the block of text lines vertically in the row.
    int y = rect.center().y() - contentHeight / 2;
    const QColor secondary = secondaryColor(palette);
    const QColor nameColour = blocked ? secondary : primaryText(palette);

    // The name comes from outside: drawn as plain text, never interpreted.
    painter->setFont(pixelFont(option.font, 12));
    painter->setPen(nameColour);
    painter->drawText(QRect(x, y, textWidth, nameLine), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      painter->fontMetrics().elidedText(row.displayName, Qt::ElideRight, textWidth));
    y += nameLine;
    if (availabilityNote) {
        painter->setFont(pixelFont(option.font, 9));
        painter->setPen(secondary);
        const auto note = QString::fromStdString(*availabilityNote);
        painter->drawText(QRect(x, y, textWidth, noteLine), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                          painter->fontMetrics().elidedText(note, Qt::ElideRight, textWidth));
        y += noteLine;
    }

    // The usage line: bar, then the figure; it narrows while the chevron shows.
    const QString value = model->isPrivateMode() ? QStringLiteral("•••")
                                                 : QString::fromStdString(L10n::formatByteCount(row.displayedBytes));
    painter->setFont(pixelFont(option.font, 12));
    // While hovered, the usage area narrows by hoverNarrowing so that the chevron fits.
    const double available = std::max(0, textWidth - (hovered ? hoverNarrowing : 0));
    const double valueWidth = painter->fontMetrics().horizontalAdvance(value);
    // Relative to the model's maximum: a row whose count equals the maximum gives progress 1 and
    // fills the room.
    const double progress = static_cast<double>(row.displayedBytes) / static_cast<double>(model->maximumBytes());
    const double bar = usageBarWidth(available, valueWidth, progress);
    double valueX = x;
    // In private mode no bar is drawn and the figure is replaced by dots, so nothing hints at the
    // size.
    if (!model->isPrivateMode() && bar > 0) {
        QColor fill = palette.color(QPalette::Highlight);
        if (blocked) {
            fill = secondary;
            // Blocked rows use a faded secondary colour instead of the highlight.
            fill.setAlphaF(fill.alphaF() * 0.55F);
        }
        painter->setPen(Qt::NoPen);
        painter->setBrush(fill);
        painter->drawRoundedRect(QRectF(x, y + (usageLine - 6) / 2.0, bar, 6), 3, 3);
        // The figure starts 6 pixels after the bar.
        valueX += bar + 6;
    }
    painter->setPen(blocked ? secondary : primaryText(palette));
    painter->drawText(QRectF(valueX, y, std::max(0.0, right - valueX), usageLine),
                      Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, value);

    if (hovered) {
        const auto box = chevronRect(rect);
        QPen pen(primaryText(palette), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        QPainterPath chevron;
        chevron.moveTo(box.left() + 0.75, box.top() + 0.75);
        chevron.lineTo(box.right() - 0.75, box.center().y());
        chevron.lineTo(box.left() + 0.75, box.bottom() - 0.75);
        painter->drawPath(chevron);
    }
    painter->restore();
}

bool ApplicationRowDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                         const QModelIndex& index) {
    const auto* model = listModel(index);
    if (model == nullptr) {
        return false;
    }
    // Left presses are accepted but do nothing themselves; the action happens on release.
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
        // Taken here so that the view neither selects nor edits the row.
        return static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
    }
    if (event->type() != QEvent::MouseButtonRelease) {
        return false;
    }
    const auto* mouse = static_cast<QMouseEvent*>(event);
    // A release outside the row's rectangle, after dragging off it, does nothing.
    if (mouse->button() != Qt::LeftButton || !option.rect.contains(mouse->position().toPoint())) {
        return false;
    }
    // A copy: the callbacks may refresh the model.
    const MonitoredApplication application = model->row(index.row()).application;
    // A release on the switch box is consumed even when no switch is offered, so it never opens
    // details instead.
    if (model->filterEnabled() && switchRect(option.rect).contains(mouse->position().toPoint())) {
        if (offersSwitch(application) && onSetAccess) {
            onSetAccess(application, !application.isAllowed);
        }
        return true;
    }
    // Any other release inside the row opens details.
    if (onOpenDetails) {
        onOpenDetails(application);
    }
    return true;
}

} // namespace halvern
