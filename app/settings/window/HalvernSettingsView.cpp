/*
 * Builds the settings window's content: a sidebar list whose rows carry their section, and a
 * detail column that holds one page made for the selected section. Clicks in the sidebar write to
 * the shared navigation. The navigation's selectionChanged signal drives showSelection, which
 * replaces the page only when the section changes. A language change rebuilds the sidebar and,
 * except for pages that follow the language themselves, the page too. The Traffic Control page's
 * actions call back here to open the add-application sheet or a reset question. The view keeps the
 * reset and addition outcomes, so a rebuilt traffic page shows them again.
 */
#include "app/settings/window/HalvernSettingsView.h"

#include "app/catalogue/ApplicationDisplayName.h"
#include "app/coordination/coordinator/FirewallCoordinator.h"
#include "app/localization/HalvernLanguageSettings.h"
#include "app/localization/HalvernLanguageView.h"
#include "app/localization/HalvernLocaleModifier.h"
#include "app/localization/L10n.h"
#include "app/platform/settings/Settings.h"
#include "app/settings/automation-editor/AutomationSettingsView.h"
#include "app/settings/common/SettingsDetailScrollView.h"
#include "app/settings/common/SettingsStyle.h"
#include "app/settings/pages/InformationPages.h"
#include "app/settings/pages/PanelPage.h"
#include "app/settings/pages/TrafficControlPage.h"
#include "app/settings/window/HalvernSettingsNavigation.h"
#include "app/shell/icons/SymbolImages.h"
#include "app/shell/panel-content/AddApplicationSheet.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLayout>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvern {

using namespace settings;

namespace {

// Item data role that holds each sidebar row's section as an int; the currentRowChanged handler
// reads it back.
constexpr int sectionRole = Qt::UserRole + 1;

// The pages that follow the interface language themselves and keep their own state across a change.
bool followsLanguageItself(HalvernSettingsSection section) {
    // These two pages are kept when the language changes; every other page is destroyed and made
    // again.
    return section == HalvernSettingsSection::automation || section == HalvernSettingsSection::language;
}

// A window manager shows a question's title again in its title bar, in a bold and often larger font beside
// the window's icon and buttons, and cuts it short where the window is too narrow; a message box is only as
// wide as its text. Its row of buttons is widened to hold the whole title there, with room for an icon and
// three buttons of about two lines of text each.
void widenForTitleBar(QMessageBox& question) {
    // Leaves the box unchanged if it has no button box or no layout to measure.
    auto* buttons = question.findChild<QDialogButtonBox*>();
    if (buttons == nullptr || question.layout() == nullptr) {
        return;
    }
    // The application's font for subwindow title bars, raised to at least the message box's own
    // size and made bold, estimates the title bar's font.
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    if (font.pointSizeF() < question.font().pointSizeF()) {
        font.setPointSizeF(question.font().pointSizeF());
    }
    font.setBold(true);
    const QFontMetrics metrics(font);
    const auto margins = question.layout()->contentsMargins();
    // Example: a title 300 pixels wide in a font 20 pixels high, with layout margins of 12 on each
    // side, gives 300 + 160 - 24 = 436 pixels for the button row. The margins are subtracted
    // because the row sits inside them.
    buttons->setMinimumWidth(metrics.horizontalAdvance(question.windowTitle()) + 8 * metrics.height() -
                             margins.left() - margins.right());
}

} // namespace

HalvernSettingsView::HalvernSettingsView(Services services, QWidget* parent)
    : QWidget(parent), services(services), firewall(services.firewall) {
    auto* split = new QHBoxLayout(this);
    split->setContentsMargins(0, 0, 0, 0);
    split->setSpacing(0);
    sections = new QListWidget(this);
    sections->setObjectName(QStringLiteral("sidebar"));
    sections->setMinimumWidth(200);
    sections->setMaximumWidth(270);
    // The fixed width of 220 overrides the minimum and maximum set just before.
    sections->setFixedWidth(220);
    sections->setIconSize(QSize(18, 18));
    sections->setSpacing(2);
    sections->setFrameShape(QFrame::NoFrame);
    sections->setBackgroundRole(QPalette::AlternateBase);
    sections->setAutoFillBackground(true);
    split->addWidget(sections);
    detail = new QWidget(this);
    auto* detailLayout = new QVBoxLayout(detail);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    split->addWidget(detail, 1);
    // The sidebar is filled before the row signal is connected, and buildSidebar also blocks
    // signals, so filling it never writes a selection back.
    buildSidebar();

    // A row of -1 means the list has no current row, which clears the navigation's selection.
    connect(sections, &QListWidget::currentRowChanged, this, [this](int row) {
        auto& navigation = this->services.navigation;
        if (row < 0) {
            navigation.setSelection(std::nullopt);
            return;
        }
        // The section comes from the row's stored role data, not from the row number.
        navigation.setSelection(static_cast<HalvernSettingsSection>(sections->item(row)->data(sectionRole).toInt()));
    });
    // Every selection change, whether from the sidebar or from the controller's showSettings, goes
    // through showSelection.
    connect(&services.navigation, &HalvernSettingsNavigation::selectionChanged, this,
            &HalvernSettingsView::showSelection);
    // Only runs while the view exists, since the view is the context given to
    // onInterfaceLanguageChange.
    onInterfaceLanguageChange(this, [this] {
        buildSidebar();
        if (!followsLanguageItself(shown)) {
            // Rebuilt in the new language.
            if (page != nullptr) {
                // Setting page to null makes showSelection build a fresh page even though the
                // section is unchanged; without it, the early return would keep the page in the
                // old language.
                page->hide();
                page->deleteLater();
                page = nullptr;
            }
            showSelection();
        }
    });
    // Shows the page for the navigation's current selection, which may come from an earlier window
    // content.
    showSelection();
}

