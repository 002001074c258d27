#include "app/automation/scripting/ScriptingConsentDialog.h"
#include "app/automation/scripting/ScriptingProfileDialog.h"
#include "app/localization/L10n.h"
#include "app/platform/test-support/QtTestSupport.h"

#include <QAbstractButton>
#include <QInputDialog>
#include <QMessageBox>

#include <gtest/gtest.h>

namespace halvern {
namespace {

QAbstractButton* button(QMessageBox& box, const QString& text) {
    for (auto* candidate : box.buttons()) {
        if (candidate->text() == text) {
            return candidate;
        }
    }
    return nullptr;
}

TEST(ScriptingConsentDialog, NamesTheCallerAsPlainTextAndAnswersByItsButtonsOrNotAtAll) {
    L10n::State::shared().setLanguage(HalvernLanguage::english);
    ScriptingConsentDialog dialog;

    struct Case {
        const char* button; // none: the window is closed without a choice
        std::optional<bool> answer;
    };
    for (const auto& testCase : {Case{"Allow", true}, Case{"Don’t Allow", false}, Case{nullptr, std::nullopt}}) {
        std::vector<std::optional<bool>> answers;
        dialog.ask({"path:/usr/bin/<b>tool</b>", "<b>tool</b>"}, [&](std::optional<bool> answer) { answers.push_back(answer); });
        auto* box = dialog.openQuestion();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(), "<b>tool</b> wants to control Halvern.");
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        if (testCase.button) {
            auto* choice = button(*box, testCase.button);
            ASSERT_TRUE(choice) << testCase.button;
            choice->click();
        } else {
            delete box;
        }
        ASSERT_TRUE(testing::processEventsUntil([&] { return !answers.empty() && !dialog.openQuestion(); }));
        EXPECT_EQ(answers, std::vector<std::optional<bool>>{testCase.answer}) << "answered exactly once";
    }
}

TEST(ScriptingProfileDialog, PicksAProfileByItsNameTellingSharedNamesApartOrNone) {
    ScriptingProfileDialog dialog;
    const std::vector<scripting::ProfileEntity> profiles = {{"A-1", "Hotel"}, {"B-2", "Twin"}, {"C-3", "Twin"}};
    struct Case {
        QString item; // empty: the window is closed without a choice
        std::optional<QString> chosen;
    };
    for (const auto& testCase : {Case{"Hotel", "A-1"}, Case{"Twin (C-3)", "C-3"}, Case{"", std::nullopt}}) {
        std::vector<std::optional<QString>> answers;
        dialog.choose(profiles, [&](std::optional<QString> chosen) { answers.push_back(chosen); });
        auto* window = dialog.openChoice();
        ASSERT_TRUE(window);
        EXPECT_EQ(window->comboBoxItems(), (QStringList{"Hotel", "Twin (B-2)", "Twin (C-3)"}));
        if (testCase.item.isEmpty()) {
            window->reject();
        } else {
            window->setTextValue(testCase.item);
            window->accept();
        }
        ASSERT_TRUE(testing::processEventsUntil([&] { return !answers.empty() && !dialog.openChoice(); }));
        EXPECT_EQ(answers, std::vector<std::optional<QString>>{testCase.chosen});
    }
}

} // namespace
} // namespace halvern
