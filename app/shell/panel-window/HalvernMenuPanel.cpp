/*
 * Runs the floating menu panel: a vertical layout holds the content slot above a resize band, with
 * the background material behind both. Presses on the bare background drag the panel. On release,
 * `finishBackgroundDrag` either reports it detached or queues `snapBack` to the attachment origin.
 * Presses in the band drive the begin/track/finish resize calls, which keep the top edge and store
 * the final height. Background drag state and resize state exclude each other: starting a resize
 * clears the drag, and moves are ignored while a resize runs.
 */
#include "app/shell/panel-window/HalvernMenuPanel.h"

#include "app/platform/reduce-motion/ReduceMotion.h"
#include "app/shell/panel-material/HalvernPanelMaterial.h"
#include "app/shell/panel-window/MenuPanelGeometry.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QEasingCurve>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace halvern {

HalvernMenuPanel::HalvernMenuPanel(app::Settings& settings, const app::ReduceMotion& reduceMotion, QWidget* parent)
    : PanelWindow(parent), settings(settings), reduceMotion(reduceMotion), material(new HalvernPanelMaterial(this)),
      column(new QVBoxLayout(this)), band(new PanelResizeBand(*this)) {
    // The width is fixed (minimum equals maximum); only the height can change.
    setMinimumSize(menuPanelWidth, smallestMenuPanelHeight);
    setMaximumWidth(menuPanelWidth);
    setMouseTracking(true);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The stretch holds slot 0 for the content until `setContent` replaces it, so the band sits at
    // the bottom from the start.
    column->addStretch(1);
    column->addWidget(band);
    // The material is not in the layout. Lowering it keeps it behind the band and the content, and
    // `resizeEvent` sizes it.
    material->lower();
    // Ctrl+W closes the panel, as it does the settings window; so does Escape that no view took.
    auto* closing = new QShortcut(QKeySequence::Close, this);
    connect(closing, &QShortcut::activated, this, &QWidget::close);
}

HalvernMenuPanel::~HalvernMenuPanel() {
    // Stops a running glide so the animation does not go on driving a panel being destroyed.
    stopSnapBack();
}

void HalvernMenuPanel::setContent(QWidget* content) {
    if (contentWidget) {
        // From the second call on, the previous content goes. On the first call the placeholder
        // stretch at index 0 is removed instead.
        column->removeWidget(contentWidget);
        delete contentWidget;
    } else {
        delete column->takeAt(0);
    }
    contentWidget = content;
    // Stretch 1 lets the content take all the height above the band.
    column->insertWidget(0, content, 1);
    // Lowered again because the new content would otherwise stack above the material.
    material->lower();
}

std::optional<QRect> HalvernMenuPanel::visibleArea() const {
    // A hidden panel may have no screen of its own yet, so the primary screen stands in. With no
    // screen at all, the result is empty.
    auto* where = isVisible() ? screen() : QGuiApplication::primaryScreen();
    if (where == nullptr) {
        return std::nullopt;
    }
    return where->availableGeometry();
}

void HalvernMenuPanel::setHeightKeepingTop(int height) {
    const auto top = geometry().topLeft();
    setGeometry(QRect(top, QSize(width(), height)));
}

bool HalvernMenuPanel::isSnappingBack() const {
    return backgroundDragSnapAnimation && backgroundDragSnapAnimation->state() == QAbstractAnimation::Running;
}

void HalvernMenuPanel::stopSnapBack() {
    if (backgroundDragSnapAnimation) {
        backgroundDragSnapAnimation->stop();
        delete backgroundDragSnapAnimation;
    }
}

void HalvernMenuPanel::mousePressEvent(QMouseEvent* event) {
    // Only presses that no view took arrive here: they are on the panel's background.
    if (event->button() != Qt::LeftButton || isOrdinaryWindow()) {
        // Ignored presses travel on to the parent. An ordinary window is moved by its frame
        // instead.
        event->ignore();
        return;
    }
    stopSnapBack();
    backgroundDragStartOrigin = pos();
    // Both the panel's position and the pointer's global position are recorded, so moves can be
    // applied as deltas.
    backgroundDragStartPointer = event->globalPosition().toPoint();
    event->accept();
}

void HalvernMenuPanel::mouseMoveEvent(QMouseEvent* event) {
    // A move needs a recorded press and a held left button, and no resize may be in progress.
    if (!backgroundDragStartOrigin || !(event->buttons() & Qt::LeftButton) || resizeStart) {
        event->ignore();
        return;
    }
    // The new position is the start position plus the pointer's travel. For example, a start of
    // (100,40) with the pointer moving from (500,60) to (530,110) gives (130,90).
    const QPoint origin = *backgroundDragStartOrigin + (event->globalPosition().toPoint() - backgroundDragStartPointer);
    if (origin == pos()) {
        // No change means no move and no callback, so `performingBackgroundDrag` only turns true
        // once the panel has actually moved.
        return;
    }
    move(origin);
    performingBackgroundDrag = true;
    if (onBackgroundDragMoved) {
        onBackgroundDragMoved(isDetachedOrigin(pos(), attachmentOrigin));
    }
}

void HalvernMenuPanel::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !backgroundDragStartOrigin) {
        event->ignore();
        return;
    }
    const QPoint start = *backgroundDragStartOrigin;
    // Cleared before anything else so that `snapBack`, which refuses while a press is recorded,
    // can run afterwards.
    backgroundDragStartOrigin.reset();
    const QPoint moved = pos() - start;
    // A release that never moved the panel and ends within half a point of the start is a click:
    // no callbacks and no snap.
    if (!performingBackgroundDrag && std::hypot(double(moved.x()), double(moved.y())) <= 0.5) {
        return; // a click
    }
    performingBackgroundDrag = false;
    finishBackgroundDrag();
}

