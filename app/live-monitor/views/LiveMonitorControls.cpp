/*
 * Builds the live monitor's control block and keeps it in step with the coordinator. The
 * LiveDiagnostics functions turn coordinator state into texts and tints: a title per reference
 * URL, each reference pill's latency rating, the speed pill, and the two button titles.
 * LiveStatusLine draws an optional dot and text wrapped to at most two lines, the second elided,
 * and reports its height for a given width. LiveMonitorControls lays out the connection line with
 * its check button, a row of reference pills plus the speed pill, and the speed-test row. It
 * rebuilds the reference pills when the endpoints change and refreshes every text when the status,
 * the probes, the speed-test state or the language change.
 */
#include "app/live-monitor/views/LiveMonitorControls.h"

#include "app/live-monitor/model/LiveMonitorCoordinator.h"
#include "app/live-monitor/model/LiveMonitorEndpoints.h"
#include "app/live-monitor/model/LiveRateText.h"
#include "app/live-monitor/views/LiveDiagnosticPill.h"
#include "app/live-monitor/views/LiveMonitorStyle.h"
#include "app/live-monitor/views/LiveMonitorTextButton.h"
#include "app/localization/HalvernLocaleModifier.h"
#include "app/localization/L10n.h"
#include "app/platform/settings/Settings.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace halvern {
namespace {

using namespace LiveMonitorStyle;
using Kind = LiveConnectionStatus::Kind;
using SpeedKind = SpeedTestState::Kind;

} // namespace

namespace LiveDiagnostics {

// Three known hosts, compared in lower case, get fixed short titles. Any other URL is titled by
// its host, or by the whole address when it has no host.
std::string referenceTitle(const QUrl& url) {
    const auto host = url.host().toLower();
    if (host == QLatin1String("captive.apple.com")) {
        return "Apple";
    }
    if (host == QLatin1String("www.google.com")) {
        return "Google";
    }
    if (host == QLatin1String("ya.ru")) {
        return "Yandex";
    }
    return host.isEmpty() ? url.toString().toStdString() : host.toStdString();
}

LiveDiagnosticContent referencePill(const std::string& title, const std::string& host,
                                    const std::vector<ReferenceProbe>& probes, const LiveConnectionStatus& status) {
    // The probe is matched by the same host-or-address key that refresh() builds for each URL.
    const auto probe = std::find_if(probes.begin(), probes.end(), [&](const auto& p) { return p.host == host; });
    if (probe != probes.end()) {
        if (probe->passed && probe->latency) {
            const int latency = *probe->latency;
            // 350 ms or less is Fast, 351 to 999 ms is Slow, and 1000 ms or more is Very slow,
            // e.g. 350 gives green, 999 amber, 1000 red.
            const auto [tint, rating] = latency <= 350   ? std::pair{LiveStatusTint::green, "Fast"}
                                        : latency < 1000 ? std::pair{LiveStatusTint::amber, "Slow"}
                                                         : std::pair{LiveStatusTint::red, "Very slow"};
            return {tint, title + " · " + std::to_string(latency) + " ms · " + L10n::text(rating)};
        }
        // A probe that failed, or passed without a latency, shows as no response.
        return {LiveStatusTint::red, L10n::text("{0} · No response", {title})};
    }
    // With no probe yet, the pill reads as checking only while a connection check runs.
    if (status.kind == Kind::checking) {
        return {LiveStatusTint::accent, L10n::text("Checking {0}…", {title})};
    }
    return {LiveStatusTint::secondary, L10n::text("{0} · Not checked", {title})};
}

LiveDiagnosticContent speedPill(const SpeedTestState& state, const std::string& service) {
    switch (state.kind) {
    case SpeedKind::measuring:
        return {LiveStatusTint::accent, L10n::text("Speed Test · {0} · {1}%", {service, std::to_string(state.progress)})};
    case SpeedKind::result:
        return {LiveStatusTint::accent, L10n::text("Speed Test · ↓ {0} · ↑ {1}", {formatLiveRate(state.downloadPerSecond),
                                                                                   formatLiveRate(state.uploadPerSecond)})};
    case SpeedKind::idle:
        return {LiveStatusTint::secondary, L10n::text("Speed Test · Ready · up to 125 MB")};
    case SpeedKind::preparing:
        return {LiveStatusTint::accent, L10n::text("Speed Test · Checking {0}…", {service})};
    case SpeedKind::failed:
        return {LiveStatusTint::red, L10n::text("Speed Test · Server unavailable")};
    }
    // Reached only for a kind outside the listed cases; it gives empty content.
    return {};
}

std::string checkButtonTitle(const LiveConnectionStatus& status) {
    switch (status.kind) {
    case Kind::idle:
        return L10n::text("Check");
    case Kind::checking:
        return L10n::text("Checking");
    case Kind::online:
    case Kind::partial:
    case Kind::failed:
        return L10n::text("Recheck");
    }
    return {};
}

std::string speedTestButtonTitle(const SpeedTestState& state) {
    switch (state.kind) {
    case SpeedKind::measuring:
    case SpeedKind::preparing:
        // While a run is preparing or measuring, the same button stops it.
        return L10n::text("Stop");
    case SpeedKind::result:
    case SpeedKind::failed:
        return L10n::text("Run again");
    case SpeedKind::idle:
        return L10n::text("Speed Test");
    }
    return {};
}

} // namespace LiveDiagnostics

