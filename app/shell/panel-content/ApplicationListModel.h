#pragma once

#include "app/shell/panel-content/PanelRows.h"

#include <QAbstractListModel>

#include <functional>
#include <string>
#include <vector>

namespace halvern {

// One row of the panel's list, as the delegate paints it.
struct ApplicationListRow {
    MonitoredApplication application;
    QString displayName;
    std::int64_t displayedBytes = 0;
};

// The panel's application list: the coordinator's rows filtered and sorted by the display options,
// with the count the header mode shows. The panel hands it the coordinator's state at every refresh;
// an update that keeps the same rows in the same order only announces changed data, so a refresh
// every second with hundreds of rows neither rebuilds the view nor loses the pointer's row.
//
// While the order is held (the pointer is over the list, or a button is down on it), an update with the
// same display options and language keeps every row where it is and only changes what the rows show: a row that left the view stays until
// the hold ends, and a new row comes at the end. So a click lands on the row the user aimed at, however
// the traffic re-sorts the list meanwhile. GUI thread.
class ApplicationListModel : public QAbstractListModel {
    Q_OBJECT
public:
    // The inputs of the list.
    struct State {
        std::vector<MonitoredApplication> applications;
        std::map<std::string, TrafficByteTotals> trafficByApplication;
        TrafficHeaderMode headerMode = TrafficHeaderMode::total;
        ApplicationDisplayOptions options;
        bool filterEnabled = false;
        // The filter enforces the decisions now; while it does not, they are shown as not applied.
        bool decisionsInForce = true;
        HalvernLanguage language = HalvernLanguage::english;
    };

    explicit ApplicationListModel(QObject* parent = nullptr);

    // The tooltip of a row's sources; none by default.
    std::function<std::string(const std::string& identifier)> sourceRows;

    void update(const State& state);

    // Holds the rows in their places, or lets the next update order them again.
    void setOrderHeld(bool held) { orderHeld = held; }
    bool isOrderHeld() const { return orderHeld; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    const ApplicationListRow& row(int index) const { return rows[static_cast<std::size_t>(index)]; }
    const std::vector<ApplicationListRow>& allRows() const { return rows; }
    std::int64_t maximumBytes() const { return maximum; }
    bool filterEnabled() const { return isFilterEnabled; }
    bool decisionsInForce() const { return inForce; }
    bool isPrivateMode() const { return privateMode; }
    int hiddenUninstalledCount() const { return hiddenUninstalled; }

private:
    // The rows of `next` in the places of the current rows, then the new ones.
    std::vector<ApplicationListRow> inHeldOrder(std::vector<ApplicationListRow> next, const State& state) const;
    // Shows `next`, announcing as little as keeps the view's pressed and hovered rows.
    void replaceRows(std::vector<ApplicationListRow> next);

    // GUI thread, all of it.
    bool orderHeld = false;
    ApplicationDisplayOptions shownOptions;
    HalvernLanguage shownLanguage = HalvernLanguage::english;
    std::vector<ApplicationListRow> rows;
    std::int64_t maximum = 1;
    bool isFilterEnabled = false;
    bool inForce = true;
    bool privateMode = false;
    int hiddenUninstalled = 0;
};

} // namespace halvern
