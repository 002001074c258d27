/*
 * Builds the menu panel's root widget and keeps it in step with the firewall coordinator and the
 * stored display settings. The constructor sets up a stacked layout. Its list page holds a block
 * above the rows (header, optional automation status, usage error, hidden-count line, setup card)
 * and the application list with its model and delegate. A details page is pushed onto the same
 * stack when one is opened. Every coordinator signal, display-setting change and language change
 * goes to scheduleRefresh, which merges a burst of them into one refresh on the next turn of the
 * event loop. refresh feeds the model, repaints the rows, rebuilds the block above them only while
 * the list is not holding its rows, and keeps an open details page on the latest copy of its
 * application.
 */
#include "app/shell/panel-content/ContentView.h"

#include "app/shell/panel-content/ApplicationListAccessibility.h"

#include "app/coordination/coordinator/FirewallCoordinator.h"
#include "app/coordination/filter-service/NetworkFilterService.h"
#include "app/localization/HalvernLocaleModifier.h"
#include "app/localization/L10n.h"
#include "app/platform/settings/Settings.h"
#include "app/shell/panel-content/ApplicationListModel.h"
#include "app/shell/panel-content/ApplicationRowDelegate.h"
#include "app/shell/panel-content/NetworkControlSetupCard.h"
#include "app/shell/panel-content/PanelHeader.h"
#include "app/shell/panel-content/SetupCardState.h"
#include "app/shell/panel-material/CompactVerticalScroller.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

