/*
 * Lays out the live monitor's panel and keeps each section in step with the coordinator. The
 * constructor stacks the header, rate tiles, traffic graph, diagnostics controls and process
 * section in a column inside a scroll area over the panel material. It then connects each
 * coordinator signal to the refresh of the section that signal feeds. `refreshTexts` refreshes
 * every section; it runs at construction, on each change of the private-mode setting and on each
 * interface language change. In private mode the rates, graph and process rows give way to empty
 * values or a placeholder.
 */
#include "app/live-monitor/views/LiveMonitorView.h"

#include "app/live-monitor/model/LiveMonitorCoordinator.h"
#include "app/live-monitor/views/LiveMonitorControls.h"
#include "app/live-monitor/views/LiveMonitorStyle.h"
#include "app/live-monitor/views/LiveProcessRow.h"
#include "app/live-monitor/views/LiveRateMetric.h"
#include "app/live-monitor/views/LiveTrafficGraph.h"
#include "app/localization/HalvernLocaleModifier.h"
#include "app/localization/L10n.h"
#include "app/platform/settings/Settings.h"
#include "app/shell/panel-material/CompactVerticalScroller.h"
#include "app/shell/panel-material/HalvernPanelMaterial.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace halvern {
namespace {

using namespace LiveMonitorStyle;

constexpr int padding = 16;

} // namespace

LiveMonitorView::LiveMonitorView(LiveMonitorCoordinator& monitor, app::Settings& settings, std::function<double()> now,
                                 QWidget* parent)
    : QWidget(parent), monitor(monitor), settings(settings), now(std::move(now)) {
    setFixedWidth(width);
    // Created before the scroller, so as an earlier sibling the material sits beneath it and shows
    // through the transparent viewport.
    auto* materialWidget = new HalvernPanelMaterial(this);
    materialWidget->setCornerRadius(cornerRadius);
    material = materialWidget;

    scroller = new QScrollArea(this);
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->setWidgetResizable(true);
    scroller->viewport()->setAutoFillBackground(false);
    scroller->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    CompactVerticalScroller::install(*scroller);
    // The bar takes room only when the column is taller than the panel.
    scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    // The column has no parent until `setWidget` hands it to the scroll area, which then owns it.
    column = new QWidget();
    column->setAutoFillBackground(false);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout();
    header->setSpacing(8);
    title = plainLabel(column, LiveMonitorStyle::font(14, QFont::DemiBold));
    setLabelColour(*title, primary(palette(), 0.85));
    header->addWidget(title);
    header->addStretch(1);
    // A 6 px dot, coloured by online state in `refreshHeader`.
    onlineState = new LiveStatusLine(6, LiveMonitorStyle::font(12, QFont::DemiBold), column);
    onlineState->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    header->addWidget(onlineState);
    layout->addLayout(header);
    layout->addSpacing(12);

    auto* tiles = new QHBoxLayout();
    tiles->setSpacing(10);
    incoming = new LiveRateMetric(true, accent(palette()), column);
    outgoing = new LiveRateMetric(false, orange(), column);
    // Equal stretch gives each tile half the row, less the 10 px gap.
    tiles->addWidget(incoming, 1);
    tiles->addWidget(outgoing, 1);
    layout->addLayout(tiles);
    layout->addSpacing(12);

    trafficGraph = new LiveTrafficGraph(column);
    layout->addWidget(trafficGraph);
    layout->addSpacing(12);

    // The column is passed both as the overlay for the pills' tooltips and as the parent.
    diagnostics = new LiveMonitorControls(monitor, settings, column, column);
    layout->addWidget(diagnostics);
    layout->addSpacing(12);

    // A 1 px rule filled with the text colour at 10% opacity.
    auto* divider = new QFrame(column);
    divider->setFixedHeight(1);
    divider->setAutoFillBackground(true);
    auto dividerPalette = divider->palette();
    dividerPalette.setColor(QPalette::Window, primary(palette(), 0.1));
    divider->setPalette(dividerPalette);
    layout->addWidget(divider);
    layout->addSpacing(10);

    auto* sectionHeader = new QHBoxLayout();
    // The title gives way (shortened at its end) before the window's span does.
    processTitle = new LiveStatusLine(0, LiveMonitorStyle::font(11, QFont::DemiBold), column);
    sectionHeader->addWidget(processTitle, 1);
    processWindow = plainLabel(column, LiveMonitorStyle::font(9, QFont::Medium));
    processWindow->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setLabelColour(*processWindow, secondary(palette()));
    sectionHeader->addWidget(processWindow);
    layout->addLayout(sectionHeader);
    layout->addSpacing(3 + 7);

    processList = new QVBoxLayout();
    processList->setSpacing(7);
    // Stands first in the list; process rows are appended after it, and it is hidden whenever rows
    // are shown.
    placeholder = plainLabel(column, LiveMonitorStyle::font(11, QFont::Normal));
    placeholder->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    placeholder->setMinimumHeight(92);
    setLabelColour(*placeholder, secondary(palette()));
    processList->addWidget(placeholder);
    layout->addLayout(processList);
    layout->addStretch(1);

    scroller->setWidget(column);

    // Each signal refreshes only its own section, and the three process signals share one refresh.
    connect(&monitor, &LiveMonitorCoordinator::pathStatusChanged, this, &LiveMonitorView::refreshHeader);
    connect(&monitor, &LiveMonitorCoordinator::connectionStatusChanged, this,
            &LiveMonitorView::refreshHeader);
    connect(&monitor, &LiveMonitorCoordinator::inboundPerSecondChanged, this, &LiveMonitorView::refreshRates);
    connect(&monitor, &LiveMonitorCoordinator::outboundPerSecondChanged, this, &LiveMonitorView::refreshRates);
    connect(&monitor, &LiveMonitorCoordinator::samplesChanged, this, &LiveMonitorView::refreshGraph);
    for (auto signal : {&LiveMonitorCoordinator::processRowsChanged, &LiveMonitorCoordinator::processListStateChanged,
                        &LiveMonitorCoordinator::processWindowDurationChanged}) {
        connect(&monitor, signal, this, &LiveMonitorView::refreshProcesses);
    }
    // Private mode changes what every section shows, so a change to its setting refreshes them
    // all.
    connect(settings.change(privateModeKey), &app::SettingChange::changed, this, &LiveMonitorView::refreshTexts);
    onInterfaceLanguageChange(this, [this] { refreshTexts(); });
    refreshTexts();
    resize(width, preferredHeight);
}

