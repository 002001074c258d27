/*
 * Drives the automation settings editor through its widgets and checks both the stored
 * configuration and what the widgets then show. The cases cover when name and quota edits are
 * written, how the rule list follows removed and added rules and sorts by name, and that outside
 * names stay plain text. They also cover which groups appear with and without a chosen profile,
 * the limits on creating a profile, delete, apply and pause, the private-mode used amount, and the
 * interface language. A spy on configurationChanged counts one write per committed edit.
 */
#include "app/settings/automation-editor/AutomationQuotaSection.h"
#include "app/settings/automation-editor/RuleListModel.h"
#include "app/settings/automation-editor/tests/AutomationEditorFixture.h"

#include <QGroupBox>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <algorithm>

namespace halvern {
namespace {

using namespace testing;

using Editor = AutomationEditorFixture;

TEST_F(Editor, TheNameIsWrittenWhenEditingFinishesNotAtEveryKeystroke) {
    QSignalSpy writes(automation, &AutomationController::configurationChanged);
    auto* field = view->nameField();
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, "Weekend trips");
    // No write per keystroke: the spy stays at zero and the stored name is unchanged until editing
    // finishes.
    EXPECT_EQ(writes.count(), 0);
    EXPECT_EQ(profile(1).name, "Hotel");
    EXPECT_EQ(field->text(), "Weekend trips") << "a redraw while typing keeps the typed text";
    // Return finishes editing, which commits once.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(profile(1).name, "Weekend trips");
    EXPECT_EQ(writes.count(), 1);

