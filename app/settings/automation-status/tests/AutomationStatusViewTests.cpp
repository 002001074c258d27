#include "app/settings/automation-status/AutomationStatusView.h"

#include "app/automation/controller/tests/AutomationFixture.h"

#include <QLabel>
#include <QPushButton>

namespace halvern {
namespace {

using namespace testing;

class StatusRow : public AutomationFixture {
protected:
    void SetUp() override {
        make();
        // As the panel holds it: the row shows or hides itself inside a shown column.
        panel.resize(320, 80);
        row = new AutomationStatusView(*coordinator, [this] { ++automationSettingsOpened; }, &panel);
        panel.show();
    }
    QWidget panel;
    AutomationStatusView* row = nullptr;
    int automationSettingsOpened = 0;
};

TEST_F(StatusRow, AbsentWhileAutomationHasNothingToTell) {
    EXPECT_FALSE(row->isVisible());
    auto configuration = automation->configuration();
    configuration.automaticSelection = true;
    automation->setConfiguration(configuration);
    EXPECT_TRUE(row->isVisible());
    EXPECT_EQ(row->symbolName(), std::string_view("slider.horizontal.3"));
    EXPECT_FALSE(row->isWarning());
    EXPECT_EQ(row->text()->text(), QString::fromStdString(automation->status()));
    EXPECT_EQ(row->openButton()->text(), "Open");
}

TEST_F(StatusRow, AManualPauseWithoutAProfileShowsTheRow) {
    auto configuration = withProfile();
    configuration.activeProfileID = uuid(1);
    automation->setConfiguration(configuration);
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

TEST_F(StatusRow, OpenAsksForTheAutomationSettings) {
    auto configuration = automation->configuration();
    configuration.automaticSelection = true;
    automation->setConfiguration(configuration);
    row->openButton()->click();
    EXPECT_EQ(automationSettingsOpened, 1);
}

} // namespace
} // namespace halvern
