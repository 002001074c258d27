/*
 * Drives ApplicationTrafficInspector in GoogleTest with an InspectorHelperStandIn in place of the
 * helper. A test builds the page, answers the page's newest detail query with a
 * TrafficDetailsReply, and runs the queued events so the page rebuilds. It then finds widgets by
 * object name and checks their texts and states. One test calls destinationTitles directly. The
 * fixture sets English, so expected texts are the English phrases.
 */
#include "app/inspector/page/ApplicationTrafficInspector.h"
#include "app/inspector/page/InspectorSections.h"

#include "app/inspector/model/tests/InspectorHelperStandIn.h"
#include "app/localization/HalvernLanguageSettings.h"
#include "app/localization/L10n.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Clock.h"
#include "tests/support/TemporaryRoot.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace halvern {
namespace {

// The record belongs to the fixture application's id and counts its bytes as inbound only.
TrafficDetailRecord hostRecord(const std::string& host, TrafficNetworkScope scope, std::int64_t bytes) {
    TrafficDetailRecord record;
    record.bundleIdentifier = "com.example.app";
    record.connection.hostname = host;
    record.connection.scope = scope;
    record.inbound = bytes;
    return record;
}

class InspectorPageTest : public ::testing::Test {
protected:
    // The helper gets the fixture's settings, and the application starts with a short, plain id
    // and name that tests may replace.
    InspectorPageTest() {
        language.setLanguage(HalvernLanguage::english);
        helper.settings = settings;
        helper.hasPublishedRules = true;
        application.id = "com.example.app";
        application.name = "Example";
    }

    // Each page is sized 320 by 800, and its first queued rebuild runs before it is returned. The
    // back callback only counts calls in `backs`.
    std::unique_ptr<ApplicationTrafficInspector> makePage(bool privateMode = false) {
        auto made = std::make_unique<ApplicationTrafficInspector>(language, helper.services(),
                                                                  application, privateMode, [this] { ++backs; });
        made->resize(320, 800);
        settle();
        return made;
    }

    // Runs the queued rebuild of the page.
    static void settle() { QApplication::processEvents(); }

    // findChild searches all descendants; a null result is how tests check that a state is absent.
    template <typename Widget = QWidget>
    static Widget* find(const QWidget& page, const char* name) {
        return page.findChild<Widget*>(QString::fromUtf8(name));
    }

    // The newest detail query is answered, so the page must already have sent one.
    void answer(std::optional<TrafficDetailsReply> reply) {
        helper.answer(helper.detailQueries.size() - 1, std::move(reply));
        settle();
    }

