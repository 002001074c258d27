/*
 * Builds the Traffic Control page, which mirrors the firewall coordinator's state and turns button
 * presses into coordinator calls or into actions supplied by the owner. Five coordinator signals
 * all lead to refresh, which rereads the filter flag, the starting flag, the status text and the
 * set-up and enforcement state. The apply switch calls the coordinator and refreshes at once.
 * Confirmation dialogs and the application picker are left to the optional actions, whose results
 * come back through setResetOutcome and setAdditionOutcome.
 */
#include "app/settings/pages/TrafficControlPage.h"

#include "app/coordination/coordinator/FirewallCoordinator.h"
#include "app/coordination/filter-service/NetworkFilterService.h"
#include "app/settings/common/SettingsDetailHeader.h"
#include "app/settings/common/SettingsStyle.h"
#include "app/settings/common/SettingsControls.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace halvern {

using namespace settings;

namespace {

// A wrapping label that asks for the height of its text at the width it was given: the status text
// changes after the page is laid out, and the column would otherwise keep its first height.
class WrappingLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    // Runs after every resize: once the label knows its width, it sets its minimum height to what
    // the wrapped text needs. The minimum changes only when that height differs, and a
    // non-positive answer leaves it as it is.
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        const int needed = heightForWidth(width());
        if (needed > 0 && needed != minimumHeight()) {
            setMinimumHeight(needed);
        }
    }
};

} // namespace

TrafficControlPage::TrafficControlPage(FirewallCoordinator& firewall, Actions actions, QWidget* parent)
    : QWidget(parent), firewall(firewall), actions(std::move(actions)) {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(22);
    page->addWidget(new SettingsDetailHeader(
        phrase("Traffic Control"),
        phrase("Halvern counts traffic continuously; choose when it applies your saved allow and block decisions."),
        this));

    auto* switchBox = groupBox(this, QString(), 15);
    apply = new QCheckBox(phrase("Apply saved traffic rules"), switchBox);
    apply->setObjectName(QStringLiteral("applyRules"));
    boxLayout(switchBox)->addWidget(apply);
    boxLayout(switchBox)->addWidget(divider(switchBox));
    // The label above its value: a long status wraps over the box's whole width.
    auto* statusRow = new QVBoxLayout;
    statusRow->setSpacing(3);
    auto* statusLabel = plainLabel(switchBox, phrase("Status"));
    setTextStyle(statusLabel, TextStyle::headline);
    // A WrappingLabel rather than plainLabel, so the status grows in height when its text changes;
    // its plain-text and wrap settings are set here by hand to match.
    status = new WrappingLabel(switchBox);
    status->setTextFormat(Qt::PlainText);
    status->setWordWrap(true);
    status->setObjectName(QStringLiteral("status"));
    statusRow->addWidget(statusLabel);
    statusRow->addWidget(status);
    boxLayout(switchBox)->addLayout(statusRow);
    auto* sessionNote = secondaryLabel(
        switchBox, phrase("Each new activation starts This Session and enables every known process. Today, week, month, "
                          "year, and rolling windows keep their local history; only Reset History clears it "
                          "permanently."));
    setTextStyle(sessionNote, TextStyle::callout);
    boxLayout(switchBox)->addWidget(sessionNote);
    page->addWidget(switchBox);

    // Kept as a member so that refresh can show or hide the whole box.
    setupBox = groupBox(this, phrase("Set Up Halvern…"), 8);
    setupBox->setObjectName(QStringLiteral("setUpBox"));
    auto* setupRow = new QHBoxLayout;
    auto* setupText = secondaryLabel(setupBox, phrase("Manage the system permission required for traffic control."));
    setTextStyle(setupText, TextStyle::callout);
    setup = new QPushButton(phrase("Set Up Halvern…"), setupBox);
    setup->setObjectName(QStringLiteral("setUp"));
    setupRow->addWidget(setupText, 1);
    setupRow->addSpacing(12);
    setupRow->addWidget(setup);
    boxLayout(setupBox)->addLayout(setupRow);
    page->addWidget(setupBox);

    auto* applicationsBox = groupBox(this, phrase("Applications"), 8);
    auto* applicationsRow = new QHBoxLayout;
    auto* applicationsText = new QVBoxLayout;
    applicationsText->setSpacing(3);
    applicationsText->addWidget(plainLabel(applicationsBox, phrase("Add an application")));
    auto* applicationsNote = secondaryLabel(applicationsBox, phrase("Choose from the applications installed on this computer, or choose any program."));
    setTextStyle(applicationsNote, TextStyle::callout);
    applicationsText->addWidget(applicationsNote);
    add = new QPushButton(phrase("Add Application…"), applicationsBox);
    add->setObjectName(QStringLiteral("addApplication"));
    applicationsRow->addLayout(applicationsText, 1);
    applicationsRow->addSpacing(18);
    applicationsRow->addWidget(add);
    boxLayout(applicationsBox)->addLayout(applicationsRow);
    added = plainLabel(applicationsBox);
    added->setObjectName(QStringLiteral("additionOutcome"));
    added->setWordWrap(true);
    setTextStyle(added, TextStyle::callout);
    // Hidden until setAdditionOutcome gives it text.
    added->hide();
    boxLayout(applicationsBox)->addWidget(added);
    page->addWidget(applicationsBox);

    auto* historyBox = groupBox(this, phrase("Local Traffic History"), 12);
    auto* historyNote = secondaryLabel(
        historyBox, phrase("Halvern stores traffic counters, source information and access rules on this computer. You can "
                           "turn off and clear server-name history in an app's details. Full URLs, message and file "
                           "contents, and passwords are not stored."));
    setTextStyle(historyNote, TextStyle::callout);
    boxLayout(historyBox)->addWidget(historyNote);
    auto* resets = new QHBoxLayout;
    resetHistory = new QPushButton(phrase("Reset Traffic History"), historyBox);
    resetHistory->setObjectName(QStringLiteral("resetTrafficHistory"));
    resetRules = new QPushButton(phrase("Reset Access Rules"), historyBox);
    resetRules->setObjectName(QStringLiteral("resetAccessRules"));
    // Orange sets the access-rule reset apart from the history reset beside it.
    makeOrange(resetRules);
    resets->addWidget(resetHistory);
    resets->addWidget(resetRules);
    resets->addStretch();
    boxLayout(historyBox)->addLayout(resets);
    outcome = plainLabel(historyBox);
    outcome->setObjectName(QStringLiteral("resetOutcome"));
    setTextStyle(outcome, TextStyle::callout);
    outcome->hide();
    boxLayout(historyBox)->addWidget(outcome);
    page->addWidget(historyBox);

    // Refreshing at once shows the coordinator's filterEnabled in the checkbox and disables it
    // while traffic control is starting, without waiting for a signal.
    connect(apply, &QCheckBox::clicked, this, [this](bool on) {
        this->firewall.setTrafficControl(on);
        refresh();
    });
    connect(setup, &QPushButton::clicked, this, [this] { this->firewall.startNetworkControlSetup(); });
    connect(add, &QPushButton::clicked, this, [this] {
        // The picker and both confirmations are optional callbacks; an empty one makes its button
        // do nothing.
        if (this->actions.showApplicationPicker) {
            this->actions.showApplicationPicker();
        }
    });
    connect(resetHistory, &QPushButton::clicked, this, [this] {
        if (this->actions.confirmTrafficReset) {
            this->actions.confirmTrafficReset();
        }
    });
    connect(resetRules, &QPushButton::clicked, this, [this] {
        if (this->actions.confirmRulesReset) {
            this->actions.confirmRulesReset();
        }
    });
    // These are the coordinator changes that refresh depends on; each one runs the whole refresh.
    connect(&firewall, &FirewallCoordinator::filterEnabledChanged, this, &TrafficControlPage::refresh);
    connect(&firewall, &FirewallCoordinator::isStartingTrafficControlChanged, this, &TrafficControlPage::refresh);
    connect(&firewall, &FirewallCoordinator::isNetworkControlSetupStartedChanged, this, &TrafficControlPage::refresh);
    connect(&firewall, &FirewallCoordinator::filterServiceStateChanged, this, &TrafficControlPage::refresh);
    connect(&firewall, &FirewallCoordinator::filterEnforcementChanged, this, &TrafficControlPage::refresh);
    refresh();
}