void HalvernSettingsView::buildSidebar() {
    // While signals are blocked, clear() and setCurrentRow() cannot emit currentRowChanged.
    // Otherwise clearing would set the navigation's selection to nullopt.
    const QSignalBlocker quiet(sections);
    sections->clear();
    // The symbols are tinted with the palette's highlight colour, read again on each rebuild.
    const QColor symbolColour = palette().color(QPalette::Highlight);
    for (const auto section : allHalvernSettingsSections) {
        QIcon icon = settingsSymbolIcon(symbolName(section), symbolColour, 18);
        // On the selected row's highlight the symbol takes the highlighted text's colour.
        const QIcon selected =
            settingsSymbolIcon(symbolName(section), palette().color(QPalette::HighlightedText), 18);
        // Copies each size of the highlighted-text variant into the Selected mode, so the list
        // draws it on the selected row.
        for (const auto& size : selected.availableSizes()) {
            icon.addPixmap(selected.pixmap(size), QIcon::Selected);
        }
        auto* item = new QListWidgetItem(icon, QString::fromStdString(title(section)), sections);
        // Rows are added in the enum's order, so row n holds the section whose value is n.
        // setCurrentRow here and in showSelection relies on this when it uses the enum value as
        // the row.
        item->setData(sectionRole, static_cast<int>(section));
        item->setSizeHint(QSize(0, 30));
    }
    const auto& selection = services.navigation.selection();
    // A selection of nullopt leaves no row selected.
    sections->setCurrentRow(selection ? static_cast<int>(*selection) : -1);
}

void HalvernSettingsView::showSelection() {
    const auto& selection = services.navigation.selection();
    {
        // Blocked so that syncing the sidebar does not feed back into the navigation through
        // currentRowChanged.
        const QSignalBlocker quiet(sections);
        sections->setCurrentRow(selection ? static_cast<int>(*selection) : -1);
    }
    // No selection shows Traffic Control.
    const auto section = selection.value_or(HalvernSettingsSection::traffic);
    // Same section with a live page: keep the page and its state.
    if (page != nullptr && section == shown) {
        return;
    }
    if (page != nullptr) {
        // Later: a control of the old page may be what asked for the new one.
        page->hide();
        page->deleteLater();
    }
    shown = section;
    // The traffic case of makePage also updates trafficPage.
    page = makePage(section);
    // The detail column's layout owns the placement; the page itself is already parented to
    // detail.
    detail->layout()->addWidget(page);
    page->show();
}

QWidget* HalvernSettingsView::makePage(HalvernSettingsSection section) {
    // Wraps a page's content in a scroll view parented to detail, moving the content into the
    // scroll view's column.
    const auto scrolling = [this](QWidget* content) {
        auto* scroll = new SettingsDetailScrollView(detail);
        content->setParent(scroll->column());
        scroll->addPart(content);
        return scroll;
    };
    switch (section) {
    case HalvernSettingsSection::traffic: {
        TrafficControlPage::Actions actions;
        actions.showApplicationPicker = [this] { showApplicationPicker(); };
        actions.confirmTrafficReset = [this] { confirmTrafficReset(); };
        actions.confirmRulesReset = [this] { confirmRulesReset(); };
        // trafficPage is a QPointer, so it turns null once this page's scroll view is deleted. The
        // outcome methods then do nothing.
        trafficPage = new TrafficControlPage(firewall, std::move(actions));
        // Gives a newly made traffic page the stored outcomes, for example after a language change
        // rebuilt it.
        showResetOutcome();
        showAdditionOutcome();
        return scrolling(trafficPage);
    }
    case HalvernSettingsSection::panel:
        return scrolling(new PanelPage(services.settings, services.notifications));
    case HalvernSettingsSection::automation:
        // The automation and language views are returned without a scroll wrapper. They are also
        // the two pages kept across a language change.
        return new AutomationSettingsView(firewall, services.settings, detail);
    case HalvernSettingsSection::language:
        return new HalvernLanguageView(services.language, detail);
    case HalvernSettingsSection::vpn:
        return scrolling(new VpnPage);
    case HalvernSettingsSection::help:
        return scrolling(new HelpPage(services.settings));
    case HalvernSettingsSection::about:
        // About breaks out to the final return, as does any value outside the listed cases.
        break;
    }
    return scrolling(new AboutHalvernView);
}

