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

// On an installed system nothing is typed: the page's button brings up the approval again.
TEST(ApprovalPage, OnAnInstalledSystemItsButtonAsksForTheApprovalAgain) {
    AppNotifications notifications;
    QObject* announced = nullptr;
    QObject::connect(&notifications, &AppNotifications::willPresentAuxiliaryWindow,
                     [&](QObject* window) { announced = window; });
    int approvals = 0;
    showApprovalPage(notifications, "the administrator's approval was not given", "", [&] { ++approvals; });
    auto* page = shownPage();
    ASSERT_NE(page, nullptr);
    // The panel hides for the page.
    EXPECT_EQ(announced, page);
    EXPECT_EQ(page->textFormat(), Qt::PlainText);
    EXPECT_TRUE(page->text().contains("needs an administrator’s approval"));
    EXPECT_TRUE(page->text().contains("Details: the administrator's approval was not given"));
    EXPECT_FALSE(page->text().contains("sudo"));
    auto* approve = buttonTitled(*page, "Approve…");
    ASSERT_NE(approve, nullptr);
    approve->click();
    EXPECT_EQ(approvals, 1);
    QApplication::processEvents();
}

TEST(ApprovalPage, InTheDevelopmentBuildItShowsTheCommand) {
    AppNotifications notifications;
    showApprovalPage(notifications, "", "sudo systemctl link /tmp/root/x.service",
                     [] { FAIL() << "nothing to approve here"; });
    auto* page = shownPage();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->text().endsWith("sudo systemctl link /tmp/root/x.service"));
    EXPECT_EQ(buttonTitled(*page, "Approve…"), nullptr);
    page->close();
}

} // namespace
} // namespace halvern
