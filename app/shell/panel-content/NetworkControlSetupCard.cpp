/*
 * Builds and fills the rounded network-control setup card. The constructor lays out an icon and
 * title row, a wrapped description, and a row holding an indeterminate progress bar, the default
 * button and a flat Not Now button, then calls present with an empty title and a default state.
 * present chooses the title and description in a fixed priority: approval, then progress, then
 * failure, then the invitation. It shows each button only when the state allows it and its
 * callback is set. Because present reads the callbacks, it has to run again after they are
 * assigned before the buttons can appear.
 */
#include "app/shell/panel-content/NetworkControlSetupCard.h"

#include "app/localization/L10n.h"
#include "app/shell/icons/SymbolImages.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvern {
namespace {

// Pixels between a button's title and its edges.
constexpr int buttonTextInset = 12;

// Copies the base font and fixes its size in pixels, so the card's sizes do not follow the base
// font's point size.
QFont pixelFont(const QFont& base, int pixels, QFont::Weight weight = QFont::Normal) {
    QFont font = base;
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// The approval request, naming what waits for the approval.
const char* approvalDescription(const launch::InstallationParts& parts) {
    // Both parts are tested first so that a state naming both gets the combined wording; with
    // neither part known, the request names the application alone.
    if (parts.trafficHelper && parts.networkFilter) {
        return "Approve Halvern's traffic helper and network filter as an administrator to finish connecting "
               "traffic monitoring and access rules.";
    }
    if (parts.trafficHelper) {
        return "Approve Halvern's traffic helper as an administrator to finish connecting traffic monitoring and "
               "access rules.";
    }
    if (parts.networkFilter) {
        return "Approve Halvern's network filter as an administrator to finish connecting traffic monitoring and "
               "access rules.";
    }
    return "Approve Halvern as an administrator to finish connecting traffic monitoring and access rules.";
}

} // namespace

NetworkControlSetupCard::NetworkControlSetupCard(QWidget* parent) : QFrame(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(7);
    auto* titleRow = new QHBoxLayout();
    titleRow->setSpacing(5);
    icon = new QLabel(this);
    icon->setPixmap(symbolIcon("shield.lefthalf.filled", palette().color(QPalette::Highlight), 14).pixmap(14, 14));
    titleRow->addWidget(icon);
    title = new QLabel(this);
    title->setFont(pixelFont(font(), 12, QFont::DemiBold));
    title->setTextFormat(Qt::PlainText);
    titleRow->addWidget(title, 1);
    column->addLayout(titleRow);
    description = new QLabel(this);
    description->setFont(pixelFont(font(), 10));
    description->setForegroundRole(QPalette::PlaceholderText);
    description->setTextFormat(Qt::PlainText);
    description->setWordWrap(true);
    column->addWidget(description);
    auto* controls = new QHBoxLayout();
    controls->setSpacing(8);
    progress = new QProgressBar(this);
    // A range of 0 to 0 makes the bar indeterminate, a busy indicator with no percentage.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(60, 6);
    controls->addWidget(progress);
    primary = new QPushButton(this);
    primary->setDefault(true);
    primary->setFont(pixelFont(font(), 11));
    // The callback is read at click time, so it may be assigned or replaced after construction;
    // while it is empty a click does nothing.
    connect(primary, &QPushButton::clicked, this, [this] {
        if (onPrimaryAction) {
            onPrimaryAction();
        }
    });
    controls->addWidget(primary);
    notNow = new QPushButton(this);
    notNow->setFlat(true);
    notNow->setFont(pixelFont(font(), 11));
    connect(notNow, &QPushButton::clicked, this, [this] {
        if (onNotNow) {
            onNotNow();
        }
    });
    controls->addWidget(notNow);
    controls->addStretch(1);
    column->addLayout(controls);
    // Both callbacks are still empty here, so this first present hides both buttons until it is
    // called again.
    present(QString(), SetupCardState());
}

void NetworkControlSetupCard::present(const QString& actionTitle, const SetupCardState& state, const QString& failure) {
    const auto phrase = [](const char* english) { return QString::fromStdString(L10n::text(english)); };
    const bool isInProgress = state.isInProgress;
    // Approval outranks progress: with both flags set the texts show the approval request, while
    // the spinner and the hidden primary button still follow isInProgress.
    if (state.needsApproval) {
        title->setText(phrase("Finish Halvern setup"));
        description->setText(phrase(approvalDescription(state.awaitingApproval)));
    } else if (isInProgress) {
        title->setText(phrase("Waiting for approval"));
        description->setText(
            phrase("The system is preparing Halvern. This panel will tell you when an administrator's approval is needed."));
    } else if (!failure.isEmpty()) {
        title->setText(phrase("Halvern setup did not finish"));
        description->setText(failure);
    } else {
        title->setText(phrase("Set up traffic monitoring"));
        description->setText(phrase("Halvern needs your approval to count traffic by process and apply the rules you "
                                    "choose. Setting it up needs an administrator (root)."));
    }
    progress->setVisible(isInProgress);
    progress->setAccessibleName(QString::fromStdString(L10n::text("Halvern setup in progress")));
    primary->setText(actionTitle);
    // The style's own margins leave a longer title touching the button's edges.
    primary->setMinimumWidth(primary->fontMetrics().horizontalAdvance(actionTitle) + 2 * buttonTextInset);
    primary->setVisible(!isInProgress && onPrimaryAction != nullptr);
    notNow->setText(QString::fromStdString(L10n::text("Not Now")));
    // Not Now also stays hidden while approval is needed, whatever offersNotNow says.
    notNow->setVisible(state.offersNotNow && !isInProgress && !state.needsApproval && onNotNow != nullptr);
    // The frame's accessible name follows whichever title was just chosen.
    setAccessibleName(title->text());
}

void NetworkControlSetupCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::WindowText);
    fill.setAlphaF(0.06F);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    // Six percent of the text colour gives a faint fill that follows light and dark palettes; with
    // no pen there is no border.
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
}

} // namespace halvern
