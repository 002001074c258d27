/*
 * These tests cover the approval page's text and buttons. They show it with showApprovalPage and
 * find it again among the top-level widgets, or build it with makeApprovalPage and read its text.
 * The installed helper fills an approval for the in-app case with a fixed command. Pages that were
 * shown are closed or deleted before each test ends, so a later search does not find them.
 */
#include "app/shell/approval/ApprovalPage.h"

#include "app/localization/L10n.h"
#include "app/localization/tests/LanguageFixture.h"
#include "app/shell/notifications/AppNotifications.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>

namespace halvern {
namespace {

// Returns the first visible top-level message box, or null when there is none.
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

// Approves in the app. The command is expected on the page only when no dialog can be shown.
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
    // While a dialog can ask, the command stays off the page.
    EXPECT_FALSE(page->text().contains("sudo"));
    auto* approve = buttonTitled(*page, "Approve…");
    ASSERT_NE(approve, nullptr);
    // The click calls the approve function exactly once.
    approve->click();
    EXPECT_EQ(approvals, 1);
    // Lets the deferred deletion run after the click closed the box, so the page is gone before
    // later tests look for one.
    QApplication::processEvents();
}

// The headline names what waits for the approval; the details add what it does not say: why the last try failed,
// if one did, and which units are missing. An approval only still needed is no failure, so no "Details" repeat it.
TEST(ApprovalPage, TheHeadlineNamesTheMissingPartAndTheDetailsAddToIt) {
    using Kind = launch::UnitShortfall::Kind;
    const launch::UnitShortfall filter{"com.tovesmark.halvern.Proxy.service", Kind::notEnabledOrRunning, {}};
    const launch::UnitShortfall socket{"com.tovesmark.halvern.trafficbridge.socket", Kind::notRunning, {}};
    // One case per missing part, language and failure. Each case lists the page's whole expected
    // text.
    const struct {
        const char* what;
        HalvernLanguage language;
        std::string failure;
        std::vector<launch::UnitShortfall> missing;
        const char* text;
    } cases[] = {
        {"only the filter's unit, at start", HalvernLanguage::english, "", {filter},
         "Halvern needs an administrator’s approval to run its network filter.\n\nNot set up yet:\n"
         "• com.tovesmark.halvern.Proxy.service: not enabled, not running"},
        {"only the helper's socket, declined", HalvernLanguage::english, "The administrator’s approval was not given.",
         {socket},
         "Halvern needs an administrator’s approval to run its traffic helper.\n\n"
         "Details: The administrator’s approval was not given.\n\nNot set up yet:\n"
         "• com.tovesmark.halvern.trafficbridge.socket: not running"},
        {"both", HalvernLanguage::english, "", {socket, filter},
         "Halvern needs an administrator’s approval to run its traffic helper and network filter.\n\nNot set up yet:\n"
         "• com.tovesmark.halvern.trafficbridge.socket: not running\n"
         "• com.tovesmark.halvern.Proxy.service: not enabled, not running"},
        {"nothing known missing", HalvernLanguage::english, "", {},
         "Halvern needs an administrator’s approval to run its traffic helper and network filter."},
        {"only the filter's unit, in Russian", HalvernLanguage::russian, "", {filter},
         "Halvern нужно разрешение администратора, чтобы запустить сетевой фильтр.\n\nЕщё не настроено:\n"
         "• com.tovesmark.halvern.Proxy.service: не включён, не запущен"},
        {"only the helper's socket, in Russian", HalvernLanguage::russian, "", {socket},
         "Halvern нужно разрешение администратора, чтобы запустить помощника учёта трафика.\n\nЕщё не настроено:\n"
         "• com.tovesmark.halvern.trafficbridge.socket: не запущен"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::ScopedLanguage language(c.language);
        // Built without showing. The unique_ptr owns the box; deletion on close is turned off, so
        // only the unique_ptr deletes it.
        std::unique_ptr<QMessageBox> page(makeApprovalPage(installed(c.failure, c.missing, false), [] {}));
        page->setAttribute(Qt::WA_DeleteOnClose, false);
        EXPECT_EQ(page->text().toStdString(), c.text);
    }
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
    // Without an authentication agent the page opens with the no-dialog note, and the command
    // follows after a blank line.
    EXPECT_TRUE(page->text().startsWith("No approval dialog could be shown"));
    EXPECT_TRUE(page->text().contains("\n\nsudo /usr/libexec/halvern/halvern-set-up-services\n"));
    EXPECT_TRUE(page->text().contains("com.tovesmark.halvern.trafficbridge.service: not enabled, not running"));
    // Approve… stays, so the user can try again once the command has run.
    EXPECT_NE(buttonTitled(*page, "Approve…"), nullptr);
    page->close();
    QApplication::processEvents();
}

TEST(ApprovalPage, InTheDevelopmentBuildItShowsTheCommand) {
    AppNotifications notifications;
    // Not in the app: calling approve would fail the test.
    showApprovalPage(notifications, {"", {}, false, false, "sudo systemctl link /tmp/root/x.service"},
                     [] { FAIL() << "nothing to approve here"; });
    auto* page = shownPage();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->text().endsWith("sudo systemctl link /tmp/root/x.service"));
    // No Approve… button in this case.
    EXPECT_EQ(buttonTitled(*page, "Approve…"), nullptr);
    page->close();
}

} // namespace
} // namespace halvern
