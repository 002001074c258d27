/*
 * Tests the accessibility tree that the application list exposes for its rows: each row is a list
 * item whose children are an optional access switch, a report button and a details button. The
 * fixture wires a real model, row delegate and view together and records the callbacks that
 * accessibility actions trigger in `changes` and `opened`. `show` rebuilds the model state before
 * each check. Text is read through `text`, so a missing interface fails a comparison instead of
 * crashing.
 */
#include "app/shell/panel-content/ApplicationListAccessibility.h"

#include "app/localization/L10n.h"
#include "app/shell/panel-content/ApplicationListModel.h"
#include "app/shell/panel-content/ApplicationRowDelegate.h"

#include <QAccessible>

#include <gtest/gtest.h>

namespace halvern {
namespace {

// Builds a row that uses `id` both as its identifier and as its filter rule identifier, with a
// fixed byte count of 2048 and an ordinary application icon.
MonitoredApplication row(std::string id, std::string name, bool allowed, ApplicationAvailability availability) {
    MonitoredApplication made;
    made.id = id;
    made.filterRuleIdentifier = std::move(id);
    made.name = std::move(name);
    made.symbol = "app.fill";
    made.tint = "blue";
    made.bytes = 2048;
    made.isAllowed = allowed;
    made.availability = availability;
    made.iconKind = ApplicationIconKind::application;
    return made;
}

QString text(QAccessibleInterface* interface, QAccessible::Text kind) {
    return interface ? interface->text(kind) : QStringLiteral("<none>");
}

class RowAccessibilityTest : public ::testing::Test {
protected:
    // English is set first, so expected strings hold even after a test that switched language. The
    // accessibility factory is installed before the view is queried, so the view gets the list's
    // own interfaces.
    void SetUp() override {
        L10n::State::shared().setLanguage(HalvernLanguage::english);
        installApplicationListAccessibility();
        view.setModel(&model);
        view.setItemDelegate(&delegate);
        view.resize(360, 300);
        // The delegate callbacks only record what they receive, so tests can check which row an
        // action reached and with what value.
        delegate.onSetAccess = [this](const MonitoredApplication& application, bool allowed) {
            changes.emplace_back(application.id, allowed);
        };
        delegate.onOpenDetails = [this](const MonitoredApplication& application) { opened.push_back(application.id); };
    }

    // Every row gets traffic of {1024, 1024}, so all rows tie on traffic and their order falls to
    // the model's tie-break.
    void show(std::vector<MonitoredApplication> rows, bool filterEnabled, bool privateMode = false) {
        ApplicationListModel::State state;
        for (const auto& application : rows) {
            state.trafficByApplication[application.id] = {1024, 1024};
        }
        state.applications = std::move(rows);
        state.filterEnabled = filterEnabled;
        state.options.isPrivateMode = privateMode;
        model.update(state);
    }

    // No null check on the view's interface: it relies on `installApplicationListAccessibility`
    // having run in SetUp.
    QAccessibleInterface* rowInterface(int at) { return QAccessible::queryAccessibleInterface(&view)->child(at); }