    dispatch::TestClock clock;
    testing::TemporaryRoot root;
    // Settings are backed by a database file under the temporary root, so no test touches real
    // settings.
    std::shared_ptr<app::Settings> settings =
        std::make_shared<app::Settings>(std::make_shared<defaults::Defaults>(root.path() / "standard.sqlite", false));
    HalvernLanguageSettings language{L10n::State::shared(), *settings};
    testing::InspectorHelperStandIn helper;
    MonitoredApplication application;
    int backs = 0;
};

// Traces the body through its states. It starts loading with "—" as the total. A reply makes the
// body show directions, with 1500 + 500 = 2000 bytes as the total. A failed refresh shows
// "unavailable" and "—" again. Private mode replaces every other state and still hides the total.
TEST_F(InspectorPageTest, TheBodyShowsOneStateAndTheTotalOnlyWhenKnownAndNotHidden) {
    auto page = makePage();
    EXPECT_NE(find(*page, "loading"), nullptr);
    EXPECT_EQ(page->periodTotalText(), "—");

    TrafficDetailsReply reply;
    reply.totals["com.example.app"] = {1500, 500};
    reply.liveTotals["com.example.app"] = {19, 9};
    answer(reply);
    EXPECT_NE(find(*page, "directions"), nullptr);
    EXPECT_EQ(find(*page, "loading"), nullptr);
    EXPECT_EQ(page->periodTotalText(), QString::fromStdString(L10n::formatByteCount(2000)));
    // 19 bytes in 10 seconds are 1 byte a second, 9 are none.
    auto* activity = find(*page, "activity");
    ASSERT_NE(activity, nullptr);
    // Label texts are gathered so the direction lines can be matched in any order.
    QStringList texts;
    for (const auto* label : activity->findChildren<QLabel*>()) {
        texts << label->text();
    }
    EXPECT_TRUE(texts.contains(QString::fromStdString("↓ " + L10n::formatByteCount(1) + "/s")));
    EXPECT_TRUE(texts.contains(QString::fromStdString("↑ " + L10n::formatByteCount(0) + "/s")));

    // Advancing the test clock by the refresh interval makes the page send a new query, which is
    // then answered with no reply.
    clock.advance(TrafficInspectorModel::refreshInterval);
    settle();
    answer(std::nullopt);
    EXPECT_NE(find(*page, "unavailable"), nullptr);
    EXPECT_EQ(page->periodTotalText(), "—");

    page->setPrivateMode(true);
    settle();
    EXPECT_NE(find(*page, "privateMode"), nullptr);
    EXPECT_EQ(find(*page, "unavailable"), nullptr);
    EXPECT_EQ(page->periodTotalText(), "—");
}

// Puts markup in the application name, the id, a host name, the source evidence and the path.
// Every QLabel must use Qt::PlainText, and no tooltip may carry "<b>". sawName shows that the
// name's markup appears as literal text.
TEST_F(InspectorPageTest, TextFromOutsideIsShownAsPlainText) {
    application.name = "<b>Evil</b> App";
    application.id = "<img src=x>";
    auto page = makePage();
    TrafficDetailsReply reply;
    reply.totals["com.example.app"] = {100, 0};
    reply.records = {hostRecord("<i>host</i>", TrafficNetworkScope::internet, 10)};
    TrafficDetailRecord launched = hostRecord("a.example", TrafficNetworkScope::internet, 10);
    launched.connection.processID = 5;
    launched.source = TrafficSourceEvidence{"<u>signer</u>", {}, {}, {}, "process", {}, {}, "/tmp/<s>tool</s>"};
    reply.records.push_back(launched);
    reply.sources = {TrafficSourceUsage{"com.example.app", 20, 0, launched.source}};
    answer(reply);
    // The page is shown so the layout gives its labels real widths.
    page->show();
    settle();

    const auto labels = page->findChildren<QLabel*>();
    ASSERT_FALSE(labels.empty());
    bool sawName = false;
    for (const auto* label : labels) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        sawName = sawName || label->text().contains(QStringLiteral("<b>Evil</b>"));
        if (!label->toolTip().isEmpty()) {
            EXPECT_FALSE(label->toolTip().contains(QStringLiteral("<b>"))) << label->toolTip().toStdString();
        }
    }
    EXPECT_TRUE(sawName);
}

// A long dotted identifier must keep its start and its end around one ellipsis, at least 4
// characters each, with the whole text in the tooltip. The second half checks that the icon
// belongs to the row.
TEST_F(InspectorPageTest, ALongTitleKeepsBothEndsBesideTheApplicationsOwnIcon) {
    const std::string longName = "com.example.browser.that.reports.an.identifier.much.longer.than.the.panel";
    application.id = application.name = longName;
    application.symbol = "gearshape.2.fill";
    application.tint = "secondary";
    application.iconKind = ApplicationIconKind::systemService;
    auto page = makePage();
    page->show();
    settle();
    const auto* name = find<QLabel>(*page, "name");
    const auto full = QString::fromStdString(longName);
    // (On two lines: the second is shortened.)
    const auto ends = QString(name->text()).remove(QLatin1Char('\n')).split(QStringLiteral("…"));
    ASSERT_EQ(ends.size(), 2) << name->text().toStdString();
    EXPECT_TRUE(full.startsWith(ends[0]) && ends[0].size() >= 4) << name->text().toStdString();
    EXPECT_TRUE(full.endsWith(ends[1]) && ends[1].size() >= 4) << name->text().toStdString();
    EXPECT_TRUE(name->toolTip().contains(full));

    // The icon is the row's own, as the panel draws it: its artwork when it has one, never a letter of its name.
    const auto iconOf = [&](const MonitoredApplication& row) {
        page->setApplication(row);
        settle();
        return find<QLabel>(*page, "icon")->pixmap().toImage();
    };
    auto renamed = application;
    renamed.name = "Zeta";
    auto withArtwork = application;
    withArtwork.applicationPath = "halvern-icon://unidentified-traffic";
    const auto plain = iconOf(application);
    EXPECT_EQ(iconOf(renamed), plain);
    EXPECT_NE(iconOf(withArtwork), plain);
}

