/*
 * Builds the top of the list page as two layers in one grid cell: a control row with the filter
 * switch at the left and the live-monitor and actions buttons at the right, and over it a centred
 * column with the traffic figure, its direction arrow, the session line and the period button; a
 * warning label fills the row below. The widgets show only what refresh writes from the
 * FirewallCoordinator, so a change in the coordinator or the palette appears only after the next
 * refresh. Clicks go either to the coordinator (switch, figure mode, period) or to the Actions
 * callbacks, each tested for emptiness first. The period menu is rebuilt at each opening, while
 * the actions menu is built once.
 */
#include "app/shell/panel-content/PanelHeader.h"

#include "app/coordination/coordinator/FirewallCoordinator.h"
#include "app/localization/L10n.h"
#include "app/shell/icons/SymbolImages.h"
#include "app/shell/panel-content/FilterToggle.h"
#include "app/shell/panel-content/NotAppliedColor.h"
#include "app/shell/panel-content/PanelRows.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

namespace halvern {
namespace {

QString phrase(std::string_view wording) {
    return QString::fromStdString(L10n::text(wording));
}

QFont pixelFont(const QFont& base, int pixels, QFont::Weight weight = QFont::Normal) {
    QFont font = base;
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// The actions menu's button: three dots in a circle, in the secondary colour.
QIcon ellipsisCircle(const QColor& colour) {
    // Drawn at twice the size with a device pixel ratio of 2, so the icon stays sharp on
    // high-density screens while painting uses the logical 22 by 22 space.
    const qreal scale = 2;
    QPixmap pixmap(QSize(22, 22) * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 1.4));
    painter.drawEllipse(QRectF(2, 2, 18, 18));
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    // Three dots 4.5 apart, centred on the circle's middle at 11.
    for (const double x : {6.5, 11.0, 15.5}) {
        painter.drawEllipse(QPointF(x, 11), 1.4, 1.4);
    }
    return QIcon(pixmap);
}

// The live monitor's button: a pulse line.
QIcon pulseLine(const QColor& colour) {
    const qreal scale = 2;
    QPixmap pixmap(QSize(18, 18) * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // A flat baseline at y 10 with one spike up to 4 and one down to 15, across the 18-pixel
    // width.
    const QPointF points[] = {{1, 10}, {5, 10}, {7.5, 4}, {10.5, 15}, {13, 8}, {14.5, 10}, {17, 10}};
    painter.drawPolyline(points, 7);
    return QIcon(pixmap);
}

// Download and upload have fixed blue and orange; total falls through to the text colour at 85
// percent opacity, so it follows the theme.
QColor figureColour(TrafficHeaderMode mode, const QPalette& palette) {
    switch (mode) {
    case TrafficHeaderMode::download:
        return QColor(10, 132, 255);
    case TrafficHeaderMode::upload:
        return QColor(255, 149, 0);
    case TrafficHeaderMode::total:
        break;
    }
    auto colour = palette.color(QPalette::WindowText);
    colour.setAlphaF(0.85F);
    return colour;
}

// Formats a style sheet colour rule from red, green and blue (0 to 255) and the alpha given by
// alphaF.
QString colourStyle(const QColor& colour) {
    return QStringLiteral("color: rgba(%1,%2,%3,%4);")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alphaF());
}

} // namespace

PanelHeader::PanelHeader(FirewallCoordinator& firewall, Actions actions, QWidget* parent)
    : QWidget(parent), firewall(firewall), actions(std::move(actions)) {
    // The control row and the centred column share cell 0,0, so the column lies over the row,
    // centred between the switch and the buttons, not beside them.
    auto* layers = new QGridLayout(this);
    layers->setContentsMargins(0, 0, 0, 0);

    // The control row: switch at the leading edge, the two buttons at the trailing edge.
    auto* controls = new QWidget(this);
    auto* row = new QHBoxLayout(controls);
    row->setContentsMargins(0, 0, 0, 0);
    toggle = new FilterToggle(controls);
    toggle->setFixedWidth(44);
    connect(toggle, &QAbstractButton::clicked, this, [this] {
        // Writes the opposite of the coordinator's current state, then reads it back: the switch
        // shows what the coordinator holds after the write, not what was clicked, with
        // areDecisionsInForce as its second flag.
        this->firewall.setTrafficControl(!this->firewall.filterEnabled());
        toggle->setOn(this->firewall.filterEnabled(), this->firewall.areDecisionsInForce());
    });
    row->addWidget(toggle, 0, Qt::AlignTop);
    row->addStretch(1);
    liveMonitor = new QToolButton(controls);
    liveMonitor->setAutoRaise(true);
    liveMonitor->setIconSize(QSize(18, 18));
    liveMonitor->setFixedSize(28, 28);
    connect(liveMonitor, &QToolButton::clicked, this, [this] {
        if (this->actions.toggleLiveMonitor) {
            this->actions.toggleLiveMonitor();
        }
    });
    row->addWidget(liveMonitor, 0, Qt::AlignTop);
    more = new QToolButton(controls);
    more->setAutoRaise(true);
    more->setIconSize(QSize(22, 22));
    more->setFixedSize(28, 28);
    more->setPopupMode(QToolButton::InstantPopup);
    // Hides the drop-down arrow that InstantPopup mode would draw, leaving only the icon.
    more->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    actions_ = new QMenu(more);
    more->setMenu(actions_);
    row->addWidget(more, 0, Qt::AlignTop);
    layers->addWidget(controls, 0, 0, Qt::AlignTop);

    // The centred column over it.
    auto* column = new QWidget(this);
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(3);
    auto* totalRow = new QWidget(column);
    auto* totalLine = new QHBoxLayout(totalRow);
    totalLine->setContentsMargins(0, 0, 0, 0);
    totalLine->setSpacing(0);
    total = new QToolButton(totalRow);
    total->setAutoRaise(true);
    total->setFont(pixelFont(font(), 18, QFont::DemiBold));
    total->setFixedHeight(22);
    total->setCursor(Qt::PointingHandCursor);
    total->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; }"));
    // The click only writes the mode to the coordinator; the figure, colour and arrow change when
    // refresh next runs.
    connect(total, &QToolButton::clicked, this, &PanelHeader::cycleTrafficHeaderMode);
    arrow = new QLabel(totalRow);
    arrow->setFont(pixelFont(font(), 18, QFont::DemiBold));
    // Mouse events pass through the arrow label to whatever lies beneath it.
    arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
    totalLine->addStretch(1);
    totalLine->addWidget(total);
    totalLine->addWidget(arrow);
    totalLine->addStretch(1);
    // A fixed 176 by 22 box keeps the row the same size as the figure and arrow change, and the
    // two stretches centre them inside it.
    totalRow->setFixedSize(176, 22);
    stack->addWidget(totalRow, 0, Qt::AlignHCenter);
    session = new QLabel(column);
    session->setFont(pixelFont(font(), 10));
    session->setForegroundRole(QPalette::PlaceholderText);
    session->setAlignment(Qt::AlignHCenter);
    stack->addWidget(session, 0, Qt::AlignHCenter);
    period = new QToolButton(column);
    period->setAutoRaise(true);
    period->setPopupMode(QToolButton::InstantPopup);
    period->setFont(pixelFont(font(), 14));
    period->setStyleSheet(QStringLiteral("QToolButton { padding: 3px 7px; } QToolButton::menu-indicator { image: none; width: 0; }"));
    periods = new QMenu(period);
    period->setMenu(periods);
    // Filled on aboutToShow, so the session item matches whether a session is active at the moment
    // the menu opens.
    connect(periods, &QMenu::aboutToShow, this, &PanelHeader::fillPeriodMenu);
    stack->addWidget(period, 0, Qt::AlignHCenter);
    layers->addWidget(column, 0, 0, Qt::AlignHCenter | Qt::AlignTop);

