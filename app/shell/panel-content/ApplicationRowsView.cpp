#include "app/shell/panel-content/ApplicationRowsView.h"

#include <QMouseEvent>

namespace halvern {

bool ApplicationRowsView::viewportEvent(QEvent* event) {
    switch (event->type()) {
    case QEvent::Enter:
        setHold(true, buttonDown);
        break;
    case QEvent::Leave:
        setHold(false, buttonDown);
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        setHold(true, true);
        break;
    case QEvent::MouseButtonRelease:
        // After the click it ends has been handled. A release outside the list (the press grabbed the
        // pointer) is followed by the pointer's leave.
        {
            const bool handled = QListView::viewportEvent(event);
            setHold(pointerInside, static_cast<QMouseEvent*>(event)->buttons() != Qt::NoButton);
            return handled;
        }
    default:
        break;
    }
    return QListView::viewportEvent(event);
}

void ApplicationRowsView::hideEvent(QHideEvent* event) {
    QListView::hideEvent(event);
    setHold(false, false);
}

void ApplicationRowsView::setHold(bool inside, bool down) {
    const bool held = holdsRows();
    pointerInside = inside;
    buttonDown = down;
    if (holdsRows() != held) {
        Q_EMIT holdsRowsChanged(holdsRows());
    }
}

} // namespace halvern
