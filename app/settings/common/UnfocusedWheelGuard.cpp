#include "app/settings/common/UnfocusedWheelGuard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>

namespace halvern::settings {
namespace {

bool takesWheel(QObject* object) {
    return qobject_cast<QComboBox*>(object) != nullptr || qobject_cast<QAbstractSpinBox*>(object) != nullptr ||
           (qobject_cast<QAbstractSlider*>(object) != nullptr && qobject_cast<QScrollBar*>(object) == nullptr);
}

// The control a wheel event over `widget` would change: the widget, or the spin box whose line edit it is.
QWidget* wheelTakingControl(QWidget* widget) {
    for (auto* candidate = widget; candidate != nullptr && !candidate->isWindow();
         candidate = candidate->parentWidget()) {
        if (takesWheel(candidate)) {
            return candidate;
        }
        if (qobject_cast<QAbstractScrollArea*>(candidate) != nullptr) {
            return nullptr;
        }
    }
    return nullptr;
}

QAbstractScrollArea* scrollAreaAround(QWidget* control) {
    for (auto* ancestor = control->parentWidget(); ancestor != nullptr; ancestor = ancestor->parentWidget()) {
        if (auto* area = qobject_cast<QAbstractScrollArea*>(ancestor)) {
            return area;
        }
    }
    return nullptr;
}

// A wheel no longer focuses the control; the keyboard and clicks still do.
void withoutWheelFocus(QWidget* control) {
    if (control->focusPolicy() == Qt::WheelFocus) {
        control->setFocusPolicy(Qt::StrongFocus);
    }
}

} // namespace

void UnfocusedWheelGuard::install() {
    // Goes with the application that owns it.
    static QPointer<UnfocusedWheelGuard> guard;
    if (guard) {
        return;
    }
    guard = new UnfocusedWheelGuard();
    qApp->installEventFilter(guard);
    // The controls made before now; later ones as they are polished for their first showing.
    for (auto* widget : QApplication::allWidgets()) {
        if (takesWheel(widget)) {
            withoutWheelFocus(widget);
        }
    }
}

UnfocusedWheelGuard::UnfocusedWheelGuard() : QObject(qApp) {}

bool UnfocusedWheelGuard::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Polish && takesWheel(watched)) {
        withoutWheelFocus(static_cast<QWidget*>(watched));
        return false;
    }
    if (event->type() != QEvent::Wheel) {
        return false;
    }
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget == nullptr) {
        return false;
    }
    auto* control = wheelTakingControl(widget);
    if (control == nullptr || control->hasFocus()) {
        return false;
    }
    if (auto* area = scrollAreaAround(control)) {
        QApplication::sendEvent(area->verticalScrollBar(), event);
    }
    return true;
}

} // namespace halvern::settings