LiveStatusLine::LiveStatusLine(double dotDiameter, QFont font, QWidget* parent)
    : QWidget(parent), dotDiameter(dotDiameter) {
    setFont(font);
    // Height-for-width lets the layout give the line a second row when the text wraps.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void LiveStatusLine::setTrailing(bool trail) {
    trailing = trail;
    update();
}

void LiveStatusLine::setContent(QString text, QColor newDot, QColor newInk) {
    shownText = std::move(text);
    dot = std::move(newDot);
    ink = std::move(newInk);
    // The accessible name is the whole text, even when the drawn text is elided.
    setAccessibleName(shownText);
    // Both size hints depend on the text, so the layout is told of every change.
    updateGeometry();
    update();
}

namespace {

// The room the dot and its gap take.
int dotSpace(double diameter) {
    // A diameter of 6 takes 13; a diameter of 0 leaves no room at all.
    return diameter > 0 ? static_cast<int>(diameter) + 7 : 0;
}

} // namespace

QSize LiveStatusLine::sizeHint() const {
    const QFontMetrics metrics(font());
    return {dotSpace(dotDiameter) + metrics.horizontalAdvance(shownText) + 1, metrics.height()};
}

QSize LiveStatusLine::minimumSizeHint() const {
    // The text may shrink to 24 beside the dot before the layout must give way.
    return {dotSpace(dotDiameter) + 24, QFontMetrics(font()).height()};
}

// Lines are laid out at `width` with QTextLayout. The first is kept as laid out. At the second and
// last allowed line, all remaining text from that line's start is elided into one line and layout
// stops, so a text needing three lines shows its first line and then the rest ending in an
// ellipsis.
QStringList LiveStatusLine::lines(double width) const {
    constexpr int maximumLines = 2;
    const QFontMetricsF metrics(font());
    QStringList result;
    QTextLayout layout(shownText, font());
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (result.size() == maximumLines - 1) {
            result << metrics.elidedText(shownText.mid(line.textStart()).trimmed(), Qt::ElideRight, width);
            break;
        }
        result << shownText.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return result;
}

int LiveStatusLine::heightForWidth(int width) const {
    // The text's width excludes the dot space and is never below 0. At least one line is counted,
    // so empty text still takes a line's height.
    const auto count = std::max<qsizetype>(1, lines(std::max(0, width - dotSpace(dotDiameter))).size());
    return static_cast<int>(count) * QFontMetrics(font()).height();
}