namespace halvern {
namespace {

// Returns a copy of `base` sized in pixels, so the caller's font is left unchanged.
QFont pixelFont(const QFont& base, int pixels) {
    QFont font = base;
    font.setPixelSize(pixels);
    return font;
}

// Wraps `content` with margins.
QWidget* padded(QWidget* content, int left, int top, int right, int bottom, QWidget* parent) {
    // `content` is reparented into the new slot and is deleted with it. Callers add the returned
    // slot to their layout, not `content`.
    auto* slot = new QWidget(parent);
    auto* layout = new QVBoxLayout(slot);
    layout->setContentsMargins(left, top, right, bottom);
    content->setParent(slot);
    layout->addWidget(content);
    return slot;
}

} // namespace

ContentView::ContentView(FirewallCoordinator& firewall, app::Settings& settings, PanelContentActions actions,
                         QWidget* parent)
    : QWidget(parent), firewall(firewall), settings(settings), actions(std::move(actions)) {
    setMinimumWidth(width);
    // Together with the viewport and list not filling their own backgrounds, this lets whatever
    // lies behind the panel show through.
    setAttribute(Qt::WA_TranslucentBackground);
    pages = new QStackedLayout(this);
    listPage = new QWidget(this);
    auto* column = new QVBoxLayout(listPage);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Everything above the rows, in one block: while the rows are held it keeps its height, so that a line
    // coming or going there never moves a row under the pointer.
    aboveRows = new QWidget(listPage);
    auto* above = new QVBoxLayout(aboveRows);
    above->setContentsMargins(0, 0, 0, 0);
    above->setSpacing(0);
    // Created without a parent; padded gives it one. The same holds for the setup card below.
    headerView = new PanelHeader(firewall,
                                 {this->actions.toggleLiveMonitor, this->actions.openSettings, this->actions.quit});
    above->addWidget(padded(headerView, 16, 5, 16, 12, aboveRows));
    // Both the factory and the widget it returns may be missing; either way the status row is left
    // out.
    if (this->actions.makeAutomationStatus) {
        if (auto* status = this->actions.makeAutomationStatus()) {
            status->setParent(aboveRows);
            above->addWidget(status);
        }
    }
    usageError = new QLabel(aboveRows);
    // Plain text, so error and count texts coming from L10n are shown as they are and never read
    // as markup.
    usageError->setTextFormat(Qt::PlainText);
    usageError->setWordWrap(true);
    usageError->setFont(pixelFont(font(), 11));
    usageError->setForegroundRole(QPalette::PlaceholderText);
    usageError->setContentsMargins(16, 0, 16, 8);
    above->addWidget(usageError);

    hiddenRow = new QWidget(aboveRows);
    auto* hiddenLine = new QHBoxLayout(hiddenRow);
    hiddenLine->setContentsMargins(16, 0, 16, 6);
    hiddenCount = new QLabel(hiddenRow);
    hiddenCount->setTextFormat(Qt::PlainText);
    hiddenCount->setFont(pixelFont(font(), 10));
    hiddenCount->setForegroundRole(QPalette::PlaceholderText);
    hiddenLine->addWidget(hiddenCount);
    hiddenLine->addStretch(1);
    showHidden = new QPushButton(hiddenRow);
    showHidden->setFlat(true);
    showHidden->setFont(pixelFont(font(), 10));
    // Clearing the setting makes the settings connection below schedule a refresh. That refresh
    // hides this row, because it only shows while hiding is on.
    connect(showHidden, &QPushButton::clicked, this,
            [this] { this->settings.set(ApplicationDisplayOptions::hideUninstalledKey, false); });
    hiddenLine->addWidget(showHidden);
    above->addWidget(hiddenRow);

    card = new NetworkControlSetupCard();
    card->onPrimaryAction = [this] { performSetupAction(); };
    card->onNotNow = [this] { dismissSetupPrompt(); };
    cardSlot = padded(card, 16, 0, 16, 8, aboveRows);
    above->addWidget(cardSlot);
    column->addWidget(aboveRows);

    model = new ApplicationListModel(this);
    model->sourceRows = this->actions.sourceRows;
    delegate = new ApplicationRowDelegate(this);
    // The switch only reports to the coordinator. The row changes its look once the coordinator
    // signals and a refresh runs.
    delegate->onSetAccess = [this](const MonitoredApplication& row, bool allowed) {
        this->firewall.setAccess(row, allowed);
    };
    delegate->onOpenDetails = [this](const MonitoredApplication& row) { setInspectedApplication(row); };
    installApplicationListAccessibility();
    list = new ApplicationRowsView(listPage);
    list->setModel(model);
    list->setItemDelegate(delegate);
    list->setFrameShape(QFrame::NoFrame);
    // No selection, no editing and no focus: every click on a row is handled by the delegate's
    // editorEvent.
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setFocusPolicy(Qt::NoFocus);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Mouse tracking and hover events let the viewport follow the pointer, so the delegate can
    // draw the chevron under it.
    list->setMouseTracking(true);
    list->viewport()->setAttribute(Qt::WA_Hover);
    list->viewport()->setAutoFillBackground(false);
    list->setAutoFillBackground(false);
    list->setStyleSheet(QStringLiteral("QListView { padding: 4px 0; }"));
    CompactVerticalScroller::install(*list);
    // Rows keep their places while the user points at them: their order, and the height of what is above
    // them; the new order and the lines that came or went meanwhile show when the pointer leaves.
    connect(list, &ApplicationRowsView::holdsRowsChanged, this, [this](bool holds) {
        // While the rows are held, the model keeps its order and the block above is pinned at its
        // current height. Lines that come or go there wait instead of shifting the rows. On
        // release, the height limits are lifted and a refresh applies whatever was held back. For
        // example, a usage error that arrived meanwhile appears only then.
        model->setOrderHeld(holds);
        if (holds) {
            aboveRows->setFixedHeight(aboveRows->height());
        } else {
            aboveRows->setMinimumHeight(0);
            aboveRows->setMaximumHeight(QWIDGETSIZE_MAX);
            scheduleRefresh();
        }
    });
    column->addWidget(list, 1);
    pages->addWidget(listPage);

    const auto changes = {&FirewallCoordinator::applicationsChanged,
                          &FirewallCoordinator::trafficByApplicationChanged,
                          &FirewallCoordinator::trafficHeaderModeChanged,
                          &FirewallCoordinator::trafficUsageErrorChanged,
                          &FirewallCoordinator::trafficTotalsChanged,
                          &FirewallCoordinator::isTrafficUsageLoadingChanged,
                          &FirewallCoordinator::periodChanged,
                          &FirewallCoordinator::isNetworkControlSetupStartedChanged,
                          &FirewallCoordinator::isNetworkControlSetupPromptDismissedChanged,
                          &FirewallCoordinator::isStartingTrafficControlChanged,
                          &FirewallCoordinator::filterServiceStateChanged,
                          &FirewallCoordinator::filterEnforcementChanged};
    // Each coordinator change only schedules a refresh, so several signals in one turn of the loop
    // give a single refresh.
    for (const auto signal : changes) {
        connect(&firewall, signal, this, &ContentView::scheduleRefresh);
    }
    connect(&firewall, &FirewallCoordinator::filterEnabledChanged, this, &ContentView::scheduleRefresh);
    // The four stored display options; a change to any of them refreshes the list.
    for (const char* key : {ApplicationDisplayOptions::sortOrderKey, ApplicationDisplayOptions::listViewKey,
                            ApplicationDisplayOptions::privateModeKey, ApplicationDisplayOptions::hideUninstalledKey}) {
        connect(settings.change(key), &app::SettingChange::changed, this, &ContentView::scheduleRefresh);
    }
    // All visible texts are fetched from L10n during refresh, so a new language only needs a
    // refresh.
    onInterfaceLanguageChange(this, [this] { scheduleRefresh(); });
    // Runs at once, not scheduled, so the panel has content before it is first shown.
    refresh();
}

ContentView::~ContentView() = default;

ApplicationDisplayOptions ContentView::displayOptions() const {
    return ApplicationDisplayOptions::read(settings);
}

std::vector<QMenu*> ContentView::menus() const {
    return {headerView->periodMenu(), headerView->actionsMenu()};
}

void ContentView::scheduleRefresh() {
    // A refresh is already queued for this turn of the loop; it will read the newest state anyway.
    if (refreshScheduled) {
        return;
    }
    refreshScheduled = true;
    // The timer is bound to `this` as its context, so it does not fire after the view is
    // destroyed.
    QTimer::singleShot(0, this, [this] {
        refreshScheduled = false;
        refresh();
    });
}

void ContentView::refresh() {
    const auto options = displayOptions();
    // While the rows are held, the lines above them stay as they are (see aboveRows).
    const bool held = list->holdsRows();
    headerView->refresh(options.isPrivateMode, held);

    // A snapshot of the coordinator's current state and the display options; the model works out
    // the rows from it.
    model->update({firewall.applications(), firewall.trafficByApplication(), firewall.trafficHeaderMode(),
                   options, firewall.filterEnabled(), firewall.areDecisionsInForce(),
                   L10n::currentLanguage()});
    // The delegate reads the hover state afresh; a repaint shows the new figures.
    list->viewport()->update();
    if (!held) {
        refreshAboveRows(options);
    }
    if (inspected) {
        // The inspector keeps showing the current row while it exists, else the copy it was opened with.
        for (const auto& row : firewall.applications()) {
            if (row.id == inspected->id) {
                inspected = row;
                break;
            }
        }
        // Updated only when a details page is showing and the callback exists. A page that failed
        // to build has already cleared `inspected`.
        if (inspector != nullptr && actions.updateInspector) {
            actions.updateInspector(inspector, *inspected, options.isPrivateMode);
        }
    }
}

void ContentView::refreshAboveRows(const ApplicationDisplayOptions& options) {
    // While the helper refuses this app, the header says so and why: a failed query adds nothing to that.
    const bool refused = firewall.filterEnforcement().refusal.has_value();
    const auto& error = firewall.trafficUsageError();
    // Hidden while a refusal is in force, but the text is still set whenever an error exists.
    usageError->setVisible(error.has_value() && !refused);
    if (error) {
        usageError->setText(QString::fromStdString(L10n::text(*error)));
        usageError->setAccessibleName(usageError->text());
    }

    const int hidden = model->hiddenUninstalledCount();
    hiddenRow->setVisible(options.hideUninstalledApplications && hidden > 0);
    // The count goes into the translated text's {0}; for example, 3 hidden applications put "3"
    // there. The texts are set on every refresh so they follow the language.
    hiddenCount->setText(QString::fromStdString(L10n::text("Скрыто неустановленных: {0}", {std::to_string(hidden)})));
    hiddenRow->setToolTip(QString::fromStdString(L10n::text("Общий объём включает трафик скрытых приложений")));
    showHidden->setText(QString::fromStdString(L10n::text("Показать")));

    const auto cardState =
        SetupCardState::of(firewall.isNetworkControlSetupStarted(), firewall.isNetworkControlSetupPromptDismissed(),
                           firewall.networkFilterService().state().kind(), actions.helperRequiresApproval,
                           actions.partsAwaitingApproval);
    // Nothing the card offers mends a refusal (the header tells what does).
    cardSlot->setVisible(cardState.shows && !refused);
    if (cardState.shows && !refused) {
        const auto& filterState = firewall.networkFilterService().state();
        // A failure reason is shown only after the user has started setup and the filter service
        // has failed. Otherwise it is empty and the card shows none.
        const auto failure = firewall.isNetworkControlSetupStarted() &&
                                     filterState.kind() == NetworkFilterService::State::Kind::failed
                                 ? QString::fromStdString(filterState.reason())
                                 : QString();
        card->present(QString::fromStdString(firewall.networkControlSetupActionTitle()), cardState, failure);
    }
}

void ContentView::performSetupAction() {
    // When setupAction picks the approval page, setup is not started, even if the page callback is
    // unset.
    if (setupAction(firewall.networkFilterService().state().kind(), actions.helperRequiresApproval) ==
        SetupAction::openApprovalPage) {
        if (actions.openApprovalPage) {
            actions.openApprovalPage();
        }
        return;
    }
    firewall.startNetworkControlSetup();
}

// Sets the coordinator's flag and also stores it. The direct refresh hides the card without
// waiting for the coordinator's signal.
void ContentView::dismissSetupPrompt() {
    firewall.setNetworkControlSetupPromptDismissed(true);
    settings.set(FirewallCoordinator::setupPromptDismissedKey, true);
    refresh();
}

void ContentView::setInspectedApplication(std::optional<MonitoredApplication> application) {
    if (!application) {
        inspected.reset();
        pages->setCurrentWidget(listPage);
        if (inspector != nullptr) {
            // The details page and its model end when the list returns.
            inspector->deleteLater();
            inspector = nullptr;
        }
        return;
    }
    if (!actions.makeInspector) {
        // No details page in this build: the list stays.
        return;
    }
    // `inspected` is set only once a page can be built, so with no factory nothing changes.
    inspected = std::move(application);
    showInspector();
}

void ContentView::showInspector() {
    if (inspector != nullptr) {
        // Opening another application replaces the current page. The old page goes away at the
        // next turn of the loop.
        inspector->deleteLater();
    }
    inspector = actions.makeInspector(*inspected, [this] { setInspectedApplication(std::nullopt); });
    if (inspector == nullptr) {
        // The factory gave no page, so the inspected row is cleared and refresh stops trying to
        // update it.
        inspected.reset();
        return;
    }
    pages->addWidget(inspector);
    pages->setCurrentWidget(inspector);
}

} // namespace halvern