// A name beside the total was cut off in its middle ("com.e…owser", "Visual…nsiders"): it takes a second
// line, broken at a blank or after a dot, whole when it fits on two.
TEST_F(InspectorPageTest, ANameTooLongForOneLineTakesASecondLineRatherThanLosingItsMiddle) {
    // Each case gives the expected first and second lines. The first breaks at a blank, and the
    // second breaks after a dot, so the dot stays on the first line.
    const struct {
        const char* name;
        const char* first;
        const char* second;
    } cases[] = {
        {"Visual Studio Code Insiders Edition", "Visual Studio Code", "Insiders Edition"},
        {"com.example.browser", "com.example.", "browser"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        application.name = test.name;
        auto page = makePage();
        page->show();
        settle();
        const auto* name = find<QLabel>(*page, "name");
        const auto lines = name->text().split(QLatin1Char('\n'));
        ASSERT_EQ(lines.size(), 2) << name->text().toStdString();
        EXPECT_TRUE(QString::fromUtf8(test.first).startsWith(lines[0])) << name->text().toStdString();
        // A space goes back only when the break was at a blank. Equality with the full name shows
        // that no character was lost.
        EXPECT_EQ(lines[0] + (lines[0].endsWith(QLatin1Char('.')) ? "" : " ") + lines[1],
                  QString::fromUtf8(test.name))
            << "whole on two lines: " << name->text().toStdString();
        // The label must be at least two lines tall, or the second line would be cut off.
        EXPECT_GE(name->height(), 2 * name->fontMetrics().lineSpacing()) << "both lines are shown";
    }
}

// 20 is the limit, destinationsWithDetails, so 20 destinations give no folded group, and 21 give
// one labelled "1 more servers".
TEST_F(InspectorPageTest, TwentyDestinationsHaveDetailsAndTheRestAreFolded) {
    for (const std::size_t count : {std::size_t{20}, std::size_t{21}}) {
        SCOPED_TRACE(count);
        auto page = makePage();
        TrafficDetailsReply reply;
        reply.totals["com.example.app"] = {1'000'000, 0};
        for (std::size_t index = 0; index < count; ++index) {
            // Host names differ by index, so no two records share a title.
            reply.records.push_back(
                hostRecord("h" + std::to_string(index) + ".example", TrafficNetworkScope::internet, 100));
        }
        answer(reply);
        auto* more = find<QLabel>(*page, "moreServers");
        if (count == 20) {
            EXPECT_EQ(more, nullptr);
        } else {
            ASSERT_NE(more, nullptr);
            EXPECT_EQ(more->text(), "1 more servers");
        }
    }
}

TEST(DestinationTitles, ScopesTellApartOnlyHostNamesThatRepeat) {
    // This test has no fixture, so it sets the shared language itself.
    L10n::State::shared().setLanguage(HalvernLanguage::english);
    const std::vector<InspectorDestination> destinations{
        {"internet:a.example", "a.example", TrafficNetworkScope::internet, {}, 0},
        {"local:a.example", "a.example", TrafficNetworkScope::local, {}, 0},
        {"unknown:b.example", "b.example", TrafficNetworkScope::unknown, {}, 0},
    };
    const auto titles = inspector::destinationTitles(destinations);
    EXPECT_EQ(titles, (std::vector<QString>{"a.example · Internet", "a.example · private network", "b.example"}));
}

// An empty reply with recording off must explain the empty list and count zero process runs.
TEST_F(InspectorPageTest, WithoutDestinationsTheSectionSaysWhyAndTheLaunchGroupCountsZero) {
    auto page = makePage();
    TrafficDetailsReply reply;
    reply.policy.recordsDomains = false;
    answer(reply);
    auto* reason = find<QLabel>(*page, "noDestinations");
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(reason->text(), "Server-name recording is off.");
    auto* count = find<QLabel>(*page, "processCount");
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->text(), "Process runs · 0");
}