    // Leaving the field commits as well.
    field->selectAll();
    QTest::keyClicks(field, "Home");
    EXPECT_EQ(profile(1).name, "Weekend trips");
    view->newNameField()->setFocus();
    Q_EMIT field->editingFinished(); // the offscreen platform moves focus without a focus-out event
    EXPECT_EQ(profile(1).name, "Home");
}

TEST_F(Editor, TheQuotaAmountIsWrittenWhenEditingFinishes) {
    automation_editing::setQuotaEnabled(*automation, uuid(1), true);
    auto& quota = *view->quotaSection();
    // ru_RU uses a comma as its decimal separator, so "1,001" is 1.001 GB, exactly 1,001,000,000
    // bytes, not a grouped thousand.
    quota.setAmountLocale(QLocale(QStringLiteral("ru_RU")));
    QSignalSpy writes(automation, &AutomationController::configurationChanged);
    auto* field = quota.amountField();
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, "1,001");
    EXPECT_EQ(writes.count(), 0);
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(profile(1).quota->bytes, 1'001'000'000);
    EXPECT_EQ(writes.count(), 1);
    // The field is redrawn from the stored bytes in the same locale and reads as typed.
    EXPECT_EQ(field->text(), "1,001");
}

TEST_F(Editor, ARuleRemovedMeanwhileReadsOffAndIsNotAddedBack) {
    auto* rules = view->ruleModel();
    ASSERT_EQ(rules->rowCount(), 2);
    const auto removed = rules->keys().at(1);

    // Another path (a script, a refresh from the current rules) removes the rule.
    auto configuration = stored();
    configuration.profiles[0].rules.erase(removed);
    automation->setConfiguration(configuration);
    EXPECT_FALSE(automation_editing::ruleAllows(*automation, uuid(1), removed));
    EXPECT_EQ(rules->rowCount(), 1) << "the list follows the stored rules";

    // A checkbox drawn before the removal writes nothing.
    rules->setAllowed(removed, true);
    rules->setAllowed(removed, false);
    EXPECT_FALSE(profile(1).rules.contains(removed));
    // A write for a missing key is not reported as a configuration error either.
    EXPECT_FALSE(automation->configurationError());
    // A full redraw must not bring the removed key back.
    view->refresh();
    EXPECT_FALSE(profile(1).rules.contains(removed));
}

TEST_F(Editor, NamesFromOutsideAreShownAsPlainText) {
    auto configuration = stored();
    configuration.profiles[0].name = "<b>Hotel</b>";
    // A key that names no known application is shown by its own text, so the markup appears
    // literally as the row text.
    configuration.profiles[0].rules = {{"<i>evil</i>", true}};
    automation->setConfiguration(configuration);
    EXPECT_EQ(view->nameField()->text(), "<b>Hotel</b>");
    EXPECT_EQ(view->profilePicker()->currentText(), "<b>Hotel</b>");
    EXPECT_EQ(view->ruleModel()->index(0).data().toString(), "<i>evil</i>");
    // Every label of the view, not only those filled here, must be plain text, so no outside name
    // can become markup.
    for (auto* label : view->findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
}

TEST_F(Editor, OnAppearTheFirstProfileIsChosen) {
    EXPECT_EQ(view->selectedID(), uuid(1));
    EXPECT_FALSE(view->isCreatingProfile());
    EXPECT_TRUE(view->profileGroup()->isVisibleTo(view.get()));
    EXPECT_FALSE(view->hintLabel()->isVisibleTo(view.get()));
    // Choosing no profile shows the hint instead of the profile and its quota.
    choose(view->profilePicker(), QString());
    EXPECT_FALSE(view->selectedID());
    EXPECT_FALSE(view->profileGroup()->isVisibleTo(view.get()));
    EXPECT_FALSE(view->quotaGroup()->isVisibleTo(view.get()));
    EXPECT_TRUE(view->hintLabel()->isVisibleTo(view.get()));
}

TEST_F(Editor, WithoutProfilesTheNewProfileGroupIsOpen) {
    automation->setConfiguration(AutomationConfiguration{});
    // A second view over the empty configuration, since the fixture's view was made over two
    // profiles.
    AutomationSettingsView fresh(*coordinator, settings);
    fresh.show();
    EXPECT_TRUE(fresh.isCreatingProfile());
    EXPECT_EQ(fresh.newNameField()->text(), "New profile");
    EXPECT_EQ(fresh.profilePicker()->currentText(), "Select a profile");
    EXPECT_TRUE(fresh.hintLabel()->isVisibleTo(&fresh));
    // With no profile chosen, no schedule can be added.
    EXPECT_FALSE(fresh.scheduleSection()->addButton()->isEnabled());
}

TEST_F(Editor, CreatingAProfileNeedsANameOfAtMostSixtyCharactersAndRoom) {
    auto* name = view->newNameField();
    auto* create = view->createButton();
    // The limit counts the text as typed: a 59-character name padded to 61 with spaces is refused,
    // while 60 characters pass and blanks alone fail.
    const std::vector<std::pair<QString, bool>> names{
        {"Travel", true},
        {"   ", false},
        {QString(61, u'n'), false},
        {" " + QString(59, u'n') + " ", false},
        {QString(60, u'n'), true},
    };
    for (const auto& [text, enabled] : names) {
        name->setText(text);
        EXPECT_EQ(create->isEnabled(), enabled) << text.toStdString();
    }
    name->setText("Travel");
    create->click();
    ASSERT_EQ(stored().profiles.size(), 3u);
    // The new profile is appended last and becomes the shown one.
    EXPECT_EQ(view->selectedID(), stored().profiles.back().id);
    EXPECT_FALSE(view->isCreatingProfile());
    EXPECT_EQ(name->text(), "Travel");

    auto configuration = stored();
    // Filling up to maximumProfiles leaves no room, so Create turns off even though the name is
    // valid.
    while (configuration.profiles.size() < maximumProfiles) {
        configuration.profiles.push_back(AutomationProfile{Uuid::random(), "More", std::nullopt, {}, std::nullopt});
    }
    automation->setConfiguration(configuration);
    EXPECT_FALSE(create->isEnabled());
}

TEST_F(Editor, DeletingTheShownProfileClearsTheSelection) {
    // The view shows profile 1 on appearance, so this deletes it.
    view->deleteButton()->click();
    EXPECT_FALSE(stored().profile(uuid(1)));
    EXPECT_FALSE(view->selectedID());
    EXPECT_EQ(view->profilePicker()->currentText(), "Select a profile");
    EXPECT_TRUE(view->hintLabel()->isVisibleTo(view.get()));
}

TEST_F(Editor, ApplyingKeepsTheEditorsChoiceAndPauseFollowsTheStoredState) {
    // Apply acts on the shown profile, here the second.
    view->setSelectedID(uuid(2));
    view->applyButton()->click();
    EXPECT_EQ(stored().activeProfileID, uuid(2));
    EXPECT_EQ(view->selectedID(), uuid(2));
    // The pause label follows the stored manualPaused: "Pause automation" while running, "Resume"
    // while paused.
    EXPECT_EQ(view->pauseButton()->text(), "Pause automation");
    view->pauseButton()->click();
    EXPECT_TRUE(stored().manualPaused);
    EXPECT_EQ(view->pauseButton()->text(), "Resume");
    view->pauseButton()->click();
    EXPECT_FALSE(stored().manualPaused);
}

TEST_F(Editor, TheUsedAmountShowsOnlyForTheAppliedProfileAndHidesInPrivateMode) {
    auto configuration = stored();
    configuration.profiles[0].quota = automation_editing::defaultQuota();
    configuration.activeProfileID = uuid(1);
    automation->setConfiguration(configuration);
    // Once started, the controller asks the helper for the used amount. The answer of
    // 2,500,000,000 bytes is shown as 2.500 GB.
    automation->start();
    ASSERT_TRUE(waitFor([&] { return !helperClient.quotaCalls.empty(); }));
    helperClient.answer(2'500'000'000);
    ASSERT_TRUE(waitFor([&] { return automation->quotaUsed().has_value(); }));
    auto* used = view->quotaSection()->usedLabel();
    EXPECT_TRUE(used->isVisibleTo(view.get()));
    EXPECT_EQ(used->text(), "Used: 2.500 GB");
    // Private mode masks the amount as soon as the setting changes, with no refresh call.
    settings.set("halvern.privateMode", true);
    EXPECT_EQ(used->text(), "Used: ••••");
    view->setSelectedID(uuid(2));
    // Profile 2 is not the applied one, so no used amount is visible.
    EXPECT_FALSE(view->quotaGroup()->isVisibleTo(view.get()) && used->isVisibleTo(view.get()));
}

TEST_F(Editor, ThousandsOfRulesAreRowsOfOneListNotWidgets) {
    auto configuration = stored();
    configuration.profiles[0].rules.clear();
    // 4,095 rules, the most a profile holds, with every other one allowed.
    for (int index = 0; index < 4095; ++index) {
        configuration.profiles[0].rules.emplace("com.example.app" + std::to_string(index), index % 2 == 0);
    }
    automation->setConfiguration(configuration);
    ASSERT_EQ(stored().profiles[0].rules.size(), 4095u);
    EXPECT_EQ(view->ruleList()->model()->rowCount(), 4095);
    // All rules are rows of the single QListView, so the widget count stays small whatever the
    // number of rules.
    EXPECT_LT(view->findChildren<QWidget*>().size(), 400);
    // Unknown identifiers are named by themselves, so they stand in the order of those names.
    EXPECT_EQ(view->ruleModel()->keys().front(), "com.example.app0");
    EXPECT_EQ(view->ruleModel()->keys().at(1), "com.example.app1");
    // Names compare as text, so app10 comes before app2.
    EXPECT_EQ(view->ruleModel()->keys().at(2), "com.example.app10");
}

// An application added after the profile was made, and switched while the profile is in force, joins its
// rules; the list reads in the order of the names it shows, so a program known by its path is found by its
// name, not after every named application and service.
TEST_F(Editor, AnAddedApplicationTakesItsPlaceInTheProfilesList) {
    // Profile 1 must be in force for a newly switched application to join its rules.
    ASSERT_TRUE(automation->selectProfile(uuid(1)));
    const std::string added = "path./opt/atlas/atlas";
    coordinator->addApplications({added, "Aardvark Atlas", "/opt/atlas/atlas"});
    const auto row = std::find_if(coordinator->applications().begin(), coordinator->applications().end(),
                                  [&](const auto& candidate) { return candidate.id == added; });
    ASSERT_NE(row, coordinator->applications().end());
    // Setting the new application's access while profile 1 is applied records a rule for it in
    // that profile.
    coordinator->setAccess(*row, false);
    ASSERT_EQ(profile(1).rules.count(added), 1u);
    auto* rules = view->ruleModel();
    ASSERT_EQ(rules->rowCount(), 3);
    // Named "Aardvark Atlas", the program keyed by its path sorts first by name rather than after
    // the named applications.
    EXPECT_EQ(rules->keys().front(), added);
    QStringList names;
    for (int index = 0; index < rules->rowCount(); ++index) {
        names.append(rules->index(index).data().toString().toCaseFolded());
    }
    // Checks the shown names themselves, case-folded as the model sorts them.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const QString& left, const QString& right) {
        return QString::localeAwareCompare(left, right) < 0;
    })) << names.join(", ").toStdString();
}

TEST_F(Editor, FollowsTheInterfaceLanguage) {
    // As the settings window's locale modifier changes it with the language.
    ScopedLanguage russian(HalvernLanguage::russian);
    // The locale is set by hand, as the settings window's modifier would do, and the texts are
    // redrawn in Russian.
    view->setLocale(HalvernLocaleModifier::locale(HalvernLanguage::russian));
    EXPECT_EQ(view->pauseButton()->text(), "Пауза автоматики");
    EXPECT_EQ(view->applyButton()->text(), "Применить профиль");
    // Switching the shared language and the locale back to English changes the texts again.
    L10n::State::shared().setLanguage(HalvernLanguage::english);
    view->setLocale(HalvernLocaleModifier::locale(HalvernLanguage::english));
    EXPECT_EQ(view->applyButton()->text(), "Apply profile");
}

} // namespace
} // namespace halvern