    // What does not enforce the user's decisions now, under the whole header.
    warning = new QLabel(this);
    warning->setObjectName(QStringLiteral("enforcementWarning"));
    warning->setTextFormat(Qt::PlainText);
    warning->setWordWrap(true);
    warning->setAlignment(Qt::AlignHCenter);
    warning->setFont(pixelFont(font(), 11, QFont::Medium));
    layers->addWidget(warning, 1, 0);

    // Built once: a menu rebuilt while it is open would lose the item being chosen.
    auto* settings = actions_->addAction(QString());
    settings->setObjectName(QStringLiteral("openSettings"));
    connect(settings, &QAction::triggered, this, [this] {
        if (this->actions.openSettings) {
            this->actions.openSettings();
        }
    });
    actions_->addSeparator();
    auto* quit = actions_->addAction(QString());
    quit->setObjectName(QStringLiteral("quit"));
    connect(quit, &QAction::triggered, this, [this] {
        if (this->actions.quit) {
            this->actions.quit();
        }
    });
    // The menu's shortcuts work in the whole panel, whether or not the menu was ever opened.
    for (const auto& [action, keys] : {std::pair{settings, QKeySequence(Qt::CTRL | Qt::Key_Comma)},
                                       std::pair{quit, QKeySequence(Qt::CTRL | Qt::Key_Q)}}) {
        action->setShortcut(keys);
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        // The shortcut calls QAction::trigger, so it runs the same triggered handler as choosing
        // the menu item.
        connect(shortcut, &QShortcut::activated, action, &QAction::trigger);
    }
    settingsAction = settings;
    quitAction = quit;

