/*
 * Builds and keeps current the details page of one monitored application: a fixed header with the
 * back button, icon, names, period total and period menu, above a scroll area whose body is thrown
 * away and made anew from the model's state. The constructor builds the header once. It connects
 * the model's loading, details and history signals and language changes to scheduleRebuild, then
 * rebuilds and starts the refresh cycle. scheduleRebuild merges any number of changes made in one
 * event-loop turn into a single queued rebuild, which refreshes the header texts, swaps in a new
 * body and restores the scroll position. A new sample time only updates the footer label in place.
 * Open disclosure groups are kept in a set the page owns, so they survive rebuilds.
 */
#include "app/inspector/page/ApplicationTrafficInspector.h"

#include "app/catalogue/ApplicationDisplayName.h"
#include "app/inspector/model/InspectorDate.h"
#include "app/inspector/page/InspectorPieces.h"
#include "app/inspector/page/InspectorSections.h"
#include "app/localization/HalvernLanguageSettings.h"
#include "app/localization/L10n.h"
#include "app/platform/desktop-entries/DesktopApplications.h"
#include "app/shell/icons/AppGlyph.h"
#include "foundation/Saturating.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QKeyEvent>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace halvern {

using namespace inspector;

namespace {

// Side in logical pixels of both the header's icon label and the square the application glyph is
// painted into.
constexpr int iconSide = 40;

// The application's icon as its row in the panel shows it, a little larger: the glyph's 38-point square
// scaled by 18/17 about its centre.
QPixmap applicationIcon(const MonitoredApplication& application, const QPalette& palette, qreal scale) {
    // The pixmap is made in device pixels (40 × scale) and later tagged with the same ratio, so it
    // shows as 40 logical pixels and stays sharp; at scale 2 it is 80 × 80 pixels.
    const int pixels = static_cast<int>(iconSide * scale);
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The transforms apply to the glyph in reverse order: its centre moves to the origin, it grows
    // by 18/17, it moves to the middle of the 40-point square, and all of it is scaled to device
    // pixels.
    painter.scale(scale, scale);
    painter.translate(iconSide / 2.0, iconSide / 2.0);
    painter.scale(18.0 / 17.0, 18.0 / 17.0);
    painter.translate(-AppGlyph::side / 2, -AppGlyph::side / 2);
    // An application that is not installed gets the dimmed glyph.
    const bool dimmed = application.availability == ApplicationAvailability::notInstalled;
    AppGlyph::of(application, dimmed).paint(painter, QPointF(0, 0), palette);
    painter.end();
    pixmap.setDevicePixelRatio(scale);
    return pixmap;
}

QString byteCount(std::int64_t bytes) {
    return fromUtf8(L10n::formatByteCount(bytes));
}

// Caption of one direction column: the arrow is used as given and only the title is translated,
// with one space between them.
QWidget* labelled(const char* arrow, const char* title, QWidget* parent) {
    return plainLabel(QString::fromUtf8(arrow) + QStringLiteral(" ") + localized(title), 11, Tone::secondary,
                      QFont::Normal, parent);
}

} // namespace

// The model is built from this->services, the member just moved into, not from the moved-from
// parameter; this holds because services is declared before model_, and members are initialised in
// declaration order.
ApplicationTrafficInspector::ApplicationTrafficInspector(HalvernLanguageSettings& languageSettings,
                                                         TrafficInspectorServices services,
                                                         MonitoredApplication application, bool isPrivateMode,
                                                         std::function<void()> onBack, QWidget* parent)
    : QWidget(parent),
      languageSettings(languageSettings),
      services(std::move(services)),
      model_(std::make_unique<TrafficInspectorModel>(this->services)),
      application(std::move(application)),
      isPrivateMode(isPrivateMode),
      onBack(std::move(onBack)) {
    setObjectName(QStringLiteral("ApplicationTrafficInspector"));
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    // buildHeader adds the header to this page layout itself, so it must run after the layout
    // exists and before the divider and scroll area are added, which keeps the header on top.
    buildHeader();
    page->addWidget(divider(this));
    scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("body"));
    // The body follows the viewport's width; with horizontal scrolling off, long texts elide or
    // wrap instead of widening the page.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    page->addWidget(scroll, 1);

    // Strong focus lets the page receive Escape through keyPressEvent.
    setFocusPolicy(Qt::StrongFocus);
    connect(model_.get(), &TrafficInspectorModel::loadingChanged, this, &ApplicationTrafficInspector::scheduleRebuild);
    connect(model_.get(), &TrafficInspectorModel::detailsChanged, this, &ApplicationTrafficInspector::scheduleRebuild);
    connect(model_.get(), &TrafficInspectorModel::historyChanged, this, &ApplicationTrafficInspector::scheduleRebuild);
    // A new sample time changes only the footer label, so it skips the full rebuild.
    connect(model_.get(), &TrafficInspectorModel::sampledAtChanged, this,
            &ApplicationTrafficInspector::updateSampleTime);
    connect(&languageSettings, &HalvernLanguageSettings::languageChanged, this,
            &ApplicationTrafficInspector::scheduleRebuild);

    // The first rebuild runs at once so the page is never shown without a body; periodDidChange
    // then starts the refresh cycle and queues one more rebuild.
    rebuild();
    periodDidChange();
}

