/*
 * Builds the Panel settings page and keeps it bound both ways to the panel's display options in
 * the settings store. A user's choice writes one key straight to the store. A change on any of the
 * four keys, from this page or elsewhere, calls refresh, which rereads every option and updates
 * every control. The reset button is forwarded to the notifications object and writes no setting
 * here.
 */
#include "app/settings/pages/PanelPage.h"

#include "app/platform/settings/Settings.h"
#include "app/settings/common/SettingsControls.h"
#include "app/settings/common/SettingsDetailHeader.h"
#include "app/settings/common/SettingsStyle.h"
#include "app/shell/notifications/AppNotifications.h"
#include "app/shell/panel-content/ApplicationDisplayOptions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvern {

using namespace settings;
using Options = ApplicationDisplayOptions;

PanelPage::PanelPage(app::Settings& settings, AppNotifications& notifications, QWidget* parent)
    : QWidget(parent), settings(settings) {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(22);
    page->addWidget(new SettingsDetailHeader(
        phrase("Panel"), phrase("Control what remains visible when the Halvern panel is open."), this));

    auto* applications = groupBox(this, phrase("Applications"), 14);
    auto* pickers = new QGridLayout;
    pickers->setHorizontalSpacing(12);
    pickers->setVerticalSpacing(14);
    sort = new QComboBox(applications);
    sort->setObjectName(QStringLiteral("sortOrder"));
    view = new QComboBox(applications);
    view->setObjectName(QStringLiteral("listView"));
    pickers->addWidget(plainLabel(applications, phrase("Sort Apps By")), 0, 0);
    pickers->addWidget(sort, 0, 1, Qt::AlignLeft);
    pickers->addWidget(plainLabel(applications, phrase("View")), 1, 0);
    pickers->addWidget(view, 1, 1, Qt::AlignLeft);
    pickers->setColumnStretch(1, 1);
    boxLayout(applications)->addLayout(pickers);
    hideUninstalled = new QCheckBox(phrase("Скрыть неустановленные"), applications);
    hideUninstalled->setObjectName(QStringLiteral("hideUninstalled"));
    boxLayout(applications)->addWidget(hideUninstalled);
    auto* hideNote = secondaryLabel(applications, phrase("Скрывает строки; история и общий объём трафика сохраняются"));
    setTextStyle(hideNote, TextStyle::callout);
    boxLayout(applications)->addWidget(hideNote);
    page->addWidget(applications);

    auto* privacy = groupBox(this, phrase("Privacy"), 15);
    privateMode = new QCheckBox(phrase("Hide traffic figures in the menu panel"), privacy);
    privateMode->setObjectName(QStringLiteral("privateMode"));
    boxLayout(privacy)->addWidget(privateMode);
    auto* privacyNote = secondaryLabel(privacy, phrase("When enabled, Halvern replaces traffic values and usage bars with "
                                                       "neutral placeholders until you turn this option off."));
    setTextStyle(privacyNote, TextStyle::callout);
    boxLayout(privacy)->addWidget(privacyNote);
    page->addWidget(privacy);

    resetSize = new QPushButton(phrase("Reset Panel Size"), this);
    resetSize->setObjectName(QStringLiteral("resetPanelSize"));
    page->addWidget(resetSize, 0, Qt::AlignLeft);

    // activated fires only on a user's choice, not when refresh sets the current item, so
    // refreshing never writes back. The stored value is the item's data, the raw value, not its
    // shown title.
    connect(sort, &QComboBox::activated, this, [this](int index) {
        this->settings.set(Options::sortOrderKey, defaults::Value(sort->itemData(index).toString().toStdString()));
    });
    connect(view, &QComboBox::activated, this, [this](int index) {
        this->settings.set(Options::listViewKey, defaults::Value(view->itemData(index).toString().toStdString()));
    });
    // clicked, unlike toggled, is not emitted by setChecked, so refresh does not write the value
    // back into the store.
    connect(hideUninstalled, &QCheckBox::clicked, this,
            [this](bool on) { this->settings.set(Options::hideUninstalledKey, defaults::Value(on)); });
    connect(privateMode, &QCheckBox::clicked, this,
            [this](bool on) { this->settings.set(Options::privateModeKey, defaults::Value(on)); });
    // The shell answers: it forgets the stored height and gives the panel its default size.
    connect(resetSize, &QPushButton::clicked, &notifications, &AppNotifications::resetPanelSize);
    // The four keys are connected separately, so each changed key refreshes the page once; a write
    // made from this page comes back through this path too.
    for (const char* key : {Options::sortOrderKey, Options::listViewKey, Options::hideUninstalledKey,
                            Options::privateModeKey}) {
        connect(settings.change(key), &app::SettingChange::changed, this, &PanelPage::refresh);
    }
    // Fills the pickers before the first showing; until then both combo boxes are empty.
    refresh();
}

void PanelPage::refresh() {
    // Reads every option at once, so each refresh shows the store's current state even when only
    // one key changed.
    const auto options = Options::read(settings);
    std::vector<Choice> orders;
    // The item lists are rebuilt on every refresh, showing the localised title with the raw value
    // as item data; setChoices is given the stored raw value as the one to select.
    for (const auto order : allApplicationSortOrders) {
        orders.emplace_back(QString::fromStdString(title(order)), fromUtf8(rawValue(order)));
    }
    setChoices(sort, orders, fromUtf8(rawValue(options.sortOrder)));
    std::vector<Choice> views;
    for (const auto each : allApplicationListViews) {
        views.emplace_back(QString::fromStdString(title(each)), fromUtf8(rawValue(each)));
    }
    setChoices(view, views, fromUtf8(rawValue(options.listView)));
    hideUninstalled->setChecked(options.hideUninstalledApplications);
    privateMode->setChecked(options.isPrivateMode);
}

} // namespace halvern
