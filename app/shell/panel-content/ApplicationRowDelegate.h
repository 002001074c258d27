#pragma once

#include "app/catalogue/MonitoredApplication.h"

#include <QStyledItemDelegate>

#include <functional>

namespace halvern {

class ApplicationListModel;
struct ApplicationListRow;

// Paints the rows of the panel's list and takes their clicks: the access switch (while traffic
// control is on, and only for a row that can be enforced; a block the filter does not enforce now is
// drawn as not applied, on a row that is not dimmed), the application's icon, name, availability
// note and usage line with its bar, and the details chevron under the pointer. A click on the switch
// only changes access; a click anywhere else on the row opens its details. GUI thread.
class ApplicationRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int leadingPadding = 12;
    static constexpr int trailingPadding = 7;
    static constexpr int verticalPadding = 7;
    static constexpr int switchSide = 18;
    static constexpr int hoverNarrowing = 16;

    explicit ApplicationRowDelegate(QObject* parent = nullptr);

    // Called with the row and the new allowed value when its switch is flipped.
    std::function<void(const MonitoredApplication&, bool allowed)> onSetAccess;
    // Called with the row when its details are asked for.
    std::function<void(const MonitoredApplication&)> onOpenDetails;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

    // Whether the row offers its switch while traffic control is on: its presence is not in doubt and
    // the filter can enforce a decision about it.
    static bool offersSwitch(const MonitoredApplication& application);
    // Where the switch lies in a row's rectangle.
    static QRect switchRect(const QRect& row);
    // Where the details chevron lies in a row's rectangle.
    static QRect detailsRect(const QRect& row);
    // Whether the row looks blocked (dimmed): its block holds now. While the filter does not enforce the
    // decisions, a blocked row looks like any other and only its switch shows the decision, as not applied.
    static bool showsBlockInForce(const ApplicationListModel& model, const MonitoredApplication& application);
    // The switch's help text and its value for assistive technology: what its state means, and whether
    // the decision is applied (`inForce`).
    static QString switchHelp(const ApplicationListRow& row, bool inForce);
    static QString switchValue(const ApplicationListRow& row, bool inForce);
    // The width of the usage bar for a line of `available` width with `valueWidth` of text.
    static double usageBarWidth(double available, double valueWidth, double progress);
    // The switch's label: what it allows, for people who cannot see it.
    static QString switchLabel(const ApplicationListRow& row);
};

} // namespace halvern