bool LiveMonitorView::isPrivateMode() const {
    return settings.boolean(privateModeKey).value_or(false);
}

int LiveMonitorView::contentHeight() const {
    // The height the column needs at its minimum, whatever size the scroll area has.
    return column->layout()->minimumSize().height();
}

void LiveMonitorView::resizeEvent(QResizeEvent*) {
    // Both cover the whole widget; the scroll area then sizes the column, since its widget is
    // resizable.
    material->setGeometry(rect());
    scroller->setGeometry(rect());
}

void LiveMonitorView::refreshTexts() {
    title->setText(qt(L10n::text("Live traffic")));
    refreshHeader();
    refreshRates();
    refreshGraph();
    refreshProcesses();
}

void LiveMonitorView::refreshHeader() {
    const bool satisfied = monitor.isOnline();
    const auto text = qt(L10n::text(satisfied ? "Online" : "Offline"));
    // Shows "Online" with an accent dot or "Offline" with a red one; the text is drawn at 65% ink
    // either way.
    onlineState->setContent(text, satisfied ? accent(palette()) : red(), primary(palette(), 0.65));
    // Fixing the width to the new size hint stops the stretch before it from squeezing or widening
    // the status as its text changes.
    onlineState->setFixedWidth(onlineState->sizeHint().width());
}

void LiveMonitorView::refreshRates() {
    const bool hidden = isPrivateMode();
    // In private mode the tiles get no value at all rather than a zero.
    incoming->setContent(qt(L10n::text("Incoming")),
                         hidden ? std::nullopt : std::optional<std::int64_t>(monitor.inboundPerSecond()));
    outgoing->setContent(qt(L10n::text("Outgoing")),
                         hidden ? std::nullopt : std::optional<std::int64_t>(monitor.outboundPerSecond()));
}

void LiveMonitorView::refreshGraph() {
    const bool hidden = isPrivateMode();
    trafficGraph->setHidesActivity(hidden);
    // Private mode gives the graph an empty window as well as the hiding flag, so no samples reach
    // it.
    trafficGraph->setWindow(LiveTrafficWindow{hidden ? std::vector<LiveTrafficSample>() : monitor.samples()});
}

void LiveMonitorView::refreshProcesses() {
    // An invalid dot colour is harmless here, since this line's dot diameter is 0.
    processTitle->setContent(qt(L10n::text("Top 5 processes by traffic")), QColor(),
                             primary(palette(), 0.78));
    L10n::Phrase windowPhrase;
    // With a 60-second window this reads "last 60s", with the number localized.
    windowPhrase.appendLiteral("last ").appendLocalizedArgument(monitor.processWindowDuration()).appendLiteral("s");
    processWindow->setText(qt(windowPhrase.text()));

    QString placeholderText;
    // Private mode takes precedence over the list state. Only a ready list outside private mode
    // leaves the text empty and lets rows show.
    if (isPrivateMode()) {
        placeholderText = qt(L10n::text("Activity hidden in Private Mode"));
    } else {
        // These three are shown as written, in English whatever the interface language.
        switch (monitor.processListState()) {
        case LiveProcessListState::listening:
            placeholderText = QStringLiteral("Listening for Halvern traffic…");
            break;
        case LiveProcessListState::empty:
            placeholderText = QStringLiteral("No Halvern traffic in last 60s");
            break;
        case LiveProcessListState::unavailable:
            placeholderText = QStringLiteral("Halvern traffic data unavailable");
            break;
        case LiveProcessListState::ready:
            break;
        }
    }
    placeholder->setText(placeholderText);
    placeholder->setVisible(!placeholderText.isEmpty());

    // An empty placeholder means rows are shown, and any placeholder means none, so private mode
    // and the non-ready states remove every row.
    const auto& summaries = placeholderText.isEmpty() ? monitor.processRows() : std::vector<LiveProcessSummary>();
    std::vector<std::string> ids;
    for (const auto& summary : summaries) {
        ids.push_back(summary.id());
    }
    // Rows are rebuilt only when the process IDs or their order change. IDs a, b becoming b, a
    // rebuilds both rows, while the same IDs with new figures update the existing rows in place.
    if (ids != rowIDs) {
        for (auto* row : rows) {
            // Deleting a widget also takes it out of its layout.
            delete row;
        }
        rows.clear();
        for (const auto& summary : summaries) {
            auto* row = new LiveProcessRow(summary, now, column);
            processList->addWidget(row);
            rows.push_back(row);
        }
        rowIDs = std::move(ids);
    } else {
        // Equal ID lists mean equal lengths, so `rows[i]` and `summaries[i]` pair up one to one.
        for (std::size_t i = 0; i < rows.size(); ++i) {
            rows[i]->setRow(summaries[i]);
        }
    }
}

} // namespace halvern