void LiveStatusLine::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double left = dotSpace(dotDiameter);
    const auto shown = lines(std::max(0.0, width() - left));
    const double lineHeight = QFontMetricsF(font()).height();
    // The block of lines is centred vertically, but never starts above the top.
    const double top = std::max(0.0, (height() - lineHeight * static_cast<double>(shown.size())) / 2);
    if (dotDiameter > 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(dot);
        // The dot sits level with the middle of the first line.
        painter.drawEllipse(QPointF(dotDiameter / 2, top + lineHeight / 2), dotDiameter / 2, dotDiameter / 2);
    }
    painter.setPen(ink);
    // In trailing mode each line is aligned right on its own.
    const auto alignment = (trailing ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter;
    for (qsizetype index = 0; index < shown.size(); ++index) {
        painter.drawText(QRectF(left, top + lineHeight * static_cast<double>(index), width() - left, lineHeight),
                         alignment, shown[index]);
    }
}

LiveMonitorControls::LiveMonitorControls(LiveMonitorCoordinator& monitor, app::Settings& settings, QWidget* overlay,
                                         QWidget* parent)
    : QWidget(parent), monitor(monitor), settings(settings), overlay(overlay) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* connectionRow = new QHBoxLayout();
    connectionRow->setSpacing(7);
    // The connection line has a 6-pixel dot; the speed status below has none.
    connection = new LiveStatusLine(6, LiveMonitorStyle::font(11, QFont::Medium), this);
    connectionRow->addWidget(connection, 1);
    check = new LiveMonitorTextButton(this);
    connect(check, &QAbstractButton::clicked, this, [this] { this->monitor.checkConnection(); });
    connectionRow->addWidget(check, 0);
    column->addLayout(connectionRow);
    column->addSpacing(6);

    // The diagnostics block: the pills, then the speed-test row.
    pillRow = new QHBoxLayout();
    pillRow->setSpacing(8);
    // The speed pill is added first, so rebuildPills can insert the reference pills before it at
    // positions counted from 0.
    speedPill = new LiveDiagnosticPill(LiveDiagnosticPill::TooltipAlignment::trailing, overlay, this);
    pillRow->addWidget(speedPill);
    pillRow->addStretch(1);
    column->addLayout(pillRow);
    column->addSpacing(8);

    speedRow = new QWidget(this);
    auto* speedColumn = new QVBoxLayout(speedRow);
    speedColumn->setContentsMargins(0, 0, 0, 0);
    speedColumn->setSpacing(3);
    auto* speedLine = new QHBoxLayout();
    speedLine->setSpacing(8);
    speedStatus = new LiveStatusLine(0, LiveMonitorStyle::font(9, QFont::Normal), speedRow);
    speedStatus->setTrailing(true);
    speedLine->addWidget(speedStatus, 1, Qt::AlignVCenter);
    speedButton = new LiveMonitorTextButton(speedRow);
    // One button serves both actions: it cancels a running test, otherwise it starts one.
    connect(speedButton, &QAbstractButton::clicked, this, [this] {
        if (this->monitor.speedTestState().isRunning()) {
            this->monitor.cancelSpeedTest();
        } else {
            this->monitor.startSpeedTest();
        }
    });
    speedLine->addWidget(speedButton, 0);
    speedColumn->addLayout(speedLine);
    speedResult = plainLabel(speedRow, LiveMonitorStyle::font(10, QFont::Medium, true));
    speedResult->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    speedColumn->addWidget(speedResult);
    column->addWidget(speedRow);

    for (auto signal : {&LiveMonitorCoordinator::connectionStatusChanged, &LiveMonitorCoordinator::referenceProbesChanged,
                        &LiveMonitorCoordinator::speedTestStateChanged}) {
        connect(&monitor, signal, this, &LiveMonitorControls::refresh);
    }
    // New endpoints change the number of reference pills, so they are rebuilt rather than only
    // refreshed.
    connect(&monitor, &LiveMonitorCoordinator::endpointsChanged, this, &LiveMonitorControls::rebuildPills);
    onInterfaceLanguageChange(this, [this] { refresh(); });
    // Builds the first reference pills, which also fills every text through refresh().
    rebuildPills();
}

