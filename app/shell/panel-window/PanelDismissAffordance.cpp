/*
 * Builds the close button shown on a detached panel. It has two parts: a small fixed-size window
 * that shows without taking activation or focus, and a view inside it. The view paints three
 * concentric circles beneath a tool button with an x icon. The view decides nothing itself: it
 * forwards a click to the dismiss callback and pointer entry and exit to the hover callback. Each
 * callback is skipped when empty, so the owner decides what follows.
 */
#include "app/shell/panel-window/PanelDismissAffordance.h"

#include "app/localization/L10n.h"
#include "app/shell/icons/SymbolImages.h"

#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

namespace halvern {

PanelDismissAffordancePanel::PanelDismissAffordancePanel(QWidget* parent) : PanelWindow(parent) {
    // Together with the next line, this keeps showing or clicking the window from taking focus or
    // activation.
    setWindowFlag(Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // A 30-point square; the view inside gets the same fixed size, so it fills the window.
    setFixedSize(side, side);
}

PanelDismissAffordanceView::PanelDismissAffordanceView(std::function<void()> dismiss,
                                                       std::function<void(bool)> hoverChanged, QWidget* parent)
    : QWidget(parent), onDismiss(std::move(dismiss)), onHoverChanged(std::move(hoverChanged)),
      closeButton(new QToolButton(this)) {
    setFixedSize(PanelDismissAffordancePanel::side, PanelDismissAffordancePanel::side);
    const auto text = QString::fromStdString(L10n::text("Закрыть панель Halvern"));
    closeButton->setIcon(symbolIcon("xmark", QColor::fromRgb(213, 214, 215), 11));
    closeButton->setIconSize(QSize(11, 11));
    closeButton->setAutoRaise(true);
    closeButton->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    // Tooltips may be read as rich text, so the tooltip gets the escaped text while the accessible
    // name gets the plain one.
    closeButton->setToolTip(text.toHtmlEscaped());
    closeButton->setAccessibleName(text);
    // 18 by 18 at (6, 6), the same square as the painted face, so the button covers it exactly.
    closeButton->setGeometry(6, 6, 18, 18);
    connect(closeButton, &QToolButton::clicked, this, [this] {
        if (onDismiss) {
            onDismiss();
        }
    });
}

QColor PanelDismissAffordanceView::faceColor() const {
    // A window colour with lightness under one half counts as a dark appearance.
    const bool dark = palette().color(QPalette::Window).lightnessF() < 0.5;
    return dark ? QColor::fromRgbF(14 / 255.0f, 23 / 255.0f, 20 / 255.0f, 0.58f)
                : QColor::fromRgb(30, 37, 38);
}

void PanelDismissAffordanceView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // Ring 22, middle 20, face 18, all centred.
    painter.setBrush(QColor::fromRgb(3, 3, 3));
    // A 22-point circle at (4, 4) in the 30-point square leaves 4 points on every side, so it is
    // centred.
    painter.drawEllipse(QRectF(4, 4, 22, 22));
    painter.setBrush(QColor::fromRgb(158, 158, 158));
    painter.drawEllipse(QRectF(5, 5, 20, 20));
    // The face covers the middle where it is opaque; where it is translucent the middle shows.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.setBrush(faceColor());
    // Drawn in Source mode, so its alpha replaces rather than blends with the grey circle beneath.
    painter.drawEllipse(QRectF(6, 6, 18, 18));
}

void PanelDismissAffordanceView::enterEvent(QEnterEvent* event) {
    // The base handler runs first, then the callback is told true; it is called on every entry,
    // with no check of the last state.
    QWidget::enterEvent(event);
    if (onHoverChanged) {
        onHoverChanged(true);
    }
}

void PanelDismissAffordanceView::leaveEvent(QEvent* event) {
    // Leaving reports false, mirroring enterEvent.
    QWidget::leaveEvent(event);
    if (onHoverChanged) {
        onHoverChanged(false);
    }
}

} // namespace halvern