// Clicking the checkbox sends one publication. While it is pending, the rebuilt page shows the
// pending choice (unchecked), disables its controls, keeps the retention at 7 and shows progress.
// A failed completion brings back the confirmed setting and shows the error, and no message.
TEST_F(InspectorPageTest, TheHistorySectionShowsThePendingChangeAndTheOutcome) {
    auto page = makePage();
    answer(TrafficDetailsReply{});
    auto* recording = find<QCheckBox>(*page, "recording");
    ASSERT_NE(recording, nullptr);
    recording->click();
    settle();

    // The page rebuilt itself, so the widgets are looked up again rather than reused.
    recording = find<QCheckBox>(*page, "recording");
    auto* retention = find<QComboBox>(*page, "retention");
    ASSERT_NE(recording, nullptr);
    ASSERT_NE(retention, nullptr);
    EXPECT_FALSE(recording->isChecked());
    EXPECT_FALSE(recording->isEnabled());
    EXPECT_FALSE(retention->isEnabled());
    EXPECT_EQ(retention->currentData().toInt(), 7);
    EXPECT_NE(find(*page, "progress"), nullptr);
    ASSERT_EQ(helper.publications.size(), 1u);

    // Completing with false reports that the change was not confirmed.
    helper.publications[0].completion(false);
    settle();
    recording = find<QCheckBox>(*page, "recording");
    EXPECT_TRUE(recording->isChecked());
    EXPECT_TRUE(recording->isEnabled());
    EXPECT_EQ(find(*page, "progress"), nullptr);
    auto* error = find<QLabel>(*page, "outcomeError");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(), "Could not confirm the change. The last service settings are shown; try again.");
    EXPECT_EQ(find(*page, "outcomeMessage"), nullptr);
}

// Clicking the button only opens the dialog; nothing is cleared until the dialog's confirmClear
// button is clicked. confirmsDomainClear is true while the dialog is open and false after
// confirming.
TEST_F(InspectorPageTest, ClearingIsConfirmedFirst) {
    auto page = makePage();
    answer(TrafficDetailsReply{});
    auto* clear = find<QPushButton>(*page, "clear");
    ASSERT_NE(clear, nullptr);
    clear->click();
    EXPECT_TRUE(page->confirmsDomainClear());
    EXPECT_TRUE(helper.clearings.empty());
    auto* dialog = page->findChild<QMessageBox*>(QStringLiteral("clearDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->text(), "Clear server-name history?");
    dialog->findChild<QPushButton*>(QStringLiteral("confirmClear"))->click();
    settle();
    EXPECT_EQ(helper.clearings.size(), 1u);
    EXPECT_FALSE(page->confirmsDomainClear());
}

// The back button and Escape both run the back callback once each.
TEST_F(InspectorPageTest, BackAndEscapeReturnToTheList) {
    auto page = makePage();
    find<QToolButton>(*page, "back")->click();
    EXPECT_EQ(backs, 1);
    // From a control inside the page, which leaves the key to the page.
    QTest::keyClick(find<QToolButton>(*page, "periodMenu"), Qt::Key_Escape);
    EXPECT_EQ(backs, 2);
}

// Choosing the current period again still counts as a selection but sends no new query. Choosing
// another period sends a query at once and shows loading again.
TEST_F(InspectorPageTest, ChoosingAnotherPeriodRestartsLoadingAtOnce) {
    auto page = makePage();
    answer(TrafficDetailsReply{});
    ASSERT_EQ(helper.detailQueries.size(), 1u);
    auto* menu = find<QToolButton>(*page, "periodMenu")->menu();
    ASSERT_EQ(menu->actions().size(), 9);

    // The current period again: selected all the same, but nothing restarts.
    menu->actions()[5]->trigger();
    settle();
    EXPECT_EQ(helper.periodSelections, 1);
    EXPECT_EQ(helper.detailQueries.size(), 1u);

    // The menu is looked up again, since the page may have rebuilt it after the selection.
    menu = find<QToolButton>(*page, "periodMenu")->menu();
    menu->actions()[1]->trigger();
    settle();
    EXPECT_EQ(helper.period, TrafficPeriod::lastHour);
    EXPECT_EQ(helper.detailQueries.size(), 2u);
    EXPECT_NE(find(*page, "loading"), nullptr);
}

} // namespace
} // namespace halvern