// An empty text hides the line. A success resets the palette left by an earlier failure before
// making the text secondary, because makeOrange also turned PlaceholderText orange.
void TrafficControlPage::setResetOutcome(const QString& text, bool failed) {
    outcome->setText(text);
    outcome->setVisible(!text.isEmpty());
    if (failed) {
        makeOrange(outcome);
    } else {
        outcome->setPalette(QPalette());
        makeSecondary(outcome);
    }
}

// Follows the same rule that an empty text hides the line, and always uses the label's own colour.
void TrafficControlPage::setAdditionOutcome(const QString& text) {
    added->setText(text);
    added->setVisible(!text.isEmpty());
}

void TrafficControlPage::refresh() {
    // The switch follows the filter's state, not the last click, and cannot be used while traffic
    // control is starting.
    apply->setChecked(firewall.filterEnabled());
    apply->setEnabled(!firewall.isStartingTrafficControl());
    // Set before the minimum height below is worked out from it. Before the first layout the label
    // is narrow, so std::max uses 440 points, and a status that wraps to three lines at that width
    // reserves three lines' height.
    status->setText(phrase(firewall.accountingStatusText()));
    // Room for the text before the first layout pass, at the narrowest the column gets.
    status->setMinimumHeight(status->heightForWidth(std::max(status->width(), 440)));
    // Muted while the filter is off; WindowText brings back the normal colour once it is on.
    if (firewall.filterEnabled()) {
        status->setForegroundRole(QPalette::WindowText);
    } else {
        makeSecondary(status);
    }
    // Set-up is offered only while it is needed and can help: once it is done and the filter runs there is
    // nothing to set up, and while the helper refuses this app (the status says why) set-up cannot mend that.
    setupBox->setVisible(
        !firewall.filterEnforcement().refusal &&
        (!firewall.isNetworkControlSetupStarted() ||
         firewall.networkFilterService().state().kind() != NetworkFilterService::State::Kind::active));
}

} // namespace halvern
