#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace halvern {

namespace app {
class Settings;
}

class LiveMonitorControls;
class LiveMonitorCoordinator;
class LiveProcessRow;
class LiveRateMetric;
class LiveStatusLine;
class LiveTrafficGraph;

// The whole content of the live monitor panel, one column 304 wide: the header with whether a network is
// connected, the incoming and outgoing rate tiles, the one-minute graph, the connection and speed-test
// controls and the busiest processes. It reads everything from the coordinator whenever it
// publishes and keeps no data of its own. In private mode (the panel's `halvern.privateMode`) no
// figure of the user's traffic shows. On a screen too short for the column it scrolls. GUI thread.
class LiveMonitorView : public QWidget {
    Q_OBJECT
public:
    static constexpr int width = 304;
    static constexpr int preferredHeight = 486;
    static constexpr double cornerRadius = 16;
    static constexpr const char* privateModeKey = "halvern.privateMode";

    // `settings` hold the private mode and the endpoints; `now` gives seconds since 1970.
    LiveMonitorView(LiveMonitorCoordinator& monitor, app::Settings& settings, std::function<double()> now,
                    QWidget* parent = nullptr);

    bool isPrivateMode() const;

    // The parts, for tests.
    LiveStatusLine* onlineLine() const { return onlineState; }
    LiveRateMetric* incomingTile() const { return incoming; }
    LiveRateMetric* outgoingTile() const { return outgoing; }
    LiveTrafficGraph* graph() const { return trafficGraph; }
    LiveMonitorControls* controls() const { return diagnostics; }
    LiveStatusLine* processTitleLine() const { return processTitle; }
    QLabel* processWindowLabel() const { return processWindow; }
    // The placeholder of the process list while it shows one.
    QLabel* processPlaceholder() const { return placeholder; }
    const std::vector<LiveProcessRow*>& processRows() const { return rows; }
    QScrollArea* scrollArea() const { return scroller; }
    // The height the column needs without scrolling.
    int contentHeight() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refreshHeader();
    void refreshRates();
    void refreshGraph();
    void refreshProcesses();
    void refreshTexts();

    LiveMonitorCoordinator& monitor;
    app::Settings& settings;
    const std::function<double()> now;
    // GUI thread, all of it.
    QWidget* material;
    QScrollArea* scroller;
    QWidget* column;
    QLabel* title;
    LiveStatusLine* onlineState;
    LiveRateMetric* incoming;
    LiveRateMetric* outgoing;
    LiveTrafficGraph* trafficGraph;
    LiveMonitorControls* diagnostics;
    LiveStatusLine* processTitle;
    QLabel* processWindow;
    QVBoxLayout* processList;
    QLabel* placeholder;
    std::vector<LiveProcessRow*> rows;
    std::vector<std::string> rowIDs;
};

} // namespace halvern
