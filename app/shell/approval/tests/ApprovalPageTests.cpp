#include "app/shell/approval/ApprovalPage.h"

#include "app/localization/L10n.h"
#include "app/shell/notifications/AppNotifications.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

namespace halvern {
namespace {

QMessageBox* shownPage() {
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
            return box;
        }
    }
    return nullptr;
}

QPushButton* buttonTitled(QMessageBox& page, const QString& title) {
    for (auto* button : page.buttons()) {
        if (button->text() == title) {
            return qobject_cast<QPushButton*>(button);
        }
    }
    return nullptr;
}

TrafficBridgeApproval installed(std::string failure, std::vector<launch::UnitShortfall> missing, bool noDialog) {
    return {std::move(failure), std::move(missing), noDialog, true, "sudo /usr/libexec/halvern/halvern-set-up-services"};
}

// On an installed system nothing is typed while a dialog can ask: the page's button asks for the approval again,
// and the page says what is missing.
TEST(ApprovalPage, OnAnInstalledSystemItsButtonAsksForTheApprovalAgain) {
    AppNotifications notifications;
    QObject* announced = nullptr;
    QObject::connect(&notifications, &AppNotifications::willPresentAuxiliaryWindow,
                     [&](QObject* window) { announced = window; });
    int approvals = 0;
    showApprovalPage(notifications,
                     installed("the administrator's approval was not given",
                               {{"com.tovesmark.halvern.Proxy.service", launch::UnitShortfall::Kind::notRunning, {}}},
                               false),
                     [&] { ++approvals; });
    auto* page = shownPage();
    ASSERT_NE(page, nullptr);
    // The panel hides for the page.
    EXPECT_EQ(announced, page);
    EXPECT_EQ(page->textFormat(), Qt::PlainText);
    EXPECT_TRUE(page->text().contains("needs an administrator’s approval"));
    EXPECT_TRUE(page->text().contains("Details: the administrator's approval was not given"));
    EXPECT_TRUE(page->text().contains("Not set up yet:\n• com.tovesmark.halvern.Proxy.service: not running"));
    EXPECT_FALSE(page->text().contains("sudo"));
    auto* approve = buttonTitled(*page, "Approve…");
    ASSERT_NE(approve, nullptr);
    approve->click();
    EXPECT_EQ(approvals, 1);
    QApplication::processEvents();
}

TEST(ApprovalPage, WithoutAnAgentItSaysNoDialogCouldBeShownAndGivesTheAdministratorsCommand) {
    AppNotifications notifications;
    showApprovalPage(notifications,
                     installed("no polkit authentication agent is running",
                               {{"com.tovesmark.halvern.trafficbridge.service",
                                 launch::UnitShortfall::Kind::notEnabledOrRunning, {}}},
                               true),
                     [] {});
    auto* page = shownPage();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->text().startsWith("No approval dialog could be shown"));
    EXPECT_TRUE(page->text().contains("\n\nsudo /usr/libexec/halvern/halvern-set-up-services\n"));
    EXPECT_TRUE(page->text().contains("com.tovesmark.halvern.trafficbridge.service: not enabled, not running"));
    EXPECT_NE(buttonTitled(*page, "Approve…"), nullptr);
    page->close();
    QApplication::processEvents();
}

TEST(ApprovalPage, InTheDevelopmentBuildItShowsTheCommand) {
    AppNotifications notifications;
    showApprovalPage(notifications, {"", {}, false, false, "sudo systemctl link /tmp/root/x.service"},
                     [] { FAIL() << "nothing to approve here"; });
    auto* page = shownPage();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->text().endsWith("sudo systemctl link /tmp/root/x.service"));
    EXPECT_EQ(buttonTitled(*page, "Approve…"), nullptr);
    page->close();
}

} // namespace
} // namespace halvern