    // Ctrl-Shift-T cycles the figure mode like a click on the figure; on macOS Qt maps Ctrl to
    // Command.
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T), this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, &PanelHeader::cycleTrafficHeaderMode);
    // Runs last because refresh writes the two action titles, which needs settingsAction and
    // quitAction already set; private mode starts off and no lines are held.
    refresh(false);
}

void PanelHeader::cycleTrafficHeaderMode() {
    // Cycles total, download, upload and back to total. Only the coordinator is written; nothing
    // here redraws the figure.
    switch (firewall.trafficHeaderMode()) {
    case TrafficHeaderMode::total:
        firewall.setTrafficHeaderMode(TrafficHeaderMode::download);
        break;
    case TrafficHeaderMode::download:
        firewall.setTrafficHeaderMode(TrafficHeaderMode::upload);
        break;
    case TrafficHeaderMode::upload:
        firewall.setTrafficHeaderMode(TrafficHeaderMode::total);
        break;
    }
}

// The masked, dash or formatted figure that the last refresh put on the button.
QString PanelHeader::figureText() const {
    return total->text();
}

void PanelHeader::fillPeriodMenu() {
    // Cleared first because this runs at every opening; clear deletes the menu's own actions, and
    // their connections go with them.
    periods->clear();
    const auto add = [this](TrafficPeriod choice) {
        auto* action = periods->addAction(QString::fromStdString(title(choice)));
        action->setCheckable(true);
        // The current period gets the check mark; choice is captured by value, so each item writes
        // its own period.
        action->setChecked(choice == firewall.period());
        connect(action, &QAction::triggered, this, [this, choice] {
            // Writing the period selects it: the coordinator compares it with the one before.
            firewall.setPeriod(choice);
        });
    };
    // The session item comes first, set apart by a separator, and only while a traffic session is
    // active.
    if (firewall.isTrafficSessionActive()) {
        add(TrafficPeriod::session);
        periods->addSeparator();
    }
    for (const auto choice : {TrafficPeriod::today, TrafficPeriod::week, TrafficPeriod::month, TrafficPeriod::year}) {
        add(choice);
    }
    // Calendar periods above, rolling windows of the last hours below the separator.
    periods->addSeparator();
    for (const auto choice : {TrafficPeriod::lastHour, TrafficPeriod::last3Hours, TrafficPeriod::last6Hours,
                              TrafficPeriod::last12Hours}) {
        add(choice);
    }
}

