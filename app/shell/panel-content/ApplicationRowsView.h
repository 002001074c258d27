#pragma once

#include <QListView>

namespace halvern {

// The panel's list of applications. Its rows are painted, not widgets: assistive technology reads them
// through the interfaces installApplicationListAccessibility makes for this view.
//
// It tells when its rows must keep their places: from the moment the pointer enters it or a button
// goes down on it until the pointer has left and every button is up (or the list is hidden). GUI thread.
class ApplicationRowsView : public QListView {
    Q_OBJECT
public:
    using QListView::QListView;

    bool holdsRows() const { return pointerInside || buttonDown; }

Q_SIGNALS:
    void holdsRowsChanged(bool holds);

protected:
    bool viewportEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void setHold(bool inside, bool down);

    // GUI thread.
    bool pointerInside = false;
    bool buttonDown = false;
};

} // namespace halvern
