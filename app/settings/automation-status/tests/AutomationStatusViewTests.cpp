/*
 * Tests the status strip against a real controller from AutomationFixture. SetUp builds the
 * controller, puts the row inside a shown panel and counts calls of the open callback. Each test
 * changes the configuration through the controller, then checks the row's visibility, text,
 * warning flag, symbol and button. These checks hold only because the row redraws on every
 * controller signal.
 */
#include "app/settings/automation-status/AutomationStatusView.h"

#include "app/automation/controller/tests/AutomationFixture.h"
#include "app/automation/scripting/AutomationCommands.h"

#include <QLabel>
#include <QPushButton>

namespace halvern {
namespace {

using namespace testing;

class StatusRow : public AutomationFixture {
protected:
    void SetUp() override {
        // make() must run first, because the row is built from the coordinator it creates.
        make();
        // As the panel holds it: the row shows or hides itself inside a shown column.
        panel.resize(320, 80);
        row = new AutomationStatusView(*coordinator, [this] { ++automationSettingsOpened; }, &panel);
        // The panel is shown, so isVisible reflects only the row's own setVisible.
        panel.show();
    }
    QWidget panel;
    AutomationStatusView* row = nullptr;
    int automationSettingsOpened = 0;
};

TEST_F(StatusRow, AbsentWhileAutomationHasNothingToTell) {
    // The fixture's starting configuration has nothing to tell, so the row begins hidden.
    EXPECT_FALSE(row->isVisible());
    auto configuration = automation->configuration();
    configuration.automaticSelection = true;
    automation->setConfiguration(configuration);
    EXPECT_TRUE(row->isVisible());
    // Automatic selection alone is not a warning, so the plain symbol shows.
    EXPECT_EQ(row->symbolName(), std::string_view("slider.horizontal.3"));
    EXPECT_FALSE(row->isWarning());
    EXPECT_EQ(row->text()->text(), QString::fromStdString(automation->status()));
    EXPECT_EQ(row->openButton()->text(), "Open");
}

TEST_F(StatusRow, AManualPauseWithoutAProfileShowsTheRow) {
    auto configuration = withProfile();
    configuration.activeProfileID = uuid(1);
    automation->setConfiguration(configuration);
    // Only the manual pause is left to make isPresent true.
    automation->pauseForManualControl();
    ASSERT_TRUE(automation->configuration().manualPaused);
    EXPECT_TRUE(row->isVisible());
    EXPECT_EQ(row->text()->text(), QString::fromStdString(automation->status()));
}

TEST_F(StatusRow, TheConfigurationErrorComesFirstAndIsOrange) {
    auto configuration = withProfile();
    automation->setConfiguration(configuration);
    auto invalid = configuration;
    invalid.profiles[0].name = "   ";
    // A blank profile name is refused, and the refusal leaves the controller's configuration error
    // set.
    automation->setConfiguration(invalid);
    ASSERT_TRUE(automation->configurationError());
    EXPECT_TRUE(row->isVisible());
    EXPECT_TRUE(row->isWarning());
    EXPECT_EQ(row->text()->text(), "Changes were not saved: check your profiles, networks and schedules.");
    EXPECT_EQ(row->text()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(row->text()->wordWrap());
    // The next kept change clears it; nothing else to tell, so the row goes.
    automation->setConfiguration(configuration);
    EXPECT_FALSE(row->isVisible());
}

// The row says which profile automation applied, whichever way it came to apply it, and under the name
// the profile has now.
TEST_F(StatusRow, TheRowNamesTheProfileItApplied) {
    struct Case {
        const char* way;
        std::function<void()> apply;
        QString shown;
    };
    const Case cases[] = {
        {"an action (halvern-ctl apply-profile-intent)",
         [&] { EXPECT_EQ(AutomationCommands::applyProfile(*automation, uuid(1)), std::nullopt); },
         "Selected profile · Hotel"},
        {"a schedule",
         [&] {
             auto configuration = automation->configuration();
             configuration.automaticSelection = true;
             configuration.schedules.push_back({uuid(10), true, uuid(1), {2}, 7 * 60, 17 * 60});
             automation->setConfiguration(configuration);
         },
         "Scheduled · Hotel"},
    };
    // Each case starts again from withProfile(), so nothing applied by the previous case carries
    // over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.way);
        automation->setConfiguration(withProfile());
        c.apply();
        ASSERT_TRUE(automation->selectedProfile());
        EXPECT_TRUE(row->isVisible());
        EXPECT_EQ(row->text()->text(), c.shown);

        auto renamed = automation->configuration();
        // The new name has markup and non-Latin letters; it must appear literally after the
        // status, not rendered as rich text.
        renamed.profiles[0].name = "<b>Дача</b>";
        automation->setConfiguration(renamed);
        EXPECT_TRUE(row->text()->text().endsWith(" · <b>Дача</b>")) << row->text()->text().toStdString();
        EXPECT_EQ(row->text()->textFormat(), Qt::PlainText);

        automation->pauseForManualControl();
    }
}

TEST_F(StatusRow, OpenAsksForTheAutomationSettings) {
    auto configuration = automation->configuration();
    configuration.automaticSelection = true;
    automation->setConfiguration(configuration);
    // One click runs the callback given at construction exactly once.
    row->openButton()->click();
    EXPECT_EQ(automationSettingsOpened, 1);
}

} // namespace
} // namespace halvern