ApplicationTrafficInspector::~ApplicationTrafficInspector() {
    // The refresh cycle is stopped here, before the model owned by model_ is destroyed along with
    // the page.
    model_->stopRefreshing();
}

void ApplicationTrafficInspector::keyPressEvent(QKeyEvent* event) {
    // Without a back handler, Escape falls through to QWidget's default handling.
    if (event->key() == Qt::Key_Escape && onBack) {
        onBack();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ApplicationTrafficInspector::buildHeader() {
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("header"));
    auto* layout = new QVBoxLayout(header);
    layout->setContentsMargins(14, 14, 14, 10);
    layout->setSpacing(9);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    backButton = new QToolButton(header);
    backButton->setObjectName(QStringLiteral("back"));
    backButton->setArrowType(Qt::LeftArrow);
    backButton->setAutoRaise(true);
    backButton->setFixedSize(20, 40);
    connect(backButton, &QToolButton::clicked, this, [this] {
        if (onBack) {
            onBack();
        }
    });
    titleRow->addWidget(backButton);

    icon = new QLabel(header);
    icon->setObjectName(QStringLiteral("icon"));
    icon->setFixedSize(iconSide, iconSide);
    icon->setTextFormat(Qt::PlainText);
    titleRow->addWidget(icon);

    auto* names = new QVBoxLayout;
    names->setSpacing(3);
    // A long name (a program's identifier, say) keeps its beginning and its end; the tooltip has it whole.
    nameLabel = new ElidingLabel(Qt::ElideMiddle, header);
    nameLabel->setObjectName(QStringLiteral("name"));
    // A name of several words beside the total takes a second line rather than losing its middle.
    nameLabel->setMaximumLines(2);
    inspector::setFont(nameLabel, 17, QFont::DemiBold);
    identifierLabel = new ElidingLabel(Qt::ElideMiddle, header);
    identifierLabel->setObjectName(QStringLiteral("identifier"));
    inspector::setFont(identifierLabel, 11);
    setTone(identifierLabel, Tone::secondary);
    availabilityLabel = plainLabel({}, 10, Tone::secondary, QFont::Normal, header);
    availabilityLabel->setObjectName(QStringLiteral("availability"));
    names->addWidget(nameLabel);
    names->addWidget(identifierLabel);
    names->addWidget(availabilityLabel);
    titleRow->addLayout(names, 1);

    totalLabel = plainLabel({}, 15, Tone::primary, QFont::DemiBold, header);
    totalLabel->setObjectName(QStringLiteral("periodTotal"));
    // A fixed horizontal policy keeps the total at its full width; the names column, with stretch
    // 1, takes what remains and elides.
    totalLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    titleRow->addWidget(totalLabel);
    layout->addLayout(titleRow);

    auto* periodRow = new QHBoxLayout;
    // The left margin of 28 lines the period row up with the icon: the 20-pixel back button plus
    // the row's 8-pixel spacing.
    periodRow->setContentsMargins(28, 0, 0, 0);
    periodRow->setSpacing(6);
    periodCaption = plainLabel({}, 11, Tone::secondary, QFont::Normal, header);
    periodRow->addWidget(periodCaption);
    periodMenu = new QToolButton(header);
    periodMenu->setObjectName(QStringLiteral("periodMenu"));
    periodMenu->setAutoRaise(true);
    periodMenu->setPopupMode(QToolButton::InstantPopup);
    // The style sheet hides the native menu arrow; the button's text carries its own ▾.
    periodMenu->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
    inspector::setFont(periodMenu, 12);
    auto* menu = new QMenu(periodMenu);
    // One action per period, in the order of allTrafficPeriods, with empty texts that updateHeader
    // fills by that same order; choosing one stores it in the services and goes through
    // periodDidChange.
    for (const auto choice : allTrafficPeriods) {
        menu->addAction(QString(), this, [this, choice] {
            services.selectTrafficPeriod(choice);
            periodDidChange();
        });
    }
    periodMenu->setMenu(menu);
    periodRow->addWidget(periodMenu);
    periodRow->addStretch(1);
    layout->addLayout(periodRow);

    // The constructor's page layout is a QVBoxLayout, so the cast holds; the header is the first
    // widget added to it.
    static_cast<QVBoxLayout*>(this->layout())->addWidget(header);
}

// Re-reads every header text that depends on the application, the language, the model or the
// period; it runs on each rebuild, so any of these changes reaches the header.
void ApplicationTrafficInspector::updateHeader() {
    const auto language = L10n::currentLanguage();
    const auto name = fromUtf8(ApplicationDisplayName::displayName(application.name, application.applicationPath,
                                                                    language));
    // A program known by its path shows the path itself.
    const auto program = app::programOfIdentifier(application.id);
    const auto identifier = fromUtf8(program ? program->string() : application.id);
    nameLabel->setFullText(name);
    identifierLabel->setFullText(identifier);
    const auto availability = label(application.availability);
    // A state with no label hides the third line, and the names column then has two rows.
    availabilityLabel->setVisible(availability.has_value());
    availabilityLabel->setText(availability ? fromUtf8(*availability) : QString());

    // The icon is repainted at the widget's current device pixel ratio on each rebuild.
    icon->setPixmap(applicationIcon(application, palette(), devicePixelRatioF()));

    const auto total = periodTotalText();
    totalLabel->setText(total);
    // The accessible name puts a localized caption before the total, so a screen reader says what
    // the figure is.
    L10n::Phrase accessible;
    accessible.appendLiteral("Всего за период: ").appendLocalizedArgument(total.toStdString());
    totalLabel->setAccessibleName(fromUtf8(accessible.text()));

    backButton->setToolTip(localized("Назад к приложениям"));
    backButton->setAccessibleName(localized("Назад к приложениям"));
    periodCaption->setText(localized("Период"));
    const auto period = services.period();
    // The trailing ▾ marks the button as a menu, since the style sheet hides the native indicator.
    periodMenu->setText(fromUtf8(title(period)) + QStringLiteral("  ▾"));
    periodMenu->setAccessibleName(localized("Период детализации"));
    // The items stay while the menu may be open; only their titles follow the language.
    const auto items = periodMenu->menu()->actions();
    // Both bounds are checked, so a menu with more or fewer actions than periods is never indexed
    // past its end; action i takes the title of period i.
    for (std::size_t index = 0; index < allTrafficPeriods.size() && index < static_cast<std::size_t>(items.size());
         ++index) {
        items[static_cast<qsizetype>(index)]->setText(fromUtf8(title(allTrafficPeriods[index])));
    }
}

QString ApplicationTrafficInspector::sampleTimeText() const {
    L10n::Phrase updated;
    updated.appendLiteral("Обновлено ").appendLocalizedArgument(formatInspectorTime(model_->sampledAt()));
    return fromUtf8(updated.text());
}

void ApplicationTrafficInspector::updateSampleTime() {
    // updatedLabel is a QPointer: it stays null until a details body has made the label, and it
    // becomes null again once that body is deleted.
    if (updatedLabel) {
        updatedLabel->setText(sampleTimeText());
    }
}

QString ApplicationTrafficInspector::periodTotalText() const {
    // The total is hidden in private mode and unknown while loading or without the service, so the
    // header shows an em dash in all three cases.
    if (isPrivateMode || model_->isLoading() || !model_->isAvailable()) {
        return QStringLiteral("—");
    }
    // The two directions are added with saturation, so two counts near the int64 maximum give the
    // maximum rather than a negative total.
    return byteCount(saturatingAdd(model_->totals().inbound, model_->totals().outbound));
}

// The new row may name another application, so periodDidChange compares the refresh identity and
// restarts the cycle if needed; the scheduleRebuild after it is absorbed by the pending flag.
void ApplicationTrafficInspector::setApplication(MonitoredApplication row) {
    application = std::move(row);
    periodDidChange();
    scheduleRebuild();
}

void ApplicationTrafficInspector::setPrivateMode(bool privateMode) {
    isPrivateMode = privateMode;
    scheduleRebuild();
}

void ApplicationTrafficInspector::periodDidChange() {
    // The identity joins the application id and the period's text, so changing either one restarts
    // the cycle; a model that has stopped refreshing is restarted even under the same identity.
    const auto identity = fromUtf8(application.id) + QString::fromUtf8(toText(services.period()).data());
    if (identity != refreshIdentity || !model_->isRefreshing()) {
        refreshIdentity = identity;
        model_->startRefreshing(application);
    }
    scheduleRebuild();
}

// Asking for the state already held does nothing; withdrawing it closes an open dialog, which
// WA_DeleteOnClose then deletes.
void ApplicationTrafficInspector::setConfirmsDomainClear(bool presented) {
    if (presented == confirmsDomainClear_) {
        return;
    }
    confirmsDomainClear_ = presented;
    if (!presented) {
        if (clearDialog != nullptr) {
            clearDialog->close();
        }
        return;
    }
    // The question serves as both the window title and the main text; the dialog is a child of the
    // page.
    clearDialog = new QMessageBox(QMessageBox::Question, localized("Очистить историю имён серверов?"),
                                  localized("Очистить историю имён серверов?"), QMessageBox::NoButton, this);
    clearDialog->setObjectName(QStringLiteral("clearDialog"));
    clearDialog->setTextFormat(Qt::PlainText);
    clearDialog->setInformativeText(
        localized("Очистка касается всех приложений. Общие счётчики, источники и правила доступа сохранятся."));
    auto* clear = clearDialog->addButton(localized("Очистить имена серверов"), QMessageBox::DestructiveRole);
    clear->setObjectName(QStringLiteral("confirmClear"));
    clearDialog->addButton(localized("Отмена"), QMessageBox::RejectRole);
    // The dialog deletes itself on close; the finished handler resets the flag and drops the raw
    // pointer, so it is not used after deletion.
    clearDialog->setAttribute(Qt::WA_DeleteOnClose);
    // Only the destructive button clears the history, through the model; the cancel button just
    // closes the dialog.
    connect(clear, &QPushButton::clicked, model_.get(), &TrafficInspectorModel::clearDomainHistory);
    connect(clearDialog, &QMessageBox::finished, this, [this] {
        confirmsDomainClear_ = false;
        clearDialog = nullptr;
    });
    // open() shows the dialog window-modal and returns at once, without blocking the caller.
    clearDialog->open();
}

// At most one rebuild is queued at a time: for example, three model signals in one event-loop turn
// lead to one rebuild.
void ApplicationTrafficInspector::scheduleRebuild() {
    if (rebuildScheduled) {
        return;
    }
    rebuildScheduled = true;
    // The queued call runs rebuild on a later turn of the event loop, after the current signal
    // handlers have returned.
    QMetaObject::invokeMethod(this, &ApplicationTrafficInspector::rebuild, Qt::QueuedConnection);
}

void ApplicationTrafficInspector::rebuild() {
    // The flag is cleared first, so changes that arrive during or after this rebuild queue another
    // one.
    rebuildScheduled = false;
    updateHeader();
    // The scroll position is read before the old body is taken out, since taking it out resets the
    // bar.
    const int position = scroll->verticalScrollBar()->value();
    if (auto* previous = scroll->takeWidget()) {
        // It may be a control of the old body that set this rebuild off.
        previous->hide();
        previous->deleteLater();
    }
    scroll->setWidget(makeBody());
    // The position is restored on a zero-delay timer, once the new body has been laid out and the
    // bar's range fits it; the timer belongs to the scroll area, so it is dropped if the area is
    // gone.
    QTimer::singleShot(0, scroll, [bar = scroll->verticalScrollBar(), position] { bar->setValue(position); });
}

// Picks one body by precedence: private mode first, then loading, then the details, then the
// helper's refusal text, then the unavailable message. The new widget has no parent; the scroll
// area takes it.
QWidget* ApplicationTrafficInspector::makeBody() {
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("content"));
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(18);
    layout->setAlignment(Qt::AlignTop);
    if (isPrivateMode) {
        auto* hidden = plainLabel(localized("Подробности скрыты в приватном режиме."), 13, Tone::secondary);
        hidden->setObjectName(QStringLiteral("privateMode"));
        hidden->setWordWrap(true);
        hidden->setContentsMargins(0, 20, 0, 20);
        layout->addWidget(hidden);
    } else if (model_->isLoading()) {
        auto* loading = new QWidget(body);
        loading->setObjectName(QStringLiteral("loading"));
        auto* loadingLayout = column(loading, 8, 30, 30);
        auto* indicator = new QProgressBar(loading);
        // A 0–0 range turns the progress bar into a busy indicator with no percentage.
        indicator->setRange(0, 0);
        indicator->setTextVisible(false);
        indicator->setFixedSize(120, 6);
        loadingLayout->addWidget(indicator, 0, Qt::AlignHCenter);
        loadingLayout->addWidget(plainLabel(localized("Загружаю трафик…"), 12, Tone::secondary), 0,
                                 Qt::AlignHCenter);
        layout->addWidget(loading);
    } else if (model_->isAvailable()) {
        makeDetails(body);
    } else if (const auto refusal = model_->refusalWarning()) {
        // A helper that refuses this app is not unavailable: the details page says what the panel says.
        auto* refused = plainLabel(QString::fromStdString(*refusal), 12, Tone::secondary);
        refused->setObjectName(QStringLiteral("refused"));
        refused->setWordWrap(true);
        layout->addWidget(refused);
    } else {
        auto* unavailable = new QWidget(body);
        unavailable->setObjectName(QStringLiteral("unavailable"));
        auto* unavailableLayout = column(unavailable, 6);
        unavailableLayout->addWidget(plainLabel(QStringLiteral("◷ ") + localized("Служба учёта пока недоступна"), 13,
                                                Tone::secondary));
        auto* later = plainLabel(localized("Данные появятся после восстановления связи."), 12, Tone::secondary);
        later->setWordWrap(true);
        unavailableLayout->addWidget(later);
        layout->addWidget(unavailable);
    }
    return body;
}