void HalvernMenuPanel::finishBackgroundDrag() {
    // With a known attachment origin and a position `isDetachedOrigin` does not call detached, the
    // drag settles as attached and the panel glides back. Without an attachment origin, it always
    // settles as detached.
    if (attachmentOrigin && !isDetachedOrigin(pos(), attachmentOrigin)) {
        if (onBackgroundDragSettled) {
            onBackgroundDragSettled(false);
        }
        const QPoint target = *attachmentOrigin;
        // Deferred to the next event-loop turn. `snapBack` checks visibility and a new press again
        // at that point.
        QTimer::singleShot(0, this, [this, target] { snapBack(target); });
        return;
    }
    if (onBackgroundDragSettled) {
        onBackgroundDragSettled(true);
    }
}

void HalvernMenuPanel::snapBack(QPoint origin) {
    // The check runs when `snapBack` is called, so a press that came between the release and the
    // queued call cancels the glide.
    if (!isVisible() || backgroundDragStartOrigin) {
        return;
    }
    stopSnapBack();
    // Reduced motion jumps to the origin without animating.
    if (reduceMotion.isOn()) {
        move(origin);
        return;
    }
    auto* animation = new QPropertyAnimation(this, "pos", this);
    animation->setDuration(backgroundDragSnapAnimationMilliseconds);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(pos());
    animation->setEndValue(origin);
    // The QPointer nulls itself once the animation deletes itself on stop, which `isSnappingBack`
    // and `stopSnapBack` rely on.
    backgroundDragSnapAnimation = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void HalvernMenuPanel::beginVerticalResize(int pointerY) {
    stopSnapBack();
    // Starting a resize cancels any background drag, so the two never run together.
    backgroundDragStartOrigin.reset();
    performingBackgroundDrag = false;
    resizeStart = ResizeStart{geometry(), pointerY};
}

void HalvernMenuPanel::trackVerticalResize(int pointerY) {
    if (!resizeStart) {
        return;
    }
    // The start height, the pointer's start and current y, the top and the screen area go to
    // `resizedMenuPanelHeight`. Top-left and width come from the start frame, so only the lower
    // edge moves.
    const int height = resizedMenuPanelHeight(resizeStart->frame.height(), resizeStart->pointerY, pointerY,
                                              resizeStart->frame.y(), visibleArea());
    setGeometry(QRect(resizeStart->frame.topLeft(), QSize(resizeStart->frame.width(), height)));
}

void HalvernMenuPanel::finishVerticalResize() {
    if (!resizeStart) {
        return;
    }
    resizeStart.reset();
    // The height is stored only at the end of a resize that began in the band, together with the
    // visible area.
    storeMenuPanelHeight(settings, height(), visibleArea());
}

void HalvernMenuPanel::enterEvent(QEnterEvent* event) {
    PanelWindow::enterEvent(event);
    Q_EMIT hoverChanged(true);
}

void HalvernMenuPanel::leaveEvent(QEvent* event) {
    PanelWindow::leaveEvent(event);
    Q_EMIT hoverChanged(false);
}

void HalvernMenuPanel::resizeEvent(QResizeEvent* event) {
    PanelWindow::resizeEvent(event);
    // The material always covers the whole panel, since no layout sizes it.
    material->setGeometry(rect());
}

void HalvernMenuPanel::keyPressEvent(QKeyEvent* event) {
    // Only a bare Escape closes, and only one that no focused view handled first.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    PanelWindow::keyPressEvent(event);
}

void HalvernMenuPanel::closeEvent(QCloseEvent* event) {
    // The presenter hides the panel; it is never destroyed by a close.
    event->ignore();
    Q_EMIT closeRequested();
}

void HalvernMenuPanel::setOrdinaryWindow(bool ordinary) {
    PanelWindow::setOrdinaryWindow(ordinary);
    // Square corners for an ordinary window, the 18-point default otherwise.
    material->setCornerRadius(ordinary ? 0 : HalvernPanelMaterial::cornerRadius);
}

PanelResizeBand::PanelResizeBand(HalvernMenuPanel& panel) : QWidget(&panel), panel(panel) {
    // The fixed height and the vertical resize cursor mark the band as the drag handle for the
    // lower edge.
    setFixedHeight(HalvernMenuPanel::verticalResizeBandHeight);
    setCursor(Qt::SizeVerCursor);
}

void PanelResizeBand::paintEvent(QPaintEvent*) {
    // A short grip in the middle, so that the band reads as something to pull.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    auto colour = palette().color(QPalette::WindowText);
    colour.setAlphaF(0.22f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    // A 36 × 4 pill, centred, with 2-point rounded ends.
    painter.drawRoundedRect(QRectF(width() / 2.0 - 18, height() / 2.0 - 2, 36, 4), 2, 2);
}

void PanelResizeBand::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    // Left presses are accepted here, so they never reach the panel as a background drag. Global y
    // is used so the panel's own movement does not skew the delta.
    panel.beginVerticalResize(event->globalPosition().toPoint().y());
}

void PanelResizeBand::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton) {
        // Only tracked while the left button is held; the panel ignores this if no resize began.
        panel.trackVerticalResize(event->globalPosition().toPoint().y());
    }
}

void PanelResizeBand::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Any left release ends the resize. `finishVerticalResize` does nothing if none is
        // running.
        panel.finishVerticalResize();
    }
}

} // namespace halvern
