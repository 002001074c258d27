/*
 * Builds and redraws the automation status strip. The constructor lays out a symbol, a message and
 * an open button, connects every controller and firewall change signal and interface-language
 * changes to refresh, and draws once. refresh recomputes everything from the controller on each
 * call: visibility through isPresent, the message by priority (configuration error, then rule
 * publication error, then the status with the applied profile's name), the warning flag, the
 * symbol, and one colour shared by the text, the button and the symbol.
 */
#include "app/settings/automation-status/AutomationStatusView.h"

#include "app/automation/controller/AutomationController.h"
#include "app/coordination/coordinator/FirewallCoordinator.h"
#include "app/localization/HalvernLocaleModifier.h"
#include "app/localization/L10n.h"
#include "app/settings/common/SettingsStyle.h"
#include "app/shell/icons/SymbolImages.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace halvern {

using namespace settings;

namespace {

// A controller without a firewall has no publication error to report.
std::optional<std::string> publicationError(const AutomationController& controller) {
    if (const auto* firewall = controller.firewall()) {
        return firewall->rulePublicationError();
    }
    return std::nullopt;
}

// The controller's status, with the name of the profile automation applied: the status says why
// ("Selected profile", "Scheduled", a network), the name which. A profile renamed since is named as it
// is now.
std::string statusText(const AutomationController& controller) {
    // With no applied profile the status stands alone, with no " · name" part.
    const auto& applied = controller.selectedProfile();
    if (!applied) {
        return controller.status();
    }
    // The name comes from the current configuration by id, so "Scheduled" with profile Hotel reads
    // "Scheduled · Hotel". If the profile has left the configuration, the name kept in the applied
    // snapshot is used instead.
    const auto* current = controller.configuration().profile(applied->id);
    return L10n::text("{0} · {1}", {controller.status(), current ? current->name : applied->name});
}

// Scales a size given against a 13-point base to the default font. With a 13-point default, 11
// stays 11; with a 10-point default it becomes 11 × 10 / 13 ≈ 8.46. When the default font reports
// no point size, 10 is used as its size.
void setPointSize(QWidget* widget, double points) {
    QFont font = widget->font();
    font.setPointSizeF(points * (QFont().pointSizeF() > 0 ? QFont().pointSizeF() : 10.0) / 13.0);
    widget->setFont(font);
}

} // namespace

AutomationStatusView::AutomationStatusView(FirewallCoordinator& firewall, std::function<void()> openAutomationSettings,
                                           QWidget* parent)
    : QWidget(parent), controller(firewall.automation()) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 8, 14, 8);
    row->setSpacing(8);
    image = new QLabel(this);
    image->setFixedSize(14, 14);
    message = plainLabel(this);
    message->setObjectName(QStringLiteral("automationStatus"));
    setPointSize(message, 11);
    open = new QPushButton(this);
    open->setObjectName(QStringLiteral("openAutomationSettings"));
    open->setFlat(true);
    open->setCursor(Qt::PointingHandCursor);
    setPointSize(open, 11);
    row->addWidget(image, 0, Qt::AlignVCenter);
    row->addWidget(message, 1, Qt::AlignVCenter);
    row->addSpacing(4);
    row->addWidget(open, 0, Qt::AlignVCenter);

    // The callback is moved into the slot, and an empty function makes the click do nothing.
    connect(open, &QPushButton::clicked, this, [openAutomationSettings = std::move(openAutomationSettings)] {
        if (openAutomationSettings) {
            openAutomationSettings();
        }
    });
    // Each signal runs a full refresh, because the row keeps nothing that could go out of date.
    const auto redraw = [this] { refresh(); };
    connect(&controller, &AutomationController::configurationChanged, this, redraw);
    connect(&controller, &AutomationController::configurationErrorChanged, this, redraw);
    connect(&controller, &AutomationController::statusChanged, this, redraw);
    connect(&controller, &AutomationController::selectedProfileChanged, this, redraw);
    connect(&controller, &AutomationController::quotaStateChanged, this, redraw);
    connect(&firewall, &FirewallCoordinator::rulePublicationErrorChanged, this, redraw);
    onInterfaceLanguageChange(this, redraw);
    // Drawn once at construction, so visibility and text are right before any signal arrives.
    refresh();
}

// Any one of the five conditions is enough for the row to show.
bool AutomationStatusView::isPresent(const AutomationController& controller) {
    const auto& configuration = controller.configuration();
    return controller.selectedProfile() || configuration.automaticSelection || configuration.manualPaused ||
           publicationError(controller) || controller.configurationError();
}

void AutomationStatusView::refresh() {
    setVisible(isPresent(controller));
    const auto published = publicationError(controller);
    const auto& error = controller.configurationError();
    // Shown as given: the controller's texts are already in the interface language.
    message->setText(QString::fromStdString(error ? *error : published ? *published : statusText(controller)));
    open->setText(phrase("Открыть"));
    const auto quotaState = controller.quotaState();
    // A quota in any state other than none counts as a warning, the same as either error.
    warning = quotaState != AutomationQuotaState::none || published || error;
    shownSymbol = quotaState == AutomationQuotaState::reached ? "pause.circle.fill" : "slider.horizontal.3";
    // One colour for the whole row: orange for a warning, else the secondary colour.
    const QColor colour = warning ? orangeColour() : QGuiApplication::palette().color(QPalette::PlaceholderText);
    QPalette colours = QGuiApplication::palette();
    colours.setColor(QPalette::WindowText, colour);
    colours.setColor(QPalette::ButtonText, colour);
    setPalette(colours);
    // The symbol is drawn at 28 pixels and scaled down smoothly to the label's fixed 14 × 14 size.
    image->setPixmap(QPixmap::fromImage(settingsSymbol(shownSymbol, colour, 14 * 2)).scaled(
        14, 14, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

} // namespace halvern