void HalvernSettingsView::showApplicationPicker() {
    // The list of available applications is refreshed before the sheet reads it.
    firewall.refreshAvailableApplications();
    auto* sheet = new AddApplicationSheet(firewall.availableApplications(),
                                          [this](const DiscoveredApplication& application) {
                                              // Runs for the chosen application. lastAdded keeps a
                                              // copy, so the message survives a rebuilt traffic
                                              // page.
                                              firewall.addApplications(application);
                                              // The sheet closes: the page says what it added.
                                              lastAdded = application;
                                              showAdditionOutcome();
                                          },
                                          this,
                                          [this](const std::filesystem::path& file) {
                                              // Lets the sheet turn a program file into an
                                              // application through the coordinator.
                                              return firewall.applicationForProgram(file);
                                          });
    // Deleted on close, which turns the picker QPointer null. applicationPicker() then reports
    // null.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // Window-modal: it blocks only the settings window, not the rest of the application.
    sheet->setWindowModality(Qt::WindowModal);
    picker = sheet;
    sheet->open();
}

QMessageBox* HalvernSettingsView::makeQuestion(const char* title, const char* message, const char* action,
                                               std::function<void()> reset) {
    auto* question = new QMessageBox(this);
    question->setAttribute(Qt::WA_DeleteOnClose);
    question->setIcon(QMessageBox::Warning);
    // The title serves as both the window title and the main text, and each string goes through
    // phrase.
    question->setWindowTitle(phrase(title));
    question->setText(phrase(title));
    question->setInformativeText(phrase(message));
    question->setTextFormat(Qt::PlainText);
    auto* destructive = question->addButton(phrase(action), QMessageBox::DestructiveRole);
    destructive->setObjectName(QStringLiteral("destructive"));
    auto* cancel = question->addButton(QMessageBox::Cancel);
    cancel->setText(phrase("Cancel"));
    // Cancel is the default button, so pressing Enter dismisses the box without resetting.
    question->setDefaultButton(cancel);
    // Called after the title and buttons are set, because the width is measured from the window
    // title.
    widenForTitleBar(*question);
    // Only the destructive button runs the reset. Cancel and closing just close the box, which
    // deletes itself.
    connect(destructive, &QPushButton::clicked, this, std::move(reset));
    question->setWindowModality(Qt::WindowModal);
    question->open();
    return question;
}

void HalvernSettingsView::confirmTrafficReset() {
    // The QPointer member turns null once the box closes and deletes itself.
    trafficQuestion = makeQuestion("Reset local traffic history?",
                                   "This permanently clears Halvern's local aggregate byte history on this computer. "
                                   "Saved access rules are not changed.",
                                   "Reset History", [this] { resetTrafficHistory(); });
}

void HalvernSettingsView::confirmRulesReset() {
    rulesQuestion =
        makeQuestion("Reset saved access rules?",
                     "All saved allow and block decisions will be removed, and traffic control will be "
                     "turned off.",
                     "Reset Rules", [this] { firewall.resetRules(); });
}

void HalvernSettingsView::resetTrafficHistory() {
    // Shows the running state at once, before the coordinator answers.
    resetOutcome = ResetOutcome::running;
    showResetOutcome();
    // The callback may arrive after this view is deleted, for example when the window closes. The
    // QPointer guard then drops the result.
    firewall.resetTrafficHistory([guard = QPointer<HalvernSettingsView>(this)](bool reset) {
        if (guard) {
            // The outcome is kept on the view, not the page, so a traffic page made later still
            // shows it.
            guard->resetOutcome = reset ? ResetOutcome::done : ResetOutcome::failed;
            guard->showResetOutcome();
        }
    });
}

void HalvernSettingsView::showAdditionOutcome() {
    // Nothing to update when no traffic page exists.
    if (!trafficPage) {
        return;
    }
    // Names the application through ApplicationDisplayName in the current language; with nothing
    // added yet, an empty string clears the line.
    trafficPage->setAdditionOutcome(
        lastAdded ? QString::fromStdString(
                        L10n::text("“{0}” was added to Halvern’s list of applications.",
                                   {ApplicationDisplayName::displayName(
                                       lastAdded->name, lastAdded->url.string(), L10n::currentLanguage())}))
                  : QString());
}

void HalvernSettingsView::showResetOutcome() {
    if (!trafficPage) {
        return;
    }
    // Only the failed state passes true, which marks the text as a failure.
    switch (resetOutcome) {
    case ResetOutcome::none:
        trafficPage->setResetOutcome(QString(), false);
        break;
    case ResetOutcome::running:
        trafficPage->setResetOutcome(phrase("Resetting local traffic history…"), false);
        break;
    case ResetOutcome::done:
        trafficPage->setResetOutcome(phrase("Local traffic history was reset."), false);
        break;
    case ResetOutcome::failed:
        trafficPage->setResetOutcome(phrase("Could not reset traffic statistics: the traffic service did not respond."),
                                     true);
        break;
    }
}

} // namespace halvern