void LiveMonitorControls::rebuildPills() {
    // Each pill's destructor also deletes its tooltip, even one that lives in the overlay.
    for (auto* pill : references) {
        delete pill;
    }
    references.clear();
    // `references` and `referenceURLs` keep the same length and order, which refresh() relies on
    // when it indexes both with one counter.
    referenceURLs = LiveMonitorEndpoints::referenceURLs(settings);
    int position = 0;
    for (std::size_t i = 0; i < referenceURLs.size(); ++i) {
        auto* pill = new LiveDiagnosticPill(LiveDiagnosticPill::TooltipAlignment::leading, overlay, this);
        // Counting up from 0 keeps the pills in URL order, ahead of the speed pill and the
        // stretch.
        pillRow->insertWidget(position++, pill);
        references.push_back(pill);
    }
    refresh();
}

void LiveMonitorControls::refresh() {
    const auto& palette = this->palette();
    const auto& status = monitor.connectionStatus();
    const auto& speed = monitor.speedTestState();
    const bool checkAvailable = !referenceURLs.empty();
    const bool speedAvailable = monitor.speedTestAvailable();

    connection->setContent(qt(status.title()), tint(status.tint(), palette), primary(palette, 0.78));
    check->setText(qt(LiveDiagnostics::checkButtonTitle(status)));
    // No new check can start while one runs or while a speed test is running.
    check->setEnabled(status.kind != Kind::checking && !speed.isRunning());
    // With no reference URLs there is nothing to check, so the button is hidden.
    check->setVisible(checkAvailable);
    check->updateGeometry();

    for (std::size_t i = 0; i < references.size(); ++i) {
        const auto title = LiveDiagnostics::referenceTitle(referenceURLs[i]);
        // The probe names its endpoint by host, or by the whole address when it has none.
        const auto host = referenceURLs[i].host().isEmpty() ? referenceURLs[i].toString().toStdString()
                                                             : referenceURLs[i].host().toStdString();
        const auto content = LiveDiagnostics::referencePill(title, host, monitor.referenceProbes(), status);
        references[i]->setContent(qt(title), tint(content.tint, palette), qt(content.detail));
    }

    const auto service = monitor.speedTestServiceName().toStdString();
    const auto pill = LiveDiagnostics::speedPill(speed, service);
    // The pill's title is the fixed word; the state and service appear in its detail and tooltip.
    speedPill->setContent(qt(L10n::text("Speed")), tint(pill.tint, palette), qt(pill.detail));
    // Without a configured service, the speed pill and the whole speed row are hidden.
    speedPill->setVisible(speedAvailable);
    speedRow->setVisible(speedAvailable);

    // No dot colour is given because this line was built with a diameter of 0; the ink follows the
    // state.
    speedStatus->setContent(monitor.speedTestStatusText(), QColor(),
                            speed.kind == SpeedKind::preparing ? accent(palette)
                            : speed.kind == SpeedKind::failed  ? red()
                                                               : secondary(palette));
    speedButton->setText(qt(LiveDiagnostics::speedTestButtonTitle(speed)));
    speedButton->setAccessibleDescription(qt(L10n::text(
        "Measures download and upload speed through {0} after a one-byte route check.", {service})));
    speedButton->updateGeometry();
    const auto result = monitor.speedTestResultText();
    speedResult->setText(result);
    // The result label takes no room while there is no result text.
    speedResult->setVisible(!result.isEmpty());
    setLabelColour(*speedResult, primary(palette, 0.82));
}

} // namespace halvern