// Every text, icon and title outside the held lines is rewritten on each call, so a change of
// language or palette also shows at the next refresh.
void PanelHeader::refresh(bool privateMode, bool linesHeld) {
    isPrivateMode = privateMode;
    const auto mode = firewall.trafficHeaderMode();
    // Example: in private mode the figure is the mask whether or not usage is loading; while
    // loading otherwise it is a dash; else it is the byte count of the mode.
    const auto figure =
        QString::fromStdString(trafficTotalText(firewall.trafficTotals(), mode, firewall.isTrafficUsageLoading(), privateMode));
    const auto colour = colourStyle(figureColour(mode, palette()));
    total->setText(figure);
    // The colour goes into the button's whole style sheet because setting a new sheet replaces the
    // old one, which would drop the border and padding rules set in the constructor.
    total->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; %1 }").arg(colour));
    const auto modeTitle = QString::fromStdString(title(mode));
    total->setToolTip(modeTitle);
    total->setAccessibleName(modeTitle);
    // Read aloud as the figure, a comma and the period's title; in private mode a fixed phrase
    // replaces both, so the hidden count is never read.
    total->setAccessibleDescription(
        privateMode ? phrase("Скрыто")
                    : QString::fromStdString(L10n::Phrase()
                                                 .appendLocalizedArgument(figure.toStdString())
                                                 .appendLiteral(", ")
                                                 .appendLocalizedArgument(title(firewall.period()))
                                                 .text()));
    // An arrow only for the one-direction modes, drawn in the figure's colour; total shows none.
    arrow->setText(mode == TrafficHeaderMode::download ? phrase(" ↓") : mode == TrafficHeaderMode::upload ? phrase(" ↑") : QString());
    arrow->setStyleSheet(colour);

    // Held lines keep their last text and visibility, so the header keeps its height through this
    // call.
    if (!linesHeld) {
        session->setText(QString::fromStdString(firewall.trafficHeaderTitle()));
        session->setVisible(firewall.filterEnabled());
    }

    period->setText(QString::fromStdString(title(firewall.period())) + QStringLiteral(" ⌄"));
    period->setAccessibleName(phrase("Период отчёта"));

    // On while nothing enforces it: the user's choice stays, shown as not applied.
    toggle->setOn(firewall.filterEnabled(), firewall.areDecisionsInForce());
    // The switch is disabled while traffic control is starting, so a second click cannot be sent
    // until the start settles.
    toggle->setEnabled(!firewall.isStartingTrafficControl());
    toggle->setAccessibleName(phrase("Фильтр трафика"));
    toggle->setToolTip(phrase("Фильтр трафика"));

    // Icons are redrawn from the current palette each time, so they follow a theme change.
    liveMonitor->setIcon(pulseLine(secondaryColor(palette())));
    liveMonitor->setToolTip(phrase("Open live traffic monitor"));
    more->setIcon(ellipsisCircle(secondaryColor(palette())));
    more->setAccessibleName(phrase("Дополнительные действия"));
    more->setToolTip(phrase("Дополнительные действия"));
    settingsAction->setText(phrase("Settings…"));
    quitAction->setText(phrase("Quit Halvern"));

    // With held lines the warning also stays as it is; everything above has already been updated.
    if (linesHeld) {
        return;
    }
    const auto shown = firewall.enforcementWarning();
    // An empty optional hides the label and leaves its old text in place; a value shows it in the
    // not-applied colour.
    warning->setVisible(shown.has_value());
    if (shown) {
        warning->setText(QString::fromStdString(*shown));
        warning->setAccessibleName(warning->text());
        warning->setStyleSheet(QStringLiteral("color: %1;").arg(notAppliedColor().name()));
    }
}

} // namespace halvern
