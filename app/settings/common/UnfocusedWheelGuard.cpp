#include "app/settings/common/UnfocusedWheelGuard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QScrollBar>
#include <QWheelEvent>

namespace halvern::settings {
namespace {

// The control a wheel event over `widget` would change: the widget, or the spin box whose line edit it is.
QWidget* wheelTakingControl(QWidget* widget) {
    for (auto* candidate = widget; candidate != nullptr && !candidate->isWindow();
         candidate = candidate->parentWidget()) {
        if (qobject_cast<QComboBox*>(candidate) != nullptr ||
            qobject_cast<QAbstractSpinBox*>(candidate) != nullptr ||
            (qobject_cast<QAbstractSlider*>(candidate) != nullptr &&
             qobject_cast<QScrollBar*>(candidate) == nullptr)) {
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

} // namespace

UnfocusedWheelGuard::UnfocusedWheelGuard(QWidget* window) : QObject(window), window(window) {
    qApp->installEventFilter(this);
}

bool UnfocusedWheelGuard::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Wheel) {
        return false;
    }
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget == nullptr || widget->window() != window) {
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