    ApplicationListModel model;
    ApplicationRowDelegate delegate;
    ApplicationRowsView view;
    std::vector<std::pair<std::string, bool>> changes;
    std::vector<std::string> opened;
};

TEST_F(RowAccessibilityTest, RowsSpeakTheirSwitchReportAndDetails) {
    // A single blocked, installed application with traffic control on, which is the case where the
    // switch is present.
    show({row("com.example.mail", "Mail", false, ApplicationAvailability::available)}, true);
    auto* list = QAccessible::queryAccessibleInterface(&view);
    ASSERT_EQ(list->childCount(), 1);
    auto* mail = rowInterface(0);
    EXPECT_EQ(mail->role(), QAccessible::ListItem);
    EXPECT_EQ(text(mail, QAccessible::Name), "Mail");
    ASSERT_EQ(mail->childCount(), 3);

    auto* toggle = mail->child(0);
    EXPECT_EQ(toggle->role(), QAccessible::CheckBox);
    EXPECT_EQ(text(toggle, QAccessible::Name), "Allow Mail to access the network");
    EXPECT_EQ(text(toggle, QAccessible::Value), "Blocked");
    EXPECT_EQ(text(toggle, QAccessible::Description), "Network access blocked");
    EXPECT_TRUE(toggle->state().checkable);
    EXPECT_FALSE(toggle->state().checked);
    EXPECT_EQ(toggle->parent(), mail);

    auto* report = mail->child(1);
    EXPECT_EQ(report->role(), QAccessible::Button);
    EXPECT_EQ(text(report, QAccessible::Name), "Open report: Mail");
    // The expected value goes through the same formatter as the row, so the check does not depend
    // on how 2048 bytes is spelled.
    EXPECT_EQ(text(report, QAccessible::Value), QString::fromStdString(L10n::formatByteCount(2048)));
    EXPECT_EQ(text(report, QAccessible::Description), "");
    EXPECT_EQ(text(mail->child(2), QAccessible::Name), "Details: Mail");

    // Each part acts as its click does.
    toggle->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    mail->child(2)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // Toggling a blocked row reports `true`, the flipped state, exactly once, and the details
    // press reports the same id.
    EXPECT_EQ(changes, (std::vector<std::pair<std::string, bool>>{{"com.example.mail", true}}));
    EXPECT_EQ(opened, std::vector<std::string>{"com.example.mail"});

    // In Russian.
    L10n::State::shared().setLanguage(HalvernLanguage::russian);
    // The same interfaces re-read their text after the language change, so they are not cached at
    // creation.
    EXPECT_EQ(text(toggle, QAccessible::Value), "Заблокирован");
    EXPECT_EQ(text(report, QAccessible::Name), "Открыть отчёт: Mail");
    // Restores English so the shared localization state does not leak past this test.
    L10n::State::shared().setLanguage(HalvernLanguage::english);
}

TEST_F(RowAccessibilityTest, TheSwitchIsThereOnlyWhenDrawnAndPrivateModeHidesTheCount) {
    show({row("com.example.gone", "Gone", true, ApplicationAvailability::notInstalled),
          row("com.tovesmark.halvern.system.unidentified", "Unidentified Traffic", true,
              ApplicationAvailability::unknown)},
         true, true);
    auto* gone = rowInterface(0);
    auto* unidentified = rowInterface(1);
    ASSERT_TRUE(gone && unidentified);
    // Sorted by traffic, then name: both rows have the same count.
    if (text(gone, QAccessible::Name) != "Gone") {
        std::swap(gone, unidentified);
    }
    // Without the switch, child 0 is the report. In private mode its value is empty and its
    // description carries the availability.
    ASSERT_EQ(gone->childCount(), 2) << "no switch for an application that is not installed";
    EXPECT_EQ(text(gone->child(0), QAccessible::Value), "");
    EXPECT_EQ(text(gone->child(0), QAccessible::Description), "Not installed");
    ASSERT_EQ(unidentified->childCount(), 3);
    // The unidentified-traffic row keeps its switch even with unknown availability, and its name
    // and description differ from an ordinary application's.
    EXPECT_EQ(text(unidentified->child(0), QAccessible::Name), "Allow unidentified traffic");
    EXPECT_EQ(text(unidentified->child(0), QAccessible::Description), "Traffic from unidentified sources is allowed");
    EXPECT_EQ(text(unidentified->child(0), QAccessible::Value), "Allowed");

    // Filter off: even an installed, allowed application loses its switch.
    show({row("com.example.mail", "Mail", true, ApplicationAvailability::available)}, false);
    EXPECT_EQ(rowInterface(0)->childCount(), 2) << "no switch while traffic control is off";
}

} // namespace
} // namespace halvern