// Adds to the body's own layout, in this order: the two period totals by direction, the current
// rates, the model's sections, the history section and the footer with the sample time.
QWidget* ApplicationTrafficInspector::makeDetails(QWidget* body) {
    auto* layout = static_cast<QVBoxLayout*>(body->layout());
    const auto& totals = model_->totals();

    auto* directions = new QWidget(body);
    directions->setObjectName(QStringLiteral("directions"));
    auto* directionsLayout = new QHBoxLayout(directions);
    directionsLayout->setContentsMargins(0, 0, 0, 0);
    directionsLayout->setSpacing(20);
    // Each entry pairs an arrow and an untranslated title with that direction's bytes for the
    // period.
    const std::pair<std::pair<const char*, const char*>, std::int64_t> halves[] = {
        {{"↓", "Получено"}, totals.inbound}, {{"↑", "Отправлено"}, totals.outbound}};
    for (const auto& [caption, bytes] : halves) {
        auto* half = new QWidget(directions);
        auto* halfLayout = column(half, 4);
        halfLayout->addWidget(labelled(caption.first, caption.second, half));
        auto* amount = plainLabel(byteCount(bytes), 15, Tone::primary, QFont::Medium, half);
        halfLayout->addWidget(amount);
        directionsLayout->addWidget(half, 1);
    }
    layout->addWidget(directions);

    auto* activity = new QWidget(body);
    activity->setObjectName(QStringLiteral("activity"));
    auto* activityLayout = column(activity, 7);
    activityLayout->addWidget(sectionTitle(localized("Текущая активность"), activity));
    auto* rates = new QWidget(activity);
    auto* ratesLayout = new QHBoxLayout(rates);
    ratesLayout->setContentsMargins(0, 0, 0, 0);
    ratesLayout->setSpacing(20);
    // `live` holds the bytes of the last 10 seconds: a tenth of it is the rate per second.
    for (const auto& [arrow, bytes] : {std::pair{"↓ ", model_->live().inbound}, std::pair{"↑ ", model_->live().outbound}}) {
        // Integer division: 25 bytes over 10 seconds shows as 2 bytes per second.
        auto* rate = plainLabel(localized(arrow) + byteCount(bytes / 10) + localized("/с"), 14, Tone::primary,
                                QFont::Medium, rates);
        ratesLayout->addWidget(rate, 1);
    }
    activityLayout->addWidget(rates);
    activityLayout->addWidget(plainLabel(localized("Средняя скорость за последние 10 секунд"), 10, Tone::secondary));
    layout->addWidget(activity);

    layout->addWidget(scopeSection(*model_));
    // The sections get the page's expandedGroups, so groups the user opened stay open across
    // rebuilds.
    for (auto* section : sourceSections(*model_, expandedGroups)) {
        layout->addWidget(section);
    }
    layout->addWidget(destinationSection(*model_, expandedGroups));
    layout->addWidget(processGroup(*model_, expandedGroups));
    // The history section's clear action opens the confirmation dialog through
    // setConfirmsDomainClear.
    layout->addWidget(historySection(*model_, [this] { setConfirmsDomainClear(true); }));

    // The label is kept in a QPointer so that updateSampleTime can refresh it between rebuilds.
    updatedLabel = plainLabel(sampleTimeText(), 10, Tone::tertiary);
    updatedLabel->setObjectName(QStringLiteral("updated"));
    updatedLabel->setAlignment(Qt::AlignHCenter);
    layout->addWidget(updatedLabel);
    return body;
}

} // namespace halvern
